#pragma once
// Three-leg voltage-source inverter on a stiff DC link, feeding a
// star-connected machine, with the current-sense front end of phases a and b.
//
// Leg voltage (against the link's negative rail), from the two gate signals
// of the leg and the direction of its phase current:
//   high-side on             -> Vdc
//   low-side on              -> 0
//   both off, current out    -> 0   (lower freewheeling diode)
//   both off, current in     -> Vdc (upper freewheeling diode)
//   both off, no current     -> open: the current stays at zero and the leg
//                               floats at the machine's neutral plus its
//                               phase voltage, until that leaves 0 .. Vdc and
//                               a diode takes over
//   both on (shoot-through)  -> recorded as an error; the leg is taken at
//                               Vdc/2 so that the run goes on sanely
// A gate pin that is floating counts as off (the gate drivers pull down).
//
// The machine is integrated up to every pin event that changes a gate and
// every sense request; between them the leg states only change when a
// freewheeling diode's current reaches zero or an open leg's floating voltage
// reaches a rail, and that instant is located by bisection.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "current_sense.h"
#include "motor_model.h"
#include "vboard/plant.h"

namespace vboard::plant {

class InductionMotor;

class InverterPlant final : public Plant {
 public:
  InverterPlant(const PlantOptions& options, std::unique_ptr<MotorModel> motor);

  void on_pin(PinId pin, PinDrive drive, Picoseconds when) override;
  double sense_voltage(PinId pin, Picoseconds when) override;
  const std::vector<Event>& errors() const override { return errors_; }
  void currents(double out[3]) const override;
  std::vector<std::string> summary() const override;
  std::string description() const override { return motor_->description(); }
  PlantFigures figures() const override;
  const std::vector<PlantFigures>& before_load_steps() const override { return before_steps_; }
  const std::vector<PlantTraceSample>& trace() const override { return trace_; }
  void set_trace_sink(std::function<void(const PlantTraceSample&)> sink) override { trace_sink_ = std::move(sink); }

  // Brings the machine to `when` without a pin event or a sense request,
  // applying the load steps and taking the trace samples on the way.
  void advance_to(Picoseconds when) {
    // Most calls (every gate change and sense request) end before the next
    // trace sample and load step: one integration, as the loop of
    // advance_through_stops would do.
    if (when < next_stop_) integrate_to(when);
    else advance_through_stops(when);
  }
  Picoseconds now() const { return now_; }
  const MotorModel& motor() const { return *motor_; }
  unsigned shoot_through_count() const { return shoot_throughs_; }

  enum class LegState : unsigned char { kHigh, kLow, kShortCircuit, kDiodeLow, kDiodeHigh, kOpen };
  // State of each leg now, as the next interval would see it.
  std::array<LegState, 3> leg_states() const;

 private:
  static constexpr unsigned kLegs = 3;
  enum Side : unsigned { kHighSide = 0, kLowSide = 1 };

  using State = MotorModel::State;
  void integrate_to(Picoseconds when);
  [[gnu::noinline]] void advance_through_stops(Picoseconds when);
  template <class Motor>
  void integrate_with(Motor& motor, Picoseconds when);
  // integrate_with() in steps of at most `longest`, with a deferred change
  // and the legs' state changes (`remaining` seconds up to `when`).
  template <class Motor>
  [[gnu::noinline]] void integrate_steps(Motor& motor, Picoseconds when, double remaining, double longest, State& x);
  // integrate_with()'s step from `start` in which a leg left its state:
  // the instant found, the step cut there or the deferred change settled
  // (rare: kept off the path of the other steps).
  template <class Motor>
  [[gnu::noinline]] void leg_state_change(Motor& motor, const std::array<LegState, kLegs>& legs,
                                          const StatorDrive& drive, const State& start, State& x, double& h,
                                          bool& reaches_pending, unsigned& negligible_steps, double elapsed,
                                          double pending_at);
  void apply_load_step();
  void take_trace_sample();
  // Bits k < 3 of the result: leg k conducts through a diode; kAnyOpen: a
  // leg is open; kAnyOff: a leg has both switches off.
  unsigned classify(const State& x, std::array<LegState, kLegs>& legs) const;
  static constexpr unsigned kDiodeLegs = 0x7, kAnyOpen = 0x8, kAnyOff = 0x10;
  // classify() of legs with an open one among them (rare: off the edge path).
  [[gnu::noinline]] void settle_open_legs(const State& x, std::array<LegState, kLegs>& legs) const;
  [[gnu::always_inline]] void prepare_interval(const State& x);
  [[gnu::always_inline]] const StatorDrive& drive_of(const std::array<LegState, kLegs>& legs) const;
  void compute_drive(const std::array<LegState, kLegs>& legs, StatorDrive& out) const;
  std::array<std::optional<double>, kLegs> open_leg_voltages(const std::array<LegState, kLegs>& legs,
                                                             const StatorDrive& drive, const State& x) const;
  double leg_volts(LegState s) const;
  static bool diode_reversed(LegState s, double phase_current);
  // A leg state in `legs` no longer holds at `x`: a diode's current has
  // reversed or an open leg floats beyond a rail.
  bool leaves_state(const std::array<LegState, kLegs>& legs, const StatorDrive& drive, const State& x) const;
  // leaves_state() of the present interval's legs and drive.
  bool interval_left(const State& x) const;
  template <class Motor>
  [[gnu::always_inline]] void accumulate(const Motor& motor, double seconds, Vec2 before, Vec2 after);
  // Starts a new statistics window, keeping the run's peaks.
  void close_window();
  // The peak of a phase current over the whole run.
  double run_peak(unsigned leg) const;
  bool defer(unsigned leg, unsigned side, bool on, Picoseconds when);
  // Off the gate-change path: both switches of `leg` on from `when`.
  [[gnu::noinline, gnu::cold]] void shoot_through(unsigned leg, Picoseconds when);
  void resolve_pending();

  PlantOptions options_;
  std::unique_ptr<MotorModel> motor_;
  InductionMotor* induction_ = nullptr;  // motor_, if it is the induction motor
  State* live_ = nullptr;                // motor_->live_state()
  std::array<std::array<bool, 2>, kLegs> gate_on_{};
  Picoseconds now_ = 0;
  // A gate change that keeps its leg's voltage, taken into the next
  // integration instead of splitting it: from `when` the leg has `gates`;
  // it conducts through a diode after `when` (diode_after) or before it.
  // Meanwhile the leg is classified with `diode_gates`, so that the diode is
  // watched across the instant; a diode event on the switched side of it is
  // no event, one on the diode side makes the integration stop at `when`
  // (split).
  struct PendingGate {
    bool active = false;
    bool split = false;
    bool diode_after = false;
    unsigned leg = 0;
    Picoseconds when = 0;
    std::array<bool, 2> gates{};
    std::array<bool, 2> diode_gates{};
  } pending_;
  // Leg states and drive of the present interval, while they hold.
  struct Interval {
    std::array<LegState, kLegs> legs{};
    const StatorDrive* drive = nullptr;  // into drive_table_
    bool watched = false;
    bool valid = false;
    unsigned diodes = 0;    // bit k: leg k conducts through a diode
    bool any_open = false;  // a leg is open
  } interval_;
  // drive_of() each combination of leg states, once worked out.
  static constexpr unsigned kLegStates = 6;
  mutable std::array<StatorDrive, kLegStates * kLegStates * kLegStates> drive_table_{};
  mutable std::array<bool, kLegStates * kLegStates * kLegStates> drive_known_{};
  std::vector<Event> errors_;
  unsigned shoot_throughs_ = 0;
  SenseNoise noise_;

  struct CurrentStats {
    std::array<double, kLegs> square_integral{};
    std::array<double, kLegs> peak{};
    double torque_integral = 0.0;
    double seconds = 0.0;
  };
  CurrentStats window_, last_window_;
  bool have_window_ = false;
  // Peaks of the windows closed so far (run_peak() adds the open one).
  std::array<double, kLegs> peak_{};
  // The current at the end of the last step and its phases' squares.
  Vec2 last_after_{};
  std::array<double, kLegs> last_after_sq_{};
  bool shaft_ = false;
  double last_torque_ = 0.0;

  // Load steps not yet applied (times in ps), and the figures before each.
  std::vector<std::pair<Picoseconds, double>> load_steps_;
  std::size_t next_load_step_ = 0;
  // The earlier of the next load step and the next trace sample: advance_to
  // has nothing but the integration to do before it.
  static constexpr Picoseconds kNoStop = ~Picoseconds{0};
  Picoseconds next_stop_ = kNoStop;
  std::vector<PlantFigures> before_steps_;

  // Time series: one sample every trace_interval_, means since the last.
  Picoseconds trace_interval_ = 0;
  Picoseconds next_trace_ = 0;
  struct TraceSums {
    double seconds = 0.0, speed = 0.0, torque = 0.0, load = 0.0;
  } trace_sums_;
  std::vector<PlantTraceSample> trace_;
  std::function<void(const PlantTraceSample&)> trace_sink_;
};

}  // namespace vboard::plant
