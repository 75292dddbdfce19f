#pragma once
// Arithmetic of the control step, in two forms with identical results:
// the literal operations (single and double precision as written, doubles
// in software on the single-precision FPU), and fast paths that give the
// same bits: tables computed at build time for everything that depends on
// a 12-bit count, threshold tables for the monotone duty mapping, and the
// compare values of ub and uc decided from a single-precision estimate of
// the double sum whenever it lies farther than its proven error bound from
// every boundary between two compare values (with an error-free location
// of the sum near a boundary, and the inverse Clarke transform in single
// precision with a certified rounding behind that). Each fast path falls
// back to the literal one where its equality is not established
// (tests/firmware_unit).
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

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

// ------------------------------------------- compare values of the phases
// What the step writes is CCR1 = compare_literal(ua), CCR2 =
// compare_literal(ub), CCR3 = compare_literal(uc); ub and uc themselves are
// never seen. compare_literal is a non-decreasing step function, so CCR2 is
// fixed by the interval between two consecutive threshold boundaries in
// which the double D = round_d(-0.5 ual + round_d(K ube)) lies (ub is D
// rounded to single). A single-precision estimate of D with a proven error
// bound decides that interval without any double arithmetic unless it lies
// within the bound of a boundary.

// Amplitudes the windowed path takes: |ual|, |ube| <= 2, so |ub|, |uc| <=
// 1 + 2K < 2.7321 and every compare value is below kWindowMaxCompare.
inline constexpr float kWindowInputLimit = 2.0f;
inline constexpr std::uint32_t kWindowMaxCompare = 1900u;
inline constexpr float kCompareEstimateScale = 499.5f;  // compare value ~ (u + 1) * 499.5

// Smallest float u in (lo, hi] with compare_literal(u) >= k, given
// compare_literal(lo) < k <= compare_literal(hi).
constexpr float smallest_reaching(std::uint32_t k, float lo, float hi) {
  std::int32_t below = float_order(lo);
  std::int32_t reached = float_order(hi);
  while (reached - below > 1) {
    const std::int32_t mid = below + (reached - below) / 2;
    if (compare_literal(order_float(mid)) >= k) {
      reached = mid;
    } else {
      below = mid;
    }
  }
  return order_float(reached);
}

// kCompareThresholds[k]: the smallest float with compare value k or more
// (k = 1..kWindowMaxCompare + 1); entry 0 is -infinity, below every input.
constexpr std::array<float, kWindowMaxCompare + 2> make_compare_thresholds() {
  std::array<float, kWindowMaxCompare + 2> t{};
  t[0] = -std::numeric_limits<float>::infinity();
  for (std::uint32_t k = 1; k <= kWindowMaxCompare + 1; ++k) {
    t[k] = smallest_reaching(k, -1.0f, 3.0f);
  }
  return t;
}
inline constexpr std::array<float, kWindowMaxCompare + 2> kCompareThresholds = make_compare_thresholds();

// The estimate of D (ub; uc the same with -P):
//   E = fl(fl(-0.5 ual) + fl(K1 ube)),   K1 = K rounded to single.
// With u = 2^-24 and |ual|, |ube| <= 2, every term below bounded on that
// domain (subnormal results add at most 2^-150 per single rounding):
//   fl(-0.5 ual) - (-0.5 ual)      <= 2^-150          (exact but for underflow)
//   fl(K1 ube) - K1 ube            <= u K1 2 + 2^-150
//   (K1 - K) ube                   <= |K1 - K| 2
//   E - (fl(-0.5 ual) + fl(K1 ube)) <= u 2.7321 + 2^-150 (the sum is below 1 + 2 K1 (1 + u))
//   round_d(K ube) - K ube         <= 2^-53 K 2 + 2^-1075
//   D - (-0.5 ual + round_d(K ube)) <= 2^-53 2.7321
// so |E - D| < 3.3e-7 < kClarkeEstimateError = 2^-21 (checked below).
inline constexpr float kK1 = static_cast<float>(kSqrt3Div2);
constexpr double magnitude(double x) { return x < 0.0 ? -x : x; }
constexpr double clarke_estimate_bound() {
  constexpr double u = 0x1p-24;
  constexpr double tiny = 0x1p-150;
  constexpr double a = static_cast<double>(kWindowInputLimit);
  constexpr double k1 = static_cast<double>(kK1);
  constexpr double sum = 0.5 * a + k1 * a * (1.0 + u);
  return tiny + (u * k1 * a + tiny) + magnitude(k1 - kSqrt3Div2) * a + (u * sum + tiny) +
         (0x1p-53 * kSqrt3Div2 * a + 0x1p-1074) + 0x1p-53 * (sum + 0x1p-20);
}
inline constexpr double kClarkeEstimateError = 0x1p-21;
static_assert(clarke_estimate_bound() < kClarkeEstimateError);

// Interval of E in which D lies certainly between boundaries k and k + 1:
// low >= m_k + delta and high <= m_(k+1) - delta, where m_k is the double
// midpoint between threshold k and the float below it (D > m_k rounds to
// threshold k or above, D < m_k below it; m_k itself goes either way) and
// delta = kClarkeEstimateError + 2^-40 (the 2^-40 covers the double
// roundings of m_k +- delta and a tie at m_k). Entry 0 accepts everything
// below boundary 1.
struct CompareWindow {
  float low;
  float high;
};

constexpr float float_not_below(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = order_float(float_order(f) + 1);
  return f;
}
constexpr float float_not_above(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = order_float(float_order(f) - 1);
  return f;
}
constexpr double boundary_midpoint(float threshold) {
  const float below = order_float(float_order(threshold) - 1);
  return (static_cast<double>(below) + static_cast<double>(threshold)) * 0.5;  // exact: adjacent floats
}

constexpr std::array<CompareWindow, kWindowMaxCompare + 1> make_clarke_windows() {
  constexpr double delta = kClarkeEstimateError + 0x1p-40;
  std::array<CompareWindow, kWindowMaxCompare + 1> w{};
  for (std::uint32_t k = 0; k <= kWindowMaxCompare; ++k) {
    w[k].low = k == 0 ? -std::numeric_limits<float>::infinity()
                      : float_not_below(boundary_midpoint(kCompareThresholds[k]) + delta);
    w[k].high = float_not_above(boundary_midpoint(kCompareThresholds[k + 1]) - delta);
  }
  return w;
}
inline constexpr std::array<CompareWindow, kWindowMaxCompare + 1> kClarkeWindows = make_clarke_windows();

// Candidate compare value of u (|u| <= 2.7321): (u + 1) * 499.5 truncated,
// 0 below -1; at most 1864, inside both tables.
static_assert((2.7321 + 1.0) * static_cast<double>(kCompareEstimateScale) < static_cast<double>(kWindowMaxCompare));
constexpr std::int32_t compare_candidate(float u) {
  const auto k = static_cast<std::int32_t>((u + 1.0f) * kCompareEstimateScale);
  return k < 0 ? 0 : k;
}

struct CompareValues {
  std::uint32_t ccr1;
  std::uint32_t ccr2;
  std::uint32_t ccr3;
};

// The compare values of ua = ual, ub and uc from the literal arithmetic.
CompareValues compare_values_literal(float ual, float ube);
// The same from compare_fast and clarke_fast (for inputs the windows leave).
CompareValues compare_values_general(float ual, float ube);

// t_k minus the boundary midpoint m_k: half the gap to the float below t_k,
// a power of two and so exactly a single (entry 0 unused).
constexpr std::array<float, kWindowMaxCompare + 2> make_boundary_half_gaps() {
  std::array<float, kWindowMaxCompare + 2> g{};
  for (std::uint32_t k = 1; k <= kWindowMaxCompare + 1; ++k) {
    g[k] = static_cast<float>(static_cast<double>(kCompareThresholds[k]) - boundary_midpoint(kCompareThresholds[k]));
  }
  return g;
}
inline constexpr std::array<float, kWindowMaxCompare + 2> kBoundaryHalfGaps = make_boundary_half_gaps();
static_assert(kCompareThresholds[kWindowMaxCompare] > 2.7321f);

// CCR1 = compare_literal(ual) for |ual| <= 2, from buckets of width 1/512:
// bucket (ual + 2) * 512 (in single, truncated) is non-decreasing in ual,
// so the floats of a bucket form an interval, and the thresholds are more
// than 1/512 apart (2/999), so compare_literal steps at most once inside a
// bucket. Each bucket holds that step's float and both compare values; the
// construction fails to compile if a bucket held two steps.
inline constexpr float kCompareBucketScale = 512.0f;
inline constexpr std::int32_t kCompareBuckets = 4 * 512 + 1;
constexpr std::int32_t compare_bucket(float ual) {
  return static_cast<std::int32_t>((ual + kWindowInputLimit) * kCompareBucketScale);
}

struct CompareBucket {
  float step;  // smallest float of the bucket with compare value `above` (+inf: none)
  std::uint16_t below;
  std::uint16_t above;
};

struct CompareBucketTable {
  std::array<CompareBucket, kCompareBuckets> buckets{};
  bool valid = true;
};

constexpr CompareBucketTable make_compare_buckets() {
  CompareBucketTable t;
  // Smallest float in [lo, 2] (order keys) where f reaches k, given f(2) >= k.
  const auto first_reaching = [](auto f, std::int64_t k, std::int64_t lo) {
    std::int64_t hi = float_order(kWindowInputLimit);
    if (f(order_float(static_cast<std::int32_t>(lo))) >= k) return lo;
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      (f(order_float(static_cast<std::int32_t>(mid))) >= k ? hi : lo) = mid;
    }
    return hi;
  };
  const auto bucket = [](float u) { return static_cast<std::int64_t>(compare_bucket(u)); };
  const auto compare = [](float u) { return static_cast<std::int64_t>(compare_literal(u)); };
  std::int64_t lo = float_order(-kWindowInputLimit);
  for (std::int32_t b = 0; b < kCompareBuckets; ++b) {
    const std::int64_t next =
        b + 1 < kCompareBuckets ? first_reaching(bucket, b + 1, lo) : float_order(kWindowInputLimit) + 1;
    const float first = order_float(static_cast<std::int32_t>(lo));
    const float last = order_float(static_cast<std::int32_t>(next - 1));
    CompareBucket& entry = t.buckets[static_cast<std::size_t>(b)];
    entry.below = static_cast<std::uint16_t>(compare_literal(first));
    entry.above = static_cast<std::uint16_t>(compare_literal(last));
    if (entry.above == entry.below) {
      entry.step = std::numeric_limits<float>::infinity();
    } else if (entry.above == entry.below + 1) {
      entry.step = order_float(static_cast<std::int32_t>(first_reaching(compare, entry.above, lo)));
    } else {
      t.valid = false;
    }
    if (compare_bucket(first) != b || compare_bucket(last) != b) t.valid = false;
    lo = next;
  }
  return t;
}
inline constexpr CompareBucketTable kCompareBucketTable = make_compare_buckets();
static_assert(kCompareBucketTable.valid, "compare_literal steps twice within one bucket");
inline constexpr std::array<CompareBucket, kCompareBuckets> kCompareBucketsOfUa = kCompareBucketTable.buckets;

inline std::uint32_t compare_in_domain(float ual) {
  const CompareBucket& b = kCompareBucketsOfUa[static_cast<std::size_t>(compare_bucket(ual))];
  return ual >= b.step ? b.above : b.below;
}

// The estimates of D for ub and uc and their candidates.
struct PhaseEstimates {
  float eb;
  float ec;
  std::int32_t kb;
  std::int32_t kc;
};
inline PhaseEstimates phase_estimates(float ual, float ube) {
  const float h = -0.5f * ual;
  const float p = kK1 * ube;
  const float eb = h + p;
  const float ec = h - p;
  return {eb, ec, compare_candidate(eb), compare_candidate(ec)};
}

inline bool in_window(float e, std::int32_t k) {
  const CompareWindow& w = kClarkeWindows[static_cast<std::size_t>(k)];
  return e >= w.low && e < w.high;
}

// For |ual|, |ube| <= 2: CCR1 in out.ccr1, and true with CCR2 and CCR3 if
// both estimates lie inside their windows (no double arithmetic at all).
inline bool compare_values_in_windows(float ual, float ube, CompareValues& out) {
  out.ccr1 = compare_in_domain(ual);
  const PhaseEstimates e = phase_estimates(ual, ube);
  if (!(in_window(e.eb, e.kb) && in_window(e.ec, e.kc))) {
    return false;
  }
  out.ccr2 = static_cast<std::uint32_t>(e.kb);
  out.ccr3 = static_cast<std::uint32_t>(e.kc);
  return true;
}

// K = K1 + K2 + K3 with K1, K2 singles and |K3| <= 2^-50.
inline constexpr float kK2 = static_cast<float>(kSqrt3Div2 - static_cast<double>(kK1));

// Knuth's two-sum: s + err == x + y exactly.
inline void two_sum(float x, float y, float& s, float& err) {
  s = x + y;
  const float y_virtual = s - x;
  err = (x - (s - y_virtual)) + (y - y_virtual);
}

// D (for ub; for uc the same with P, e and Q negated) as s + tail, on
// |ual|, |ube| <= 2, with K = K1 + K2 + K3 (|K3| <= 2^-50):
//   s + sum_err = h + P exactly (two-sum), |s| < 4 so |sum_err| <= 2^-23;
//   P + e = K1 ube exactly (fused multiply-add), |e| <= 2^-24;
//   Q = K2 ube rounded, off by at most 2^-48.9; |K3 ube| <= 2^-49;
//   tail = (sum_err + e) + Q: two roundings of sums below 2^-21.9, at most
//   2^-46 each;
//   the literal path's two double roundings: at most 2^-53 (1.74 + 2.74);
//   an underflow adds at most 2^-150 per operation.
// So |D - (s + tail)| <= 2^-44.
struct SplitSum {
  float s;
  float tail;
};
inline SplitSum precise_sum(float h, float P, float e, float Q) {
  float s = 0.0f;
  float sum_err = 0.0f;
  two_sum(h, P, s, sum_err);
  return {s, (sum_err + e) + Q};
}

// K ube as P + e + Q: P = K1 ube (the product the estimates used), e its
// exact rounding error, Q = K2 ube rounded. D of ub is then
// precise_sum(h, P, e, Q), D of uc precise_sum(h, -P, -e, -Q).
struct ProductSplit {
  float P;
  float e;
  float Q;
};
inline ProductSplit product_split(float ube) {
  const float P = kK1 * ube;
  return {P, std::fma(kK1, ube, -P), kK2 * ube};
}

// Side of D against boundary k (D > m_k: +1, D < m_k: -1, undecided: 0).
// X = D - m_k = (s - t_k) + (tail + g_k) + r with |r| <= 2^-44.
//   a = s - t_k rounded: within 2^-24 |a| (1 + 2^-23) of s - t_k;
//   b = tail + g_k rounded (|tail + g_k| < 2^-21.3): within 2^-45.3;
//   so |X - (a + b)| <= 2^-24 |a| (1 + 2^-23) + 2^-43.5;
//   d = a + b rounded has the sign of a + b and |d| <= |a + b| (1 + 2^-24);
//   the tolerance 2^-22 |a| + 2^-40, itself rounded, is at least
//   (2^-22 |a| + 2^-40)(1 - 2^-24).
// |d| above the tolerance gives |a + b| > 2^-23 |a| + 2^-41, more than the
// distance to X, so X has the sign of d; in particular X = 0 (D on the
// midpoint, where the tie rule would decide) is never decided.
inline constexpr float kSideTolerance = 0x1p-40f;
inline constexpr float kSideRelative = 0x1p-22f;
inline int boundary_side(const SplitSum& v, std::uint32_t k) {
  const float a = v.s - kCompareThresholds[k];
  const float b = v.tail + kBoundaryHalfGaps[k];
  const float d = a + b;
  const float tolerance = kSideRelative * std::fabs(a) + kSideTolerance;
  if (d > tolerance) return 1;
  if (d < -tolerance) return -1;
  return 0;
}

// The compare value of one phase whose estimate `e` (candidate k) lies
// outside its window, for |ual|, |ube| <= 2: D (as `v`, from
// precise_sums) located against the boundary next to it to within 2^-40;
// -1 when D is that near a boundary.
// Candidate k and its neighbours: every float E with compare_candidate(E)
// = k (k = 0..1866, all that |E| <= 2.7321 gives) lies at or above window
// k - 1's low end and below window k + 1's high end (checked here at the
// smallest and the largest such E, the candidate being non-decreasing).
constexpr bool candidates_lie_between_neighbour_windows() {
  constexpr std::int32_t kTopCandidate = 1866;
  const auto first_with = [](std::int32_t k) {
    std::int64_t lo = float_order(-3.0f);
    std::int64_t hi = float_order(3.0f);
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      (compare_candidate(order_float(static_cast<std::int32_t>(mid))) >= k ? hi : lo) = mid;
    }
    return static_cast<std::int32_t>(hi);
  };
  for (std::int32_t k = 0; k <= kTopCandidate; ++k) {
    const float smallest = k == 0 ? -3.0f : order_float(first_with(k));
    const float largest = order_float(first_with(k + 1) - 1);
    if (compare_candidate(smallest) != k || compare_candidate(largest) != k) return false;
    if (k > 0 && !(smallest >= kClarkeWindows[static_cast<std::size_t>(k - 1)].low)) return false;
    if (!(largest < kClarkeWindows[static_cast<std::size_t>(k + 1)].high)) return false;
  }
  return static_cast<double>(compare_candidate(2.7321f)) < kTopCandidate;
}
static_assert(candidates_lie_between_neighbour_windows());

// Either E < low_k: E is within 2 delta of boundary k (or the candidate is
// one too high), and the side of D against m_k decides between k and
// k - 1: D > m_k with D < m_(k+1) (E < low_k < high_k), or D < m_k with
// D > m_(k-1) (E >= low_(k-1), above). Or E >= high_k: boundary k + 1
// decides between k (D > m_k as E >= high_k > low_k) and k + 1 (D <
// m_(k+2) as E < high_(k+1), above).
[[gnu::always_inline]] inline std::int32_t compare_near_boundary(const SplitSum& v, float e, std::int32_t k) {
  constexpr std::int32_t kUndecided = -1;
  if (e < kClarkeWindows[static_cast<std::size_t>(k)].low) {
    const int side = boundary_side(v, static_cast<std::uint32_t>(k));
    return side == 0 ? kUndecided : (side > 0 ? k : k - 1);
  }
  const int side = boundary_side(v, static_cast<std::uint32_t>(k + 1));
  return side == 0 ? kUndecided : (side > 0 ? k + 1 : k);
}

// For |ual|, |ube| <= 2: CCR2 and CCR3 from the windows or else from
// compare_near_boundary; false (out.ccr2 and out.ccr3 untouched) when D is
// too near a boundary.
bool compare_values_near_boundary(float ual, float ube, CompareValues& out);

// |ual| <= 2 and |ube| <= 2 (no NaN): on the magnitude bits the order of
// non-negative floats is the order of their patterns, and infinities and
// NaNs lie above 2.
inline bool in_window_domain(float ual, float ube) {
  constexpr std::uint32_t kMagnitude = 0x7FFF'FFFFu;
  constexpr std::uint32_t kLimit = std::bit_cast<std::uint32_t>(kWindowInputLimit);
  return (std::bit_cast<std::uint32_t>(ual) & kMagnitude) <= kLimit &&
         (std::bit_cast<std::uint32_t>(ube) & kMagnitude) <= kLimit;
}

// The windowed path with its domain check: false (and `out` untouched)
// outside |ual|, |ube| <= 2 (NaN included) or when an estimate is outside
// its window.
inline bool compare_values_windowed(float ual, float ube, CompareValues& out) {
  if (!in_window_domain(ual, ube)) {
    return false;
  }
  CompareValues v{};
  if (!compare_values_in_windows(ual, ube, v)) {
    return false;
  }
  out = v;
  return true;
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

// compare_values_literal's result: the windows; for an estimate outside its
// window, D located against the boundary next to it to within 2^-40; else
// (D that near a boundary, or inputs outside the windows' domain) the
// general path.
CompareValues compare_values_fast(float ual, float ube);

}  // namespace control_math
