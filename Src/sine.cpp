// Sine table and lookups. A lookup truncates the angle to the whole degree
// below it: angle / (2 PI), times 360, truncated toward zero, modulo 360.
#include "sine.h"

#include <bit>
#include <cmath>

extern "C" {
float sin_table[SIN_TABLE_ANGLE];
}

namespace {
constexpr float TWO_PI = sine_lookup::kTwoPi;
constexpr float HALF_PI = sine_lookup::kHalfPi;
constexpr float DEGREES_PER_HALF_TURN = 180.0f;
constexpr auto TABLE_SIZE = static_cast<std::uint32_t>(SIN_TABLE_ANGLE);

// Scaled angles in (-1, 2^31) truncate to a non-negative 32-bit index.
constexpr float kInDomainLow = -1.0f;
constexpr float kInDomainHigh = 2147483648.0f;  // 2^31

// IEEE 754 single layout.
constexpr std::uint32_t kSignBit = 0x8000'0000u;
constexpr std::uint32_t kExponentShift = 23;
constexpr std::uint32_t kExponentMask = 0xFFu;
constexpr std::uint32_t kFractionMask = 0x007F'FFFFu;
constexpr std::uint32_t kImplicitOne = 0x0080'0000u;
constexpr std::int32_t kExponentBias = 127;

// Out of the lookup domain the angle is reduced to the table's period
// rather than read outside it: whole multiples of a turn are dropped.
// |s| >= 2^31 is a whole number mantissa * 2^shift with shift >= 8, so its
// remainder modulo 360 is exact in integer arithmetic.
std::int32_t reduced_index(float s) {
  if (!std::isfinite(s)) {
    return 0;
  }
  std::uint32_t remainder = 0;
  if (s > -kInDomainHigh && s < kInDomainHigh) {
    const auto whole = static_cast<std::int32_t>(s);  // |s| < 2^31: exact truncation
    remainder = static_cast<std::uint32_t>(whole < 0 ? -whole : whole) % TABLE_SIZE;
  } else {
    const auto bits = std::bit_cast<std::uint32_t>(s);
    const std::uint32_t mantissa = (bits & kFractionMask) | kImplicitOne;
    const std::int32_t shift = static_cast<std::int32_t>((bits >> kExponentShift) & kExponentMask) -
                               kExponentBias - static_cast<std::int32_t>(kExponentShift);
    std::uint32_t power = 1;  // 2^shift modulo 360
    for (std::int32_t k = 0; k < shift; ++k) {
      power = (power * 2u) % TABLE_SIZE;
    }
    remainder = ((mantissa % TABLE_SIZE) * power) % TABLE_SIZE;
  }
  const bool negative = s < 0.0f;
  return static_cast<std::int32_t>(negative && remainder != 0 ? TABLE_SIZE - remainder : remainder);
}

}  // namespace

namespace sine_lookup {
std::int32_t table_index(float angle) {
  float s = angle / TWO_PI;
  s = s * static_cast<float>(SIN_TABLE_ANGLE);
  if (s > kInDomainLow && s < kInDomainHigh) {
    return static_cast<std::int32_t>(s) % SIN_TABLE_ANGLE;
  }
  return reduced_index(s);
}
}  // namespace sine_lookup

extern "C" {
void generate_sin_table(void) {
  constexpr int step = 1;
  for (int i = 0; i < SIN_TABLE_ANGLE; i++) {
    const float angle = (static_cast<float>(i * step) * PI) / DEGREES_PER_HALF_TURN;
    sin_table[i] = static_cast<float>(std::sin(static_cast<double>(angle)));
  }
}

float get_sin(float angle) { return sin_table[sine_lookup::table_index(angle)]; }

float get_cos(float angle) {
  const float shifted = angle + HALF_PI;
  const std::int32_t sin_index = sine_lookup::table_index(shifted);
  return sin_table[sin_index];
}
}
