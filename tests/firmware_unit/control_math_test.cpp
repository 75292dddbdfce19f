// The fast paths of the control step give the literal arithmetic's bits:
// current tables for every count, the duty threshold search over its whole
// domain, and the tables as the cross compiler put them into the image.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "control_math.h"
#include "elf_reader.h"

namespace {

namespace cm = control_math;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(CurrentTables, EveryCountEqualsTheLiteralArithmetic) {
  for (std::uint32_t n = 0; n < cm::kAdcCounts; ++n) {
    ASSERT_EQ(bits(cm::phase_a_current(n)), bits(cm::phase_current(n, 0.02))) << n;
    ASSERT_EQ(bits(cm::phase_b_current(n)), bits(cm::phase_current(n, 0.01))) << n;
  }
  // Counts a 12-bit converter cannot give take the literal path.
  for (std::uint32_t n : {4096u, 4097u, 65535u, 0xFFFF'FFFFu}) {
    EXPECT_EQ(bits(cm::phase_a_current(n)), bits(cm::phase_current(n, 0.02))) << n;
    EXPECT_EQ(bits(cm::phase_b_current(n)), bits(cm::phase_current(n, 0.01))) << n;
  }
}

// compare_literal is non-decreasing: u -> u*0.5 -> +0.5 -> *999 are each
// monotone in exact arithmetic and rounding to nearest keeps them so, and
// truncation is monotone. So a compare value is k exactly between two
// consecutive thresholds, and the search is right everywhere once each
// threshold is the smallest float that reaches its k.
TEST(DutyThresholds, EachIsTheSmallestFloatReachingItsCompareValue) {
  for (std::uint32_t k = 1; k <= cm::kSearchMaxCompare; ++k) {
    const float t = cm::kDutyThresholds[k];
    ASSERT_GE(cm::compare_literal(t), k) << k;
    ASSERT_LT(cm::compare_literal(std::nextafter(t, -3.0f)), k) << k;
    ASSERT_LT(cm::kDutyThresholds[k - 1], t) << k;
  }
}

TEST(DutyThresholds, SearchEqualsTheLiteralMapping) {
  auto expect_same = [](float u) {
    ASSERT_EQ(cm::compare_fast(u), cm::compare_literal(u)) << u << " (0x" << std::hex << bits(u) << ")";
  };
  for (std::uint32_t k = 1; k <= cm::kSearchMaxCompare; ++k) {
    float u = cm::kDutyThresholds[k];
    for (int i = 0; i < 40; ++i) u = std::nextafter(u, -3.0f);
    for (int i = 0; i < 80; ++i, u = std::nextafter(u, 3.0f)) expect_same(u);
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (float u : {0.0f, -0.0f, 1.0f, -1.0f, 2.0f, -2.0f, std::nextafter(2.0f, 3.0f), std::nextafter(-2.0f, -3.0f),
                  std::nextafter(-1.0f, 0.0f), std::nextafter(-1.0f, -2.0f), std::nextafter(1.0f, 2.0f), 130.0f,
                  131.0f, 1.0e30f, -1.0e30f, inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                  std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min()}) {
    expect_same(u);
  }
  std::mt19937 rng(99u);
  std::uniform_real_distribution<float> near(-2.5f, 2.5f);
  std::uniform_int_distribution<std::uint32_t> raw;
  for (int i = 0; i < 1'000'000; ++i) {
    expect_same(near(rng));
    expect_same(std::bit_cast<float>(raw(rng)));
  }
}

// The image's tables were evaluated by the cross compiler; they must hold
// the bits that the host evaluation (proven above) holds.
TEST(ImageTables, CrossCompiledTablesHoldTheSameBits) {
  EXPECT_EQ(fw_test::image_table_mismatches(
                FIRMWARE_ELF,
                {
      {"_ZN12control_math14kPhaseACurrentE", cm::kPhaseACurrent.data(), sizeof cm::kPhaseACurrent},
      {"_ZN12control_math14kPhaseBCurrentE", cm::kPhaseBCurrent.data(), sizeof cm::kPhaseBCurrent},
      {"_ZN12control_math15kDutyThresholdsE", cm::kDutyThresholds.data(), sizeof cm::kDutyThresholds},
                }),
            "");
}

}  // namespace

namespace {

struct ClarkeCount {
  long certified = 0;
  long fallback = 0;
};

void expect_clarke_bits(float ual, float ube, ClarkeCount& count) {
  const cm::PhaseVoltages want = cm::clarke_literal(ual, ube);
  cm::PhaseVoltages got{};
  if (cm::clarke_certified(ual, ube, got)) {
    ++count.certified;
    ASSERT_EQ(bits(got.ub), bits(want.ub)) << ual << " " << ube;
    ASSERT_EQ(bits(got.uc), bits(want.uc)) << ual << " " << ube;
  } else {
    ++count.fallback;
  }
  const cm::PhaseVoltages fast = cm::clarke_fast(ual, ube);
  ASSERT_EQ(bits(fast.ub), bits(want.ub));
  ASSERT_EQ(bits(fast.uc), bits(want.uc));
}

float table_sine(int index) {
  return static_cast<float>(std::sin(static_cast<double>((static_cast<float>(index) * 3.1415926536f) / 180.0f)));
}

// The inputs the step produces: ual = cos * uref and ube = sin * uref (and
// the uq products, which only change signs of zeros) for every table entry.
TEST(CertifiedClarke, EqualsTheLiteralTransformForEveryAngleAndManyAmplitudes) {
  std::mt19937 rng(4242u);
  std::uniform_real_distribution<float> amplitude(-2.0f, 2.0f);
  std::uniform_real_distribution<float> exponent(-30.0f, 30.0f);
  ClarkeCount count;
  std::vector<float> amplitudes = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1.2f, -1.2f, 130.0f, 1.0e-6f, 0.1f};
  for (int i = 0; i < 3000; ++i) amplitudes.push_back(amplitude(rng));
  for (int i = 0; i < 300; ++i) amplitudes.push_back(std::pow(2.0f, exponent(rng)));
  for (float u : amplitudes) {
    for (int sin_index = 0; sin_index < 360; ++sin_index) {
      const float s = table_sine(sin_index);
      for (int cos_index : {(sin_index + 89) % 360, (sin_index + 90) % 360, (sin_index + 91) % 360}) {
        const float c = table_sine(cos_index);
        const float ual = (c * u) - (s * 0.0f);
        const float ube = (s * u) + (c * 0.0f);
        expect_clarke_bits(ual, ube, count);
      }
    }
  }
  // The literal path stays the exception on operating inputs: it serves the
  // angles where ub or uc cancels to nearly zero (around 30, 150, 210 and
  // 330 degrees), about 0.4 % of these cases.
  EXPECT_LT(count.fallback * 100, count.certified) << count.fallback << " of " << count.certified;
}

TEST(CertifiedClarke, EqualsTheLiteralTransformForArbitraryInputs) {
  std::mt19937 rng(777u);
  std::uniform_int_distribution<std::uint32_t> raw;
  std::uniform_real_distribution<float> near(-3.0f, 3.0f);
  ClarkeCount count;
  for (int i = 0; i < 2'000'000; ++i) {
    const float a = (i % 3 == 0) ? std::bit_cast<float>(raw(rng)) : near(rng);
    const float b = (i % 5 == 0) ? std::bit_cast<float>(raw(rng)) : near(rng);
    expect_clarke_bits(a, b, count);
  }
  // Near-cancellation: ub close to zero, where the bound cannot certify.
  for (int i = 0; i < 200'000; ++i) {
    const float b = near(rng);
    const float a = static_cast<float>(2.0 * 0.86602540378 * static_cast<double>(b));
    expect_clarke_bits(std::nextafter(a, (i % 2 == 0) ? 10.0f : -10.0f), b, count);
    expect_clarke_bits(a, b, count);
  }
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1.0e-30f, -1.0e-30f, 1.0e30f, inf, -inf, nan,
                            std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::min(), -8.742278e-08f};
  for (float a : specials) {
    for (float b : specials) {
      expect_clarke_bits(a, b, count);
    }
  }
}

}  // namespace
