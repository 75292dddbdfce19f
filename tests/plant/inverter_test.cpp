// The inverter with the R-L load against closed-form solutions: switched
// steps, freewheeling through the diodes, the open leg, shoot-through, and
// the 50.05 Hz steady state under centre-aligned PWM.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include "plant/inverter_plant.h"
#include "plant/rl_load.h"
#include "pwm_gates.h"

namespace {

using namespace plant_test;
using vboard::kPsPerMs;
using vboard::kPsPerUs;
using vboard::plant::InverterPlant;

constexpr double kVdc = 24.0;
constexpr double kR = 3.0;
constexpr double kL = 5e-3;
constexpr double kTau = kL / kR;
constexpr double kPsToSeconds = 1e-12;

std::unique_ptr<InverterPlant> rl_plant(double dead_volts = kVdc) {
  vboard::PlantOptions o;
  o.load = "rl";
  o.dc_link_volts = dead_volts;
  o.rl = {kR, kL};
  return std::make_unique<InverterPlant>(o, std::make_unique<vboard::plant::RlLoad>(o.rl));
}

// Gate levels of the three legs: 'H' high side on, 'L' low side on, 'O' both off.
void set_legs(InverterPlant& p, const char* legs, Picoseconds when) {
  for (unsigned k = 0; k < 3; ++k) {
    p.on_pin(kHighPins[k], legs[k] == 'H' ? PinDrive::kHigh : PinDrive::kLow, when);
    p.on_pin(kLowPins[k], legs[k] == 'L' ? PinDrive::kHigh : PinDrive::kLow, when);
  }
}

std::array<double, 3> currents(const InverterPlant& p) {
  std::array<double, 3> i{};
  p.currents(i.data());
  return i;
}

TEST(InverterRlTest, StepResponseMatchesExponentialSolution) {
  // Phase a on the positive rail, b and c on the negative one: phase a sees
  // 2/3 Vdc, b and c -1/3 Vdc each.
  auto p = rl_plant();
  set_legs(*p, "HLL", 0);
  const double final_amps = 2.0 * kVdc / (3.0 * kR);
  for (Picoseconds t : {1 * kPsPerUs, 50 * kPsPerUs, 1 * kPsPerMs, 5 * kPsPerMs, 20 * kPsPerMs}) {
    p->advance_to(t);
    const double expected = final_amps * -std::expm1(-static_cast<double>(t) * kPsToSeconds / kTau);
    const auto i = currents(*p);
    EXPECT_NEAR(i[0], expected, 1e-12 * final_amps) << "t = " << t << " ps";
    EXPECT_NEAR(i[1], -0.5 * expected, 1e-12 * final_amps);
    EXPECT_NEAR(i[2], -0.5 * expected, 1e-12 * final_amps);
  }
  EXPECT_TRUE(p->errors().empty());
}

TEST(InverterRlTest, FreewheelingDiodeHoldsLegAtTheRailOppositeToTheCurrent) {
  // With both switches of leg a off, the current must evolve exactly as if
  // the switch on the conducting diode's side were on.
  struct Case {
    const char* build_up;  // gates that establish the current
    const char* off;       // leg a opened
    const char* equivalent;
    double sign_of_ia;
  };
  const Case cases[] = {
      {"HLL", "OLL", "LLL", +1.0},  // current out of the leg: lower diode, 0 V
      {"LHH", "OHH", "HHH", -1.0},  // current into the leg: upper diode, Vdc
      {"HLL", "OHL", "LHL", +1.0},
      {"LHL", "OHL", "HHL", -1.0},
  };
  for (const auto& c : cases) {
    auto open = rl_plant(), reference = rl_plant();
    set_legs(*open, c.build_up, 0);
    set_legs(*reference, c.build_up, 0);
    const Picoseconds t0 = 2 * kPsPerMs;
    set_legs(*open, c.off, t0);
    set_legs(*reference, c.equivalent, t0);
    EXPECT_GT(c.sign_of_ia * currents(*open)[0], 0.1) << c.build_up;
    for (Picoseconds dt : {kPsPerUs, 1720 * vboard::kPsPerNs, 20 * kPsPerUs}) {
      open->advance_to(t0 + dt);
      reference->advance_to(t0 + dt);
      const auto a = currents(*open), b = currents(*reference);
      for (unsigned k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 1e-12) << c.off << " phase " << k;
    }
  }
}

TEST(InverterRlTest, CurrentDiesThroughTheDiodesAndStaysAtZero) {
  // After "HLL" has settled, all six switches open: phase a's current runs
  // through its lower diode (0 V), b and c's through their upper ones (Vdc),
  // returning the stored energy to the link. The currents reach zero together
  // at tau ln 2 and then stay exactly zero: nothing is left to drive them.
  auto p = rl_plant();
  set_legs(*p, "HLL", 0);
  const Picoseconds t0 = 40 * kPsPerMs;
  p->advance_to(t0);
  const double i0 = currents(*p)[0];
  set_legs(*p, "OOO", t0);
  const double final_amps = 2.0 * kVdc / (3.0 * kR);  // towards -final while the diodes conduct
  const double t_zero = kTau * std::log((i0 + final_amps) / final_amps);
  for (double frac : {0.25, 0.5, 0.9, 0.999}) {
    const auto t = t0 + static_cast<Picoseconds>(frac * t_zero / kPsToSeconds);
    p->advance_to(t);
    const double s = static_cast<double>(t - t0) * kPsToSeconds;
    EXPECT_NEAR(currents(*p)[0], -final_amps + (i0 + final_amps) * std::exp(-s / kTau), 1e-9);
  }
  p->advance_to(t0 + static_cast<Picoseconds>(1.001 * t_zero / kPsToSeconds));
  p->advance_to(t0 + 10 * kPsPerMs);
  for (double ik : currents(*p)) EXPECT_NEAR(ik, 0.0, 1e-9);
  EXPECT_DOUBLE_EQ(p->sense_voltage({'A', 0}, t0 + 11 * kPsPerMs), 1.51);
  EXPECT_DOUBLE_EQ(p->sense_voltage({'A', 1}, t0 + 11 * kPsPerMs), 1.505);
  using LS = InverterPlant::LegState;
  EXPECT_EQ(p->leg_states(), (std::array<LS, 3>{LS::kOpen, LS::kOpen, LS::kOpen}));
}

double figure_of(const vboard::PlantFigures& f, const std::string& key) {
  for (const auto& [k, v] : f.values)
    if (k == key) return v;
  ADD_FAILURE() << "no figure " << key;
  return 0.0;
}

TEST(InverterRlTest, RunPeaksOutliveTheirWindowsAndTheLoadSteps) {
  // The current rises to its peak in the first 100 ms window and dies
  // through the diodes; windows close every 100 ms and a load step at
  // 150 ms starts them afresh: the run's peaks stay, the windows' go to zero.
  vboard::PlantOptions o;
  o.load = "rl";
  o.dc_link_volts = kVdc;
  o.rl = {kR, kL};
  o.load_torque.steps = {{0.15, 0.0}};
  InverterPlant p(o, std::make_unique<vboard::plant::RlLoad>(o.rl));
  set_legs(p, "HLL", 0);
  const Picoseconds t0 = 40 * kPsPerMs;
  p.advance_to(t0);
  const auto peak = currents(p);  // the current rises until the gates open
  set_legs(p, "OOO", t0);
  for (Picoseconds t = t0; t <= 420 * kPsPerMs; t += 7 * kPsPerMs) p.advance_to(t);
  ASSERT_EQ(p.before_load_steps().size(), 1U);
  for (const vboard::PlantFigures& f : {p.before_load_steps().front(), p.figures()}) {
    for (unsigned k = 0; k < 3; ++k) {
      const std::string phase = std::string("phase_") + "abc"[k];
      EXPECT_EQ(figure_of(f, phase + "_peak_current_run_a"), std::fabs(peak[k])) << f.time_s << " s, " << phase;
    }
  }
  EXPECT_EQ(figure_of(p.figures(), "phase_a_peak_current_a"), 0.0);
  EXPECT_EQ(figure_of(p.figures(), "phase_a_rms_current_a"), 0.0);
  bool run_peak_line = false;
  char expected[64];
  std::snprintf(expected, sizeof expected, "peak %.4f A (whole run)", std::fabs(peak[0]));
  for (const std::string& line : p.summary()) run_peak_line |= line.find(expected) != std::string::npos;
  EXPECT_TRUE(run_peak_line) << expected;
}

TEST(InverterRlTest, OpenLegCarriesNoCurrentWhileTheOtherTwoDriveTheirPhasesInSeries) {
  auto p = rl_plant();
  set_legs(*p, "HLO", 0);
  for (Picoseconds t : {100 * kPsPerUs, 2 * kPsPerMs, 30 * kPsPerMs}) {
    p->advance_to(t);
    // Two phases in series: Vdc across 2R and 2L.
    const double expected = kVdc / (2.0 * kR) * -std::expm1(-static_cast<double>(t) * kPsToSeconds / kTau);
    const auto i = currents(*p);
    EXPECT_NEAR(i[0], expected, 1e-12);
    EXPECT_NEAR(i[1], -expected, 1e-12);
    EXPECT_NEAR(i[2], 0.0, 1e-12);
  }
}

TEST(InverterRlTest, ShootThroughIsReportedOncePerOccurrenceWithItsTime) {
  auto p = rl_plant();
  set_legs(*p, "LLL", 0);
  p->on_pin(kHighPins[1], PinDrive::kHigh, 5 * kPsPerUs);      // PA9 with PB14 on
  p->on_pin(kHighPins[1], PinDrive::kHigh, 6 * kPsPerUs);      // still shorted: no new event
  p->on_pin(kLowPins[1], PinDrive::kFloating, 8 * kPsPerUs);   // released
  p->on_pin(kLowPins[1], PinDrive::kHigh, 9 * kPsPerUs);       // again
  p->on_pin({'A', 11}, PinDrive::kHigh, 10 * kPsPerUs);        // not a gate: ignored
  p->advance_to(1 * kPsPerMs);
  ASSERT_EQ(p->errors().size(), 2u);
  EXPECT_EQ(p->errors()[0].when, 5 * kPsPerUs);
  EXPECT_EQ(p->errors()[1].when, 9 * kPsPerUs);
  EXPECT_NE(p->errors()[0].what.find("phase b"), std::string::npos);
  EXPECT_NE(p->errors()[0].what.find("PA9"), std::string::npos);
  EXPECT_EQ(p->shoot_through_count(), 2u);
  for (double ik : currents(*p)) EXPECT_TRUE(std::isfinite(ik));
  bool listed = false;
  for (const auto& line : p->summary()) listed |= line == "shoot-through events: 2";
  EXPECT_TRUE(listed);
}

// Steady-state phasor of phase a under sinusoidal centre-aligned PWM at
// 50.05 Hz, least-squares fitted on the samples at the update events (where
// the PWM ripple crosses its mean), against the R-L impedance.
struct Phasor {
  double amplitude;
  double phase;  // of i_a against the voltage reference cos(w t)
};

Phasor run_pwm(double modulation, Picoseconds dead_time) {
  constexpr double kFreq = 50.05;
  const double w = 2.0 * std::numbers::pi * kFreq;
  constexpr unsigned kHalves = 4004;  // 0.2 s, ten electrical periods
  auto p = rl_plant();
  const auto events = pwm_gate_events(kHalves, dead_time, [&](unsigned leg, unsigned, Picoseconds start) {
    // Average leg voltage for the half period from the reference at its centre.
    const double t = static_cast<double>(start + kHalfPeriodPs / 2) * kPsToSeconds;
    const double u = modulation * std::cos(w * t - leg * 2.0 * std::numbers::pi / 3.0);
    return static_cast<unsigned>((u * 0.5 + 0.5) * kTopCount);
  });
  double cc = 0, cs = 0, ss = 0, ic = 0, is = 0;
  std::size_t e = 0;
  for (unsigned h = 0; h <= kHalves; ++h) {
    const Picoseconds t_ps = h * kHalfPeriodPs;
    while (e < events.size() && events[e].when < t_ps) {
      p->on_pin(events[e].pin, events[e].drive, events[e].when);
      ++e;
    }
    if (h < kHalves / 2) continue;  // let the start-up transient die out
    p->advance_to(t_ps);
    const double t = static_cast<double>(t_ps) * kPsToSeconds;
    const double c = std::cos(w * t), s = std::sin(w * t), i = currents(*p)[0];
    cc += c * c;
    cs += c * s;
    ss += s * s;
    ic += i * c;
    is += i * s;
  }
  // The samples span whole periods, so the mean is orthogonal to cos and
  // sin; solve the 2x2 normal equations for i = A cos + B sin.
  const double det = cc * ss - cs * cs;
  const double a = (ic * ss - is * cs) / det, b = (is * cc - ic * cs) / det;
  EXPECT_TRUE(p->errors().empty());
  return {std::hypot(a, b), std::atan2(-b, a)};
}

TEST(InverterRlTest, PwmSteadyStateMatchesImpedancePhasor) {
  const double w = 2.0 * std::numbers::pi * 50.05;
  const double x = w * kL;
  const double z = std::hypot(kR, x);
  for (double m : {0.3, 0.6, 0.8}) {
    SCOPED_TRACE(m);
    const double v1 = m * kVdc / 2.0;
    // Ideal switching: the fundamental sees only the impedance.
    const Phasor ideal = run_pwm(m, 0);
    EXPECT_NEAR(ideal.amplitude / (v1 / z), 1.0, 0.005);
    EXPECT_NEAR(ideal.phase, -std::atan2(x, kR), 0.005);

    // 1.72 us dead time: each leg loses Vdc td/T of volt-seconds against its
    // current's sign, a square wave whose fundamental (4/pi) Vdc td/T is in
    // phase with the current: (|I| R + d)^2 + (|I| X)^2 = V1^2.
    const Picoseconds td = 1720 * vboard::kPsPerNs;
    const double d = 4.0 / std::numbers::pi * kVdc * (1.72e-6 / 99.9e-6);
    const double amps = (-kR * d + std::sqrt(kR * kR * d * d - z * z * (d * d - v1 * v1))) / (z * z);
    const Phasor dead = run_pwm(m, td);
    EXPECT_NEAR(dead.amplitude / amps, 1.0, 0.01);
    EXPECT_NEAR(dead.phase, -std::atan2(amps * x, amps * kR + d), 0.01);
    // The loss is real and not within the tolerance of the ideal phasor.
    EXPECT_LT(dead.amplitude, 0.97 * ideal.amplitude);
  }
}

}  // namespace

// A gate change that keeps its leg's voltage (a switch handing its current to
// the diode beside it, or taking it back after the dead time) is taken into
// the next integration instead of splitting it. Fed the same PWM, a plant
// that is made to integrate up to every gate event (a sense request at the
// event's instant) must follow the same currents, also at small currents,
// whose diodes stop conducting inside dead times.
TEST(InverterDeferralTest, GateChangesTakenIntoTheNextIntegrationLeaveTheCurrentsAlone) {
  struct Case {
    const char* load;
    double modulation;
    double amps_tol;
  };
  const Case cases[] = {
      {"rl", 0.8, 1e-12}, {"rl", 0.05, 1e-12}, {"induction", 0.8, 1e-10}, {"induction", 0.1, 1e-10},
  };
  const double w = 2.0 * std::numbers::pi * 50.05;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.load) + " at " + std::to_string(c.modulation));
    vboard::PlantOptions o;
    o.load = c.load;
    auto lazy = vboard::make_plant(o), eager = vboard::make_plant(o);
    const auto events = pwm_gate_events(800, 1720 * vboard::kPsPerNs, [&](unsigned leg, unsigned, Picoseconds start) {
      const double t = static_cast<double>(start + kHalfPeriodPs / 2) * kPsToSeconds;
      const double u = c.modulation * std::cos(w * t - leg * 2.0 * std::numbers::pi / 3.0);
      return static_cast<unsigned>((u * 0.5 + 0.5) * kTopCount);
    });
    double worst = 0.0, peak = 0.0;
    std::size_t zero_crossings = 0;
    double last_a = 0.0;
    for (const auto& e : events) {
      eager->sense_voltage({'A', 0}, e.when);
      eager->on_pin(e.pin, e.drive, e.when);
      lazy->on_pin(e.pin, e.drive, e.when);
      if (e.pin == kHighPins[0] && e.drive == PinDrive::kHigh) {
        // Compare at every turn-on of phase a's high side.
        const double la = lazy->sense_voltage({'A', 0}, e.when + 1), ea = eager->sense_voltage({'A', 0}, e.when + 1);
        double li[3], ei[3];
        lazy->currents(li);
        eager->currents(ei);
        for (int k = 0; k < 3; ++k) {
          worst = std::max(worst, std::fabs(li[k] - ei[k]));
          peak = std::max(peak, std::fabs(ei[k]));
        }
        EXPECT_NEAR(la, ea, c.amps_tol);
        zero_crossings += (ei[0] > 0.0) != (last_a > 0.0) ? 1 : 0;
        last_a = ei[0];
      }
    }
    EXPECT_LT(worst, c.amps_tol);
    EXPECT_GT(peak, 0.02);
    EXPECT_GE(zero_crossings, 2u);
    EXPECT_TRUE(lazy->errors().empty());
  }
}
