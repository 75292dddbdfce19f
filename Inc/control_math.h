#pragma once
// Arithmetic of the control step, in two forms with identical results:
// the literal operations (single and double precision as written, doubles
// in software on the single-precision FPU), and fast paths that give the
// same bits: tables computed at build time for everything that depends on
// a 12-bit count, a threshold search for the monotone duty mapping, and the
// inverse Clarke transform evaluated in single precision with error-free
// transformations whose single-precision rounding is certified against an
// error bound. Each fast path falls back to the literal one where its
// equality is not established (tests/firmware_unit).
#include <array>
#include <bit>
#include <cstdint>

namespace control_math {

inline constexpr std::uint32_t kAdcCounts = 4096;  // 12-bit converter
inline constexpr double kAdcReferenceVolts = 3.3;
inline constexpr double kAdcFullScale = 4095.0;
inline constexpr float kSenseMidpointVolts = 1.5f;
inline constexpr float kAmperesPerVolt = 2.0f;
inline constexpr double kOffsetPhaseA = 0.02;
inline constexpr double kOffsetPhaseB = 0.01;
inline constexpr double kClarkeHalf = -0.5;
inline constexpr double kSqrt3Div2 = 0.86602540378;  // as written, not the rounded root
inline constexpr double kDutyHalf = 0.5;
inline constexpr double kFullDutyCompare = 999.0;  // TIM1 auto-reload value
inline constexpr float kCompareSaturation = 65535.0f;
inline constexpr std::uint32_t kCompareMax = 0xFFFFu;  // 16-bit compare registers
inline constexpr std::uint32_t kFullDuty = 999u;
// The threshold search covers |u| <= 2 (compare values 0..1498): amplitudes
// up to twice full scale, with margin for rounding just above 1.
inline constexpr float kSearchLimit = 2.0f;
inline constexpr std::uint32_t kSearchMaxCompare = 1498u;

// ---------------------------------------------------------------- literal
// Sense voltage from the count in double, midpoint and gain in single, the
// offset correction in double, negated.
constexpr float phase_current(std::uint32_t count, double offset) {
  const auto n = static_cast<float>(count);
  float volts = static_cast<float>((static_cast<double>(n) * kAdcReferenceVolts) / kAdcFullScale);
  volts = volts - kSenseMidpointVolts;
  const float doubled = volts * kAmperesPerVolt;
  const auto corrected = static_cast<float>(static_cast<double>(doubled) - offset);
  return -corrected;
}

constexpr float duty(float u) {
  return static_cast<float>(((static_cast<double>(u) * kDutyHalf) + kDutyHalf) * kFullDutyCompare);
}

// Truncation toward zero; negative values and NaN give 0, values beyond
// the 16-bit compare registers saturate at 0xFFFF instead of wrapping.
constexpr std::uint32_t compare_value(float duty_value) {
  if (!(duty_value > 0.0f)) {
    return 0u;
  }
  if (duty_value >= kCompareSaturation) {
    return kCompareMax;
  }
  return static_cast<std::uint32_t>(duty_value);
}

constexpr std::uint32_t compare_literal(float u) { return compare_value(duty(u)); }

struct PhaseVoltages {
  float ub;
  float uc;
};

// ub = (-0.5 ual) + (K ube), uc = (-0.5 ual) - (K ube), in double, to single.
PhaseVoltages clarke_literal(float ual, float ube);

// ---------------------------------------------------------------- fast
template <double Offset>
constexpr std::array<float, kAdcCounts> make_current_table() {
  std::array<float, kAdcCounts> table{};
  for (std::uint32_t n = 0; n < kAdcCounts; ++n) {
    table[n] = phase_current(n, Offset);
  }
  return table;
}

// ia and ib for every count, evaluated by the compiler.
inline constexpr std::array<float, kAdcCounts> kPhaseACurrent = make_current_table<kOffsetPhaseA>();
inline constexpr std::array<float, kAdcCounts> kPhaseBCurrent = make_current_table<kOffsetPhaseB>();

inline float phase_a_current(std::uint32_t count) {
  return count < kAdcCounts ? kPhaseACurrent[count] : phase_current(count, kOffsetPhaseA);
}
inline float phase_b_current(std::uint32_t count) {
  return count < kAdcCounts ? kPhaseBCurrent[count] : phase_current(count, kOffsetPhaseB);
}

// Order-preserving integer image of a float (for the threshold search).
constexpr std::int32_t float_order(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  return bits >= 0 ? bits : static_cast<std::int32_t>(0x8000'0000u - static_cast<std::uint32_t>(bits));
}
constexpr float order_float(std::int32_t key) {
  return key >= 0 ? std::bit_cast<float>(key)
                  : std::bit_cast<float>(static_cast<std::int32_t>(0x8000'0000u - static_cast<std::uint32_t>(key)));
}

// compare_literal is non-decreasing in u. thresholds[k] is the smallest
// float u in [-1, 2] with compare_literal(u) >= k (k = 1..1498); below -1
// every compare value is 0.
constexpr std::array<float, kSearchMaxCompare + 1> make_duty_thresholds() {
  std::array<float, kSearchMaxCompare + 1> t{};
  t[0] = -1.0f;
  for (std::uint32_t k = 1; k <= kSearchMaxCompare; ++k) {
    std::int32_t lo = float_order(-1.0f);         // compare_literal(lo) < k
    std::int32_t hi = float_order(kSearchLimit);  // compare_literal(hi) >= k
    while (hi - lo > 1) {
      const std::int32_t mid = lo + (hi - lo) / 2;
      if (compare_literal(order_float(mid)) >= k) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    t[k] = order_float(hi);
  }
  return t;
}

inline constexpr std::array<float, kSearchMaxCompare + 1> kDutyThresholds = make_duty_thresholds();

// compare_literal(u) for |u| <= 2 by threshold search from a single-
// precision estimate (at most a step or two), the literal path elsewhere.
inline std::uint32_t compare_fast(float u) {
  constexpr float kEstimateScale = 499.5f;
  if (!(u >= -kSearchLimit && u <= kSearchLimit)) {
    return compare_literal(u);
  }
  if (u <= -1.0f) {
    return 0u;
  }
  auto k = static_cast<std::uint32_t>((u + 1.0f) * kEstimateScale);
  if (k > kSearchMaxCompare) {
    k = kSearchMaxCompare;
  }
  while (k < kSearchMaxCompare && u >= kDutyThresholds[k + 1]) {
    ++k;
  }
  while (k > 0 && u < kDutyThresholds[k]) {
    --k;
  }
  return k;
}

// clarke_literal's bits from single-precision arithmetic: -0.5 ual exactly,
// K ube as an exact Dekker product with K's leading single plus a rounded
// product with K's next single, summed without loss (Knuth's two-sum).
// The single result y is the rounding of that approximation V; it equals
// the literal result when V lies farther than a bound on |V - exact| (plus
// the two double roundings of the literal path) from every rounding
// boundary of y. Returns false when that is not shown (or an input is
// outside the domain of the bound); `out` is then untouched.
bool clarke_certified(float ual, float ube, PhaseVoltages& out);

inline PhaseVoltages clarke_fast(float ual, float ube) {
  PhaseVoltages out{};
  if (!clarke_certified(ual, ube, out)) {
    out = clarke_literal(ual, ube);
  }
  return out;
}

}  // namespace control_math
