#pragma once
// The common face of the machines the inverter can drive. A star-connected
// three-phase machine without a neutral wire carries no zero-sequence
// current, so its electrical state is fully described in the stationary
// alpha-beta frame (amplitude-invariant Clarke transform: i_alpha = i_a).

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vboard::plant {

struct Vec2 {
  double alpha = 0.0;
  double beta = 0.0;
};

inline Vec2 operator+(Vec2 a, Vec2 b) { return {a.alpha + b.alpha, a.beta + b.beta}; }
inline Vec2 operator-(Vec2 a, Vec2 b) { return {a.alpha - b.alpha, a.beta - b.beta}; }
inline Vec2 operator*(double k, Vec2 a) { return {k * a.alpha, k * a.beta}; }
inline double dot(Vec2 a, Vec2 b) { return a.alpha * b.alpha + a.beta * b.beta; }

// Unit vectors of the three phase axes in the alpha-beta plane: the phase
// quantity x_k of a zero-sequence-free set is dot(kPhaseAxis[k], x).
inline constexpr double kSqrt3Over2 = 0.86602540378443864676;
inline constexpr Vec2 kPhaseAxis[3] = {{1.0, 0.0}, {-0.5, kSqrt3Over2}, {-0.5, -kSqrt3Over2}};

// The stator current's rate of change is affine in the stator voltage with a
// scalar gain for every symmetric machine: di/dt = drift + gain * v, where
// gain is the inverse of the transient (leakage) inductance.
struct CurrentSlope {
  Vec2 drift;
  double gain = 0.0;
};

// Stator voltage as a function of the machine's present current and slope:
// lets the inverter hold the current of an open leg at zero exactly, at every
// stage of the integration.
using VoltageLaw = std::function<Vec2(const Vec2& current, const CurrentSlope& slope)>;

// The stator voltage the inverter imposes while its leg states stay the same:
// a fixed voltage, plus, on the axes whose current an open leg holds
// constant, whatever voltage holds it. The current's rate is then affine in
// the machine's state, which lets a model integrate an interval in closed form.
struct StatorDrive {
  enum class Held : unsigned char {
    kNone,  // v = volts
    kAxis,  // one open phase: v = volts + x axis, x such that d(axis . i)/dt = 0
    kAll,   // no phase can carry current: v is the machine's own back-EMF, di/dt = 0
  };
  Vec2 volts;
  Held held = Held::kNone;
  Vec2 axis;  // unit vector of the open phase (Held::kAxis)

  Vec2 voltage(const CurrentSlope& s) const {
    switch (held) {
      case Held::kNone:
        break;
      case Held::kAxis:
        return volts + (-dot(s.drift, axis) / s.gain) * axis;
      case Held::kAll:
        return (-1.0 / s.gain) * s.drift;
    }
    return volts;
  }
  // The current's rate for a given slope: slope.drift + slope.gain * voltage.
  Vec2 current_rate(const CurrentSlope& s) const {
    switch (held) {
      case Held::kNone:
        break;
      case Held::kAxis:
        return s.drift - dot(s.drift, axis) * axis + s.gain * volts;
      case Held::kAll:
        return {};
    }
    return s.drift + s.gain * volts;
  }
  VoltageLaw law() const {
    return [d = *this](const Vec2&, const CurrentSlope& s) { return d.voltage(s); };
  }
};

class MotorModel {
 public:
  virtual ~MotorModel() = default;
  virtual std::unique_ptr<MotorModel> clone() const = 0;

  virtual Vec2 current() const = 0;
  virtual CurrentSlope slope() const = 0;
  // Sets the stator current (used to put an exact zero on a phase whose
  // freewheeling diode has just stopped conducting).
  virtual void set_current(Vec2 i) = 0;

  // Advances by `seconds` under `law`. The law is constant for the passive
  // load in every inverter state (its open-leg voltage is R * 0), which lets
  // that model use its exact solution over any interval; the motor uses
  // fourth-order Runge-Kutta sub-steps of at most 1 us.
  virtual void advance(double seconds, const VoltageLaw& law) = 0;

  // The machine's state as a value. Elements 0 and 1 are the stator current
  // (alpha, beta); the rest belong to the model.
  using State = std::array<double, 5>;
  State state() const { return live_state(); }
  virtual CurrentSlope slope_at(const State& x) const = 0;
  // Moves `x`, any state of this model, on by `seconds` (at most max_step())
  // under `drive`; the model itself is untouched.
  virtual void step(State& x, double seconds, const StatorDrive& drive) const = 0;
  // The model's own state, which the inverter steps in place (no copies on
  // the hot path), telling the model with moved() how much time that took.
  virtual State& live_state() = 0;
  virtual const State& live_state() const = 0;
  virtual void moved(double seconds) = 0;
  // Longest step() the model integrates accurately.
  virtual double max_step() const = 0;
  // Advances by `seconds` under `drive` in steps of at most max_step().
  void advance(double seconds, const StatorDrive& drive) {
    const double longest = max_step();
    while (seconds > 0.0) {
      const double h = seconds < longest ? seconds : longest;
      step(live_state(), h, drive);
      moved(h);
      seconds -= h;
    }
  }

  // Lines for the run summary beyond the phase currents.
  virtual std::vector<std::string> summary() const = 0;
  // "induction motor, star", ...
  virtual std::string description() const = 0;
  // Appends the model's own figures (speed, torques, ...) with units in the keys.
  virtual void add_figures(std::vector<std::pair<std::string, double>>&) const {}

  // A machine with a shaft: its speed, air-gap torque and load torque.
  virtual bool has_shaft() const { return false; }
  virtual double shaft_speed_rad_s() const { return 0.0; }
  virtual double airgap_torque_nm() const { return 0.0; }
  virtual double load_torque_nm() const { return 0.0; }
  // The constant part of the load torque from now on.
  virtual void set_load_torque(double) {}
  // Starts the model's averaging windows afresh (at a load step, so that the
  // figures after it come from after it).
  virtual void restart_windows() {}
};

}  // namespace vboard::plant
