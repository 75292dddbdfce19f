/*
 * Moves the winding current of a resistive-inductive load forward in closed form. Both advance, on
 * the object's own state, and step, on a caller's state, ask for a voltage once, from the starting
 * slope, and hold it while advanced computes the new current.
 */
#include "rl_load.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace vboard::plant {

RlLoad::RlLoad(const RlLoadParameters& p) : params_(p) {
  // The negated comparisons also reject NaN, which a plain <= 0 test would let through.
  if (!(p.resistance_ohms > 0.0) || !(p.inductance_henries > 0.0)) {
    throw std::invalid_argument("R-L load needs a positive resistance and inductance");
  }
  inv_r_ = 1.0 / p.resistance_ohms;
  inv_l_ = 1.0 / p.inductance_henries;
}

CurrentSlope RlLoad::slope() const { return slope_at(state()); }

CurrentSlope RlLoad::slope_at(const State& x) const {
  return {(-params_.resistance_ohms * inv_l_) * Vec2{x[0], x[1]}, inv_l_};
}

Vec2 RlLoad::advanced(Vec2 i, double seconds, Vec2 volts) const {
  const Vec2 final_current = inv_r_ * volts;
  // 1 - exp(-t/tau) through expm1 keeps full precision for steps far shorter
  // than the time constant (a dead time is 1.72 us against 1.7 ms).
  unsigned slot = 0;
  while (slot < kCachedLengths && cache_[slot].seconds != seconds) ++slot;
  // Lengths match only when exactly equal; a miss overwrites the slots in rotation. Unfilled slots
  // hold 0 and 0, already correct for a zero length.
  if (slot == kCachedLengths) {
    slot = next_slot_;
    next_slot_ = (next_slot_ + 1) % kCachedLengths;
    cache_[slot] = {seconds, std::expm1(-seconds * params_.resistance_ohms / params_.inductance_henries)};
  }
  // Fraction of the gap to the final current that is closed: about 0.632 after one time constant
  // L/R.
  const double approach = -cache_[slot].expm1;
  return i + approach * (final_current - i);
}

void RlLoad::advance(double seconds, const VoltageLaw& law) {
  if (seconds <= 0.0) return;
  set_current(advanced(current(), seconds, law(current(), slope())));
}

void RlLoad::step(State& x, double seconds, const StatorDrive& drive) const {
  if (seconds <= 0.0) return;
  const Vec2 i = advanced({x[0], x[1]}, seconds, drive.voltage(slope_at(x)));
  x[0] = i.alpha;
  x[1] = i.beta;
}

// The closed form holds for any interval, so accuracy sets no limit.
double RlLoad::max_step() const { return std::numeric_limits<double>::infinity(); }

std::vector<std::string> RlLoad::summary() const {
  char line[96];
  std::snprintf(line, sizeof line, "load: R-L, %.3g ohm and %.3g mH per phase, star",
                params_.resistance_ohms, params_.inductance_henries * 1e3);
  return {line};
}

}  // namespace vboard::plant
