#include "rl_load.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace vboard::plant {

RlLoad::RlLoad(const RlLoadParameters& p) : params_(p) {
  if (!(p.resistance_ohms > 0.0) || !(p.inductance_henries > 0.0)) {
    throw std::invalid_argument("R-L load needs a positive resistance and inductance");
  }
}

CurrentSlope RlLoad::slope() const {
  const double inv_l = 1.0 / params_.inductance_henries;
  return {(-params_.resistance_ohms * inv_l) * current_, inv_l};
}

void RlLoad::advance(double seconds, const VoltageLaw& law) {
  if (seconds <= 0.0) return;
  const Vec2 v = law(current_, slope());
  const Vec2 final_current = (1.0 / params_.resistance_ohms) * v;
  // 1 - exp(-t/tau) through expm1 keeps full precision for steps far shorter
  // than the time constant (a dead time is 1.72 us against 1.7 ms).
  const double approach = -std::expm1(-seconds * params_.resistance_ohms / params_.inductance_henries);
  current_ = current_ + approach * (final_current - current_);
}

double RlLoad::max_step() const { return std::numeric_limits<double>::infinity(); }

std::vector<std::string> RlLoad::summary() const {
  char line[96];
  std::snprintf(line, sizeof line, "load: R-L, %.3g ohm and %.3g mH per phase, star",
                params_.resistance_ohms, params_.inductance_henries * 1e3);
  return {line};
}

}  // namespace vboard::plant
