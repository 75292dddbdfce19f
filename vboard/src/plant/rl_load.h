#pragma once
// Passive star-connected R-L load. Between inverter events the stator voltage
// is constant, so the current follows the exact solution
//   i(t) = v/R + (i(0) - v/R) * exp(-t R / L)
// over any interval, with no sub-steps.

#include "motor_model.h"
#include "vboard/plant.h"

namespace vboard::plant {

class RlLoad final : public MotorModel {
 public:
  explicit RlLoad(const RlLoadParameters& p);

  std::unique_ptr<MotorModel> clone() const override { return std::make_unique<RlLoad>(*this); }
  Vec2 current() const override { return current_; }
  CurrentSlope slope() const override;
  void set_current(Vec2 i) override { current_ = i; }
  void advance(double seconds, const VoltageLaw& law) override;
  double max_step() const override;
  std::vector<std::string> summary() const override;

 private:
  RlLoadParameters params_;
  Vec2 current_;
};

}  // namespace vboard::plant
