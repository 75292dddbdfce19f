#pragma once
// Squirrel-cage induction motor, standard two-axis model in the stationary
// frame. State: stator current i_s (alpha, beta), rotor flux linkage psi_r
// (alpha, beta) and mechanical speed w.
//
//   psi_s = sigma Ls i_s + (Lm/Lr) psi_r,      sigma = 1 - Lm^2 / (Ls Lr)
//   d psi_r/dt = (Lm/Lr) Rr i_s - (Rr/Lr) psi_r + p w J psi_r,  J = 90 deg rotation
//   d i_s/dt  = (v_s - Rs i_s - (Lm/Lr) d psi_r/dt) / (sigma Ls)
//   torque    = 3/2 p (Lm/Lr) (psi_r x i_s)
//   Jm dw/dt  = torque - B w - T_load
//
// Integrated with classic fourth-order Runge-Kutta in sub-steps of at most
// 1 us: the fastest electrical time constant of the default machine is
// sigma Ls / (Rs + Rr Lm^2/Lr^2) ~ 4 ms, so the step is far inside RK4's
// stability region and its error is negligible against the PWM ripple.

#include <array>

#include "motor_model.h"
#include "vboard/plant.h"

namespace vboard::plant {

class InductionMotor final : public MotorModel {
 public:
  explicit InductionMotor(const InductionMotorParameters& p);

  std::unique_ptr<MotorModel> clone() const override { return std::make_unique<InductionMotor>(*this); }
  Vec2 current() const override { return {state_[kIAlpha], state_[kIBeta]}; }
  CurrentSlope slope() const override;
  void set_current(Vec2 i) override;
  void advance(double seconds, const VoltageLaw& law) override;
  double max_step() const override { return kMaxStepSeconds; }
  std::vector<std::string> summary() const override;

  double speed_rad_s() const { return state_[kSpeed]; }
  double speed_rpm() const;
  double torque_nm() const;
  Vec2 rotor_flux() const { return {state_[kPsiAlpha], state_[kPsiBeta]}; }
  // Electrical speed of the rotor flux vector (the supply frequency in
  // steady state), averaged over the last completed 100 ms window, or the
  // instantaneous value before the first window ends.
  double flux_speed_rad_s() const;
  // (synchronous - electrical rotor speed) / synchronous.
  double slip() const;

  static constexpr double kMaxStepSeconds = 1e-6;

 private:
  enum : unsigned { kIAlpha, kIBeta, kPsiAlpha, kPsiBeta, kSpeed, kStateSize };
  using State = std::array<double, kStateSize>;

  CurrentSlope slope_of(const State& x) const;
  State derivative(const State& x, const VoltageLaw& law) const;
  void rk4_step(double h, const VoltageLaw& law);
  void track_flux_angle(double h);

  InductionMotorParameters params_;
  double sigma_ls_;        // transient inductance
  double lm_over_lr_;
  double rr_over_lr_;
  State state_{};

  // Rotor flux angle tracking for the synchronous-speed estimate.
  double flux_angle_ = 0.0;
  double window_angle_ = 0.0;
  double window_time_ = 0.0;
  double last_window_speed_ = 0.0;
  bool have_window_ = false;
};

}  // namespace vboard::plant
