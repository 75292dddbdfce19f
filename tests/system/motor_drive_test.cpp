// The image driving the R-L load of the plant model: the phase currents that
// the telemetry client decodes from the serial line match the load's
// analytic steady state.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "firmware_board.h"
#include "telemetry/frame_decoder.h"

namespace systest {
namespace {

constexpr double kUref = 0.5;
constexpr double kElectricalHz = 50.05;  // 0.9 degrees per 49.95 us step
constexpr double kDeadTimeS = 1.72e-6;
constexpr double kPwmPeriodS = 99.9e-6;

// Fundamental amplitude of the phase current of a star R-L load fed with the
// amplitude V1 = uref * Vdc / 2. The dead time subtracts a square wave in
// phase with the current of fundamental (4/pi) * Vdc * td / T, so the
// current solves (|I| R + d)^2 + (|I| X)^2 = V1^2.
double expected_amplitude(const vboard::PlantOptions& p) {
  const double r = p.rl.resistance_ohms;
  const double x = 2.0 * std::numbers::pi * kElectricalHz * p.rl.inductance_henries;
  const double v1 = kUref * p.dc_link_volts / 2.0;
  const double d = 4.0 / std::numbers::pi * p.dc_link_volts * kDeadTimeS / kPwmPeriodS;
  // (r^2 + x^2) I^2 + 2 r d I + d^2 - v1^2 = 0
  const double a = r * r + x * x, b = 2.0 * r * d, c = d * d - v1 * v1;
  return (-b + std::sqrt(b * b - 4.0 * a * c)) / (2.0 * a);
}

TEST(MotorDrive, TelemetryCurrentsOfTheRlLoadMatchItsAnalyticSteadyState) {
  BootOptions options;
  options.board.plant.load = "rl";
  FirmwareBoard fw(options);
  fw.board().poke_at(5 * kPsPerMs, "uref", kUref, true);
  // Five electrical periods after the load has settled (L/R = 1.7 ms).
  const Picoseconds window_start = 200 * kPsPerMs;
  const auto window = static_cast<Picoseconds>(5.0 / kElectricalHz * 1e12);
  fw.run_until(window_start + window);

  // Decode the serial line as a terminal sees it, keeping each frame's time.
  const auto& tx = fw.board().tx();
  std::vector<std::uint8_t> bytes;
  for (const auto& b : tx) bytes.push_back(b.value);
  telemetry::FrameDecoder decoder;
  std::vector<telemetry::Frame> frames;
  decoder.feed(bytes, frames);
  decoder.finish(frames);
  ASSERT_GT(frames.size(), 500u);
  EXPECT_EQ(decoder.counters().resyncs, 0u);

  double sum_sq[3] = {};
  std::size_t n = 0;
  for (const auto& f : frames) {
    const Picoseconds t = tx[f.offset].start;
    if (t < window_start || t >= window_start + window) continue;
    for (int ph = 0; ph < 3; ++ph) sum_sq[ph] += double(f.channels[1 + ph]) * f.channels[1 + ph];
    ++n;
  }
  // At least 30 samples per electrical period, whatever the frame rate the
  // control step's length leaves to the telemetry.
  ASSERT_GT(n, 150u);
  const double expected = expected_amplitude(options.board.plant);
  for (int ph = 0; ph < 3; ++ph) {
    const double amplitude = std::sqrt(2.0 * sum_sq[ph] / double(n));
    EXPECT_NEAR(amplitude, expected, 0.03 * expected) << "phase " << "abc"[ph];
  }
}

}  // namespace
}  // namespace systest
