// Timing on the pins, as a logic analyser measures it: the PWM period, the
// dead time on every edge, the duty against the compare value, the sampling
// instants of the converter at every peak and valley, and the control step
// on PA11.
//
// To hold a compare value for a while, the bench acts as a debug probe: it
// writes `uref` and, at every ADC interrupt entry, sets `angle` back to 0,
// so that every step computes the first step's vector (sine 0, cosine 1).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "firmware_board.h"

namespace systest {
namespace {

constexpr Picoseconds kCount = 50 * kPsPerNs;  // 100 MHz / (PSC 4 + 1)
constexpr std::uint32_t kArr = 999;
constexpr Picoseconds kPeriod = 2 * kArr * kCount;  // 99.9 us
constexpr Picoseconds kHalfPeriod = kArr * kCount;  // 49.95 us
constexpr Picoseconds kDeadTime = 1720 * kPsPerNs;  // DTG 150 at tDTS 10 ns
constexpr Picoseconds kSettle = 3 * kPeriod;  // compare preload: two updates to apply
constexpr unsigned kMeasuredPeriods = 4;
// ADC clock 25 MHz: 3 sampling cycles, 15 cycles per conversion.
constexpr Picoseconds kAdcCycle = 40 * kPsPerNs;
constexpr Picoseconds kSamplingWindow = 3 * kAdcCycle;
constexpr Picoseconds kConversion = 15 * kAdcCycle;
constexpr Picoseconds kEdgeTolerance = 1 * kPsPerNs;

struct AnalogSample {
  PinId pin;
  Picoseconds when;
};

struct PwmBench {
  std::unique_ptr<FirmwareBoard> fw;
  bool hold_angle = true;
  std::vector<AnalogSample> samples;

  void set_uref(float u) { fw->write_float("uref", u); }
};

PwmBench& bench() {
  static const std::unique_ptr<PwmBench> b = [] {
    auto pb = std::make_unique<PwmBench>();
    pb->fw = std::make_unique<FirmwareBoard>();
    PwmBench* p = pb.get();
    p->fw->on_exception_entry(kAdcException, [p](Picoseconds) {
      if (p->hold_angle) p->fw->write_float("angle", 0.0f);
    });
    p->fw->board().set_analog_source([p](PinId pin, Picoseconds when) {
      p->samples.push_back({pin, when});
      return 0.0;
    });
    p->fw->run_until(kRunning);
    return pb;
  }();
  return *b;
}

// uref for which the first step's phase-a duty truncates to `ccr`.
float uref_for_ccr1(std::uint32_t ccr) { return float(2.0 * (ccr + 0.5) / double(kArr) - 1.0); }

Picoseconds expected_main_high(std::uint32_t ccr) {
  if (ccr == 0) return 0;
  if (ccr >= kArr) return kPeriod;
  const Picoseconds active = 2 * ccr * kCount;
  return active > kDeadTime ? active - kDeadTime : 0;
}

Picoseconds expected_complement_high(std::uint32_t ccr) {
  if (ccr == 0) return kPeriod;
  if (ccr >= kArr) return 0;
  const Picoseconds inactive = 2 * (kArr - ccr) * kCount;
  return inactive > kDeadTime ? inactive - kDeadTime : 0;
}

class PwmTiming : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(missing_firmware_message().empty()) << missing_firmware_message(); }
};

// Holds uref = 0 (all compares 499) and returns the valley times of the
// window that follows, from the phase-a reference: it rises as PB13 falls
// and falls as PA8 falls, symmetrically about the valley.
std::vector<Picoseconds> valleys_at_half_duty(PwmBench& b, Picoseconds window) {
  b.hold_angle = true;
  b.set_uref(0.0f);
  b.fw->run_for(kSettle);
  const Picoseconds from = b.fw->now();
  b.fw->run_for(window);
  const auto ref_rise = b.fw->pins().edges(kPB13, PinDrive::kLow, from, from + window);
  const auto ref_fall = b.fw->pins().edges(kPA8, PinDrive::kLow, from, from + window);
  std::vector<Picoseconds> valleys;
  for (Picoseconds rise : ref_rise) {
    const auto fall = std::upper_bound(ref_fall.begin(), ref_fall.end(), rise);
    if (fall != ref_fall.end() && *fall - rise < kPeriod) valleys.push_back(rise + (*fall - rise) / 2);
  }
  return valleys;
}

TEST_F(PwmTiming, PwmPeriodIs99point9Microseconds) {
  PwmBench& b = bench();
  const auto valleys = valleys_at_half_duty(b, 20 * kPeriod);
  ASSERT_GE(valleys.size(), 18u);
  for (std::size_t i = 1; i < valleys.size(); ++i) EXPECT_EQ(valleys[i] - valleys[i - 1], kPeriod);
  for (const PinId& gate : kGatePins) {
    const auto rises = b.fw->pins().edges(gate, PinDrive::kHigh, valleys.front(), valleys.back());
    EXPECT_EQ(rises.size(), valleys.size() - 1) << gate.name() << ": one pulse per period";
  }
}

struct DutyCase {
  const char* name;
  float uref;
  std::uint32_t expected_ccr1;
};

class PwmDuty : public PwmTiming, public ::testing::WithParamInterface<DutyCase> {};

// Each phase's high time per period follows its compare value: main output
// CCR x 100 ns less the dead time, complement (999 - CCR) x 100 ns less the
// dead time; a pulse shorter than the dead time is not produced at all.
TEST_P(PwmDuty, HighTimesFollowTheCompareValueLessTheDeadTime) {
  PwmBench& b = bench();
  b.hold_angle = true;
  b.set_uref(GetParam().uref);
  b.fw->run_for(kSettle);
  const std::uint32_t ccr[3] = {b.fw->reg("TIM1", "CCR1"), b.fw->reg("TIM1", "CCR2"), b.fw->reg("TIM1", "CCR3")};
  ASSERT_EQ(ccr[0], GetParam().expected_ccr1) << "stimulus: the first step's phase-a compare value";
  const Picoseconds from = b.fw->now();
  const Picoseconds to = from + kMeasuredPeriods * kPeriod;
  b.fw->run_until(to + kPeriod);
  for (unsigned phase = 0; phase < 3; ++phase) {
    SCOPED_TRACE(testing::Message() << "phase " << char('a' + phase) << ", CCR " << ccr[phase]);
    for (const auto& step : b.fw->steps())
      if (step.start >= from && step.end != 0 && step.end < to) {  // finished steps only
        ASSERT_EQ(step.ccr[phase], ccr[phase]) << "compare not held";
      }
    const PinTrace& pins = b.fw->pins();
    const double main_high = double(pins.time_at(kHighSide[phase], PinDrive::kHigh, from, to));
    const double complement_high = double(pins.time_at(kLowSide[phase], PinDrive::kHigh, from, to));
    EXPECT_NEAR(main_high, double(kMeasuredPeriods * expected_main_high(ccr[phase])),
                kMeasuredPeriods * kEdgeTolerance);
    EXPECT_NEAR(complement_high, double(kMeasuredPeriods * expected_complement_high(ccr[phase])),
                kMeasuredPeriods * kEdgeTolerance);
    EXPECT_EQ(pins.time_at(kHighSide[phase], PinDrive::kFloating, from, to), 0u) << "gate not driven";
    if (ccr[phase] >= 1 && ccr[phase] <= 17) {
      EXPECT_TRUE(pins.edges(kHighSide[phase], PinDrive::kHigh, from, to).empty()) << "no high-side pulse";
      for (const Pulse& p : pins.pulses(kLowSide[phase], PinDrive::kLow, from, to))
        EXPECT_EQ(p.width(), 2 * ccr[phase] * kCount + kDeadTime) << "low side off for the active time + dead time";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    CompareValues, PwmDuty,
    ::testing::Values(DutyCase{"Ccr0", -1.0f, 0}, DutyCase{"Ccr1", uref_for_ccr1(1), 1},
                      DutyCase{"Ccr17", uref_for_ccr1(17), 17}, DutyCase{"Ccr18", uref_for_ccr1(18), 18},
                      DutyCase{"Ccr499", 0.0f, 499}, DutyCase{"Ccr500", uref_for_ccr1(500), 500},
                      DutyCase{"Ccr981", uref_for_ccr1(981), 981}, DutyCase{"Ccr982", uref_for_ccr1(982), 982},
                      DutyCase{"Ccr998", uref_for_ccr1(998), 998}, DutyCase{"Ccr999", 1.0f, 999},
                      DutyCase{"Ccr1098", 1.2f, 1098}),
    [](const testing::TestParamInfo<DutyCase>& info) { return std::string(info.param.name); });

// Over one electrical turn at uref 1.0 every compare value from 0 to 999
// occurs. Whenever one output of a phase goes low and the other follows,
// the other rises exactly one dead time later; and no output ever rises
// while its partner is high or less than a dead time after it fell.
TEST_F(PwmTiming, DeadTimeOf1720NanosecondsSeparatesEveryEdge) {
  PwmBench& b = bench();
  b.hold_angle = false;
  b.set_uref(1.0f);
  b.fw->run_for(kSettle);
  const Picoseconds from = b.fw->now();
  const Picoseconds turn = 400 * kHalfPeriod;
  b.fw->run_for(turn);
  const Picoseconds to = from + turn;
  const PinTrace& pins = b.fw->pins();
  for (unsigned phase = 0; phase < 3; ++phase) {
    for (const auto& [rising, partner] : {std::pair{kHighSide[phase], kLowSide[phase]},
                                          std::pair{kLowSide[phase], kHighSide[phase]}}) {
      SCOPED_TRACE(testing::Message() << rising.name() << " after " << partner.name());
      const auto rises = pins.edges(rising, PinDrive::kHigh, from, to);
      const auto partner_falls = pins.edges(partner, PinDrive::kLow, 0, to);
      const auto partner_rises = pins.edges(partner, PinDrive::kHigh, 0, to);
      ASSERT_GT(rises.size(), 100u);
      for (Picoseconds r : rises) {
        const auto after = std::lower_bound(partner_falls.begin(), partner_falls.end(), r);
        ASSERT_NE(after, partner_falls.begin()) << "rise at " << r << " ps without a partner fall";
        EXPECT_EQ(pins.drive_at(partner, r), PinDrive::kLow) << "both high at " << r << " ps";
        EXPECT_GE(r - *std::prev(after), kDeadTime) << "rise at " << r << " ps";
      }
      std::size_t handovers = 0;
      for (Picoseconds f : partner_falls) {
        if (f < from) continue;
        const auto next_rise = std::upper_bound(rises.begin(), rises.end(), f);
        const auto next_partner_rise = std::upper_bound(partner_rises.begin(), partner_rises.end(), f);
        if (next_rise == rises.end()) continue;
        if (next_partner_rise != partner_rises.end() && *next_partner_rise < *next_rise) continue;  // pulse too short
        EXPECT_EQ(*next_rise - f, kDeadTime) << "partner fell at " << f << " ps";
        ++handovers;
      }
      EXPECT_GT(handovers, 100u);
    }
  }
}

// The update event goes out on TRGO at every peak and valley and starts the
// injected sequence: PA0 is sampled 3 ADC cycles after it, PA1 one
// conversion later, and the sequence's interrupt follows its end.
TEST_F(PwmTiming, ConverterSamplesBothCurrentsAtEveryPeakAndValley) {
  PwmBench& b = bench();
  const std::size_t first_sample = b.samples.size() + 0;
  const std::size_t first_entry = b.fw->entries(kAdcException).size();
  const auto valleys = valleys_at_half_duty(b, 20 * kPeriod);
  ASSERT_GE(valleys.size(), 18u);
  std::vector<Picoseconds> extremes;
  for (Picoseconds v : valleys) {
    extremes.push_back(v);
    extremes.push_back(v + kHalfPeriod);
  }
  extremes.pop_back();
  const Picoseconds from = extremes.front() - kHalfPeriod / 2, to = extremes.back() + kHalfPeriod / 2;

  std::vector<Picoseconds> pa0, pa1;
  for (std::size_t i = first_sample; i < b.samples.size(); ++i) {
    const auto& s = b.samples[i];
    if (s.when < from || s.when >= to) continue;
    (s.pin == kPA0 ? pa0 : pa1).push_back(s.when);
  }
  ASSERT_EQ(pa0.size(), extremes.size()) << "one phase-a sample per update event";
  ASSERT_EQ(pa1.size(), extremes.size()) << "one phase-b sample per update event";
  for (std::size_t i = 0; i < extremes.size(); ++i) {
    SCOPED_TRACE(testing::Message() << (i % 2 ? "peak" : "valley") << " at " << extremes[i] << " ps");
    EXPECT_NEAR(double(pa0[i]), double(extremes[i] + kSamplingWindow), double(kCount));
    EXPECT_EQ(pa1[i] - pa0[i], kConversion);
  }

  std::vector<Picoseconds> entries;
  for (std::size_t i = first_entry; i < b.fw->entries(kAdcException).size(); ++i) {
    const Picoseconds t = b.fw->entries(kAdcException)[i];
    if (t >= from && t < to) entries.push_back(t);
  }
  ASSERT_EQ(entries.size(), extremes.size()) << "one ADC interrupt per injected sequence";
  for (std::size_t i = 0; i < extremes.size(); ++i) {
    EXPECT_GE(entries[i], extremes[i] + 2 * kConversion);
    EXPECT_LT(entries[i], extremes[i] + 2 * kConversion + 1 * kPsPerUs) << "interrupt latency";
  }
}

// PA11 is high while the control step runs: 20.02 kHz, and every step ends
// well within its 49.95 us period.
TEST_F(PwmTiming, ControlStepPulsesPa11At20kHzAndFitsItsPeriod) {
  PwmBench& b = bench();
  b.hold_angle = false;
  b.set_uref(0.8f);
  const Picoseconds from = b.fw->now();
  const Picoseconds window = 10 * kPsPerMs;
  b.fw->run_for(window + kHalfPeriod);
  const auto steps = b.fw->pins().pulses(kPA11, PinDrive::kHigh, from, from + window);
  ASSERT_FALSE(steps.empty());
  Picoseconds longest = 0, total = 0;
  for (const Pulse& p : steps) {
    longest = std::max(longest, p.width());
    total += p.width();
  }
  // Whole pulses in the window: one starts every half period, and the last
  // must end inside it.
  const double expected_count = double(window - longest) / double(kHalfPeriod);
  EXPECT_NEAR(double(steps.size()), expected_count, 1.0);
  const double mean_period_us = double(steps.back().start - steps.front().start) / double(steps.size() - 1) / kPsPerUs;
  EXPECT_NEAR(mean_period_us, 49.95, 0.01);
  EXPECT_LT(longest, kHalfPeriod);
  const double longest_us = double(longest) / kPsPerUs, mean_us = double(total) / steps.size() / kPsPerUs;
  RecordProperty("control_step_longest_us", std::to_string(longest_us));
  RecordProperty("control_step_mean_us", std::to_string(mean_us));
  std::printf("control step on PA11: mean %.3f us, longest %.3f us of %.2f us\n", mean_us, longest_us, 49.95);
}

}  // namespace
}  // namespace systest
