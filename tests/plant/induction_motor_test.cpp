// Induction motor model under a balanced sinusoidal voltage applied directly
// (no PWM): no-load speed, loaded slip against the steady-state equivalent
// circuit, and the currents staying inside the sense range.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "plant/induction_motor.h"
#include "plant/inverter_plant.h"
#include "pwm_gates.h"

namespace {

using vboard::plant::InductionMotor;
using vboard::plant::Vec2;

constexpr double kFreq = 50.05;
constexpr double kW = 2.0 * std::numbers::pi * kFreq;

struct SteadyRun {
  double speed_rpm;
  double slip;
  double peak_phase_amps;  // after the first 20 ms
  double min_phase_amps;
};

// Drives the motor with v_alpha + j v_beta = V exp(j w t) for `seconds`.
SteadyRun run_sinusoidal(const vboard::InductionMotorParameters& p, double amplitude, double seconds) {
  InductionMotor m(p);
  constexpr double kChunk = 1e-4;
  double t = 0.0, peak = 0.0, low = 0.0;
  const auto steps = static_cast<int>(std::lround(seconds / kChunk));
  for (int n = 0; n < steps; ++n) {
    const double t0 = t;
    m.advance(kChunk, [&](const Vec2&, const vboard::plant::CurrentSlope&) {
      // The law has no clock of its own: take the chunk's midpoint; the
      // 100 us chunk is 1.8 degrees of the supply, accurate to 1e-4.
      const double mid = t0 + 0.5 * kChunk;
      return Vec2{amplitude * std::cos(kW * mid), amplitude * std::sin(kW * mid)};
    });
    t += kChunk;
    if (t > 0.02) {
      const Vec2 i = m.current();
      for (const Vec2& axis : vboard::plant::kPhaseAxis) {
        peak = std::max(peak, dot(axis, i));
        low = std::min(low, dot(axis, i));
      }
    }
  }
  return {m.speed_rpm(), m.slip(), peak, low};
}

TEST(InductionMotorTest, NoLoadRunsJustBelowSynchronousSpeed) {
  const vboard::InductionMotorParameters p;
  const double sync_rpm = kFreq * 60.0 / p.pole_pairs;  // 1501.5 rpm
  for (double uref : {0.5, 0.8}) {
    const SteadyRun r = run_sinusoidal(p, uref * 12.0, 0.8);
    EXPECT_LT(r.speed_rpm, sync_rpm) << uref;
    EXPECT_GT(r.speed_rpm, 0.99 * sync_rpm) << uref;
    EXPECT_GT(r.slip, 0.0);
    EXPECT_LT(r.slip, 0.01);
    // Start-up transient included: inside the -3.5 A .. 3 A sense range.
    EXPECT_LT(r.peak_phase_amps, 3.0);
    EXPECT_GT(r.min_phase_amps, -3.5);
  }
}

TEST(InductionMotorTest, LoadedSlipMatchesEquivalentCircuitTorque) {
  // Steady state of the T-equivalent circuit (peak phasors): the air-gap
  // power 3/2 |Ir|^2 Rr / s divided by the synchronous mechanical speed is
  // the torque, which must balance load plus friction.
  vboard::InductionMotorParameters p;
  p.load_torque_nm = 0.02;
  const double v = 0.8 * 12.0;
  const SteadyRun r = run_sinusoidal(p, v, 1.0);
  ASSERT_GT(r.slip, 0.0);

  const double s = r.slip;
  using C = std::complex<double>;
  const C j(0.0, 1.0);
  const C zs = p.stator_resistance_ohms + j * kW * (p.stator_inductance_henries - p.magnetising_inductance_henries);
  const C zm = j * kW * p.magnetising_inductance_henries;
  const C zr = p.rotor_resistance_ohms / s + j * kW * (p.rotor_inductance_henries - p.magnetising_inductance_henries);
  const C is = v / (zs + zm * zr / (zm + zr));
  const C ir = is * zm / (zm + zr);
  const double sync_mech = kW / p.pole_pairs;
  const double torque = 1.5 * std::norm(ir) * p.rotor_resistance_ohms / s / sync_mech;
  const double speed = (1.0 - s) * sync_mech;
  EXPECT_NEAR(torque / (p.load_torque_nm + p.friction_nm_per_rad_s * speed), 1.0, 0.01);
  EXPECT_GT(s, 0.005);  // the load is felt
}

TEST(InductionMotorTest, ThroughThePwmInverterWithDeadTimeReachesSlipSpeed) {
  // The whole plant as the board builds it: gates with 1.72 us dead time,
  // so the freewheeling diodes conduct against the motor's back-EMF.
  vboard::PlantOptions o;
  o.load = "induction";
  auto plant = vboard::make_plant(o);
  ASSERT_NE(plant, nullptr);
  constexpr unsigned kHalves = 12012;  // 0.6 s
  const auto events = plant_test::pwm_gate_events(
      kHalves, 1720 * vboard::kPsPerNs, [](unsigned leg, unsigned, vboard::Picoseconds start) {
        const double t = static_cast<double>(start + plant_test::kHalfPeriodPs / 2) * 1e-12;
        const double u = 0.8 * std::cos(kW * t - leg * 2.0 * std::numbers::pi / 3.0);
        return static_cast<unsigned>((u * 0.5 + 0.5) * plant_test::kTopCount);
      });
  for (const auto& e : events) plant->on_pin(e.pin, e.drive, e.when);
  const auto& inverter = dynamic_cast<const vboard::plant::InverterPlant&>(*plant);
  const auto& motor = dynamic_cast<const InductionMotor&>(inverter.motor());
  const double sync_rpm = kFreq * 60.0 / 2.0;
  EXPECT_LT(motor.speed_rpm(), sync_rpm);
  EXPECT_GT(motor.speed_rpm(), 0.99 * sync_rpm);
  EXPECT_NEAR(motor.flux_speed_rad_s(), kW, 0.001 * kW);
  EXPECT_TRUE(plant->errors().empty());
  bool speed_line = false;
  for (const auto& line : plant->summary()) speed_line |= line.rfind("rotor speed 14", 0) == 0;
  EXPECT_TRUE(speed_line);
}

TEST(InductionMotorTest, RejectsImpossibleParameters) {
  vboard::InductionMotorParameters p;
  p.magnetising_inductance_henries = p.stator_inductance_henries;  // no leakage: sigma = 0
  EXPECT_THROW(InductionMotor{p}, std::invalid_argument);
  p = {};
  p.pole_pairs = 0;
  EXPECT_THROW(InductionMotor{p}, std::invalid_argument);
}

}  // namespace
