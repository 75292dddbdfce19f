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
  const fw_test::Elf32Image image(FIRMWARE_ELF);
  ASSERT_TRUE(image.loaded()) << FIRMWARE_ELF << ": build the firmware first";
  const struct {
    const char* symbol;
    const void* host;
    std::size_t size;
  } tables[] = {
      {"_ZN12control_math14kPhaseACurrentE", cm::kPhaseACurrent.data(), sizeof cm::kPhaseACurrent},
      {"_ZN12control_math14kPhaseBCurrentE", cm::kPhaseBCurrent.data(), sizeof cm::kPhaseBCurrent},
      {"_ZN12control_math15kDutyThresholdsE", cm::kDutyThresholds.data(), sizeof cm::kDutyThresholds},
  };
  for (const auto& t : tables) {
    const auto target = image.object(t.symbol);
    ASSERT_TRUE(target.has_value()) << t.symbol;
    ASSERT_EQ(target->size(), t.size) << t.symbol;
    EXPECT_EQ(std::memcmp(target->data(), t.host, t.size), 0) << t.symbol;
  }
}

}  // namespace
