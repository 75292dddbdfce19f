// The control law on the real image: `uref` written by a debug probe at the
// entry of main (after .bss has been zeroed, before the first step), the
// compare values each step writes, the angle it carries, and the currents
// it publishes for constant sense voltages.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "firmware_board.h"
#include "telemetry_frames.h"

namespace systest {
namespace {

constexpr Picoseconds kStepLimit = 40 * kPsPerMs;

class ControlLaw : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(missing_firmware_message().empty()) << missing_firmware_message(); }
};

// A board that has run `steps` control steps with `uref` written at main.
const FirmwareBoard& board_after_steps(float uref, std::size_t steps) {
  static std::map<float, std::unique_ptr<FirmwareBoard>> boards;
  auto& fw = boards[uref];
  if (!fw) {
    fw = std::make_unique<FirmwareBoard>();
    EXPECT_TRUE(fw->run_to_address(fw->function_address("main"), kMainLimit)) << "main never reached";
    fw->write_float("uref", uref);
  }
  if (fw->steps().size() < steps || fw->steps()[steps - 1].end == 0) {
    EXPECT_TRUE(fw->run_to_step(steps, kStepLimit)) << "only " << fw->steps().size() << " control steps ran";
  }
  return *fw;
}

struct StepCase {
  const char* name;
  float uref;
  std::size_t step;  // counted from 1, the first step after start-up
  std::uint32_t ccr[3];
};

class ControlStepCompares : public ControlLaw, public ::testing::WithParamInterface<StepCase> {};

TEST_P(ControlStepCompares, StepWritesTheComparesOfTheRotatingVector) {
  const StepCase& c = GetParam();
  const FirmwareBoard& fw = board_after_steps(c.uref, c.step);
  ASSERT_GE(fw.steps().size(), c.step);
  const ControlStep& s = fw.steps()[c.step - 1];
  EXPECT_EQ(s.ccr[0], c.ccr[0]);
  EXPECT_EQ(s.ccr[1], c.ccr[1]);
  EXPECT_EQ(s.ccr[2], c.ccr[2]);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ControlStepCompares,
    ::testing::Values(StepCase{"FirstStepAtPlus1", 1.0f, 1, {999, 249, 249}},
                      StepCase{"FirstStepAtMinus1", -1.0f, 1, {0, 749, 749}},
                      StepCase{"FirstStepAtPlus1point2Unclamped", 1.2f, 1, {1098, 199, 199}},
                      StepCase{"FirstStepAtMinus1point2Saturated", -1.2f, 1, {0, 799, 799}},
                      StepCase{"Step100AtPlus1", 1.0f, 100, {499, 932, 66}},
                      StepCase{"Step200AtPlus1", 1.0f, 200, {0, 749, 749}},
                      StepCase{"Step300AtPlus1", 1.0f, 300, {499, 66, 932}}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST_F(ControlLaw, ZeroAmplitudeWrites499OnAllThreePhasesAtEveryStep) {
  constexpr std::size_t kSteps = 120;
  const FirmwareBoard& fw = board_after_steps(0.0f, kSteps);
  for (std::size_t i = 0; i < kSteps; ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i + 1);
    const ControlStep& s = fw.steps()[i];
    EXPECT_EQ(s.ccr[0], 499u);
    EXPECT_EQ(s.ccr[1], 499u);
    EXPECT_EQ(s.ccr[2], 499u);
  }
}

TEST_F(ControlLaw, AngleAdvances0point9DegreesPerStepAndWrapsAtStep400) {
  const FirmwareBoard& fw = board_after_steps(1.0f, 401);
  const auto& steps = fw.steps();
  EXPECT_EQ(steps[0].angle, 0.015707964f);
  for (std::size_t i = 1; i < 399; ++i) ASSERT_GT(steps[i].angle, steps[i - 1].angle) << "step " << i + 1;
  EXPECT_GT(steps[398].angle, 6.2f) << "no wrap before step 400";
  EXPECT_EQ(steps[399].angle, 1.9073486e-06f) << "step 400 passes 2 PI and wraps";
  EXPECT_GT(steps[400].angle, steps[399].angle);
}

struct CurrentCase {
  const char* name;
  unsigned count_a, count_b;  // PA0 (rank 1), PA1 (rank 2)
  float ia, ib;
};

class PublishedCurrents : public ControlLaw, public ::testing::WithParamInterface<CurrentCase> {};

FirmwareBoard& sensing_board() {
  static const std::unique_ptr<FirmwareBoard> fw = [] {
    auto b = std::make_unique<FirmwareBoard>();
    b->run_until(12 * kPsPerMs);
    return b;
  }();
  return *fw;
}

// The currents of the last step are in RAM and in every telemetry frame
// built after it: ia from PA0, ib from PA1, ic = -ia - ib. Different counts
// on the two inputs show that each phase reads its own pin.
TEST_P(PublishedCurrents, ConstantSenseVoltagesGiveTheCurrentsOfTheirCounts) {
  const CurrentCase& c = GetParam();
  FirmwareBoard& fw = sensing_board();
  fw.board().set_pin_voltage(kPA0, sense_volts_for_count(c.count_a));
  fw.board().set_pin_voltage(kPA1, sense_volts_for_count(c.count_b));
  const Picoseconds changed = fw.now();
  fw.run_for(3 * kPsPerMs);
  EXPECT_EQ(fw.read_float("ia"), c.ia);
  EXPECT_EQ(fw.read_float("ib"), c.ib);
  EXPECT_EQ(fw.read_float("ic"), -c.ia - c.ib);
  EXPECT_EQ(fw.read_float("adcResult0"), float(c.count_a));
  EXPECT_EQ(fw.reg("ADC1", "JDR1"), c.count_a) << "rank 1 holds the phase-a count unshifted";
  EXPECT_EQ(fw.reg("ADC1", "JDR2"), c.count_b) << "rank 2 holds the phase-b count unshifted";
  // Two steps after the change every frame built carries the new currents.
  const Picoseconds settled = changed + 2 * 49950 * kPsPerNs;
  std::size_t frames = 0;
  for (const Frame& f : split_frames(fw.board().tx())) {
    if (f.start < settled) continue;
    ++frames;
    EXPECT_EQ(f.channel(1), c.ia) << "frame at " << f.start / kPsPerUs << " us";
    EXPECT_EQ(f.channel(2), c.ib);
    EXPECT_EQ(f.channel(3), -c.ia - c.ib);
  }
  EXPECT_GE(frames, 5u);
}

INSTANTIATE_TEST_SUITE_P(Counts, PublishedCurrents,
                         ::testing::Values(CurrentCase{"Count0", 0, 0, 3.02f, 3.01f},
                                           CurrentCase{"Count2048", 2048, 2048, -0.2808058f, -0.29080582f},
                                           CurrentCase{"Count4095", 4095, 4095, -3.58f, -3.59f},
                                           CurrentCase{"Count0OnPa0Count4095OnPa1", 0, 4095, 3.02f, -3.59f},
                                           CurrentCase{"Count4095OnPa0Count0OnPa1", 4095, 0, -3.58f, 3.01f}),
                         [](const testing::TestParamInfo<CurrentCase>& info) { return std::string(info.param.name); });

TEST_F(ControlLaw, MidScaleCountsGiveTheListedPhaseCCurrent) {
  FirmwareBoard& fw = sensing_board();
  fw.board().set_pin_voltage(kPA0, sense_volts_for_count(2048));
  fw.board().set_pin_voltage(kPA1, sense_volts_for_count(2048));
  fw.run_for(200 * kPsPerUs);
  EXPECT_EQ(fw.read_float("ic"), 0.57161164f);
}

}  // namespace
}  // namespace systest
