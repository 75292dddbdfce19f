// Induction motor model under a balanced sinusoidal voltage applied directly
// (no PWM): no-load speed, loaded slip against the steady-state equivalent
// circuit, and the currents staying inside the sense range.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "equivalent_circuit.h"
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
  const double torque = plant_test::EquivalentCircuit(p, kW, v).at_slip(s).torque_nm;
  const double speed = (1.0 - s) * kW / p.pole_pairs;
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

// The plant integrates each interval between inverter events in closed form
// (step()); advance() with a voltage law integrates all five states with
// fine RK4 sub-steps. Both from the same spun-up, magnetised state, under
// every kind of stator drive and over short and long intervals, must agree.
class InductionStepTest : public ::testing::Test {
 protected:
  using Drive = vboard::plant::StatorDrive;
  using Held = Drive::Held;

  // 40 ms of a 50 Hz supply from standstill: flux built up, speed rising.
  static InductionMotor spun_up(double inertia) {
    vboard::InductionMotorParameters p;
    p.inertia_kg_m2 = inertia;
    p.initial_speed_rad_s = 60.0;
    InductionMotor m(p);
    for (int n = 0; n < 400; ++n) {
      const double t = (n + 0.5) * 1e-4;
      m.advance(1e-4, [t](const Vec2&, const vboard::plant::CurrentSlope&) {
        return Vec2{9.6 * std::cos(kW * t), 9.6 * std::sin(kW * t)};
      });
    }
    return m;
  }
};

TEST_F(InductionStepTest, ClosedFormStepsMatchFineRungeKuttaForEveryDrive) {
  const Vec2 phase_b = vboard::plant::kPhaseAxis[1];
  struct Case {
    const char* name;
    Drive drive;
    double seconds;   // one call
    double inertia;   // huge: the speed stays put and the closed form is exact for any length
    double amps_tol;  // on each current component
  };
  // Tolerances about five times the differences seen; leaving out the
  // speed's change within a step makes a 20 us step 300 times worse.
  const Case cases[] = {
      {"driven, one dead time", {{16.0, 0.0}, Held::kNone, {}}, 1.72e-6, 2e-5, 1e-14},
      {"driven, longest step", {{-8.0, 13.8}, Held::kNone, {}}, InductionMotor::kMaxStepSeconds, 2e-5, 2e-10},
      {"driven, 3 ms in steps", {{-8.0, -13.8}, Held::kNone, {}}, 3e-3, 2e-5, 1e-9},
      {"driven, 3 ms in one step, speed held", {{8.0, 6.9}, Held::kNone, {}}, 3e-3, 1e3, 5e-12},
      {"phase b open", {{0.0, 0.0}, Held::kAxis, phase_b}, 200e-6, 2e-5, 1e-10},
      // a and c driven: the voltage along (u_c - u_a) / sqrt3, across phase b's axis.
      {"phase b open, driven a-c", {{-12.0 * vboard::plant::kSqrt3Over2, -6.0}, Held::kAxis, phase_b}, 200e-6, 2e-5,
       1e-10},
      {"all open", {{}, Held::kAll, {}}, 200e-6, 2e-5, 1e-14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InductionMotor closed = spun_up(c.inertia);
    InductionMotor reference = closed;
    if (c.drive.held == Held::kAxis) {
      // An open phase carries no current: start from a state that obeys it.
      const Vec2 i = closed.current();
      const Vec2 held_free = i - dot(i, c.drive.axis) * c.drive.axis;
      closed.set_current(held_free);
      reference.set_current(held_free);
    } else if (c.drive.held == Held::kAll) {
      closed.set_current({});
      reference.set_current({});
    }
    if (c.inertia > 1.0) {
      InductionMotor::State x = closed.live_state();
      closed.step(x, c.seconds, c.drive);  // a single closed-form step, split internally
      closed.live_state() = x;
    } else {
      closed.advance(c.seconds, c.drive);
    }
    reference.advance(c.seconds, c.drive.law());
    const Vec2 di = closed.current() - reference.current();
    EXPECT_NEAR(di.alpha, 0.0, c.amps_tol);
    EXPECT_NEAR(di.beta, 0.0, c.amps_tol);
    const Vec2 dpsi = closed.rotor_flux() - reference.rotor_flux();
    EXPECT_NEAR(std::hypot(dpsi.alpha, dpsi.beta), 0.0, 1e-11);
    EXPECT_NEAR(closed.speed_rad_s(), reference.speed_rad_s(), 2e-10 * reference.speed_rad_s());
    if (c.drive.held == Held::kAxis) {
      EXPECT_NEAR(dot(closed.current(), c.drive.axis), 0.0, 1e-15);
    }
    if (c.drive.held == Held::kAll) {
      EXPECT_EQ(std::hypot(closed.current().alpha, closed.current().beta), 0.0);
    }
    // The step moved the flux by far more than its tolerance.
    const InductionMotor start = spun_up(c.inertia);
    const Vec2 moved = reference.rotor_flux() - start.rotor_flux();
    EXPECT_GT(std::hypot(moved.alpha, moved.beta), 1e-6);
  }
}

TEST(InductionMotorTest, CoastingMotorRectifiesIntoALowLinkAlikeInLongAndShortAdvances) {
  // A magnetised, spinning motor with every gate off and a link below its
  // back-EMF: the diodes rectify, a leg opening when its current reaches
  // zero and conducting again when its floating voltage reaches a rail.
  // Whether the plant integrates 1 ms at a time or 0.25 us at a time, it must
  // find these instants alike.
  vboard::InductionMotorParameters p;
  p.initial_speed_rad_s = 150.0;
  p.inertia_kg_m2 = 1e-3;  // keeps spinning through the run
  InductionMotor spun(p);
  for (int n = 0; n < 400; ++n) {
    const double t = (n + 0.5) * 1e-4;
    spun.advance(1e-4, [t](const Vec2&, const vboard::plant::CurrentSlope&) {
      return Vec2{9.6 * std::cos(kW * t), 9.6 * std::sin(kW * t)};
    });
  }
  vboard::PlantOptions o;
  o.load = "induction";
  o.dc_link_volts = 6.0;
  using vboard::plant::InverterPlant;
  InverterPlant coarse(o, spun.clone()), fine(o, spun.clone());
  constexpr vboard::Picoseconds kEnd = 13 * vboard::kPsPerMs;
  constexpr vboard::Picoseconds kFineStep = 250'000;
  for (vboard::Picoseconds t = vboard::kPsPerMs; t <= kEnd; t += vboard::kPsPerMs) coarse.advance_to(t);
  unsigned openings = 0, closings = 0;
  auto open_legs = [](const InverterPlant& plant) {
    unsigned n = 0;
    for (auto s : plant.leg_states()) n += s == InverterPlant::LegState::kOpen ? 1 : 0;
    return n;
  };
  unsigned before = open_legs(fine);
  for (vboard::Picoseconds t = kFineStep; t <= kEnd; t += kFineStep) {
    fine.advance_to(t);
    const unsigned now = open_legs(fine);
    openings += now > before ? 1 : 0;
    closings += now < before ? 1 : 0;
    before = now;
  }
  EXPECT_GE(openings, 2u);
  EXPECT_GE(closings, 2u);
  double a[3], b[3];
  coarse.currents(a);
  fine.currents(b);
  double peak = 0.0;
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(a[k], b[k], 1e-9) << "phase " << k;
    peak = std::max(peak, std::fabs(b[k]));
  }
  const auto& m = dynamic_cast<const InductionMotor&>(fine.motor());
  EXPECT_GT(peak, 1e-3);  // conducting at the end, not a trivially zero comparison
  EXPECT_NEAR(dynamic_cast<const InductionMotor&>(coarse.motor()).speed_rad_s(), m.speed_rad_s(), 1e-9);
  EXPECT_TRUE(coarse.errors().empty());
}
