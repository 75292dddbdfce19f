// The control step as run from the ADC interrupt: currents, angle, sine and
// cosine, compare values; bit for bit against the arithmetic as written.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "adc.h"
#include "firmware_fixture.h"
#include "sine.h"
#include "stm32f4xx_it.h"
#include "tim.h"

namespace {

struct Compare {
  std::uint32_t ccr1, ccr2, ccr3;
  bool operator==(const Compare&) const = default;
};

// gtest finds this operator through the argument's namespace, so a failed comparison prints the
// three compare values instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Compare& c) {
  return os << "{" << c.ccr1 << ", " << c.ccr2 << ", " << c.ccr3 << "}";
}

class ControlStep : public fw_test::FirmwareTest {
 protected:
  // The base SetUp comes first because it clears the handles, the registers and sin_table;
  // anything set before it would be lost. JEOCIE has to be on, since the dispatcher skips the step
  // without it.
  void SetUp() override {
    FirmwareTest::SetUp();
    hadc1.Instance = ADC1;
    htim1.Instance = TIM1;
    generate_sin_table();
    ADC1->CR1 = ADC_CR1_JEOCIE;
  }

  // One injected sequence completes with these counts; the interrupt runs.
  static void convert(std::uint32_t count_a, std::uint32_t count_b) {
    // Counts and flags must be in place before the direct handler call, which stands in for the
    // hardware interrupt. JDR1 feeds ia and adcResult0, JDR2 feeds ib.
    ADC1->JDR1 = count_a;
    ADC1->JDR2 = count_b;
    ADC1->SR = ADC_SR_JEOC | ADC_SR_JSTRT;
    ADC_IRQHandler();
  }

  static Compare compare() { return {TIM1->CCR1, TIM1->CCR2, TIM1->CCR3}; }
};

struct AmplitudeCase {
  float uref;
  Compare first_step;
};

TEST_F(ControlStep, FirstStepCompareValuesPerAmplitude) {
  const AmplitudeCase cases[] = {
      {0.0f, {499, 499, 499}},  {1.0f, {999, 249, 249}},  {-1.0f, {0, 749, 749}},
      {1.2f, {1098, 199, 199}},  // above full duty: written unchanged
      {-1.2f, {0, 799, 799}},    // -99.9 saturates at 0
      {130.0f, {65434, 0, 0}},   // the largest amplitude that still fits 16 bits
      {131.0f, {65535, 0, 0}},   // beyond 16 bits: saturated, not wrapped
      {200.0f, {65535, 0, 0}},
      {std::numeric_limits<float>::infinity(), {65535, 0, 0}},
  };
  for (const auto& c : cases) {
    // The angle persists from step to step, so each case needs a fresh start: a second step
    // without it would reach 1.8 degrees, table entry 1, where sine is no longer 0.
    fw_test::reset_board();
    SetUp();
    uref = c.uref;
    convert(2048, 2048);
    EXPECT_EQ(compare(), c.first_step) << "uref " << c.uref;
    EXPECT_EQ(sine, 0.0f);
    EXPECT_EQ(cosine, 1.0f);
  }
}

// At 0.9 degrees a step, steps 100, 200 and 300 stand at 90, 180 and 270 degrees. At 90 degrees ua
// is about 0, ub is 0.866 and uc is -0.866; ub gives 0.933 * 999 = 932.07, hence 932.
TEST_F(ControlStep, RotatesThroughTheThreePhasesAtUnitAmplitude) {
  uref = 1.0f;
  for (int step = 1; step <= 300; ++step) {
    convert(2048, 2048);
    if (step == 100) {
      EXPECT_EQ(compare(), (Compare{499, 932, 66}));
    } else if (step == 200) {
      EXPECT_EQ(compare(), (Compare{0, 749, 749}));
    } else if (step == 300) {
      EXPECT_EQ(compare(), (Compare{499, 66, 932}));
    }
  }
}

struct CurrentCase {
  std::uint32_t count;
  float ia, ib;
};

TEST_F(ControlStep, CurrentsFromTheTwoCounts) {
  const CurrentCase cases[] = {
      {0, 3.02f, 3.01f},
      {4095, -3.58f, -3.59f},
      {2048, -0.2808058f, -0.29080582f},
  };
  for (const auto& c : cases) {
    convert(c.count, c.count);
    EXPECT_EQ(ia, c.ia) << c.count;
    EXPECT_EQ(ib, c.ib) << c.count;
    EXPECT_EQ(ic, (-c.ia) - c.ib) << c.count;
    EXPECT_EQ(adcResult0, static_cast<float>(c.count));
  }
  // Relies on 2048 being the last case in the table: ic still holds the result of that conversion.
  EXPECT_EQ(ic, 0.57161164f);
}

TEST_F(ControlStep, AngleAdvancesByZeroPointNineDegreesAndWraps) {
  convert(2048, 2048);
  EXPECT_EQ(angle, 0.015707964f);
  for (int step = 2; step <= 11; ++step) {
    convert(2048, 2048);
    // Steps 10 and 11 stand at about 9.0 and 9.9 degrees, and truncation puts both in entry 9.
    // Step 10 is the delicate one, as a sum rounded slightly low would fall into entry 8.
    if (step >= 10) {
      EXPECT_EQ(sine_lookup::table_index(angle), 9) << "step " << step;
    }
  }
  for (int step = 12; step < 400; ++step) {
    convert(2048, 2048);
  }
  EXPECT_GT(angle, 6.26f);
  convert(2048, 2048);  // the 400th step passes 2 PI (6.2831874)
  EXPECT_EQ(angle, 1.9073486e-06f);
}

TEST_F(ControlStep, AnAngleOfExactlyTwoPiIsNotWrapped) {
  const float increment = ((50.0f + 50.0f) * PI) * 0.00005f;
  const float two_pi = 2.0f * PI;
  // Adding the increment rounds, so two_pi - increment need not add back to two_pi. The two loops
  // move start one float at a time, first up until the sum is no longer below two_pi, then down
  // until it is no longer above.
  float start = two_pi - increment;
  while (start + increment < two_pi) start = std::nextafter(start, 10.0f);
  while (start + increment > two_pi) start = std::nextafter(start, 0.0f);
  ASSERT_EQ(start + increment, two_pi);
  angle = start;
  uref = 1.0f;
  convert(2048, 2048);
  EXPECT_EQ(angle, two_pi);
  // The wrap compares with a strict "greater than", so the angle stays at two_pi. The lookup then
  // computes index 360, and the modulo brings it to entry 0; the cosine's index 450 becomes 90 in
  // the same way.
  EXPECT_EQ(sine, sin_table[0]);
  EXPECT_EQ(cosine, sin_table[90]);
}

TEST_F(ControlStep, DispatchClearsTheSequenceFlagsAndLeavesTheInterruptOn) {
  convert(100, 200);
  EXPECT_EQ(ADC1->SR & (ADC_SR_JEOC | ADC_SR_JSTRT), 0u);
  EXPECT_NE(ADC1->CR1 & ADC_CR1_JEOCIE, 0u);
  // Timing pin: the last write of the step drives PA11 low through BSRR.
  EXPECT_EQ(GPIOA->BSRR, std::uint32_t{execute_time_Pin} << 16);
  EXPECT_EQ(GPIOA->ODR, 0u);
}

struct DispatchCase {
  const char* name;
  std::uint32_t sr;
  std::uint32_t cr1;
  bool step_runs;
};

// The dispatcher runs the step only for a completed injected sequence with
// its interrupt enabled, and clears JEOC and JSTRT after it; otherwise it
// touches nothing.
TEST_F(ControlStep, DispatchRunsTheStepOnlyOnAnEnabledInjectedEnd) {
  const DispatchCase cases[] = {
      {"JEOC with JEOCIE", ADC_SR_JEOC | ADC_SR_JSTRT, ADC_CR1_JEOCIE, true},
      {"JEOC without JSTRT", ADC_SR_JEOC, ADC_CR1_JEOCIE, true},
      {"JEOC, interrupt disabled", ADC_SR_JEOC | ADC_SR_JSTRT, 0u, false},
      {"no JEOC", ADC_SR_JSTRT, ADC_CR1_JEOCIE, false},
  };
  for (const auto& c : cases) {
    fw_test::reset_board();
    SetUp();
    // Must follow SetUp, which turns JEOCIE on and would override the case's value.
    ADC1->CR1 = c.cr1;
    ADC1->JDR1 = 1000;
    ADC1->JDR2 = 2000;
    ADC1->SR = c.sr;
    GPIOA->BSRR = 0;
    ADC_IRQHandler();
    EXPECT_EQ(adcResult0, c.step_runs ? 1000.0f : 0.0f) << c.name;
    EXPECT_EQ(angle, c.step_runs ? 0.015707964f : 0.0f) << c.name;
    if (c.step_runs) {
      EXPECT_EQ(ADC1->SR & (ADC_SR_JEOC | ADC_SR_JSTRT), 0u) << c.name;
      EXPECT_EQ(GPIOA->BSRR, std::uint32_t{execute_time_Pin} << 16) << c.name;
    } else {
      EXPECT_EQ(ADC1->SR, c.sr) << c.name;
      EXPECT_EQ(GPIOA->BSRR, 0u) << c.name;
    }
    EXPECT_EQ(ADC1->CR1, c.cr1) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The step written out once more, straight from its arithmetic, for the
// bit-for-bit comparison.
struct StepOutputs {
  float ia, ib, ic, angle, sine, cosine;
  std::uint32_t ccr1, ccr2, ccr3;
};

// Filled separately from sin_table, so that the reference step does not read the firmware's own
// data.
float literal_table[360];

void fill_literal_table() {
  for (int i = 0; i < 360; i++) {
    const float a = (static_cast<float>(i * 1) * 3.1415926536f) / 180.0f;
    literal_table[i] = static_cast<float>(std::sin(static_cast<double>(a)));
  }
}

// Truncates to whole degrees, without rounding or interpolation: 0.9 degrees reads entry 0. The
// modulo is needed because the cosine passes its angle plus a quarter turn, which can reach index
// 450.
float literal_lookup(float a) {
  float s = a / 6.2831855f;
  s = s * 360.0f;
  return literal_table[static_cast<std::int32_t>(s) % 360];
}

// Each cast to float is a rounding step that belongs to the reference. Merging the operations or
// doing them all in double could change the last bit, which the comparison would report.
float literal_current(std::uint32_t count, double offset) {
  const float n = static_cast<float>(count);
  float v = static_cast<float>((static_cast<double>(n) * 3.3) / 4095.0);
  v = v - 1.5f;
  v = v * 2.0f;
  v = static_cast<float>(static_cast<double>(v) - offset);
  return -v;
}

// The range checks precede the cast because C++ leaves converting an out-of-range float to an
// integer undefined. NaN does occur: with infinite uref and sine 0, ube is 0 * infinity, so ub and
// uc become NaN and give 0.
std::uint32_t literal_compare(float d) {
  if (std::isnan(d) || d <= 0.0f) return 0;
  if (d >= 65535.0f) return 0xFFFF;
  return static_cast<std::uint32_t>(d);
}

// Works from its arguments and literal_table alone, so it can run after the firmware step has
// overwritten the globals. The angle advances before the lookups, so the sine and cosine belong to
// the new angle. ub and uc are computed in double and rounded to float before the duty scaling,
// which rounds to float again.
StepOutputs literal_step(float angle_in, float uref_in, std::uint32_t count_a, std::uint32_t count_b) {
  StepOutputs out{};
  const float freq = 50.0f;
  out.ia = literal_current(count_a, 0.02);
  out.ib = literal_current(count_b, 0.01);
  out.ic = (-out.ia) - out.ib;
  float a = angle_in + ((freq + freq) * 3.1415926536f) * 0.00005f;
  if (a > 6.2831855f) a = a - 6.2831855f;
  if (a < 0.0f) a = a + 6.2831855f;
  const float s = literal_lookup(a);
  const float c = literal_lookup(a + 1.5707964f);
  const float ud = uref_in, uq = 0.0f;
  const float ual = (c * ud) - (s * uq);
  const float ube = (s * ud) + (c * uq);
  const float ua = ual;
  const float ub = static_cast<float>((-0.5 * static_cast<double>(ual)) + (0.86602540378 * static_cast<double>(ube)));
  const float uc = static_cast<float>((-0.5 * static_cast<double>(ual)) - (0.86602540378 * static_cast<double>(ube)));
  auto d = [](float u) { return static_cast<float>(((static_cast<double>(u) * 0.5) + 0.5) * 999.0); };
  out.angle = a;
  out.sine = s;
  out.cosine = c;
  out.ccr1 = literal_compare(d(ua));
  out.ccr2 = literal_compare(d(ub));
  out.ccr3 = literal_compare(d(uc));
  return out;
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

class ControlStepBits : public ControlStep {
 protected:
  void SetUp() override {
    ControlStep::SetUp();
    fill_literal_table();
    // Any table difference is caught here, before it could show up as a step error. A fatal
    // failure in SetUp makes gtest skip the test body.
    ASSERT_EQ(std::memcmp(literal_table, sin_table, sizeof literal_table), 0);
  }

  // Compares bit patterns, since == would treat 0.0 and -0.0 as equal. A failed ASSERT leaves this
  // helper only; the caller's loop carries on.
  void expect_same_bits(float angle_in, float uref_in, std::uint32_t a, std::uint32_t b) {
    angle = angle_in;
    uref = uref_in;
    convert(a, b);
    const StepOutputs want = literal_step(angle_in, uref_in, a, b);
    ASSERT_EQ(bits(ia), bits(want.ia)) << a;
    ASSERT_EQ(bits(ib), bits(want.ib)) << b;
    ASSERT_EQ(bits(ic), bits(want.ic)) << a << "," << b;
    ASSERT_EQ(bits(angle), bits(want.angle)) << angle_in;
    ASSERT_EQ(bits(sine), bits(want.sine)) << angle_in;
    ASSERT_EQ(bits(cosine), bits(want.cosine)) << angle_in;
    ASSERT_EQ(compare(), (Compare{want.ccr1, want.ccr2, want.ccr3})) << "uref " << uref_in << " angle " << angle_in;
  }
};

TEST_F(ControlStepBits, EveryCountOnBothRanks) {
  for (std::uint32_t n = 0; n < 4096; ++n) {
    // The second count runs backwards, so one pass takes both ranks through 0 to 4095 with
    // differing values.
    expect_same_bits(0.0f, 0.0f, n, 4095 - n);
  }
}

TEST_F(ControlStepBits, RandomAndSpecialAmplitudesAtRandomAngles) {
  const float inf = std::numeric_limits<float>::infinity();
  const float denorm = std::numeric_limits<float>::denorm_min();
  const float specials[] = {0.0f, -0.0f, denorm, -denorm, 1.0e-40f, -1.0e-40f, inf, -inf,
                            std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f, 1.2f, -1.2f,
                            130.0f, 130.5f, 131.0f, -131.0f, 1.0e6f, 1.0e30f, -1.0e30f,
                            std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
  std::mt19937 rng(12345u);
  std::uniform_real_distribution<float> angles(0.0f, 6.2831855f);
  std::uniform_real_distribution<float> amplitudes(-2.0f, 2.0f);
  std::uniform_int_distribution<std::uint32_t> raw;
  std::uniform_int_distribution<std::uint32_t> counts(0, 4095);
  for (float u : specials) {
    for (int k = 0; k < 50; ++k) {
      expect_same_bits(angles(rng), u, counts(rng), counts(rng));
    }
  }
  for (int k = 0; k < 100000; ++k) {
    // Even rounds stay within -2 to 2; odd rounds take raw bit patterns, which also reach huge
    // values, denormals, infinities and NaN.
    const float u = (k % 2 == 0) ? amplitudes(rng) : std::bit_cast<float>(raw(rng));
    expect_same_bits(angles(rng), u, counts(rng), counts(rng));
  }
}

// Two electrical turns from start-up at the amplitudes the benchmark runs,
// step after step as the interrupt produces them. At 1.0 and 0.5097329 some
// steps put ub or uc (at 0.5097329 both at once) within the estimate's
// error bound of a boundary, so the step's rare path runs too; 2.5 is
// beyond the windows' domain.
TEST_F(ControlStepBits, TwoTurnsFromStartUpAtTheBenchmarkAmplitudes) {
  for (float u : {0.0f, 0.5f, 1.0f, -1.2f, 1.2f, 0.7371f, 0.5097329f, 2.5f}) {
    float a = 0.0f;
    for (int step = 0; step < 800; ++step) {
      // 37 shares no factor with 4096, so the 800 steps use 800 different counts.
      const auto count = static_cast<std::uint32_t>((step * 37) % 4096);
      expect_same_bits(a, u, count, 4095 - count);
      // Feeds the firmware's own angle back in, so rounding builds up over the 400 steps of each
      // turn as it does in the interrupt.
      a = angle;
    }
  }
}

}  // namespace
