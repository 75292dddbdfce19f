#include "current_sense.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vboard::plant {

// splitmix64: a full-period 64-bit generator, good enough for noise and
// trivially seedable.
std::uint64_t SenseNoise::next_u64() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double SenseNoise::gaussian() {
  if (have_spare_) {
    have_spare_ = false;
    return rms_ * spare_;
  }
  // Box-Muller on two uniforms in (0, 1]; 53 random bits each.
  constexpr double kToUnit = 1.0 / 9007199254740992.0;  // 2^-53
  const double u1 = (static_cast<double>(next_u64() >> 11) + 1.0) * kToUnit;
  const double u2 = static_cast<double>(next_u64() >> 11) * kToUnit;
  const double radius = std::sqrt(-2.0 * std::log(u1));
  const double angle = 2.0 * std::numbers::pi * u2;
  spare_ = radius * std::sin(angle);
  have_spare_ = true;
  return rms_ * radius * std::cos(angle);
}

}  // namespace vboard::plant
