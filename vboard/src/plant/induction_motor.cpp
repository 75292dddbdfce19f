#include "induction_motor.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

namespace vboard::plant {
namespace {

constexpr double kFluxWindowSeconds = 0.1;
constexpr double kSecondsPerMinute = 60.0;
constexpr double kTorqueFactor = 1.5;  // 3/2 of the amplitude-invariant transform
// Below this flux (Wb) its angle carries no information.
constexpr double kMinTrackedFlux = 1e-9;

double wrap_angle(double a) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  a = std::fmod(a, kTwoPi);
  if (a > std::numbers::pi) a -= kTwoPi;
  if (a < -std::numbers::pi) a += kTwoPi;
  return a;
}

}  // namespace

InductionMotor::InductionMotor(const InductionMotorParameters& p) : params_(p) {
  const double ls = p.stator_inductance_henries, lr = p.rotor_inductance_henries,
               lm = p.magnetising_inductance_henries;
  if (!(p.stator_resistance_ohms > 0.0) || !(p.rotor_resistance_ohms > 0.0) || !(lm > 0.0) ||
      !(ls > lm) || !(lr > lm) || p.pole_pairs == 0 || !(p.inertia_kg_m2 > 0.0) ||
      !(p.friction_nm_per_rad_s >= 0.0)) {
    throw std::invalid_argument(
        "induction motor needs positive resistances and inertia, Ls and Lr above Lm, "
        "at least one pole pair and non-negative friction");
  }
  sigma_ls_ = ls - lm * lm / lr;
  lm_over_lr_ = lm / lr;
  rr_over_lr_ = p.rotor_resistance_ohms / lr;
  state_[kSpeed] = p.initial_speed_rad_s;
}

CurrentSlope InductionMotor::slope_of(const State& x) const {
  const double we = params_.pole_pairs * x[kSpeed];
  const double dpsi_a = lm_over_lr_ * params_.rotor_resistance_ohms * x[kIAlpha] -
                        rr_over_lr_ * x[kPsiAlpha] - we * x[kPsiBeta];
  const double dpsi_b = lm_over_lr_ * params_.rotor_resistance_ohms * x[kIBeta] -
                        rr_over_lr_ * x[kPsiBeta] + we * x[kPsiAlpha];
  const double inv = 1.0 / sigma_ls_;
  const double rs = params_.stator_resistance_ohms;
  return {{inv * (-rs * x[kIAlpha] - lm_over_lr_ * dpsi_a), inv * (-rs * x[kIBeta] - lm_over_lr_ * dpsi_b)},
          inv};
}

CurrentSlope InductionMotor::slope() const { return slope_of(state_); }

void InductionMotor::set_current(Vec2 i) {
  state_[kIAlpha] = i.alpha;
  state_[kIBeta] = i.beta;
}

InductionMotor::State InductionMotor::derivative(const State& x, const VoltageLaw& law) const {
  const Vec2 i{x[kIAlpha], x[kIBeta]};
  const CurrentSlope s = slope_of(x);
  const Vec2 v = law(i, s);
  const double we = params_.pole_pairs * x[kSpeed];
  State d{};
  d[kIAlpha] = s.drift.alpha + s.gain * v.alpha;
  d[kIBeta] = s.drift.beta + s.gain * v.beta;
  d[kPsiAlpha] = lm_over_lr_ * params_.rotor_resistance_ohms * x[kIAlpha] - rr_over_lr_ * x[kPsiAlpha] -
                 we * x[kPsiBeta];
  d[kPsiBeta] = lm_over_lr_ * params_.rotor_resistance_ohms * x[kIBeta] - rr_over_lr_ * x[kPsiBeta] +
                we * x[kPsiAlpha];
  const double torque = kTorqueFactor * params_.pole_pairs * lm_over_lr_ *
                        (x[kPsiAlpha] * x[kIBeta] - x[kPsiBeta] * x[kIAlpha]);
  d[kSpeed] = (torque - params_.friction_nm_per_rad_s * x[kSpeed] - params_.load_torque_nm) /
              params_.inertia_kg_m2;
  return d;
}

void InductionMotor::rk4_step(double h, const VoltageLaw& law) {
  auto along = [](const State& x, const State& d, double k) {
    State y;
    for (unsigned n = 0; n < kStateSize; ++n) y[n] = x[n] + k * d[n];
    return y;
  };
  const State k1 = derivative(state_, law);
  const State k2 = derivative(along(state_, k1, 0.5 * h), law);
  const State k3 = derivative(along(state_, k2, 0.5 * h), law);
  const State k4 = derivative(along(state_, k3, h), law);
  for (unsigned n = 0; n < kStateSize; ++n) {
    state_[n] += (h / 6.0) * (k1[n] + 2.0 * k2[n] + 2.0 * k3[n] + k4[n]);
  }
}

void InductionMotor::track_flux_angle(double h) {
  const double pa = state_[kPsiAlpha], pb = state_[kPsiBeta];
  if (std::hypot(pa, pb) > kMinTrackedFlux) {
    const double angle = std::atan2(pb, pa);
    window_angle_ += wrap_angle(angle - flux_angle_);
    flux_angle_ = angle;
  }
  window_time_ += h;
  if (window_time_ >= kFluxWindowSeconds) {
    last_window_speed_ = window_angle_ / window_time_;
    have_window_ = true;
    window_angle_ = 0.0;
    window_time_ = 0.0;
  }
}

void InductionMotor::advance(double seconds, const VoltageLaw& law) {
  if (seconds <= 0.0) return;
  const auto steps = static_cast<unsigned long>(std::ceil(seconds / kMaxStepSeconds));
  const double h = seconds / static_cast<double>(steps);
  for (unsigned long n = 0; n < steps; ++n) {
    rk4_step(h, law);
    track_flux_angle(h);
  }
}

double InductionMotor::speed_rpm() const {
  return state_[kSpeed] * kSecondsPerMinute / (2.0 * std::numbers::pi);
}

double InductionMotor::torque_nm() const {
  return kTorqueFactor * params_.pole_pairs * lm_over_lr_ *
         (state_[kPsiAlpha] * state_[kIBeta] - state_[kPsiBeta] * state_[kIAlpha]);
}

double InductionMotor::flux_speed_rad_s() const {
  if (have_window_) return last_window_speed_;
  const double pa = state_[kPsiAlpha], pb = state_[kPsiBeta];
  const double mag2 = pa * pa + pb * pb;
  if (mag2 <= kMinTrackedFlux * kMinTrackedFlux) return 0.0;
  const double we = params_.pole_pairs * state_[kSpeed];
  const double dpa = lm_over_lr_ * params_.rotor_resistance_ohms * state_[kIAlpha] - rr_over_lr_ * pa - we * pb;
  const double dpb = lm_over_lr_ * params_.rotor_resistance_ohms * state_[kIBeta] - rr_over_lr_ * pb + we * pa;
  return (pa * dpb - pb * dpa) / mag2;
}

double InductionMotor::slip() const {
  const double sync = flux_speed_rad_s();
  if (sync == 0.0) return 0.0;
  return (sync - params_.pole_pairs * state_[kSpeed]) / sync;
}

std::vector<std::string> InductionMotor::summary() const {
  const double sync_rpm = flux_speed_rad_s() / params_.pole_pairs * kSecondsPerMinute / (2.0 * std::numbers::pi);
  const double supply_hz = flux_speed_rad_s() / (2.0 * std::numbers::pi);
  char speed[128], torque[96];
  std::snprintf(speed, sizeof speed,
                "rotor speed %.1f rpm, synchronous %.1f rpm (%.2f Hz, %u pole pairs), slip %.2f %%",
                speed_rpm(), sync_rpm, supply_hz, params_.pole_pairs, 100.0 * slip());
  std::snprintf(torque, sizeof torque, "air-gap torque %.4f N m, load torque %.4f N m", torque_nm(),
                params_.load_torque_nm);
  return {"load: induction motor, star", speed, torque};
}

}  // namespace vboard::plant
