// The table indices of the control step's sine and cosine lookups from the
// quarter-degree buckets, against the lookup arithmetic as written, over
// the angles the step passes ([0, 2 PI]); other angles keep the lookup.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "compare_cases.h"
#include "elf_reader.h"
#include "sine.h"

namespace {

namespace sl = sine_lookup;
using fw_test::next_down;
using fw_test::next_up;

// get_sin's index as written (valid for the non-negative angles here).
int literal_sine_index(float angle) {
  float s = angle / 6.2831855f;
  s = s * 360.0f;
  return static_cast<std::int32_t>(s) % 360;
}
int literal_cosine_index(float angle) { return literal_sine_index(angle + 1.5707964f); }

void expect_indices(float angle) {
  ASSERT_TRUE(sl::in_step_domain(angle)) << angle;
  const sl::TableIndices got = sl::step_indices(angle);
  ASSERT_EQ(got.sine, literal_sine_index(angle)) << angle << " (0x" << std::hex << std::bit_cast<std::uint32_t>(angle) << ")";
  ASSERT_EQ(got.cosine, literal_cosine_index(angle)) << angle << " (0x" << std::hex << std::bit_cast<std::uint32_t>(angle) << ")";
}

// Every index change of either lookup and every bucket edge, with the
// floats on both sides: the places where a wrong step angle or a wrong
// bucket would show.
TEST(StepIndices, EqualTheLookupsAtEveryBucketEdgeAndIndexStep) {
  std::vector<float> points = {0.0f, sl::kTwoPi, sl::kHalfPi, PI, 3.0f * sl::kHalfPi};
  for (const sl::IndexBucket& b : sl::kIndexBuckets) {
    if (std::isfinite(b.sine_step)) points.push_back(b.sine_step);
    if (std::isfinite(b.cosine_step)) points.push_back(b.cosine_step);
  }
  for (std::int32_t k = 1; k < sl::kBuckets; ++k) {
    std::int32_t lo = 0;
    std::int32_t hi = std::bit_cast<std::int32_t>(sl::kTwoPi);
    while (hi - lo > 1) {
      const std::int32_t mid = lo + (hi - lo) / 2;
      (sl::bucket_of(std::bit_cast<float>(mid)) >= k ? hi : lo) = mid;
    }
    points.push_back(std::bit_cast<float>(hi));
  }
  for (float a : points) {
    for (float v : {next_down(next_down(a)), next_down(a), a, next_up(a), next_up(next_up(a))}) {
      if (v >= 0.0f && v <= sl::kTwoPi) expect_indices(v);
    }
  }
  // Over [0, 2 PI] each lookup passes all 360 entries once, one entry at a
  // time: 360 changes, inside buckets or at their edges.
  int sine_changes = 0;
  int cosine_changes = 0;
  int sine_last = sl::kIndexBuckets[0].sine_below;
  int cosine_last = sl::kIndexBuckets[0].cosine_below;
  for (const sl::IndexBucket& b : sl::kIndexBuckets) {
    for (const int index : {int{b.sine_below}, int{b.sine_above}}) {
      if (index != sine_last) {
        ASSERT_EQ(index, (sine_last + 1) % 360);
        ++sine_changes;
        sine_last = index;
      }
    }
    for (const int index : {int{b.cosine_below}, int{b.cosine_above}}) {
      if (index != cosine_last) {
        ASSERT_EQ(index, (cosine_last + 1) % 360);
        ++cosine_changes;
        cosine_last = index;
      }
    }
  }
  EXPECT_EQ(sine_changes, 360);
  EXPECT_EQ(cosine_changes, 360);
}

TEST(StepIndices, EqualTheLookupsAtRandomAngles) {
  std::mt19937 rng(1414u);
  std::uniform_real_distribution<float> angles(0.0f, sl::kTwoPi);
  std::uniform_int_distribution<std::uint32_t> patterns(0u, std::bit_cast<std::uint32_t>(sl::kTwoPi));
  for (int i = 0; i < 1'000'000; ++i) {
    expect_indices(angles(rng));
    expect_indices(std::bit_cast<float>(patterns(rng)));  // small angles as often as large ones
  }
}

struct DomainCase {
  float angle;
  bool in_domain;
};

TEST(StepIndices, DomainIsZeroToTwoPiAndEverythingElseKeepsTheLookup) {
  const float inf = std::numeric_limits<float>::infinity();
  const DomainCase cases[] = {
      {0.0f, true},
      {std::numeric_limits<float>::denorm_min(), true},
      {sl::kTwoPi, true},
      {next_up(sl::kTwoPi), false},
      {-0.0f, false},
      {-std::numeric_limits<float>::denorm_min(), false},
      {-1.0f, false},
      {inf, false},
      {-inf, false},
      {std::numeric_limits<float>::quiet_NaN(), false},
      {-std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sl::in_step_domain(c.angle), c.in_domain) << c.angle;
  }
}

TEST(ImageTables, CrossCompiledIndexBucketsHoldTheSameBits) {
  EXPECT_EQ(fw_test::image_table_mismatches(
                FIRMWARE_ELF, {{"_ZN11sine_lookup13kIndexBucketsE", sl::kIndexBuckets.data(), sizeof sl::kIndexBuckets}}),
            "");
}

}  // namespace
