// The image driving the small four-pole machine of vboard/plants/ through a
// load step above its breakdown torque: the motor pulls out and is turned
// backwards, the firmware goes on switching open-loop, the locked-rotor
// current leaves the sense range and the converter reads the ends of its
// range, and nothing of it is a guest error. The summary's plant section
// gives the figures before the step and at the end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "equivalent_circuit.h"
#include "firmware_board.h"
#include "telemetry_frames.h"
#include "vboard/run_report.h"

namespace systest {
namespace {

// The firmware's phase current for a count (the control step's stages).
float firmware_current(unsigned count, double offset) {
  const float v = static_cast<float>(static_cast<double>(static_cast<float>(count)) * 3.3 / 4095.0);
  const float doubled = 2.0f * (v - 1.5f);
  return -static_cast<float>(static_cast<double>(doubled) - offset);
}

TEST(MotorStall, ALoadAboveBreakdownPullsTheMotorOutWhileTheFirmwareSwitchesOnAndTheSenseClips) {
  constexpr double kUref = 0.6;
  constexpr double kStepS = 0.1;
  const vboard::PlantOptions file = vboard::read_plant_file(PLANTS_DIR "/small_four_pole.toml");
  // Above the breakdown torque even at the fundamental without the dead time.
  const plant_test::EquivalentCircuit circuit(file.induction, 2.0 * std::numbers::pi * 50.05,
                                              kUref * file.dc_link_volts / 2.0);
  const double load = 1.25 * circuit.breakdown_torque();
  char step[96];
  std::snprintf(step, sizeof step, "load_torque.steps=[{at_s=%.17g, torque_nm=%.17g}]", kStepS, load);
  BootOptions options;
  // Spinning near its no-load speed from the start, so that the run is
  // about the pull-out, not the start.
  options.board.plant = vboard::read_plant_file(
      PLANTS_DIR "/small_four_pole.toml",
      {"motor.initial_speed_rpm=1480", step});
  FirmwareBoard fw(options);
  fw.board().poke_at(5 * kPsPerMs, "uref", kUref, true);
  constexpr Picoseconds kEnd = 450 * kPsPerMs;
  fw.run_until(kEnd);

  const vboard::RunSummary s = vboard::summarize(fw.board(), 1.0);
  EXPECT_TRUE(s.guest_errors.empty()) << s.guest_errors.front().what;
  // The summary is strict JSON; the plant's figures are numbers with units.
  const auto summary = nlohmann::json::parse(vboard::summary_json(s));
  const auto& plant = summary.at("plant");
  ASSERT_EQ(plant.at("before_load_steps").size(), 1u);
  const auto& before = plant.at("before_load_steps")[0];
  EXPECT_DOUBLE_EQ(before.at("time_s").get<double>(), kStepS);
  EXPECT_GT(before.at("rotor_speed_rpm").get<double>(), 1400.0);
  EXPECT_LT(plant.at("rotor_speed_rpm").get<double>(), 0.0) << "not pulled out and reversed";
  EXPECT_NEAR(plant.at("load_torque_nm").get<double>(), load, 1e-9);
  EXPECT_EQ(plant.at("shoot_through_count").get<int>(), 0);
  const double peak = plant.at("phase_a_peak_current_a").get<double>();
  EXPECT_GT(peak, 3.6) << "the current stays inside the sense range";

  // The firmware switches on: every phase's high side keeps its PWM pulses
  // over the last 20 ms (two per period of 99.9 us, give or take one).
  const Picoseconds from = kEnd - 20 * kPsPerMs;
  for (const PinId gate : kHighSide) EXPECT_NEAR(fw.pins().edges(gate, PinDrive::kHigh, from, kEnd).size(), 200.0, 2.0);
  EXPECT_NEAR(static_cast<double>(std::count_if(fw.entries(kAdcException).begin(), fw.entries(kAdcException).end(),
                                                [&](Picoseconds t) { return t >= from; })),
              400.0, 2.0);

  // The telemetry after the pull-out holds the currents the converter can
  // read, up to the ends of its range, and reaches both ends.
  const float ia_max = firmware_current(0, 0.02), ia_min = firmware_current(4095, 0.02);
  const float ib_max = firmware_current(0, 0.01), ib_min = firmware_current(4095, 0.01);
  float seen[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // ia max, ia min, ib max, ib min
  for (const Frame& f : split_frames(fw.board().tx())) {
    if (f.start < 350 * kPsPerMs || !f.has_tail()) continue;
    const float ia = f.channel(1), ib = f.channel(2);
    ASSERT_LE(ia, ia_max);
    ASSERT_GE(ia, ia_min);
    ASSERT_LE(ib, ib_max);
    ASSERT_GE(ib, ib_min);
    seen[0] = std::max(seen[0], ia);
    seen[1] = std::min(seen[1], ia);
    seen[2] = std::max(seen[2], ib);
    seen[3] = std::min(seen[3], ib);
  }
  EXPECT_EQ(seen[0], ia_max);
  EXPECT_EQ(seen[1], ia_min);
  EXPECT_EQ(seen[2], ib_max);
  EXPECT_EQ(seen[3], ib_min);
}

}  // namespace
}  // namespace systest
