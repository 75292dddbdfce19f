// The compare values of the three phases without double arithmetic: the
// extended thresholds, the exact CCR1 correction, the windows around the
// boundaries of D and the location of D near a boundary, each against the
// literal compare_literal(duty(...)) of the literal inverse Clarke
// transform.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "compare_cases.h"
#include "control_math.h"
#include "elf_reader.h"

namespace {

namespace cm = control_math;
using fw_test::next_down;
using fw_test::next_up;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(CompareThresholds, EachIsTheSmallestFloatReachingItsCompareValue) {
  EXPECT_EQ(cm::kCompareThresholds[0], -std::numeric_limits<float>::infinity());
  for (std::uint32_t k = 1; k <= cm::kWindowMaxCompare + 1; ++k) {
    const float t = cm::kCompareThresholds[k];
    ASSERT_GE(cm::compare_literal(t), k) << k;
    ASSERT_LT(cm::compare_literal(next_down(t)), k) << k;
    if (k <= cm::kSearchMaxCompare) {
      ASSERT_EQ(bits(t), bits(cm::kDutyThresholds[k])) << k;
    }
  }
}

// The candidate (u + 1) * 499.5 and compare_literal are both non-decreasing
// step functions, so their difference is constant between consecutive
// thresholds of either: checking it at the smallest float of each step of
// both (and at -2) covers every float of [-2, 2].
TEST(CompareInDomain, CandidateIsWithinOneOfTheCompareValueOnTheWholeDomain) {
  std::vector<float> points = {-2.0f, 2.0f};
  for (std::uint32_t k = 1; k <= cm::kWindowMaxCompare; ++k) {
    const float t = cm::kCompareThresholds[k];
    if (t <= 2.0f) points.push_back(t);
  }
  // Steps of the candidate: the smallest float with candidate >= k.
  for (std::int32_t k = 1; k <= cm::compare_candidate(2.0f); ++k) {
    // The order keys of -2 and 2 lie about 2^31 apart: their difference needs 64 bits.
    auto lo = static_cast<std::int64_t>(cm::float_order(-2.0f));
    auto hi = static_cast<std::int64_t>(cm::float_order(2.0f));
    ASSERT_GE(cm::compare_candidate(2.0f), k);
    if (cm::compare_candidate(-2.0f) >= k) continue;
    while (hi - lo > 1) {
      const auto mid = lo + (hi - lo) / 2;
      (cm::compare_candidate(cm::order_float(static_cast<std::int32_t>(mid))) >= k ? hi : lo) = mid;
    }
    points.push_back(cm::order_float(static_cast<std::int32_t>(hi)));
  }
  for (float u : points) {
    for (float v : {u, next_down(u), next_up(u)}) {
      if (!(v >= -2.0f && v <= 2.0f)) continue;
      const auto want = static_cast<std::int32_t>(cm::compare_literal(v));
      ASSERT_LE(std::abs(cm::compare_candidate(v) - want), 1) << v;
      ASSERT_EQ(cm::compare_in_domain(v), cm::compare_literal(v)) << v << " (0x" << std::hex << bits(v) << ")";
    }
  }
}

// CCR1 from the buckets: at both ends of every bucket and around every
// step inside one, and at random, against the literal mapping.
TEST(CompareBuckets, EqualTheLiteralMappingAtEveryBucketEdgeAndStep) {
  auto expect_same = [](float u) {
    if (!(u >= -2.0f && u <= 2.0f)) return;
    ASSERT_EQ(cm::compare_in_domain(u), cm::compare_literal(u)) << u << " (0x" << std::hex << bits(u) << ")";
  };
  int steps = 0;
  for (std::int32_t b = 0; b < cm::kCompareBuckets; ++b) {
    const cm::CompareBucket& bucket = cm::kCompareBucketsOfUa[static_cast<std::size_t>(b)];
    if (std::isfinite(bucket.step)) {
      ++steps;
      for (float u : {next_down(next_down(bucket.step)), next_down(bucket.step), bucket.step, next_up(bucket.step)}) {
        expect_same(u);
      }
    }
    // The first float of bucket b (bucket_of is non-decreasing).
    auto lo = static_cast<std::int64_t>(cm::float_order(-2.0f));
    auto hi = static_cast<std::int64_t>(cm::float_order(2.0f));
    if (cm::compare_bucket(-2.0f) < b) {
      while (hi - lo > 1) {
        const auto mid = lo + (hi - lo) / 2;
        (cm::compare_bucket(cm::order_float(static_cast<std::int32_t>(mid))) >= b ? hi : lo) = mid;
      }
      const float first = cm::order_float(static_cast<std::int32_t>(hi));
      for (float u : {next_down(next_down(first)), next_down(first), first, next_up(first)}) {
        expect_same(u);
      }
    }
  }
  // compare_literal passes 0..1498 on [-2, 2] one value at a time, inside
  // buckets or at their edges.
  std::uint32_t last = cm::kCompareBucketsOfUa[0].below;
  int changes = 0;
  for (const cm::CompareBucket& bucket : cm::kCompareBucketsOfUa) {
    for (const std::uint32_t value : {std::uint32_t{bucket.below}, std::uint32_t{bucket.above}}) {
      if (value != last) {
        ASSERT_EQ(value, last + 1);
        ++changes;
        last = value;
      }
    }
  }
  EXPECT_EQ(cm::kCompareBucketsOfUa[0].below, 0u);
  EXPECT_EQ(changes, 1498);
  EXPECT_GT(steps, 0);
  std::mt19937 rng(5u);
  std::uniform_real_distribution<float> in(-2.0f, 2.0f);
  for (int i = 0; i < 1'000'000; ++i) expect_same(in(rng));
  for (float u : {-2.0f, 2.0f, 0.0f, -0.0f, -1.0f, 1.0f, std::numeric_limits<float>::denorm_min()}) expect_same(u);
}

// Each window lies at least the error bound inside its pair of boundaries:
// low_k - delta above the midpoint m_k below threshold k, high_k + delta
// below m_(k+1) (in exact arithmetic: the midpoints and the windows are
// doubles and floats well inside double range, so the differences below
// are exact).
TEST(ClarkeWindows, EachWindowKeepsTheErrorBoundFromBothBoundaries) {
  const double delta = cm::kClarkeEstimateError;
  EXPECT_EQ(cm::kClarkeWindows[0].low, -std::numeric_limits<float>::infinity());
  for (std::uint32_t k = 0; k <= cm::kWindowMaxCompare; ++k) {
    const auto& w = cm::kClarkeWindows[k];
    ASSERT_LT(w.low, w.high) << k;
    if (k > 0) {
      const double m = cm::boundary_midpoint(cm::kCompareThresholds[k]);
      ASSERT_GT(static_cast<double>(w.low) - m, delta) << k;
      // The midpoint is where compare_literal of the rounded D changes.
      ASSERT_EQ(static_cast<float>(std::nextafter(m, 10.0)), cm::kCompareThresholds[k]) << k;
      ASSERT_LT(static_cast<float>(std::nextafter(m, -10.0)), cm::kCompareThresholds[k]) << k;
      ASSERT_EQ(static_cast<double>(cm::kCompareThresholds[k]) - m, static_cast<double>(cm::kBoundaryHalfGaps[k]))
          << k;
    }
    const double m_next = cm::boundary_midpoint(cm::kCompareThresholds[k + 1]);
    ASSERT_GT(m_next - static_cast<double>(w.high), delta) << k;
  }
}

// The estimate's error against the literal double D stays below the bound
// that the windows keep, with room (the bound is proven; this shows it is
// not a typing error).
TEST(ClarkeWindows, EstimateErrorStaysBelowTheBound) {
  std::mt19937 rng(31u);
  std::uniform_real_distribution<float> in(-2.0f, 2.0f);
  double worst = 0.0;
  for (int i = 0; i < 1'000'000; ++i) {
    const float ual = in(rng);
    const float ube = in(rng);
    const cm::PhaseEstimates e = cm::phase_estimates(ual, ube);
    const double h = -0.5 * static_cast<double>(ual);
    const double q = cm::kSqrt3Div2 * static_cast<double>(ube);
    worst = std::max(worst, std::fabs(static_cast<double>(e.eb) - (h + q)));
    worst = std::max(worst, std::fabs(static_cast<double>(e.ec) - (h - q)));
  }
  EXPECT_LT(worst, cm::kClarkeEstimateError * 0.75) << worst;
}

void expect_compare_bits(float ual, float ube, fw_test::PathCount* count = nullptr) {
  const cm::CompareValues want = cm::compare_values_literal(ual, ube);
  const cm::CompareValues got = cm::compare_values_fast(ual, ube);
  ASSERT_EQ(got.ccr1, want.ccr1) << "ual " << ual << " ube " << ube;
  ASSERT_EQ(got.ccr2, want.ccr2) << "ual " << ual << " ube " << ube;
  ASSERT_EQ(got.ccr3, want.ccr3) << "ual " << ual << " ube " << ube;
  cm::CompareValues windowed{};
  if (cm::compare_values_windowed(ual, ube, windowed)) {
    ASSERT_EQ(windowed.ccr1, want.ccr1) << "ual " << ual << " ube " << ube;
    ASSERT_EQ(windowed.ccr2, want.ccr2) << "ual " << ual << " ube " << ube;
    ASSERT_EQ(windowed.ccr3, want.ccr3) << "ual " << ual << " ube " << ube;
    if (count) ++count->windowed;
  } else if (count) {
    cm::CompareValues located{};
    if (!(std::fabs(ual) <= 2.0f && std::fabs(ube) <= 2.0f)) {
      ++count->outside;
    } else if (cm::compare_values_near_boundary(ual, ube, located)) {
      ++count->located;
    } else {
      ++count->general;
    }
  }
}

// The inputs the step produces: ual = cos * uref and ube = sin * uref for
// every table index i of the sine and the three cosine indices the lookups
// pair with it (i + 89, i + 90, i + 91), at 2000 amplitudes spread over
// [-2.5, 2.5] and the listed ones. None of them needs the general path:
// D is never within 2^-40 of a boundary there.
TEST(CompareValues, EqualTheLiteralMappingForEveryReachableAnglePairAndAmplitude) {
  const std::vector<float> table = fw_test::literal_sine_table();
  std::vector<float> amplitudes = {0.0f, -0.0f, 0.5f, 1.0f, -1.0f, 1.2f, -1.2f, 2.0f, -2.0f, 0.7371f};
  for (int i = 0; i < 2000; ++i) amplitudes.push_back(-2.5f + 5.0f * (static_cast<float>(i) + 0.5f) / 2000.0f);
  fw_test::PathCount count;
  for (float u : amplitudes) {
    for (int s = 0; s < 360; ++s) {
      for (int c : {(s + 89) % 360, (s + 90) % 360, (s + 91) % 360}) {
        expect_compare_bits(table[c] * u, table[s] * u, &count);
      }
    }
  }
  EXPECT_EQ(count.general, 0) << count;
  // The windows alone decide all but a few in ten thousand.
  EXPECT_LT(count.located * 1000, count.windowed) << count;
}

TEST(CompareValues, EqualTheLiteralMappingForEveryTablePairAtSomeAmplitudes) {
  const std::vector<float> table = fw_test::literal_sine_table();
  for (float u : {1.0f, -0.3183099f, 1.9999999f, 0.0001f}) {
    for (int s = 0; s < 360; ++s) {
      for (int c = 0; c < 360; ++c) {
        expect_compare_bits(table[c] * u, table[s] * u);
      }
    }
  }
}

TEST(CompareValues, EqualTheLiteralMappingForRandomInputs) {
  std::mt19937 rng(2718u);
  std::uniform_real_distribution<float> near(-2.5f, 2.5f);
  std::uniform_int_distribution<std::uint32_t> raw;
  for (int i = 0; i < 2'000'000; ++i) {
    const float a = (i % 7 == 0) ? std::bit_cast<float>(raw(rng)) : near(rng);
    const float b = (i % 11 == 0) ? std::bit_cast<float>(raw(rng)) : near(rng);
    expect_compare_bits(a, b);
  }
}

// ub and uc placed on purpose exactly on and next to every boundary: for a
// random ual, ube solved so that D is the boundary midpoint m_k, then
// nudged by a few ulps; likewise ual solved for a random ube. These land
// inside the ambiguous zones and exercise the location of D and the
// general path.
TEST(CompareValues, EqualTheLiteralMappingOnAndNextToEveryBoundary) {
  std::mt19937 rng(161803u);
  std::uniform_real_distribution<double> side(-2.0, 2.0);
  fw_test::PathCount count;
  for (std::uint32_t k = 1; k <= cm::kWindowMaxCompare; ++k) {
    const double m = cm::boundary_midpoint(cm::kCompareThresholds[k]);
    if (std::fabs(m) > 2.7) continue;
    for (int trial = 0; trial < 8; ++trial) {
      for (const double sign : {1.0, -1.0}) {  // ub = h + K ube, uc = h - K ube
        const auto ual = static_cast<float>(side(rng));
        const auto ube = static_cast<float>(sign * (m + 0.5 * static_cast<double>(ual)) / cm::kSqrt3Div2);
        const auto ube2 = static_cast<float>(side(rng));
        const auto ual2 = static_cast<float>(2.0 * (sign * cm::kSqrt3Div2 * static_cast<double>(ube2) - m));
        float b = ube;
        float a = ual2;
        for (int n = 0; n < 3; ++n) {
          b = next_down(b);
          a = next_down(a);
        }
        for (int n = 0; n < 7; ++n, b = next_up(b), a = next_up(a)) {
          expect_compare_bits(ual, b, &count);
          expect_compare_bits(a, ube2, &count);
        }
      }
    }
  }
  // Most of these need the location of D; only D within 2^-40 of a
  // midpoint needs the general path.
  EXPECT_GT(count.located, count.general) << count;
}

TEST(CompareValues, SpecialInputsEqualTheLiteralMapping) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float denorm = std::numeric_limits<float>::denorm_min();
  const float specials[] = {0.0f,     -0.0f,   denorm,  -denorm,  1.0e-40f, -1.0e-40f, 1.0e-30f, 2.0f,
                            -2.0f,    next_up(2.0f), next_down(-2.0f), 1.0f, -1.0f, 0.5f,  -0.5f, 130.0f,
                            1.0e30f,  -1.0e30f, std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                            inf,      -inf,    nan,     -8.742278e-08f};
  for (float a : specials) {
    for (float b : specials) {
      expect_compare_bits(a, b);
    }
  }
}

// The image's new tables were evaluated by the cross compiler; they must
// hold the bits of the host evaluation that the tests above prove.
TEST(ImageTables, CrossCompiledWindowTablesHoldTheSameBits) {
  EXPECT_EQ(fw_test::image_table_mismatches(
                FIRMWARE_ELF,
                {
      {"_ZN12control_math18kCompareThresholdsE", cm::kCompareThresholds.data(), sizeof cm::kCompareThresholds},
      {"_ZN12control_math14kClarkeWindowsE", cm::kClarkeWindows.data(), sizeof cm::kClarkeWindows},
      {"_ZN12control_math17kBoundaryHalfGapsE", cm::kBoundaryHalfGaps.data(), sizeof cm::kBoundaryHalfGaps},
      {"_ZN12control_math19kCompareBucketsOfUaE", cm::kCompareBucketsOfUa.data(), sizeof cm::kCompareBucketsOfUa},
                }),
            "");
}

}  // namespace
