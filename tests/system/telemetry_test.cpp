// Telemetry as a serial terminal at 500000 baud 8N1 receives it: 20-byte
// frames back to back, each with the tail 00 00 80 7F, carrying iaref, ia,
// ib, ic as little-endian floats, at close to the line's 2500 frames/s.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "firmware_board.h"
#include "telemetry_frames.h"

namespace systest {
namespace {

// 500000 baud / 10 bits per character / 20 bytes per frame = 2500, reached only with no idle time
// between frames.
constexpr double kLineBoundFramesPerSecond = 2500.0;
// Between two frames the loop writes the LED and builds the next frame; a
// control step (about 15 us) may fall into that time.
constexpr Picoseconds kMaxInterFrameGap = 25 * kPsPerUs;

// One board, run to kRunning on the first call, then shared and moved on by the tests. Its
// transmit log keeps growing, so tests that change an input pick their frames by time and undo the
// change.
FirmwareBoard& telemetry_board() {
  static const std::unique_ptr<FirmwareBoard> fw = [] {
    auto b = std::make_unique<FirmwareBoard>();
    b->run_until(kRunning);
    return b;
  }();
  return *fw;
}

class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(missing_firmware_message().empty()) << missing_firmware_message(); }
};

TEST_F(Telemetry, FramesOfTwentyBytesWithTheTailFollowBackToBackAt500000Baud) {
  FirmwareBoard& fw = telemetry_board();
  fw.run_for(10 * kPsPerMs);
  const auto frames = split_frames(fw.board().tx());
  // The 10 ms just run hold 25 frames at the full line rate.
  ASSERT_GE(frames.size(), 25u);
  Picoseconds widest_gap = 0;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    const Frame& f = frames[n];
    SCOPED_TRACE(testing::Message() << "frame " << n << " at " << f.start / kPsPerUs << " us");
    EXPECT_TRUE(f.has_tail());
    for (std::size_t i = 0; i < kFrameBytes; ++i) {
      EXPECT_EQ(f.byte_end[i] - f.byte_start[i], kCharacterTime) << "byte " << i;
      if (i > 0) {
        EXPECT_EQ(f.byte_start[i], f.byte_end[i - 1]) << "byte " << i << " not back to back";
      }
    }
    if (n > 0) {
      // Fatal, because the subtraction below needs the later frame to start no earlier than the
      // previous one ends; an unsigned time would wrap.
      ASSERT_GE(f.start, frames[n - 1].end);
      widest_gap = std::max(widest_gap, f.start - frames[n - 1].end);
    }
  }
  EXPECT_LE(widest_gap, kMaxInterFrameGap);
  RecordProperty("widest_inter_frame_gap_us", std::to_string(double(widest_gap) / kPsPerUs));
  std::printf("widest idle gap between frames: %.3f us\n", double(widest_gap) / kPsPerUs);
}

TEST_F(Telemetry, FrameRateIsCloseToTheLinesBoundOf2500PerSecond) {
  FirmwareBoard& fw = telemetry_board();
  const Picoseconds from = fw.now();
  const Picoseconds window = 20 * kPsPerMs;
  fw.run_for(window);
  std::vector<Picoseconds> starts;
  // Frames from earlier runs of the board are still in the log; only starts inside the window
  // count.
  for (const Frame& f : split_frames(fw.board().tx()))
    if (f.start >= from && f.start < from + window) starts.push_back(f.start);
  ASSERT_GE(starts.size(), 40u);
  // n starts span n - 1 frame periods: 50 starts 400 us apart cover 19.6 ms, and 49 / 19.6 ms =
  // 2500 per second.
  const double rate =
      double(starts.size() - 1) / (double(starts.back() - starts.front()) / double(vboard::kPsPerSecond));
  EXPECT_LE(rate, kLineBoundFramesPerSecond);
  // At least 2450 frames/s, a mean period of about 408 us against the 400 us a frame takes on the
  // line.
  EXPECT_GE(rate, 0.98 * kLineBoundFramesPerSecond);
  RecordProperty("frames_per_second", std::to_string(rate));
  std::printf("telemetry rate: %.1f frames/s\n", rate);
}

TEST_F(Telemetry, FirstFrameCarriesZerosBecauseNoStepHasRunWhenItIsBuilt) {
  FirmwareBoard& fw = telemetry_board();
  const auto frames = split_frames(fw.board().tx());
  ASSERT_FALSE(frames.empty());
  ASSERT_FALSE(fw.steps().empty());
  ASSERT_LT(frames[0].start, fw.steps().front().start) << "the first frame is built before the first step";
  // Compared as bytes, so a negative zero, whose last byte is 0x80, would fail.
  EXPECT_EQ(frames[0].bytes, frame_bytes(0.0f, 0.0f, 0.0f, 0.0f));
}

struct ChannelOneCase {
  const char* name;
  float iaref;
  // Little-endian image: 1.0f is 0x3F800000, sent as 00 00 80 3F.
  std::array<std::uint8_t, 4> bytes;
};

class TelemetryChannelOne : public Telemetry, public ::testing::WithParamInterface<ChannelOneCase> {};

// Channel 1 is iaref, which no code writes: zero unless a probe writes it.
TEST_P(TelemetryChannelOne, CarriesTheMemoryImageOfIaref) {
  FirmwareBoard& fw = telemetry_board();
  fw.write_float("iaref", GetParam().iaref);
  const Picoseconds written = fw.now();
  fw.run_for(3 * kPsPerMs);
  // The shared board goes on to other tests, and KnownFrameHasItsExactBytes expects zero in
  // channel 1.
  fw.write_float("iaref", 0.0f);
  std::size_t checked = 0;
  for (const Frame& f : split_frames(fw.board().tx())) {
    // A frame begun before the write may hold the old value; one that ends after now is not
    // finished.
    if (f.start < written || f.end > fw.now()) continue;
    EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.begin() + 4, GetParam().bytes.begin()))
        << "frame at " << f.start / kPsPerUs << " us";
    ++checked;
  }
  // 3 ms hold about 7 frames; the lower bound keeps the loop from passing with nothing checked.
  EXPECT_GE(checked, 5u);
}

INSTANTIATE_TEST_SUITE_P(Values, TelemetryChannelOne,
                         ::testing::Values(ChannelOneCase{"Zero", 0.0f, {0x00, 0x00, 0x00, 0x00}},
                                           ChannelOneCase{"One", 1.0f, {0x00, 0x00, 0x80, 0x3F}},
                                           ChannelOneCase{"MinusOnePointFive", -1.5f, {0x00, 0x00, 0xC0, 0xBF}}),
                         [](const testing::TestParamInfo<ChannelOneCase>& info) { return std::string(info.param.name); });

// Mid-scale counts on both sense inputs: ia -0.2808058, ib -0.29080582,
// ic 0.57161164, as their little-endian bytes.
TEST_F(Telemetry, KnownFrameHasItsExactBytes) {
  FirmwareBoard& fw = telemetry_board();
  fw.board().set_pin_voltage(kPA0, sense_volts_for_count(2048));
  fw.board().set_pin_voltage(kPA1, sense_volts_for_count(2048));
  const Picoseconds changed = fw.now();
  fw.run_for(2 * kPsPerMs);
  // Four zero bytes for iaref, then ia, ib and ic, whose value is the negated sum of the other
  // two: 0.2808058 + 0.2908058 = 0.5716116. The tail closes the frame.
  const std::array<std::uint8_t, kFrameBytes> expected = {0x00, 0x00, 0x00, 0x00, 0xC7, 0xC5, 0x8F,
                                                          0xBE, 0x80, 0xE4, 0x94, 0xBE, 0x24, 0x55,
                                                          0x12, 0x3F, 0x00, 0x00, 0x80, 0x7F};
  std::size_t checked = 0;
  for (const Frame& f : split_frames(fw.board().tx())) {
    // The first 200 us are left out, as a frame started there may still carry values sampled
    // before the change.
    if (f.start < changed + 200 * kPsPerUs) continue;
    EXPECT_EQ(f.bytes, expected) << "frame at " << f.start / kPsPerUs << " us";
    ++checked;
  }
  EXPECT_GE(checked, 3u);
  // Other tests get this same board, so the mid-scale voltages must not stay on.
  fw.board().set_pin_voltage(kPA0, 0.0);
  fw.board().set_pin_voltage(kPA1, 0.0);
}

}  // namespace
}  // namespace systest
