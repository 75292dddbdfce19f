// One-byte commands on PB3 as a serial terminal sends them, and the LED on
// PC13 that shows the enable flag: the byte table, the time to show a
// change, line errors, overrun while reception is held off, bytes before
// the first arming, commands during a frame, and the receive re-arm that
// collides with the transmit path's lock.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "firmware_board.h"
#include "reference_manual.h"
#include "telemetry_frames.h"

namespace systest {
namespace {

using vboard::SerialChar;

// A pass of the main loop: one frame plus building the next one, plus the
// interrupts that fall into it (a control step takes about 15 us).
constexpr Picoseconds kFrameTime = kFrameBytes * kCharacterTime;
constexpr Picoseconds kOnePass = kFrameTime + 25 * kPsPerUs;
// The receiver takes a character at the middle of its stop bit.
constexpr Picoseconds kCharacterTaken = 19 * kPsPerUs;
constexpr std::uint8_t kEnableByte = 0x01, kDisableByte = 0x00;

SerialChar byte(std::uint8_t v) { return SerialChar{v, false, false, false}; }

class Commands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(missing_firmware_message().empty()) << missing_firmware_message(); }
};

FirmwareBoard& command_board() {
  static const std::unique_ptr<FirmwareBoard> fw = [] {
    auto b = std::make_unique<FirmwareBoard>();
    b->run_until(kRunning);
    return b;
  }();
  return *fw;
}

// Sends one character now and lets two passes of the main loop run.
void send_and_settle(FirmwareBoard& fw, SerialChar c) {
  fw.board().uart_rx(fw.now() + kBitTime, c);
  fw.run_for(kCharacterTime + 2 * kOnePass);
}

PinDrive led(const FirmwareBoard& fw) { return fw.board().pin(kPC13); }
bool reception_armed(const FirmwareBoard& fw) { return fw.reg("USART1", "CR1") & rm::usart::kCr1RxneIe; }

struct CommandCase {
  const char* name;
  SerialChar before, command;
  PinDrive led_after;
};

class CommandTable : public Commands, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTable, ByteSetsOrClearsTheEnableFlagShownOnTheLed) {
  const CommandCase& c = GetParam();
  FirmwareBoard& fw = command_board();
  send_and_settle(fw, c.before);
  const PinDrive before = led(fw);
  ASSERT_NE(before, PinDrive::kFloating);
  const Picoseconds sent = fw.now();
  send_and_settle(fw, c.command);
  EXPECT_EQ(led(fw), c.led_after);
  EXPECT_EQ(fw.read_u8("enable"), c.led_after == PinDrive::kHigh ? 1 : 0);
  if (before == c.led_after) {
    const PinDrive other = before == PinDrive::kHigh ? PinDrive::kLow : PinDrive::kHigh;
    EXPECT_TRUE(fw.pins().edges(kPC13, other, sent, fw.now()).empty()) << "the LED must not change";
  }
  EXPECT_TRUE(reception_armed(fw)) << "reception re-armed after the byte";
  EXPECT_FALSE(fw.board().tx().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, CommandTable,
    ::testing::Values(CommandCase{"Byte01Sets", byte(0x00), byte(0x01), PinDrive::kHigh},
                      CommandCase{"Byte00Clears", byte(0x01), byte(0x00), PinDrive::kLow},
                      CommandCase{"Byte02Clears", byte(0x01), byte(0x02), PinDrive::kLow},
                      CommandCase{"AsciiOneClears", byte(0x01), byte(0x31), PinDrive::kLow},
                      CommandCase{"AsciiZeroClears", byte(0x01), byte(0x30), PinDrive::kLow},
                      CommandCase{"ByteFFClears", byte(0x01), byte(0xFF), PinDrive::kLow},
                      CommandCase{"Byte01TwiceStaysSet", byte(0x01), byte(0x01), PinDrive::kHigh},
                      // A byte with a framing or noise error is still a command.
                      CommandCase{"FramingErrorByte01Sets", byte(0x00), SerialChar{0x01, true, false, false},
                                  PinDrive::kHigh},
                      CommandCase{"NoisyByte01Sets", byte(0x00), SerialChar{0x01, false, true, false},
                                  PinDrive::kHigh},
                      // A break arrives as 0x00 with a framing error.
                      CommandCase{"BreakClears", byte(0x01), SerialChar{0x00, false, false, true}, PinDrive::kLow}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// The loop writes the LED after each frame: a command shows at the end of
// the frame during which it arrived, between that frame and the next, at
// most one pass after the byte.
TEST_F(Commands, ChangeShowsBetweenTwoFramesWithinOnePass) {
  FirmwareBoard& fw = command_board();
  send_and_settle(fw, byte(kDisableByte));
  std::uint8_t value = kEnableByte;
  for (Picoseconds phase : {0 * kPsPerUs, 57 * kPsPerUs, 180 * kPsPerUs, 333 * kPsPerUs, 395 * kPsPerUs}) {
    SCOPED_TRACE(testing::Message() << "byte " << int(value) << " starting " << phase / kPsPerUs
                                    << " us into a frame");
    const auto frames = split_frames(fw.board().tx());
    ASSERT_FALSE(frames.empty());
    // The frame in progress has started; aim at the next one.
    const Picoseconds start = frames.back().start + kFrameTime + kPsPerUs + phase;
    fw.run_until(start - kBitTime);
    fw.board().uart_rx(start, byte(value));
    fw.run_for(kCharacterTime + 2 * kOnePass);
    const PinDrive level = value == kEnableByte ? PinDrive::kHigh : PinDrive::kLow;
    const auto edges = fw.pins().edges(kPC13, level, start, fw.now());
    ASSERT_EQ(edges.size(), 1u);
    const Picoseconds received = start + kCharacterTime;
    EXPECT_LE(edges[0] - received, kOnePass);
    bool between_frames = false;
    const auto after = split_frames(fw.board().tx());
    for (std::size_t i = 1; i < after.size(); ++i)
      between_frames |= edges[0] >= after[i - 1].end && edges[0] <= after[i].start;
    EXPECT_TRUE(between_frames) << "LED changed at " << edges[0] / kPsPerUs << " us, inside a frame";
    value = value == kEnableByte ? kDisableByte : kEnableByte;
  }
}

// A debugger raises BASEPRI above the receive interrupt's level for three
// character times while two bytes arrive back to back: the second completes
// while the first is unread (overrun). The first is handled, the second is
// lost, and reception goes on.
TEST_F(Commands, OverrunWhileReceptionIsHeldOffKeepsTheFirstByteAndReceptionGoesOn) {
  FirmwareBoard& fw = command_board();
  send_and_settle(fw, byte(kDisableByte));
  ASSERT_EQ(led(fw), PinDrive::kLow);
  constexpr std::uint32_t kMaskLevel1AndBelow = 1u << rm::nvic::kPriorityBitsShift;
  fw.board().cpu().set_register(vboard::cpu::Reg::kBasepri, kMaskLevel1AndBelow);
  const Picoseconds first = fw.now() + kBitTime;
  fw.board().uart_rx(first, byte(kEnableByte));
  fw.board().uart_rx(first + kCharacterTime, byte(kDisableByte));
  const std::size_t usart_entries = fw.entries(kUsart1Exception).size();
  const std::size_t adc_entries = fw.entries(kAdcException).size();
  fw.run_until(first + 3 * kCharacterTime);
  EXPECT_EQ(fw.entries(kUsart1Exception).size(), usart_entries) << "the receive interrupt is held off";
  EXPECT_GT(fw.entries(kAdcException).size(), adc_entries) << "control steps go on";
  EXPECT_TRUE(fw.reg("USART1", "SR") & rm::usart::kSrOre) << "ORE: the second byte overran the first";
  fw.board().cpu().set_register(vboard::cpu::Reg::kBasepri, 0);
  fw.run_for(2 * kOnePass);
  EXPECT_EQ(fw.read_u8("enable"), 1u) << "the first byte (0x01) is handled, the second (0x00) lost";
  EXPECT_EQ(led(fw), PinDrive::kHigh);
  EXPECT_TRUE(reception_armed(fw));
  send_and_settle(fw, byte(kDisableByte));
  EXPECT_EQ(led(fw), PinDrive::kLow) << "reception goes on after the overrun";
  send_and_settle(fw, byte(kEnableByte));
  EXPECT_EQ(led(fw), PinDrive::kHigh);
}

// Bytes arriving all through frames change nothing in them: every frame
// keeps its 20 bytes, its values and its tail, and no byte is added.
TEST_F(Commands, CommandsDuringFramesLeaveTheFramesIntact) {
  FirmwareBoard& fw = command_board();
  fw.run_for(kOnePass);
  const Picoseconds from = fw.now();
  const Picoseconds window = 8 * kPsPerMs;
  constexpr Picoseconds kSpacing = 137 * kPsPerUs;  // walks through every phase of a frame
  const std::size_t usart_entries = fw.entries(kUsart1Exception).size();
  std::size_t sent = 0;
  std::uint8_t value = kEnableByte;
  for (Picoseconds t = from + kSpacing; t < from + window; t += kSpacing, ++sent) {
    fw.board().uart_rx(t, byte(value));
    value ^= kEnableByte;
  }
  fw.run_until(from + window + kOnePass);
  const float ia = 3.02f, ib = 3.01f;  // sense inputs at 0 V
  const auto expected = frame_bytes(0.0f, ia, ib, -ia - ib);
  const auto frames = split_frames(fw.board().tx());
  std::size_t checked = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (f.start < from) continue;
    EXPECT_EQ(f.bytes, expected) << "frame at " << f.start / kPsPerUs << " us";
    for (std::size_t b = 1; b < kFrameBytes; ++b) EXPECT_EQ(f.byte_start[b], f.byte_end[b - 1]);
    ++checked;
  }
  EXPECT_GE(checked, 15u);
  EXPECT_GE(fw.entries(kUsart1Exception).size() - usart_entries, sent) << "every byte reached the receive path";
}

// Between the serial port's configuration and the first arming the receiver
// already runs: the first byte of that interval is kept and handled once
// reception is armed; the bytes after it are lost to overrun.
TEST_F(Commands, FirstByteBeforeTheFirstArmingTakesEffectOnceArmed) {
  FirmwareBoard fw;
  ASSERT_TRUE(fw.run_until([&] { return fw.board().pin(kPA15) == PinDrive::kHigh; }, 10 * kPsPerUs, 20 * kPsPerMs))
      << "USART1 TX never came up";
  ASSERT_FALSE(reception_armed(fw));
  const Picoseconds configured = fw.now();
  fw.board().uart_rx(configured + 100 * kPsPerUs, byte(kEnableByte));
  fw.board().uart_rx(configured + 1 * kPsPerMs, byte(kDisableByte));
  fw.board().uart_rx(configured + 2 * kPsPerMs, byte(0x7E));
  std::optional<Picoseconds> armed, enabled;
  fw.poll(kPsPerUs, 30 * kPsPerMs, [&](Picoseconds t) {
    if (!armed && reception_armed(fw)) armed = t;
    if (!enabled && fw.read_u8("enable") == 1) enabled = t;
  });
  fw.run_until(30 * kPsPerMs);
  ASSERT_TRUE(armed.has_value());
  EXPECT_GT(*armed, configured + 2 * kPsPerMs + kCharacterTime) << "the three bytes arrive before the arming";
  ASSERT_TRUE(enabled.has_value()) << "the first byte (0x01) never took effect";
  EXPECT_GE(*enabled, *armed);
  EXPECT_EQ(fw.read_u8("enable"), 1u) << "the later bytes have no effect";
  EXPECT_EQ(led(fw), PinDrive::kHigh);
  send_and_settle(fw, byte(kDisableByte));
  EXPECT_EQ(led(fw), PinDrive::kLow) << "reception goes on";
}

}  // namespace
}  // namespace systest
