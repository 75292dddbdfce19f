// Sine table fill and the truncating lookups, including angles outside the
// lookup domain.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "firmware_fixture.h"
#include "sine.h"

namespace {

class SineTable : public fw_test::FirmwareTest {
 protected:
  // The fill comes after the base set-up because a board reset empties the table, as the next test
  // but one shows.
  void SetUp() override {
    FirmwareTest::SetUp();
    generate_sin_table();
  }
};

struct EntryCase {
  int index;
  float value;
};

TEST_F(SineTable, EntriesAreTheSinesOfWholeDegreesOfTheSinglePi) {
  // Compared exactly, so the error of the single-precision PI shows: it lies slightly above pi,
  // which makes entry 180 -8.742278e-08 rather than 0 and lets entries 60 and 120 differ in the
  // last digit.
  const EntryCase cases[] = {
      {0, 0.0f},          {1, 0.017452406f}, {30, 0.5f},          {45, 0.70710677f},
      {60, 0.86602545f},  {89, 0.9998477f},  {90, 1.0f},          {120, 0.8660254f},
      {180, -8.742278e-08f}, {181, -0.017452633f}, {270, -1.0f}, {359, -0.017452132f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sin_table[c.index], c.value) << "entry " << c.index;
  }
}

TEST_F(SineTable, EmptyTableReadsZeroBeforeItIsFilled) {
  fw_test::reset_board();
  EXPECT_EQ(get_sin(PI / 2.0f), 0.0f);
  EXPECT_EQ(get_cos(0.0f), 0.0f);
}

// One angle and the entries both lookups should read; the cosine looks up angle + PI / 2 in the
// same table.
struct LookupCase {
  const char* name;
  float angle;
  int sin_entry;
  int cos_entry;
};

TEST_F(SineTable, LookupsTruncateToTheWholeDegreeBelow) {
  // One radian is 57.30 degrees and reads entry 57; its cosine is looked up at 147.30 and reads
  // entry 147. Truncation goes toward zero, so -0.01 (-0.57 degrees) still reads entry 0.
  const LookupCase cases[] = {
      {"zero", 0.0f, 0, 90},
      {"pi/2", 1.5707964f, 90, 180},
      {"pi", 3.1415927f, 180, 270},
      {"3pi/2", 4.712389f, 270, 0},
      {"2pi wraps to entry 0", 6.2831855f, 0, 90},
      {"one degree reads the entry below", 0.017453292f, 0, 91},
      {"small negative", -0.01f, 0, 89},
      {"one radian", 1.0f, 57, 147},
      {"minus pi/2 (sine reduced: minus 90 degrees)", -1.5707964f, 270, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_sin(c.angle), sin_table[c.sin_entry]) << c.name;
    EXPECT_EQ(sine_lookup::table_index(c.angle), c.sin_entry) << c.name;
    EXPECT_EQ(get_cos(c.angle), sin_table[c.cos_entry]) << c.name;
  }
}

TEST_F(SineTable, SixtyEightOfTheFillAnglesReadTheEntryBelowTheirOwn) {
  std::vector<int> below;
  for (int i = 0; i < SIN_TABLE_ANGLE; ++i) {
    // Rounding can leave the scaled angle just under i, and truncation then drops a whole entry:
    // the angle for entry 1 reads entry 0. The count below depends on this exact order of float
    // operations.
    const float fill_angle = (static_cast<float>(i) * PI) / 180.0f;
    const int index = sine_lookup::table_index(fill_angle);
    if (index != i) {
      EXPECT_EQ(index, i - 1) << "entry " << i;
      below.push_back(i);
    }
  }
  // Asserted rather than expected, because the copy below needs at least eight elements.
  ASSERT_EQ(below.size(), 68u);
  const std::vector<int> first(below.begin(), below.begin() + 8);
  EXPECT_EQ(first, (std::vector<int>{1, 2, 4, 8, 16, 19, 23, 25}));
}

// The lookup as written, valid where the scaled angle truncates to a
// non-negative 32-bit index.
int literal_index(float angle) {
  float s = angle / (2.0f * PI);
  s = s * 360.0f;
  // The remainder keeps the sign of s, and the cast is undefined beyond 32 bits, so this reference
  // serves only angles above minus one degree and below 2^31 degrees.
  return static_cast<std::int32_t>(s) % 360;
}

TEST_F(SineTable, InDomainIndicesEqualTheLiteralLookup) {
  std::mt19937 rng(20240611u);
  std::uniform_real_distribution<float> near(-0.0174f, 7.0f);
  std::uniform_real_distribution<float> far(0.0f, 3.7e7f);  // s stays below 2^31
  for (int k = 0; k < 200000; ++k) {
    const float a = (k % 2 == 0) ? near(rng) : far(rng);
    ASSERT_EQ(sine_lookup::table_index(a), literal_index(a)) << a;
  }
  // The extreme in-domain cosine argument: minus 91 degrees.
  EXPECT_EQ(sine_lookup::table_index(-1.5882496f + PI / 2.0f), 0);
}

// Out of the domain the scaled angle is reduced modulo one turn: the index
// is trunc(s) taken modulo 360 into 0..359 (exact in double for any float).
int reduced_index(float angle) {
  float s = angle / (2.0f * PI);
  s = s * 360.0f;
  // Finite angles can end here too: the largest float / (2 PI) x 360 overflows to infinity.
  if (!std::isfinite(s)) {
    return 0;
  }
  double r = std::fmod(std::trunc(static_cast<double>(s)), 360.0);
  // fmod keeps the sign: -1.0 rad is -57.3 degrees, truncated to -57 and moved to 303. After
  // truncation a negative r is at most -1, so the sum never reaches 360.
  if (r < 0.0) {
    r += 360.0;
  }
  return static_cast<int>(r);
}

TEST_F(SineTable, AnglesOutsideTheDomainStayInsideTheTable) {
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {-0.0175f, -1.0f, -1.5882497f, -2.0f, -100.0f, -3.0e9f, -1.0e30f,
                            -std::numeric_limits<float>::max(), 3.8e7f, 1.0e9f, 1.0e20f,
                            std::numeric_limits<float>::max(), inf, -inf,
                            std::numeric_limits<float>::quiet_NaN()};
  for (float a : specials) {
    const int index = sine_lookup::table_index(a);
    EXPECT_GE(index, 0) << a;
    EXPECT_LT(index, SIN_TABLE_ANGLE) << a;
    EXPECT_EQ(index, reduced_index(a)) << a;
    const float cos_value = get_cos(a);  // reads the table, never beside it
    EXPECT_EQ(cos_value, sin_table[sine_lookup::table_index(a + PI / 2.0f)]) << a;
  }
  std::mt19937 rng(7u);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int k = 0; k < 100000; ++k) {
    // Random bit patterns spread over all exponents and can give NaNs and infinities, which a
    // uniform range of angles would not.
    const float a = std::bit_cast<float>(bits(rng));
    const int index = sine_lookup::table_index(a);
    ASSERT_TRUE(index >= 0 && index < SIN_TABLE_ANGLE) << a;
    ASSERT_EQ(index, reduced_index(a)) << a;
  }
}

}  // namespace
