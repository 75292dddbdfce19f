// Sweeps too long for the unit label (CTest label slow): every float angle
// of [0, 2 PI] through the step's table indices, and every pair of sine
// table entries as (cos, sin) at 2000 amplitudes through the compare
// values.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "compare_cases.h"
#include "control_math.h"
#include "sine.h"

namespace {

namespace cm = control_math;
namespace sl = sine_lookup;

TEST(ExhaustiveStepIndices, EveryFloatAngleOfZeroToTwoPi) {
  const auto top = std::bit_cast<std::uint32_t>(sl::kTwoPi);
  for (std::uint32_t pattern = 0; pattern <= top; ++pattern) {
    const float a = std::bit_cast<float>(pattern);
    float s = a / 6.2831855f;
    s = s * 360.0f;
    const int sine_index = static_cast<std::int32_t>(s) % 360;
    float c = (a + 1.5707964f) / 6.2831855f;
    c = c * 360.0f;
    const int cosine_index = static_cast<std::int32_t>(c) % 360;
    const sl::TableIndices got = sl::step_indices(a);
    if (got.sine != sine_index || got.cosine != cosine_index) {
      FAIL() << "angle " << a << " (0x" << std::hex << pattern << ")";
    }
  }
}

TEST(ExhaustiveCompareValues, EveryTablePairAtTwoThousandAmplitudes) {
  const std::vector<float> table = fw_test::literal_sine_table();
  for (int i = 0; i < 2000; ++i) {
    const float u = -2.5f + 5.0f * (static_cast<float>(i) + 0.5f) / 2000.0f;
    for (int s = 0; s < 360; ++s) {
      for (int c = 0; c < 360; ++c) {
        const float ual = table[static_cast<std::size_t>(c)] * u;
        const float ube = table[static_cast<std::size_t>(s)] * u;
        const cm::CompareValues want = cm::compare_values_literal(ual, ube);
        const cm::CompareValues got = cm::compare_values_fast(ual, ube);
        if (got.ccr1 != want.ccr1 || got.ccr2 != want.ccr2 || got.ccr3 != want.ccr3) {
          FAIL() << "uref " << u << " sine entry " << s << " cosine entry " << c;
        }
      }
    }
  }
}

}  // namespace
