#include "induction_motor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

namespace vboard::plant {
namespace {

constexpr double kSecondsPerMinute = 60.0;
// Below this flux (Wb) its angle carries no information.
constexpr double kMinTrackedFlux = 1e-9;
// A window shorter than this (s) gives no average of its own.
constexpr double kMinPartialWindowSeconds = 0.02;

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
      !(p.friction_nm_per_rad_s >= 0.0) || !(p.load_torque_nm >= 0.0) || !(p.fan_nm_per_rad_s2 >= 0.0) ||
      !std::isfinite(p.initial_speed_rad_s)) {
    throw std::invalid_argument(
        "induction motor needs positive resistances and inertia, Ls and Lr above Lm, "
        "at least one pole pair, a finite initial speed and non-negative friction and load");
  }
  sigma_ls_ = ls - lm * lm / lr;
  lm_over_lr_ = lm / lr;
  rr_over_lr_ = p.rotor_resistance_ohms / lr;
  inverse_inertia_ = 1.0 / p.inertia_kg_m2;
  inv_sigma_ls_ = 1.0 / sigma_ls_;
  phi_per_psi_ = inv_sigma_ls_ * lm_over_lr_;
  psi_per_phi_ = 1.0 / phi_per_psi_;
  current_decay_ = inv_sigma_ls_ * (p.stator_resistance_ohms + lm_over_lr_ * lm_over_lr_ * p.rotor_resistance_ohms);
  flux_to_phi_ = phi_per_psi_ * lm_over_lr_ * p.rotor_resistance_ohms;
  rate_bound_ = std::max(current_decay_, flux_to_phi_) + rr_over_lr_;
  pole_pairs_ = p.pole_pairs;
  torque_per_cross_ = kTorqueFactor * pole_pairs_ * lm_over_lr_ * psi_per_phi_;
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

double InductionMotor::loss_slope(double speed) const {
  return params_.friction_nm_per_rad_s + 2.0 * params_.fan_nm_per_rad_s2 * std::fabs(speed);
}

double InductionMotor::acceleration(double torque, double speed) const {
  return (torque - params_.friction_nm_per_rad_s * speed - load_of(speed)) * inverse_inertia_;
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
  d[kSpeed] = acceleration(torque_of(x), x[kSpeed]);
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

namespace {

// Longest series of a step (the tail bound picks fewer, about six) and the
// weights of its terms at the step's end and middle.
constexpr unsigned kMaxOrder = 16;
constexpr double kLargestSeriesArgument = 0.5;  // longer steps are split

struct OrderTable {
  std::array<double, kMaxOrder + 1> inverse_factorial{};
  std::array<double, kMaxOrder + 1> half_weight{};  // 1 / (n! 2^n): the terms at half the step
};

constexpr OrderTable make_order_table() {
  OrderTable t;
  double factorial = 1.0, half = 1.0;
  for (unsigned n = 1; n <= kMaxOrder; ++n) {
    factorial *= n;  // exact up to 22!
    half *= 0.5;
    t.inverse_factorial[n] = 1.0 / factorial;
    t.half_weight[n] = t.inverse_factorial[n] * half;
  }
  return t;
}

constexpr OrderTable kOrderTable = make_order_table();

}  // namespace

// In the coordinates i and phi = (Lm/Lr) psi / (sigma Ls), with complex
// notation (beta the imaginary part) and q = (Rr/Lr - j we) phi:
//   di/dt   = -g i + q + v / (sigma Ls),   g = (Rs + (Lm/Lr)^2 Rr) / (sigma Ls)
//   dphi/dt =  c i - q,                    c = (Lm/Lr)^2 Rr / (sigma Ls)
// The electrical speed over the step is taken as its Taylor polynomial
// we(t) = we0 + b1 t + b2 t^2 from the acceleration and the torque's rate at
// the start; the system is then linear with a time-varying coefficient,
// y' = (A + (b1 t + b2 t^2) K) y + f, and its Taylor coefficients follow
// (n+1) c_(n+1) = A c_n + b1 K c_(n-1) + b2 K c_(n-2) exactly. With
// v_n = n! c_n h^n:  v_(n+1) = h A v_n + n h^2 b1 K v_(n-1) + n (n-1) h^3 b2 K v_(n-2),
// and y(h) = sum v_n / n!. Every row of A and the K terms has an absolute
// sum of at most rho = max(g, c) + Rr/Lr + max |we|, which bounds the
// series' growth. The speed then advances with Simpson's rule on the
// torques at the start, middle and end of the step.
template <bool kHeld>
void InductionMotor::single_step(State& x, double h, const StatorDrive& drive) const {
  const double inv = inv_sigma_ls_, g = current_decay_, c = flux_to_phi_, a = rr_over_lr_;
  const double p = pole_pairs_;
  const double torque_per_cross = torque_per_cross_;  // T = k (phi x i)
  // The open phases' constraint acts on every current rate (a projection).
  StatorDrive unforced = drive;
  unforced.volts = {};
  auto project = [&](double& alpha, double& beta) {
    if constexpr (kHeld) {
      const Vec2 r = unforced.current_rate({{alpha, beta}, 1.0});
      alpha = r.alpha;
      beta = r.beta;
    }
  };

  const double ia = x[kIAlpha], ib = x[kIBeta];
  const double fa = phi_per_psi_ * x[kPsiAlpha], fb = phi_per_psi_ * x[kPsiBeta];
  const double w0 = x[kSpeed];
  const double t0 = torque_per_cross * (fa * ib - fb * ia);
  const double acc0 = acceleration(t0, w0);
  const double we0 = p * w0;

  // v1 = h times the exact rate at the start, voltage included.
  const double qa = a * fa + we0 * fb, qb = a * fb - we0 * fa;
  const Vec2 di = drive.current_rate({{-g * ia + qa, -g * ib + qb}, inv});
  double va = h * di.alpha, vb = h * di.beta, vc = h * (c * ia - qa), vd = h * (c * ib - qb);
  // Speed polynomial: b1 = p acc0, b2 = p (dT/dt - (B + dT_load/dw) acc0) / (2 J).
  const double torque_change = torque_per_cross * (vc * ib + fa * vb - vd * ia - fb * va);
  const double b1h = p * acc0 * h;  // b1 h and b2 h^2: the polynomial's terms at t = h
  const double b2hh = 0.5 * p * (torque_change - loss_slope(w0) * acc0 * h) * inverse_inertia_ * h;

  const double z = (rate_bound_ + std::fabs(we0) + std::fabs(b1h) + std::fabs(b2hh)) * h;
  if (z > kLargestSeriesArgument) {
    // Too long for a quickly converging series: two halves.
    single_step<kHeld>(x, 0.5 * h, drive);
    single_step<kHeld>(x, 0.5 * h, drive);
    return;
  }
  // Order: the tail of the series after the term of order N is at most
  // |v1| z^N e^z / (N+1)! in the scaled norm (|c_(n+1)| h <= z |c_n| / (n+1)
  // for the constant part; the speed terms are parts per thousand of it and
  // covered by a factor of two). N is the smallest that puts the tail under
  // 2^-54 of the state's size, so the step is exact to the last bit.
  const double first = std::max(std::max(std::fabs(va), std::fabs(vb)), std::max(std::fabs(vc), std::fabs(vd)));
  const double size =
      std::max(std::max(std::max(std::fabs(ia), std::fabs(ib)), std::max(std::fabs(fa), std::fabs(fb))), first);
  const double tolerance = 0x1p-54 * size;
  double tail = 2.0 * first * (1.0 + 2.0 * z) * z * 0.5;  // e^z <= 1 + 2z for z <= 1
  unsigned order = 1;
  while (tail > tolerance && order < kMaxOrder) {
    ++order;
    tail *= z / (order + 1);
  }
  const OrderTable& table = kOrderTable;

  const double gh = g * h, ch = c * h, ah = a * h, wh = we0 * h, k1 = b1h * h, k2 = b2hh * h;
  double ea = ia + va, eb = ib + vb, ec = fa + vc, ed = fb + vd;  // y(h)
  double ma = ia + 0.5 * va, mb = ib + 0.5 * vb, mc = fa + 0.5 * vc, md = fb + 0.5 * vd;  // y(h/2)
  double p1c = fa, p1d = fb;  // phi part of v_(n-1)
  double p2c = 0.0, p2d = 0.0;  // and of v_(n-2)
  double s1 = 0.0, s2 = 0.0, s2_step = 0.0;  // n h^2 b1 and n (n-1) h^3 b2
  for (unsigned n = 1; n < order; ++n) {
    s1 += k1;
    s2 += s2_step;
    s2_step += 2.0 * k2;
    // K y: the change of the rate with the speed, from q's -j we phi.
    const double ka = s1 * p1d + s2 * p2d, kb = -(s1 * p1c + s2 * p2c);
    const double pa = ah * vc + wh * vd + ka, pb = ah * vd - wh * vc + kb;
    double na = -gh * va + pa, nb = -gh * vb + pb;
    project(na, nb);
    p2c = p1c;
    p2d = p1d;
    p1c = vc;
    p1d = vd;
    vc = ch * va - pa;
    vd = ch * vb - pb;
    va = na;
    vb = nb;
    const double k = table.inverse_factorial[n + 1], km = table.half_weight[n + 1];
    ea += k * va;
    eb += k * vb;
    ec += k * vc;
    ed += k * vd;
    ma += km * va;
    mb += km * vb;
    mc += km * vc;
    md += km * vd;
  }
  x[kIAlpha] = ea;
  x[kIBeta] = eb;
  x[kPsiAlpha] = psi_per_phi_ * ec;
  x[kPsiBeta] = psi_per_phi_ * ed;
  const double t_mid = torque_per_cross * (mc * mb - md * ma);
  const double t1 = torque_per_cross * (ec * eb - ed * ea);
  const double w_mid = w0 + (0.5 * b1h + 0.25 * b2hh) / p, w1 = w0 + (b1h + b2hh) / p;
  const double torque_mean = (t0 + 4.0 * t_mid + t1) / 6.0;
  const double speed_mean = (w0 + 4.0 * w_mid + w1) / 6.0;
  x[kSpeed] = w0 + h * acceleration(torque_mean, speed_mean);
}

template void InductionMotor::single_step<false>(State&, double, const StatorDrive&) const;
template void InductionMotor::single_step<true>(State&, double, const StatorDrive&) const;

void InductionMotor::sample_flux_angle() {
  const double pa = state_[kPsiAlpha], pb = state_[kPsiBeta];
  if (pa * pa + pb * pb > kMinTrackedFlux * kMinTrackedFlux) {
    const double angle = std::atan2(pb, pa);
    window_angle_ += wrap_angle(angle - flux_angle_);
    flux_angle_ = angle;
  }
  unsampled_time_ = 0.0;
  window_sampled_time_ = window_time_;
}

void InductionMotor::sample_and_close_window() {
  sample_flux_angle();
  if (window_time_ >= kFluxWindowSeconds) {
    last_window_speed_ = window_angle_ / window_time_;
    have_window_ = true;
    window_angle_ = 0.0;
    window_time_ = 0.0;
    window_sampled_time_ = 0.0;
  }
}

void InductionMotor::advance(double seconds, const VoltageLaw& law) {
  if (seconds <= 0.0) return;
  const auto steps = static_cast<unsigned long>(std::ceil(seconds / kLawStepSeconds));
  const double h = seconds / static_cast<double>(steps);
  for (unsigned long n = 0; n < steps; ++n) {
    rk4_step(h, law);
    track_flux_angle(h);
  }
}

double InductionMotor::speed_rpm() const {
  return state_[kSpeed] * kSecondsPerMinute / (2.0 * std::numbers::pi);
}

double InductionMotor::flux_speed_rad_s() const {
  if (have_window_) return last_window_speed_;
  // A window begun (at a load step) and long enough to average over.
  if (window_sampled_time_ >= kMinPartialWindowSeconds) return window_angle_ / window_sampled_time_;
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

void InductionMotor::restart_windows() {
  sample_flux_angle();
  window_angle_ = 0.0;
  window_time_ = 0.0;
  window_sampled_time_ = 0.0;
  have_window_ = false;
}

std::vector<std::string> InductionMotor::summary() const {
  const double sync_rpm = flux_speed_rad_s() / params_.pole_pairs * kSecondsPerMinute / (2.0 * std::numbers::pi);
  const double supply_hz = flux_speed_rad_s() / (2.0 * std::numbers::pi);
  char speed[128], torque[96];
  std::snprintf(speed, sizeof speed,
                "rotor speed %.1f rpm, synchronous %.1f rpm (%.2f Hz, %u pole pairs), slip %.2f %%",
                speed_rpm(), sync_rpm, supply_hz, params_.pole_pairs, 100.0 * slip());
  std::snprintf(torque, sizeof torque, "air-gap torque %.4f N m, load torque %.4f N m", torque_nm(),
                load_torque_nm());
  return {"load: induction motor, star", speed, torque};
}

void InductionMotor::add_figures(std::vector<std::pair<std::string, double>>& out) const {
  constexpr double kRpmPerRadS = kSecondsPerMinute / (2.0 * std::numbers::pi);
  out.emplace_back("rotor_speed_rpm", speed_rpm());
  out.emplace_back("synchronous_speed_rpm", flux_speed_rad_s() / params_.pole_pairs * kRpmPerRadS);
  out.emplace_back("supply_frequency_hz", flux_speed_rad_s() / (2.0 * std::numbers::pi));
  out.emplace_back("slip_percent", 100.0 * slip());
  out.emplace_back("load_torque_nm", load_torque_nm());
  out.emplace_back("pole_pairs", params_.pole_pairs);
}

}  // namespace vboard::plant
