#pragma once
// Squirrel-cage induction motor, standard two-axis model in the stationary
// frame. State: stator current i_s (alpha, beta), rotor flux linkage psi_r
// (alpha, beta) and mechanical speed w.
//
//   psi_s = sigma Ls i_s + (Lm/Lr) psi_r,      sigma = 1 - Lm^2 / (Ls Lr)
//   d psi_r/dt = (Lm/Lr) Rr i_s - (Rr/Lr) psi_r + p w J psi_r,  J = 90 deg rotation
//   d i_s/dt  = (v_s - Rs i_s - (Lm/Lr) d psi_r/dt) / (sigma Ls)
//   torque    = 3/2 p (Lm/Lr) (psi_r x i_s)
//   Jm dw/dt  = torque - B w - T_load,   T_load = T0 + k w |w|
//
// T0 is the load's constant part, k its fan law. T0 acts whatever the speed,
// as a hoist's weight does: a load above the breakdown torque pulls the
// motor through zero speed into reverse.
//
// Between inverter events the stator drive is fixed and the electrical
// equations are linear in the four electrical states, with the speed as
// their only varying coefficient. step() integrates such an interval with the
// Taylor series of its exact solution, summed until the terms vanish at
// double precision, taking the speed as its Taylor polynomial of second
// order from the acceleration and the torque's rate at the start (the
// mechanical time constant is hundreds of milliseconds), and then advances
// the speed with Simpson's rule on the torque. Over a step of at most
// kMaxStepSeconds this agrees with fine fourth-order Runge-Kutta on all five
// states to about 1e-10 A.
// advance() with an arbitrary VoltageLaw integrates all five states with
// classic fourth-order Runge-Kutta in sub-steps of at most kLawStepSeconds:
// the fastest electrical time constant of the default machine is
// sigma Ls / (Rs + Rr Lm^2/Lr^2) ~ 4 ms, far inside RK4's stability region.

#include <array>
#include <cmath>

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
  using MotorModel::advance;
  CurrentSlope slope_at(const State& x) const override { return slope_of(x); }
  // Inline: the inverter calls it for every step of its integration.
  void step(State& x, double seconds, const StatorDrive& drive) const override {
    if (!(seconds > 0.0)) return;
    if (drive.held == StatorDrive::Held::kNone) single_step<false>(x, seconds, drive);
    else single_step<true>(x, seconds, drive);
  }
  State& live_state() override { return state_; }
  const State& live_state() const override { return state_; }
  void moved(double seconds) override { track_flux_angle(seconds); }
  double max_step() const override { return kMaxStepSeconds; }
  std::vector<std::string> summary() const override;
  std::string description() const override { return "induction motor, star"; }
  void add_figures(std::vector<std::pair<std::string, double>>& out) const override;
  bool has_shaft() const override { return true; }
  double shaft_speed_rad_s() const override { return state_[kSpeed]; }
  double airgap_torque_nm() const override { return torque_nm(); }
  // Constant part plus the fan law at the present speed.
  double load_torque_nm() const override { return load_of(state_[kSpeed]); }
  void set_load_torque(double nm) override { params_.load_torque_nm = nm; }
  void restart_windows() override;

  double speed_rad_s() const { return state_[kSpeed]; }
  double speed_rpm() const;
  double torque_nm() const { return torque_of(state_); }
  Vec2 rotor_flux() const { return {state_[kPsiAlpha], state_[kPsiBeta]}; }
  // Electrical speed of the rotor flux vector (the supply frequency in
  // steady state), averaged over the last completed 100 ms window; while
  // none has completed (from the start, or from a load step), over the
  // window so far once it is 20 ms long, else the instantaneous value.
  double flux_speed_rad_s() const;
  // (synchronous - electrical rotor speed) / synchronous.
  double slip() const;

  static constexpr double kMaxStepSeconds = 20e-6;
  static constexpr double kLawStepSeconds = 1e-6;

 private:
  enum : unsigned { kIAlpha, kIBeta, kPsiAlpha, kPsiBeta, kSpeed, kStateSize };
  static_assert(kStateSize == std::tuple_size_v<State>);

  CurrentSlope slope_of(const State& x) const;
  State derivative(const State& x, const VoltageLaw& law) const;
  void rk4_step(double h, const VoltageLaw& law);
  template <bool kHeld>
  void single_step(State& x, double h, const StatorDrive& drive) const;
  double torque_of(const State& x) const {
    return kTorqueFactor * params_.pole_pairs * lm_over_lr_ * (x[kPsiAlpha] * x[kIBeta] - x[kPsiBeta] * x[kIAlpha]);
  }
  double acceleration(double torque, double speed) const;
  double load_of(double speed) const {
    return params_.load_torque_nm + params_.fan_nm_per_rad_s2 * speed * std::fabs(speed);
  }
  // d(friction + load)/d(speed) at `speed`.
  double loss_slope(double speed) const;
  // After every step: the angle is sampled only every kFluxSampleSeconds.
  void track_flux_angle(double h) {
    window_time_ += h;
    unsampled_time_ += h;
    if (unsampled_time_ >= kFluxSampleSeconds || window_time_ >= kFluxWindowSeconds) sample_and_close_window();
  }
  // track_flux_angle()'s sample, and the end of a window that is complete.
  void sample_and_close_window();
  void sample_flux_angle();

  static constexpr double kTorqueFactor = 1.5;  // 3/2 of the amplitude-invariant transform
  static constexpr double kFluxWindowSeconds = 0.1;
  // The flux angle is sampled at least this often (s): below half a turn
  // between samples for supplies up to 5 kHz, half the PWM frequency.
  static constexpr double kFluxSampleSeconds = 100e-6;

  InductionMotorParameters params_;
  double sigma_ls_;        // transient inductance
  double lm_over_lr_;
  double rr_over_lr_;
  double inverse_inertia_;
  // Constants of step()'s closed form, see there.
  double inv_sigma_ls_;
  double phi_per_psi_;
  double psi_per_phi_;
  double current_decay_;   // g
  double flux_to_phi_;     // c
  double rate_bound_;      // max(g, c) + Rr/Lr
  double pole_pairs_;      // as a double
  double torque_per_cross_;  // 3/2 p (Lm/Lr) psi_per_phi: the torque of phi x i
  State state_{};

  // Rotor flux angle tracking for the synchronous-speed estimate.
  double flux_angle_ = 0.0;
  double window_angle_ = 0.0;
  double window_time_ = 0.0;
  double window_sampled_time_ = 0.0;  // window_time_ at the last sample of the angle
  double last_window_speed_ = 0.0;
  bool have_window_ = false;
  // Time since the flux angle was last sampled: sampling at most every
  // kFluxSampleSeconds keeps the rotation between samples far below half a
  // turn for any supply the inverter can synthesise.
  double unsampled_time_ = 0.0;
};

}  // namespace vboard::plant
