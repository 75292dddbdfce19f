#include "control_math.h"

#include <cmath>

namespace control_math {

PhaseVoltages clarke_literal(float ual, float ube) {
  const double half = kClarkeHalf * static_cast<double>(ual);
  const double quadrature = kSqrt3Div2 * static_cast<double>(ube);
  return {static_cast<float>(half + quadrature), static_cast<float>(half - quadrature)};
}

CompareValues compare_values_literal(float ual, float ube) {
  const PhaseVoltages bc = clarke_literal(ual, ube);
  return {compare_literal(ual), compare_literal(bc.ub), compare_literal(bc.uc)};
}

CompareValues compare_values_general(float ual, float ube) {
  const PhaseVoltages bc = clarke_fast(ual, ube);
  return {compare_fast(ual), compare_fast(bc.ub), compare_fast(bc.uc)};
}

namespace {

// Veltkamp split into two 12-bit halves: x = hi + lo exactly.
constexpr float kSplitter = 4097.0f;  // 2^12 + 1
constexpr float split_high(float x) {
  const float c = kSplitter * x;
  return c - (c - x);
}
constexpr float kK1High = split_high(kK1);
constexpr float kK1Low = kK1 - kK1High;

// 2^e as a single, exactly (e within the normal range).
constexpr float pow2(int e) {
  float x = 1.0f;
  for (; e > 0; --e) x *= 2.0f;
  for (; e < 0; ++e) x *= 0.5f;
  return x;
}

// Bound on |V - literal double result| relative to |h| + |ube|:
// dropped K3 term and rounded K2 product (2^-47), the two roundings of the
// tail sum (2^-44.4), the literal path's double roundings (2^-51), and the
// roundings of the residual (2^-46): below 2^-43; 2^-39 leaves a margin.
constexpr float kErrorBound = pow2(-39);

// Input domain of the bound: no overflow in the split, no underflow in the
// partial products of the Dekker product. |ube| in [2^-80, 2^100] or 0,
// |ual| <= 2^100 (a tiny ual only makes h tiny, which the sum tolerates;
// below 2^-80 it is sent to the literal path as well).
constexpr float kMinMagnitude = pow2(-80);
constexpr float kMaxMagnitude = pow2(100);

// Single layout.
constexpr std::uint32_t kExponentMask = 0x7F80'0000u;
constexpr std::uint32_t kFractionMask = 0x007F'FFFFu;
constexpr std::uint32_t kSignBit = 0x8000'0000u;
constexpr std::uint32_t kExponentUnit = 1u << 23;
constexpr std::uint32_t kHalfUlpShift = 24;  // half an ulp is 2^(e - 24)
// y normal and its half ulp normal too: biased exponent 25..254.
constexpr std::uint32_t kMinResultExponent = 25u * kExponentUnit;
constexpr std::uint32_t kMaxResultExponent = 254u * kExponentUnit;

bool in_domain(float x, bool zero_allowed) {
  const float m = std::fabs(x);
  return (zero_allowed && m == 0.0f) || (m >= kMinMagnitude && m <= kMaxMagnitude);
}


// The single-precision rounding of h + P + E + Q (P + E the exact product
// of ube and K1, Q the rounded product with K2), if certified.
inline bool certified_sum(float h, float P, float E, float Q, float bound, float& out) {
  float S = 0.0f;
  float sum_err = 0.0f;
  two_sum(h, P, S, sum_err);
  const float tail = (sum_err + E) + Q;
  const float y = S + tail;
  const float residual = (S - y) + tail;  // V - y
  const auto yb = std::bit_cast<std::uint32_t>(y);
  const std::uint32_t exponent = yb & kExponentMask;
  if (exponent < kMinResultExponent || exponent > kMaxResultExponent) {
    return false;
  }
  const float half_ulp = std::bit_cast<float>(exponent - kHalfUlpShift * kExponentUnit);
  // Distance of V from y toward larger magnitude (positive) or smaller.
  const float outward = (yb & kSignBit) != 0u ? -residual : residual;
  // At a power of two the boundary toward zero is half as far.
  const float limit = (outward < 0.0f && (yb & kFractionMask) == 0u) ? 0.5f * half_ulp : half_ulp;
  if (!(std::fabs(outward) < limit - bound)) {
    return false;
  }
  out = y;
  return true;
}
}  // namespace

bool compare_values_near_boundary(float ual, float ube, CompareValues& out) {
  const float h = -0.5f * ual;
  const PhaseEstimates est = phase_estimates(ual, ube);
  const ProductSplit p = product_split(ube);
  const std::int32_t kb = in_window(est.eb, est.kb)
                              ? est.kb
                              : compare_near_boundary(precise_sum(h, p.P, p.e, p.Q), est.eb, est.kb);
  const std::int32_t kc = in_window(est.ec, est.kc)
                              ? est.kc
                              : compare_near_boundary(precise_sum(h, -p.P, -p.e, -p.Q), est.ec, est.kc);
  if (kb < 0 || kc < 0) {
    return false;
  }
  out.ccr2 = static_cast<std::uint32_t>(kb);
  out.ccr3 = static_cast<std::uint32_t>(kc);
  return true;
}

CompareValues compare_values_fast(float ual, float ube) {
  if (!in_window_domain(ual, ube)) {
    return compare_values_general(ual, ube);
  }
  CompareValues out{};
  if (compare_values_in_windows(ual, ube, out) || compare_values_near_boundary(ual, ube, out)) {
    return out;
  }
  return compare_values_general(ual, ube);
}

bool clarke_certified(float ual, float ube, PhaseVoltages& out) {
  if (!in_domain(ube, true) || !in_domain(ual, true)) {
    return false;
  }
  const float h = -0.5f * ual;  // exact: ual is normal or zero
  if (ube == 0.0f) {
    // p = K * ube is a signed zero; h + p and h - p follow the sign rules
    // of a sum with zero (only -0 + -0 gives -0).
    const float p = ube;  // K > 0 keeps the sign
    out = {h + p, h - p};
    return true;
  }
  // ube * K1 = P + E exactly (Dekker), ube * K2 rounded.
  const float b_high = split_high(ube);
  const float b_low = ube - b_high;
  const float P = ube * kK1;
  const float E = (((b_high * kK1High - P) + b_high * kK1Low) + b_low * kK1High) + b_low * kK1Low;
  const float Q = ube * kK2;
  const float bound = kErrorBound * (std::fabs(h) + std::fabs(ube));
  PhaseVoltages result{};
  if (!certified_sum(h, P, E, Q, bound, result.ub) || !certified_sum(h, -P, -E, -Q, bound, result.uc)) {
    return false;
  }
  out = result;
  return true;
}

}  // namespace control_math
