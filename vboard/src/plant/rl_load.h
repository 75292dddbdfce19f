#pragma once
// Passive star-connected R-L load. Between inverter events the stator voltage
// is constant, so the current follows the exact solution
//   i(t) = v/R + (i(0) - v/R) * exp(-t R / L)
// over any interval, with no sub-steps.

#include <array>

#include "motor_model.h"
#include "vboard/plant.h"

namespace vboard::plant {

class RlLoad final : public MotorModel {
 public:
  explicit RlLoad(const RlLoadParameters& p);

  std::unique_ptr<MotorModel> clone() const override { return std::make_unique<RlLoad>(*this); }
  Vec2 current() const override { return {state_[0], state_[1]}; }
  CurrentSlope slope() const override;
  void set_current(Vec2 i) override { state_ = {i.alpha, i.beta}; }
  void advance(double seconds, const VoltageLaw& law) override;
  using MotorModel::advance;
  CurrentSlope slope_at(const State& x) const override;
  void step(State& x, double seconds, const StatorDrive& drive) const override;
  State& live_state() override { return state_; }
  const State& live_state() const override { return state_; }
  void moved(double) override {}
  double max_step() const override;
  std::vector<std::string> summary() const override;
  std::string description() const override { return "R-L load, star"; }

 private:
  Vec2 advanced(Vec2 i, double seconds, Vec2 volts) const;

  RlLoadParameters params_;
  State state_{};  // the current (alpha, beta); the rest unused
  double inv_r_;
  double inv_l_;
  // exp(-t R / L) - 1 of the last few step lengths: PWM repeats the same
  // interval lengths (the dead time above all), and expm1 is a step's cost.
  static constexpr unsigned kCachedLengths = 4;
  struct CachedLength {
    double seconds = 0.0;
    double expm1 = 0.0;
  };
  mutable std::array<CachedLength, kCachedLengths> cache_{};
  mutable unsigned next_slot_ = 0;
};

}  // namespace vboard::plant
