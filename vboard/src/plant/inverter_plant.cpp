#include "inverter_plant.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>

#include "induction_motor.h"

namespace vboard::plant {
namespace {

constexpr double kSecondsPerPs = 1e-12;
// A phase current within this of zero (A) is no current: the leg is open.
constexpr double kOpenCurrentAmps = 1e-9;
// Tolerance (V) before an open leg's floating voltage counts as outside the link.
constexpr double kRailToleranceVolts = 1e-9;
constexpr double kSqrt3 = 1.7320508075688772935;
// Bisection of a leg state change: 2^-40 of a step of 20 us is below 1e-16 s.
constexpr unsigned kZeroSearchIterations = 40;
// Steps shorter than this (s) make no progress; after a few of them in a row
// the zero search is skipped for one step (guards against a numerical
// ping-pong between a diode and the open state).
constexpr double kNegligibleStepSeconds = 1e-13;
constexpr unsigned kMaxNegligibleSteps = 8;
constexpr double kStatsWindowSeconds = 0.1;

struct GatePin {
  char port;
  std::uint8_t pin;
  unsigned leg;
  unsigned side;
};
// TIM1 CH1..CH3 on PA8..PA10 drive the high sides, CH1N..CH3N on PB13..PB15
// the low sides (AF1).
constexpr GatePin kGatePins[] = {
    {'A', 8, 0, 0}, {'A', 9, 1, 0}, {'A', 10, 2, 0}, {'B', 13, 0, 1}, {'B', 14, 1, 1}, {'B', 15, 2, 1},
};
// PA8..PA10 and PB13..PB15 in the order of kGatePins, else none: asked at
// every gate edge.
const GatePin* gate_pin(PinId pin) {
  const unsigned a = pin.pin - 8U, b = pin.pin - 13U;
  if (pin.port == 'A') return a < 3 ? &kGatePins[a] : nullptr;
  if (pin.port == 'B') return b < 3 ? &kGatePins[3 + b] : nullptr;
  return nullptr;
}
constexpr PinId kSensePinPhaseA{'A', 0};
constexpr PinId kSensePinPhaseB{'A', 1};
constexpr const char* kPhaseNames[] = {"a", "b", "c"};
constexpr const char* kHighPinNames[] = {"PA8", "PA9", "PA10"};
constexpr const char* kLowPinNames[] = {"PB13", "PB14", "PB15"};

double phase_current(const Vec2& i, unsigned leg) { return dot(kPhaseAxis[leg], i); }

bool is_open(InverterPlant::LegState s) { return s == InverterPlant::LegState::kOpen; }

}  // namespace

InverterPlant::InverterPlant(const PlantOptions& options, std::unique_ptr<MotorModel> motor)
    : options_(options), motor_(std::move(motor)), noise_(options.sense.noise_rms_volts, options.sense.noise_seed) {
  if (!motor_) throw std::invalid_argument("inverter plant needs a load");
  if (!(options.dc_link_volts >= 0.0)) throw std::invalid_argument("DC link voltage must not be negative");
  if (!(options.sense.noise_rms_volts >= 0.0)) throw std::invalid_argument("sense noise must not be negative");
  if (!(options.sense.volts_per_amp > 0.0)) throw std::invalid_argument("sense gain must be positive");
  induction_ = dynamic_cast<InductionMotor*>(motor_.get());
  live_ = &motor_->live_state();
  shaft_ = motor_->has_shaft();
  last_torque_ = motor_->airgap_torque_nm();
  for (const auto& step : options.load_torque.steps) {
    if (!(step.at_s >= 0.0) || !(step.torque_nm >= 0.0) || !std::isfinite(step.at_s) ||
        !std::isfinite(step.torque_nm))
      throw std::invalid_argument("a load step needs a time and a torque that are not negative");
    load_steps_.emplace_back(static_cast<Picoseconds>(std::llround(step.at_s / kSecondsPerPs)), step.torque_nm);
  }
  std::stable_sort(load_steps_.begin(), load_steps_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (options.trace_interval_s > 0.0) {
    trace_interval_ = std::max<Picoseconds>(1, std::llround(options.trace_interval_s / kSecondsPerPs));
    next_trace_ = trace_interval_;
  }
  // A step at time 0 holds from the start.
  while (next_load_step_ < load_steps_.size() && load_steps_[next_load_step_].first == 0) apply_load_step();
  if (next_load_step_ < load_steps_.size()) next_stop_ = load_steps_[next_load_step_].first;
  if (trace_interval_ > 0) next_stop_ = std::min(next_stop_, next_trace_);
}

void InverterPlant::apply_load_step() {
  before_steps_.push_back(figures());
  motor_->set_load_torque(load_steps_[next_load_step_].second);
  ++next_load_step_;
  // The figures after the step come from windows that start at it.
  close_window();
  have_window_ = false;
  motor_->restart_windows();
}

void InverterPlant::take_trace_sample() {
  PlantTraceSample s;
  s.time_s = static_cast<double>(now_) * kSecondsPerPs;
  const TraceSums& t = trace_sums_;
  constexpr double kRpmPerRadS = 60.0 / (2.0 * std::numbers::pi);
  if (t.seconds > 0.0) {
    s.rotor_speed_rpm = t.speed / t.seconds * kRpmPerRadS;
    s.airgap_torque_nm = t.torque / t.seconds;
    s.load_torque_nm = t.load / t.seconds;
  }
  currents(s.currents_a);
  if (trace_sink_) trace_sink_(s);
  else trace_.push_back(s);
  trace_sums_ = {};
}

void InverterPlant::advance_through_stops(Picoseconds when) {
  for (;;) {
    Picoseconds next = when;
    if (next_load_step_ < load_steps_.size()) next = std::min(next, load_steps_[next_load_step_].first);
    if (trace_interval_ > 0) next = std::min(next, next_trace_);
    integrate_to(next);
    if (trace_interval_ > 0 && now_ >= next_trace_) {
      take_trace_sample();
      next_trace_ += trace_interval_;
    } else if (next_load_step_ < load_steps_.size() && load_steps_[next_load_step_].first <= now_) {
      apply_load_step();
    } else if (now_ >= when) {
      break;
    }
  }
  next_stop_ = kNoStop;
  if (next_load_step_ < load_steps_.size()) next_stop_ = load_steps_[next_load_step_].first;
  if (trace_interval_ > 0) next_stop_ = std::min(next_stop_, next_trace_);
}

double InverterPlant::leg_volts(LegState s) const {
  switch (s) {
    case LegState::kHigh:
    case LegState::kDiodeHigh:
      return options_.dc_link_volts;
    case LegState::kShortCircuit:
      return 0.5 * options_.dc_link_volts;
    case LegState::kLow:
    case LegState::kDiodeLow:
    case LegState::kOpen:
      break;
  }
  return 0.0;
}

static_assert(static_cast<unsigned>(InverterPlant::LegState::kOpen) + 1 == 6, "the drive table has a row per leg state");

inline const StatorDrive& InverterPlant::drive_of(const std::array<LegState, kLegs>& legs) const {
  // A function of the three leg states alone (the link is stiff): each
  // combination is worked out once, the first time it is asked.
  const unsigned key = (static_cast<unsigned>(legs[0]) * kLegStates + static_cast<unsigned>(legs[1])) * kLegStates +
                       static_cast<unsigned>(legs[2]);
  if (!drive_known_[key]) {
    compute_drive(legs, drive_table_[key]);
    drive_known_[key] = true;
  }
  return drive_table_[key];
}

void InverterPlant::compute_drive(const std::array<LegState, kLegs>& legs, StatorDrive& out) const {
  std::array<double, kLegs> volts{};
  unsigned open_count = 0, open_leg = 0;
  for (unsigned k = 0; k < kLegs; ++k) {
    volts[k] = leg_volts(legs[k]);
    if (is_open(legs[k])) {
      ++open_count;
      open_leg = k;
    }
  }
  if (open_count == 0) {
    // Amplitude-invariant Clarke transform; the common mode of the three
    // leg voltages only moves the neutral point.
    Vec2 v;
    for (unsigned k = 0; k < kLegs; ++k) v = v + (2.0 / 3.0 * volts[k]) * kPhaseAxis[k];
    out = {v, StatorDrive::Held::kNone, {}};
    return;
  }
  if (open_count == 1) {
    // The two driven legs fix the voltage across their two phases in series,
    // the component along e = (u_m - u_n)/sqrt3. The open phase takes
    // whatever voltage holds its current at zero: d(u_k . i)/dt = 0.
    const unsigned m = (open_leg + 1) % kLegs, n = (open_leg + 2) % kLegs;
    const Vec2 e = (1.0 / kSqrt3) * (kPhaseAxis[m] - kPhaseAxis[n]);
    const Vec2 driven = ((volts[m] - volts[n]) / kSqrt3) * e;
    out = {driven, StatorDrive::Held::kAxis, kPhaseAxis[open_leg]};
    return;
  }
  // Two or three open legs: no phase can carry current, the machine's own
  // voltage (back-EMF) appears at its terminals.
  out = {{}, StatorDrive::Held::kAll, {}};
}

std::array<std::optional<double>, InverterPlant::kLegs> InverterPlant::open_leg_voltages(
    const std::array<LegState, kLegs>& legs, const StatorDrive& drive, const State& x) const {
  std::array<std::optional<double>, kLegs> out;
  unsigned open_count = 0;
  for (auto s : legs) open_count += is_open(s) ? 1 : 0;
  if (open_count == 0) return out;
  const Vec2 v = drive.voltage(motor_->slope_at(x));
  std::array<double, kLegs> phase_volts{};
  for (unsigned k = 0; k < kLegs; ++k) phase_volts[k] = dot(kPhaseAxis[k], v);

  double neutral = 0.0;
  if (open_count < kLegs) {
    // The neutral sits at any driven leg's voltage less its phase voltage.
    for (unsigned k = 0; k < kLegs; ++k) {
      if (!is_open(legs[k])) {
        neutral = leg_volts(legs[k]) - phase_volts[k];
        break;
      }
    }
  } else {
    // Nothing ties the machine to the link: centre it.
    const auto [lo, hi] = std::minmax_element(phase_volts.begin(), phase_volts.end());
    neutral = 0.5 * options_.dc_link_volts - 0.5 * (*lo + *hi);
  }
  for (unsigned k = 0; k < kLegs; ++k) {
    if (is_open(legs[k])) out[k] = neutral + phase_volts[k];
  }
  return out;
}

unsigned InverterPlant::classify(const State& x, std::array<LegState, kLegs>& legs) const {
  const Vec2 i{x[0], x[1]};
  unsigned found = 0;
  for (unsigned k = 0; k < kLegs; ++k) {
    const auto& gates = pending_.active && pending_.leg == k ? pending_.diode_gates : gate_on_[k];
    const bool high = gates[kHighSide], low = gates[kLowSide];
    if (high && low) {
      legs[k] = LegState::kShortCircuit;
    } else if (high) {
      legs[k] = LegState::kHigh;
    } else if (low) {
      legs[k] = LegState::kLow;
    } else {
      const double ik = phase_current(i, k);
      found |= kAnyOff;
      if (ik > kOpenCurrentAmps) {
        legs[k] = LegState::kDiodeLow;
        found |= 1U << k;
      } else if (ik < -kOpenCurrentAmps) {
        legs[k] = LegState::kDiodeHigh;
        found |= 1U << k;
      } else {
        legs[k] = LegState::kOpen;
        found |= kAnyOpen;
      }
    }
  }
  if (found & kAnyOpen) {
    settle_open_legs(x, legs);
    found = kAnyOff;
    for (unsigned k = 0; k < kLegs; ++k) {
      if (legs[k] == LegState::kDiodeLow || legs[k] == LegState::kDiodeHigh) found |= 1U << k;
      if (is_open(legs[k])) found |= kAnyOpen;
    }
  }
  return found;
}

void InverterPlant::settle_open_legs(const State& x, std::array<LegState, kLegs>& legs) const {
  // An open leg whose floating voltage would leave the link turns a diode on.
  // Each pass fixes at least one leg, so this ends within three passes.
  for (unsigned pass = 0; pass < kLegs; ++pass) {
    const auto floating = open_leg_voltages(legs, drive_of(legs), x);
    bool changed = false;
    for (unsigned k = 0; k < kLegs; ++k) {
      if (!floating[k]) continue;
      if (*floating[k] > options_.dc_link_volts + kRailToleranceVolts) {
        legs[k] = LegState::kDiodeHigh;
        changed = true;
      } else if (*floating[k] < -kRailToleranceVolts) {
        legs[k] = LegState::kDiodeLow;
        changed = true;
      }
    }
    if (!changed) break;
  }
}

std::array<InverterPlant::LegState, InverterPlant::kLegs> InverterPlant::leg_states() const {
  std::array<LegState, kLegs> legs;
  classify(motor_->state(), legs);
  return legs;
}

bool InverterPlant::diode_reversed(LegState s, double ik) {
  return (s == LegState::kDiodeLow && ik < 0.0) || (s == LegState::kDiodeHigh && ik > 0.0);
}

bool InverterPlant::leaves_state(const std::array<LegState, kLegs>& legs, const StatorDrive& drive,
                                 const State& x) const {
  const Vec2 i{x[0], x[1]};
  bool any_open = false;
  for (unsigned k = 0; k < kLegs; ++k) {
    if (diode_reversed(legs[k], phase_current(i, k))) return true;
    any_open |= is_open(legs[k]);
  }
  if (!any_open) return false;
  const auto floating = open_leg_voltages(legs, drive, x);
  for (const auto& f : floating) {
    if (f && (*f > options_.dc_link_volts + kRailToleranceVolts || *f < -kRailToleranceVolts)) return true;
  }
  return false;
}

inline void InverterPlant::prepare_interval(const State& x) {
  Interval& iv = interval_;
  // A leg with both switches off conducts through a diode or is open.
  const unsigned found = classify(x, iv.legs);
  const bool watched = found & kAnyOff;
  iv.drive = &drive_of(iv.legs);
  iv.watched = watched;
  iv.diodes = found & kDiodeLegs;
  iv.any_open = found & kAnyOpen;
  // Switched legs do not depend on the current: their state holds until a
  // gate changes. A diode or an open leg is classified again each step.
  iv.valid = !watched;
}

inline bool InverterPlant::interval_left(const State& x) const {
  // leaves_state() for the present interval: only its diode legs can see
  // their current reverse.
  const Interval& iv = interval_;
  const Vec2 i{x[0], x[1]};
  for (unsigned m = iv.diodes; m != 0; m &= m - 1) {
    const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
    if (diode_reversed(iv.legs[k], phase_current(i, k))) return true;
  }
  return iv.any_open && leaves_state(iv.legs, *iv.drive, x);
}

template <class Motor>
inline void InverterPlant::accumulate(const Motor& motor, double seconds, Vec2 before, Vec2 after) {
  // A step starts where the one before ended unless the current was set in
  // between (a diode's current put at zero): its squares are those of then.
  std::array<double, kLegs> before_sq;
  if (before.alpha == last_after_.alpha && before.beta == last_after_.beta) {
    before_sq = last_after_sq_;
  } else {
    for (unsigned k = 0; k < kLegs; ++k) {
      const double a = phase_current(before, k);
      before_sq[k] = a * a;
    }
  }
  for (unsigned k = 0; k < kLegs; ++k) {
    const double b = phase_current(after, k);
    const double b_sq = b * b;
    window_.square_integral[k] += 0.5 * seconds * (before_sq[k] + b_sq);
    last_after_sq_[k] = b_sq;
    window_.peak[k] = std::max(window_.peak[k], std::fabs(b));
  }
  last_after_ = after;
  if (shaft_) {
    const double torque = motor.airgap_torque_nm();
    const double mean_torque = 0.5 * (last_torque_ + torque);
    last_torque_ = torque;
    window_.torque_integral += seconds * mean_torque;
    if (trace_interval_ > 0) {
      trace_sums_.seconds += seconds;
      trace_sums_.torque += seconds * mean_torque;
      trace_sums_.speed += seconds * motor.shaft_speed_rad_s();
      trace_sums_.load += seconds * motor.load_torque_nm();
    }
  } else if (trace_interval_ > 0) {
    trace_sums_.seconds += seconds;
  }
  window_.seconds += seconds;
  if (window_.seconds >= kStatsWindowSeconds) {
    last_window_ = window_;
    have_window_ = true;
    close_window();
  }
}

void InverterPlant::close_window() {
  for (unsigned k = 0; k < kLegs; ++k) peak_[k] = std::max(peak_[k], window_.peak[k]);
  window_ = {};
}

double InverterPlant::run_peak(unsigned leg) const { return std::max(peak_[leg], window_.peak[leg]); }

template <class Motor>
void InverterPlant::leg_state_change(Motor& motor, const std::array<LegState, kLegs>& legs, const StatorDrive& drive,
                                     const State& start, State& x, double& h, bool& reaches_pending,
                                     unsigned& negligible_steps, double elapsed, double pending_at) {
  // A freewheeling diode's current went through zero, or an open
  // leg's floating voltage through a rail, inside the step: find the
  // instant and stop there, where the next classification sees the
  // new state.
  double lo = 0.0, hi = h;
  for (unsigned it = 0; it < kZeroSearchIterations; ++it) {
    const double mid = 0.5 * (lo + hi);
    State probe = start;
    motor.step(probe, mid, drive);
    (leaves_state(legs, drive, probe) ? hi : lo) = mid;
  }
  const bool real = !pending_.active ||
                    (pending_.diode_after ? elapsed + hi >= pending_at : elapsed + hi <= pending_at);
  if (real) {
    h = hi;
    x = start;
    motor.step(x, h, drive);
    Vec2 i{x[0], x[1]};
    for (unsigned k = 0; k < kLegs; ++k) {
      if (diode_reversed(legs[k], phase_current(i, k))) i = i - phase_current(i, k) * kPhaseAxis[k];
    }
    x[0] = i.alpha;
    x[1] = i.beta;
    negligible_steps = h < kNegligibleStepSeconds ? negligible_steps + 1 : 0;
    // The deferred change now happens after a change of leg state:
    // the integration stops at its instant.
    if (pending_.active && !reaches_pending) {
      if (pending_.diode_after) {
        resolve_pending();
      } else {
        pending_.split = true;
      }
    }
  } else {
    // The current reversed while the deferred leg was still switched:
    // no diode event. The step runs, without the diode's watch, up to
    // the deferred change, where the leg is classified afresh; if that
    // lies beyond the step, the leg is switched until then and the
    // integration stops at the change.
    x = start;
    if (pending_at - elapsed <= h) {
      h = pending_at - elapsed;
      reaches_pending = true;
    } else {
      pending_.diode_gates = gate_on_[pending_.leg];
      pending_.split = true;
      interval_.valid = false;
    }
    motor.step(x, h, drive);
    negligible_steps = 0;
  }
}

template <class Motor>
void InverterPlant::integrate_with(Motor& motor, Picoseconds when) {
  if (when <= now_) return;
  double remaining = static_cast<double>(when - now_) * kSecondsPerPs;
  const double longest = motor.max_step();
  State& x = motor.live_state();
  // Nearly every integration (up to a gate change that moves a leg's
  // voltage, or a sense request) is a single step, with a deferred change
  // inside it or none: the loop below would take the same step. A watched
  // step whose legs change state is taken again by the loop (step() leaves
  // the model alone).
  if (remaining <= longest && !(pending_.active && pending_.split)) {
    if (!interval_.valid) prepare_interval(x);
    const double alpha0 = x[0], beta0 = x[1];
    if (!interval_.watched) {
      motor.step(x, remaining, *interval_.drive);
    } else {
      const State start = x;
      motor.step(x, remaining, *interval_.drive);
      if (interval_left(x)) {
        x = start;
        return integrate_steps(motor, when, remaining, longest, x);
      }
    }
    motor.moved(remaining);
    accumulate(motor, remaining, {alpha0, beta0}, {x[0], x[1]});
    // The loop's test after its step and after the loop, at elapsed =
    // remaining.
    if (pending_.active &&
        (remaining >= static_cast<double>(pending_.when - now_) * kSecondsPerPs || pending_.when <= when))
      resolve_pending();
    now_ = when;
    return;
  }
  integrate_steps(motor, when, remaining, longest, x);
}

template <class Motor>
void InverterPlant::integrate_steps(Motor& motor, Picoseconds when, double remaining, const double longest,
                                    State& x) {
  // A deferred gate change at `pending_.when`, as seconds from now_.
  const double pending_at = pending_.active ? static_cast<double>(pending_.when - now_) * kSecondsPerPs : 0.0;
  double elapsed = 0.0;
  unsigned negligible_steps = 0;
  while (remaining > 0.0) {
    if (!interval_.valid) prepare_interval(x);
    const auto& legs = interval_.legs;
    const StatorDrive& drive = *interval_.drive;
    double h = std::min(remaining, longest);
    bool reaches_pending = false;
    if (pending_.active && pending_.split && pending_at - elapsed <= h) {
      h = pending_at - elapsed;
      reaches_pending = true;
    }
    const double alpha0 = x[0], beta0 = x[1];
    if (!interval_.watched) {
      motor.step(x, h, drive);
      negligible_steps = 0;
    } else {
      const State start = x;
      motor.step(x, h, drive);
      if (negligible_steps < kMaxNegligibleSteps && interval_left(x)) {
        leg_state_change(motor, legs, drive, start, x, h, reaches_pending, negligible_steps, elapsed, pending_at);
      } else {
        negligible_steps = 0;
      }
    }
    motor.moved(h);
    accumulate(motor, h, {alpha0, beta0}, {x[0], x[1]});
    remaining -= h;
    elapsed += h;
    // A step that reached the deferred change without a diode event on its
    // diode side has settled it.
    if (reaches_pending || (pending_.active && elapsed >= pending_at)) resolve_pending();
  }
  // Integrated past the deferred change with the same leg voltage on both
  // sides and no diode event: it takes effect as if applied in its time.
  if (pending_.active && pending_.when <= when) resolve_pending();
  now_ = when;
}

void InverterPlant::integrate_to(Picoseconds when) {
  // The induction motor (the main job's load) with direct calls: a step
  // and its bookkeeping at every gate change that moves a leg's voltage.
  // A gate change right after a deferred one needs none.
  if (when <= now_) return;
  if (induction_) integrate_with(*induction_, when);
  else integrate_with(*motor_, when);
}

void InverterPlant::resolve_pending() {
  gate_on_[pending_.leg] = pending_.gates;
  pending_.active = false;
  interval_.valid = false;
}

inline bool InverterPlant::defer(unsigned k, unsigned side, bool on, Picoseconds when) {
  if (when <= now_) return false;
  const std::array<bool, 2> was = gate_on_[k];
  std::array<bool, 2> gates = was;
  gates[side] = on;
  // A diode can take the current over from a switch (both off after the
  // change, one on before) or hand it back (the reverse); a short circuit on
  // either side keeps the change.
  const bool off_before = !was[kHighSide] && !was[kLowSide], off_after = !gates[kHighSide] && !gates[kLowSide];
  const bool diode_after = off_after && was[kHighSide] != was[kLowSide];
  const bool diode_before = off_before && gates[kHighSide] != gates[kLowSide];
  if (!diode_after && !diode_before) return false;
  // Only while the other legs are switched, so that leg k's diode is the
  // only state that can change in between.
  for (unsigned j = 0; j < kLegs; ++j) {
    if (j != k && gate_on_[j][kHighSide] == gate_on_[j][kLowSide]) return false;
  }
  const State& x = *live_;
  const double ik = phase_current({x[0], x[1]}, k);
  // Without current the leg is open, not a diode's.
  if (!(ik > kOpenCurrentAmps) && !(ik < -kOpenCurrentAmps)) return false;
  const LegState diode = ik > kOpenCurrentAmps ? LegState::kDiodeLow : LegState::kDiodeHigh;
  const std::array<bool, 2>& switched = diode_after ? was : gates;
  if (leg_volts(switched[kHighSide] ? LegState::kHigh : LegState::kLow) != leg_volts(diode)) return false;
  pending_.active = true;
  pending_.split = false;
  pending_.when = when;
  pending_.leg = k;
  pending_.gates = gates;
  pending_.diode_gates = diode_after ? gates : was;
  pending_.diode_after = diode_after;
  interval_.valid = false;
  return true;
}

void InverterPlant::on_pin(PinId pin, PinDrive drive, Picoseconds when) {
  const GatePin* gate = gate_pin(pin);
  if (!gate) return;
  // The level the leg will see, counting a deferred change of it.
  const bool on = drive == PinDrive::kHigh;
  const auto& level = pending_.active && pending_.leg == gate->leg ? pending_.gates : gate_on_[gate->leg];
  // A gate that keeps its level changes nothing: the machine needs no
  // integration up to this instant.
  if (level[gate->side] == on) return;
  if (pending_.active) advance_to(when);
  // A change that keeps the leg's voltage (a switch handing its current to
  // the diode beside it, or taking it back) needs no integration either; the
  // next integration watches that diode across the instant.
  if (defer(gate->leg, gate->side, on, when)) return;
  advance_to(when);
  interval_.valid = false;
  auto& leg = gate_on_[gate->leg];
  const bool was_short = leg[kHighSide] && leg[kLowSide];
  leg[gate->side] = drive == PinDrive::kHigh;
  if (!was_short && leg[kHighSide] && leg[kLowSide]) shoot_through(gate->leg, when);
}

void InverterPlant::shoot_through(unsigned leg, Picoseconds when) {
  ++shoot_throughs_;
  char what[96];
  std::snprintf(what, sizeof what, "shoot-through on phase %s: %s and %s both on", kPhaseNames[leg],
                kHighPinNames[leg], kLowPinNames[leg]);
  if (errors_.size() < kKeptErrors) errors_.push_back(Event{when, what});
}

double InverterPlant::sense_voltage(PinId pin, Picoseconds when) {
  unsigned phase;
  if (pin == kSensePinPhaseA) {
    phase = 0;
  } else if (pin == kSensePinPhaseB) {
    phase = 1;
  } else {
    return 0.0;
  }
  advance_to(when);
  const double amps = phase_current(motor_->current(), phase);
  // Noise enters ahead of the amplifier's rails, so it is clipped too.
  return sense_volts(options_.sense, phase, amps, noise_.sample());
}

void InverterPlant::currents(double out[3]) const {
  const Vec2 i = motor_->current();
  for (unsigned k = 0; k < kLegs; ++k) out[k] = phase_current(i, k);
}

std::vector<std::string> InverterPlant::summary() const {
  std::vector<std::string> lines = motor_->summary();
  char line[160];
  std::snprintf(line, sizeof line, "DC link %.3g V, plant time %.6f s", options_.dc_link_volts,
                static_cast<double>(now_) * kSecondsPerPs);
  lines.emplace_back(line);
  const CurrentStats& w = have_window_ ? last_window_ : window_;
  for (unsigned k = 0; k < kLegs; ++k) {
    const double rms = w.seconds > 0.0 ? std::sqrt(w.square_integral[k] / w.seconds) : 0.0;
    std::snprintf(line, sizeof line, "phase %s current: rms %.4f A (last %.0f ms), peak %.4f A (whole run)",
                  kPhaseNames[k], rms, w.seconds * 1e3, run_peak(k));
    lines.emplace_back(line);
  }
  std::snprintf(line, sizeof line, "shoot-through events: %u", shoot_throughs_);
  lines.emplace_back(line);
  if (shaft_) {
    std::snprintf(line, sizeof line, "mean air-gap torque %.4f N m (last %.0f ms)",
                  w.seconds > 0.0 ? w.torque_integral / w.seconds : 0.0, w.seconds * 1e3);
    lines.emplace_back(line);
  }
  for (const PlantFigures& f : before_steps_) {
    auto value = [&f](const char* key) {
      for (const auto& [k, v] : f.values)
        if (k == key) return v;
      return 0.0;
    };
    if (shaft_) {
      std::snprintf(line, sizeof line,
                    "before the load step at %.6g s: rotor speed %.1f rpm, slip %.2f %%, air-gap torque %.4f N m, "
                    "load torque %.4f N m, phase a rms %.4f A",
                    f.time_s, value("rotor_speed_rpm"), value("slip_percent"), value("airgap_torque_nm"),
                    value("load_torque_nm"), value("phase_a_rms_current_a"));
      lines.emplace_back(line);
    }
  }
  return lines;
}

PlantFigures InverterPlant::figures() const {
  PlantFigures f;
  f.time_s = static_cast<double>(now_) * kSecondsPerPs;
  auto& v = f.values;
  motor_->add_figures(v);
  const CurrentStats& w = have_window_ ? last_window_ : window_;
  if (shaft_) v.emplace_back("airgap_torque_nm", w.seconds > 0.0 ? w.torque_integral / w.seconds : 0.0);
  v.emplace_back("dc_link_v", options_.dc_link_volts);
  v.emplace_back("window_s", w.seconds);
  for (unsigned k = 0; k < kLegs; ++k) {
    const std::string phase = std::string("phase_") + kPhaseNames[k];
    v.emplace_back(phase + "_rms_current_a", w.seconds > 0.0 ? std::sqrt(w.square_integral[k] / w.seconds) : 0.0);
    v.emplace_back(phase + "_peak_current_a", w.peak[k]);
    v.emplace_back(phase + "_peak_current_run_a", run_peak(k));
  }
  v.emplace_back("shoot_through_count", shoot_throughs_);
  return f;
}

}  // namespace vboard::plant
