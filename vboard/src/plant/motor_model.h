#pragma once
// The common face of the machines the inverter can drive. A star-connected
// three-phase machine without a neutral wire carries no zero-sequence
// current, so its electrical state is fully described in the stationary
// alpha-beta frame (amplitude-invariant Clarke transform: i_alpha = i_a).

#include <functional>
#include <memory>
#include <string>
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
  // sub-steps of at most max_step().
  virtual void advance(double seconds, const VoltageLaw& law) = 0;
  virtual double max_step() const = 0;

  // Lines for the run summary beyond the phase currents.
  virtual std::vector<std::string> summary() const = 0;
};

}  // namespace vboard::plant
