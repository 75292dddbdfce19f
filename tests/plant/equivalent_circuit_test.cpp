// The induction motor behind the PWM inverter against its per-phase
// equivalent circuit at the fundamental: steady slip, stator current and
// air-gap torque for no load and two loads, and the stall above the
// breakdown torque. Gates from ideal centre-aligned PWM with the firmware's
// 1.72 us dead time (no firmware: a plant-only run is 25 times faster than
// real time).
//
// The dead time takes part of the fundamental voltage away, by an amount
// that depends on the current's phase. The phasor solution is computed for
// the fundamental voltage the machine actually receives, measured from its
// own state: over whole periods the fundamental of v = Rs i + d psi_s/dt is
// V1 = Rs I1 + jw Psi_s1 + (psi_s(T) e^(-jwT) - psi_s(0)) / T exactly.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "equivalent_circuit.h"
#include "plant/induction_motor.h"
#include "plant/inverter_plant.h"
#include "pwm_gates.h"

namespace {

using plant_test::EquivalentCircuit;
using vboard::Picoseconds;
using Complex = std::complex<double>;

constexpr double kFreq = 50.05;  // the firmware's 0.9 degrees per 49.95 us step
constexpr double kW = 2.0 * std::numbers::pi * kFreq;
constexpr double kDcLink = 24.0;
constexpr double kModulation = 0.6;  // the main job's uref
constexpr Picoseconds kDeadTimePs = 1720 * vboard::kPsPerNs;
constexpr double kPsToS = 1e-12;

struct Measured {
  Complex current;   // fundamental of the stator current, peak phasor
  Complex voltage;   // fundamental of the stator voltage
  double speed_rad_s = 0.0;
  double torque_nm = 0.0;  // mean air-gap torque
};

// Ideal PWM at kModulation for `seconds` into the motor of `options`.
class PwmRun {
 public:
  PwmRun(const vboard::PlantOptions& options, double seconds) : options_(options) {
    plant_ = vboard::make_plant(options);
    const auto halves = static_cast<unsigned>(std::ceil(seconds / (plant_test::kHalfPeriodPs * kPsToS)));
    events_ = plant_test::pwm_gate_events(halves, kDeadTimePs, [](unsigned leg, unsigned, Picoseconds start) {
      const double t = static_cast<double>(start + plant_test::kHalfPeriodPs / 2) * kPsToS;
      const double u = kModulation * std::cos(kW * t - leg * 2.0 * std::numbers::pi / 3.0);
      return static_cast<unsigned>((u * 0.5 + 0.5) * plant_test::kTopCount);
    });
  }

  const vboard::plant::InverterPlant& inverter() const {
    return dynamic_cast<const vboard::plant::InverterPlant&>(*plant_);
  }
  const vboard::plant::InductionMotor& motor() const {
    return dynamic_cast<const vboard::plant::InductionMotor&>(inverter().motor());
  }
  vboard::Plant& plant() { return *plant_; }

  // Gate events up to `until_s`; `sample(t)` is called at every multiple of
  // `sample_ps` from `sample_from`, with the plant advanced to it.
  template <typename Sample>
  void run(double until_s, Picoseconds sample_from, Picoseconds sample_ps, Sample&& sample) {
    const auto until = static_cast<Picoseconds>(std::llround(until_s * 1e12));
    Picoseconds next_sample = sample_from;
    for (; next_event_ < events_.size() && events_[next_event_].when < until; ++next_event_) {
      const auto& e = events_[next_event_];
      while (sample_ps > 0 && next_sample < e.when && next_sample < until) {
        plant_->sense_voltage({'A', 0}, next_sample);
        sample(next_sample);
        next_sample += sample_ps;
      }
      plant_->on_pin(e.pin, e.drive, e.when);
    }
    while (sample_ps > 0 && next_sample < until) {
      plant_->sense_voltage({'A', 0}, next_sample);
      sample(next_sample);
      next_sample += sample_ps;
    }
  }

  // Runs to `end_s` and measures the fundamentals and means over the last
  // `periods` supply periods.
  Measured measure(double end_s, unsigned periods) {
    const double window = periods / kFreq;
    constexpr unsigned kSamplesPerPeriod = 8000;  // 2.5 us
    const unsigned n = periods * kSamplesPerPeriod;
    const Picoseconds dt = static_cast<Picoseconds>(std::llround(window / n * 1e12));
    const Picoseconds from = static_cast<Picoseconds>(std::llround((end_s - window) * 1e12));
    const auto& m = options_.induction;
    const double sigma_ls = m.stator_inductance_henries - m.magnetising_inductance_henries * m.magnetising_inductance_henries / m.rotor_inductance_henries;
    const double lm_lr = m.magnetising_inductance_henries / m.rotor_inductance_henries;
    Complex i_sum, psi_sum, psi_first, psi_last;
    double speed_sum = 0.0, torque_sum = 0.0;
    unsigned count = 0;
    run(end_s + 1e-9, from, dt, [&](Picoseconds t) {
      if (count >= n) return;
      const auto& mo = motor();
      const Complex i(mo.current().alpha, mo.current().beta);
      const Complex psi = sigma_ls * i + lm_lr * Complex(mo.rotor_flux().alpha, mo.rotor_flux().beta);
      const Complex rot = std::polar(1.0, -kW * static_cast<double>(t) * kPsToS);
      if (count == 0) psi_first = psi * rot;
      psi_last = psi * rot;
      i_sum += i * rot;
      psi_sum += psi * rot;
      speed_sum += mo.speed_rad_s();
      torque_sum += mo.torque_nm();
      ++count;
    });
    Measured r;
    r.current = i_sum / static_cast<double>(count);
    const Complex psi1 = psi_sum / static_cast<double>(count);
    r.voltage = m.stator_resistance_ohms * r.current + Complex(0.0, kW) * psi1 + (psi_last - psi_first) / window;
    r.speed_rad_s = speed_sum / count;
    r.torque_nm = torque_sum / count;
    return r;
  }

 private:
  vboard::PlantOptions options_;
  std::unique_ptr<vboard::Plant> plant_;
  std::vector<plant_test::GateEvent> events_;
  std::size_t next_event_ = 0;
};

vboard::PlantOptions motor_options() {
  vboard::PlantOptions o;
  o.load = "induction";
  o.dc_link_volts = kDcLink;
  return o;
}

struct Machine {
  const char* name;
  vboard::InductionMotorParameters params;
  double seconds;  // to steady state from the expected speed
};

// The built-in motor (rotor time constant Lr/Rr = 24 ms) and the small
// four-pole machine of vboard/plants/ (132 ms: its flux takes longer).
std::vector<Machine> machines() {
  return {{"built-in", vboard::InductionMotorParameters{}, 0.4},
          {"small four-pole", vboard::read_plant_file(PLANTS_DIR "/small_four_pole.toml").induction, 1.0}};
}

TEST(EquivalentCircuitTest, SteadySlipCurrentAndTorqueMatchThePhasorSolution) {
  for (const Machine& machine : machines()) {
    const vboard::InductionMotorParameters& m = machine.params;
    // The fundamental before the dead time: modulation times half the link.
    const double ideal_volts = kModulation * kDcLink / 2.0;
    const EquivalentCircuit nominal(m, kW, ideal_volts);
    const double breakdown = nominal.breakdown_torque();
    for (double share : {0.0, 0.35, 0.7}) {
      const double load = share * breakdown;
      SCOPED_TRACE(testing::Message() << machine.name << ", load " << load << " N m");
      vboard::PlantOptions o = motor_options();
      o.induction = m;
      o.load_torque.constant_nm = load;
      // Start at the expected speed, so that only the flux has to build up
      // and the mechanical transient is small.
      o.induction.initial_speed_rad_s = (1.0 - nominal.slip_for_load(load)) * kW / m.pole_pairs;
      PwmRun run(o, machine.seconds + 0.01);
      const Measured x = run.measure(machine.seconds, 5);
      const EquivalentCircuit circuit(m, kW, std::abs(x.voltage));
      const double slip_model = 1.0 - m.pole_pairs * x.speed_rad_s / kW;
      const double slip_phasor = circuit.slip_for_load(load);
      const auto at_model_slip = circuit.at_slip(slip_model);
      const auto at_phasor_slip = circuit.at_slip(slip_phasor);
      EXPECT_NEAR(slip_model / slip_phasor, 1.0, 0.02);
      EXPECT_NEAR(std::abs(x.current) / std::abs(at_phasor_slip.stator_current), 1.0, 0.02);
      EXPECT_NEAR(x.torque_nm / at_model_slip.torque_nm, 1.0, 0.02);
      EXPECT_NEAR(x.torque_nm / at_phasor_slip.torque_nm, 1.0, 0.02);
    }
  }
}

}  // namespace

namespace {

TEST(EquivalentCircuitTest, ALoadAboveBreakdownStallsTheMotorAtItsLockedRotorCurrent) {
  const vboard::InductionMotorParameters m;
  const EquivalentCircuit nominal(m, kW, kModulation * kDcLink / 2.0);
  // Above the breakdown torque even at the full fundamental (the dead time
  // only lowers it). From near synchronous speed the motor magnetises for
  // 60 ms, then the load steps on.
  const double load = 1.1 * nominal.breakdown_torque();
  constexpr double kStepS = 0.06, kEndS = 0.6;
  vboard::PlantOptions o = motor_options();
  o.induction.initial_speed_rad_s = (1.0 - nominal.slip_for_load(0.0)) * kW / m.pole_pairs;
  o.load_torque.steps = {{kStepS, load}};

  // Where the speed passes through zero, to 1 ms.
  PwmRun coarse(o, kEndS);
  double zero_at = -1.0, last_speed = 0.0;
  coarse.run(kEndS, vboard::kPsPerMs, vboard::kPsPerMs, [&](Picoseconds t) {
    const double w = coarse.motor().speed_rad_s();
    if (zero_at < 0.0 && w <= 0.0) zero_at = static_cast<double>(t) * kPsToS;
    last_speed = w;
  });
  ASSERT_GT(zero_at, kStepS) << "the motor did not stall";
  EXPECT_LT(last_speed, 0.0);  // and the load turns it backwards
  const auto& before = coarse.plant().before_load_steps();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_NEAR(before[0].time_s, kStepS, 1e-12);

  // The fundamental over the one supply period centred on zero speed.
  PwmRun fine(o, kEndS);
  const Measured x = fine.measure(zero_at + 0.5 / kFreq, 1);
  const EquivalentCircuit locked(m, kW, std::abs(x.voltage));
  const double expected = std::abs(locked.at_slip(1.0).stator_current);
  EXPECT_NEAR(std::abs(x.current) / expected, 1.0, 0.05);
  EXPECT_TRUE(coarse.plant().errors().empty());
}

}  // namespace

namespace {

double figure(const vboard::PlantFigures& f, const std::string& key) {
  for (const auto& [k, v] : f.values)
    if (k == key) return v;
  ADD_FAILURE() << "no figure " << key;
  return 0.0;
}

TEST(EquivalentCircuitTest, AFanLoadSettlesWhereTheAirGapTorqueMeetsTheSquareLaw) {
  const vboard::InductionMotorParameters m;
  vboard::PlantOptions o = motor_options();
  o.load_torque.fan_torque_nm = 0.015;
  o.load_torque.fan_speed_rpm = 1500.0;
  o.induction.initial_speed_rad_s = 0.9 * kW / m.pole_pairs;
  o.trace_interval_s = 0.01;
  PwmRun run(o, 0.4);
  run.run(0.4, 0, 0, [](Picoseconds) {});
  const vboard::PlantFigures f = run.plant().figures();
  const double rpm = figure(f, "rotor_speed_rpm");
  const double fan = 0.015 * (rpm / 1500.0) * (rpm / 1500.0);
  EXPECT_NEAR(figure(f, "load_torque_nm"), fan, 1e-12);
  EXPECT_GT(fan, 0.01);  // a load that is felt: the speed is well below synchronous
  EXPECT_NEAR(figure(f, "airgap_torque_nm") / (fan + m.friction_nm_per_rad_s * rpm * std::numbers::pi / 30.0), 1.0,
              0.02);
  EXPECT_NEAR(figure(f, "window_s"), 0.1, 1e-6);
  EXPECT_NEAR(figure(f, "slip_percent"), 100.0 * (1.0 - rpm / figure(f, "synchronous_speed_rpm")), 1e-9);
  EXPECT_EQ(figure(f, "shoot_through_count"), 0.0);
  // The trace: one sample per interval, means of the interval.
  const auto& trace = run.plant().trace();
  ASSERT_EQ(trace.size(), 39u);  // 10 ms to 390 ms; the plant ends at the last gate event before 400 ms
  EXPECT_NEAR(trace.back().time_s, 0.39, 1e-12);
  EXPECT_NEAR(trace.back().rotor_speed_rpm / rpm, 1.0, 1e-3);
  EXPECT_NEAR(trace.back().load_torque_nm / fan, 1.0, 2e-3);
}

}  // namespace
