// ADC1: conversion timing, injected group on TIM1 TRGO, flags, results.

#include <gtest/gtest.h>

#include <map>

#include "test_support.h"
#include "vboard/peripherals/adc.h"

namespace vboard::test {
namespace {

using periph::Adc1;
using periph::AdcCommon;

// Divides PCLK2 by 4. The fake clock runs PCLK2 at 100 MHz, so a cycle lasts 40 ns; a test that
// leaves ADCPRE at 0 divides by 2 and gets 20 ns cycles.
constexpr std::uint32_t kAdcpreDiv4 = 1U << Adc1::kAdcpreShift;
// JL = 1 in JSQR, which stands for two conversions: the field holds the sequence length minus one.
constexpr std::uint32_t kJl2 = 1U << 20;
// With two conversions the sequence occupies the last two slots, so channel 0 goes in JSQ3 (bit
// 10) and channel 1 in JSQ4 (bit 15), not in JSQ1 and JSQ2.
constexpr std::uint32_t kJsq3Ch0Jsq4Ch1 = (0U << 10) | (1U << 15);
constexpr std::uint32_t kJextselTrgo = Adc1::kJextselTim1Trgo << Adc1::kJextselShift;
constexpr std::uint32_t kJextenRising = 1U << Adc1::kJextenShift;
constexpr Picoseconds kAdcCycle = 40 * kPsPerNs;  // 25 MHz

// Member order matters: the scheduler, error log, interrupt lines and clocks are built before the
// ADC that is given them, and the ADC before the common block. The analog source captures this, so
// a bench must stay where it was constructed.
struct AdcBench {
  AdcBench() : irq(sched), adc(sched, errors, irq, clocks), common(sched, errors, adc) {
    adc.set_analog_source([this](PinId p, Picoseconds t) {
      // Each sample is logged before the voltage lookup, so a pin missing from volts still shows
      // up in samples and reads as 0 V.
      samples.push_back({p, t});
      const auto it = volts.find(p.pin + (p.port == 'A' ? 0 : 100));
      return it == volts.end() ? 0.0 : it->second;
    });
  }
  void set(std::uint32_t off, std::uint32_t v) { adc.write(off, v, 4); }
  // Reads go through the model and keep their side effects: reading DR, for instance, clears EOC.
  std::uint32_t reg(std::uint32_t off) { return adc.read(off, 4); }
  // The inverter's set-up: PCLK2 / 4, 12 bits, scan, injected channels 0
  // then 1 with 3-cycle sampling on the rising edge of TIM1 TRGO.
  void configure_injected_pair() {
    common.write(AdcCommon::kCCR, kAdcpreDiv4, 4);
    set(Adc1::kCR1, Adc1::kSCAN | Adc1::kJEOCIE);
    set(Adc1::kJSQR, kJl2 | kJsq3Ch0Jsq4Ch1);
    set(Adc1::kCR2, kJextselTrgo | kJextenRising | Adc1::kADON);
    sched.run_until(sched.now() + 5 * kPsPerUs);  // tSTAB
  }
  // Events due up to the edge run first. Both edges are then handed over at once with explicit
  // times, so the scheduler still stands at the rising edge when this returns.
  void trgo_pulse(Picoseconds at) {
    sched.run_until(at);
    adc.tim1_trgo(true, at);
    adc.tim1_trgo(false, at + 10 * kPsPerNs);
  }
  Scheduler sched;
  GuestErrors errors;
  FakeIrq irq;
  FakeClocks clocks;
  Adc1 adc;
  AdcCommon common;
  std::map<unsigned, double> volts;  // PA pin number (PB: 100 + pin) -> volts
  std::vector<std::pair<PinId, Picoseconds>> samples;
};

// Tests with a single set-up use the inherited bench directly; the table-driven ones build a new
// bench for each case, so that flags, samples and time do not carry over.
struct AdcFixture : ::testing::Test, AdcBench {};

TEST_F(AdcFixture, InjectedPairOnTrgoTakes1200ns) {
  volts = {{0, 1.0}, {1, 2.5}};
  configure_injected_pair();
  const Picoseconds t = 20 * kPsPerUs;
  trgo_pulse(t);
  EXPECT_TRUE(reg(Adc1::kSR) & Adc1::kJSTRT);
  // Two conversions of 3 + 12 cycles at 40 ns make 1200 ns. Checking one picosecond earlier and
  // then at the exact time pins the end down from both sides.
  sched.run_until(t + 1200 * kPsPerNs - 1);
  EXPECT_FALSE(reg(Adc1::kSR) & Adc1::kJEOC);
  EXPECT_FALSE(irq.level(Adc1::kIrq));
  sched.run_until(t + 1200 * kPsPerNs);
  EXPECT_TRUE(reg(Adc1::kSR) & Adc1::kJEOC);
  EXPECT_TRUE(irq.level(Adc1::kIrq));
  EXPECT_EQ(irq.first_rise(Adc1::kIrq), t + 1200 * kPsPerNs);
  // Phase a sampled at the end of its 3-cycle window, phase b one
  // conversion (15 cycles) later.
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].first, (PinId{'A', 0}));
  EXPECT_EQ(samples[0].second, t + 3 * kAdcCycle);
  EXPECT_EQ(samples[1].first, (PinId{'A', 1}));
  EXPECT_EQ(samples[1].second, t + 18 * kAdcCycle);
  EXPECT_EQ(reg(Adc1::kJDR1), 1241u);  // round(1.0 / 3.3 * 4095) = round(1240.9)
  EXPECT_EQ(reg(Adc1::kJDR1 + 4), 3102u);  // round(3102.27)
  // CSR shows ADC1's JEOC at the same bit position as SR, so one mask serves both.
  EXPECT_EQ(common.read(AdcCommon::kCSR, 4) & Adc1::kJEOC, Adc1::kJEOC);
}

TEST_F(AdcFixture, InjectedFlagsClearOnlyByWritingZero) {
  configure_injected_pair();
  trgo_pulse(10 * kPsPerUs);
  sched.run_until(20 * kPsPerUs);
  set(Adc1::kSR, 0xFFFFFFFF);  // writing 1 has no effect
  EXPECT_EQ(reg(Adc1::kSR) & (Adc1::kJEOC | Adc1::kJSTRT), Adc1::kJEOC | Adc1::kJSTRT);
  reg(Adc1::kJDR1);  // reading the data does not clear JEOC
  EXPECT_TRUE(reg(Adc1::kSR) & Adc1::kJEOC);
  set(Adc1::kSR, ~Adc1::kJEOC);
  EXPECT_EQ(reg(Adc1::kSR) & (Adc1::kJEOC | Adc1::kJSTRT), Adc1::kJSTRT);
  // The interrupt line follows the flag: clearing JEOC drops it although JEOCIE is still on.
  EXPECT_FALSE(irq.level(Adc1::kIrq));
  set(Adc1::kSR, ~Adc1::kJSTRT);
  EXPECT_EQ(reg(Adc1::kSR), 0u);
  // JEOCIE off: the flag sets but the line stays low.
  set(Adc1::kCR1, Adc1::kSCAN);
  trgo_pulse(30 * kPsPerUs);
  sched.run_until(40 * kPsPerUs);
  EXPECT_TRUE(reg(Adc1::kSR) & Adc1::kJEOC);
  EXPECT_FALSE(irq.level(Adc1::kIrq));
}

// The sequence ends at JSQ4 and starts earlier as JL grows, while results fill from JDR1 up. With
// JL = 1, channel 5 from JSQ3 lands in JDR1 and channel 6 from JSQ4 in JDR2.
TEST_F(AdcFixture, InjectedSequenceUsesTheLastJlPlusOneSlots) {
  // JSQ1..JSQ4 hold channels 3, 4, 5, 6; JDRi receives the i-th conversion.
  constexpr std::uint32_t kSlots = 3U | (4U << 5) | (5U << 10) | (6U << 15);
  struct Case {
    unsigned jl;
    std::vector<unsigned> pins;
  };
  const Case cases[] = {{0, {6}}, {1, {5, 6}}, {2, {4, 5, 6}}, {3, {3, 4, 5, 6}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("JL " + std::to_string(c.jl));
    AdcBench f;
    f.volts = {{3, 0.33}, {4, 0.66}, {5, 0.99}, {6, 1.32}};
    f.set(Adc1::kJSQR, (c.jl << 20) | kSlots);
    f.set(Adc1::kCR1, Adc1::kSCAN);
    f.set(Adc1::kCR2, Adc1::kADON);
    f.sched.run_until(10 * kPsPerUs);
    f.set(Adc1::kCR2, Adc1::kADON | Adc1::kJSWSTART);
    f.sched.run_until(20 * kPsPerUs);
    ASSERT_EQ(f.samples.size(), c.pins.size());
    for (std::size_t i = 0; i < c.pins.size(); ++i) {
      EXPECT_EQ(f.samples[i].first.pin, c.pins[i]);
      // Channel p carries 0.33 V times n = p - 2, which is 409.5 n in code, halves rounded up. The
      // integer form gives the same: n = 1 gives 410, n = 2 gives 820 - 1 = 819, n = 3 gives 1230
      // - 1 = 1229, n = 4 gives 1640 - 2 = 1638.
      EXPECT_EQ(f.reg(Adc1::kJDR1 + 4 * static_cast<std::uint32_t>(i)), 410u * (c.pins[i] - 2) - (c.pins[i] - 2) / 2)
          << "JDR" << i + 1;
    }
  }
}

TEST_F(AdcFixture, TriggerEdgeSelection) {
  struct Case {
    unsigned jexten;
    std::size_t sequences;  // for one TRGO pulse
    Picoseconds first;      // start of the first sequence relative to the rising edge
  };
  // JEXTEN 3 accepts both edges yet yields one sequence: the fall comes 10 ns after the rise,
  // inside the 300 ns conversion, and is ignored.
  const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 10 * kPsPerNs}, {3, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("JEXTEN " + std::to_string(c.jexten));
    Scheduler s;
    GuestErrors e;
    FakeIrq i(s);
    FakeClocks k;
    Adc1 a(s, e, i, k);
    std::vector<Picoseconds> times;
    a.set_analog_source([&](PinId, Picoseconds t) {
      times.push_back(t);
      return 0.0;
    });
    a.write(Adc1::kJSQR, 0, 4);  // one conversion of channel 0
    a.write(Adc1::kCR2, kJextselTrgo | (c.jexten << Adc1::kJextenShift) | Adc1::kADON, 4);
    s.run_until(10 * kPsPerUs);
    a.tim1_trgo(true, 10 * kPsPerUs);
    a.tim1_trgo(false, 10 * kPsPerUs + 10 * kPsPerNs);
    s.run_until(20 * kPsPerUs);
    ASSERT_EQ(times.size(), c.sequences);
    if (c.sequences) {
      // ADCPRE was not written, so the cycle is 20 ns and the sample falls 60 ns after the
      // selected edge.
      EXPECT_EQ(times[0], 10 * kPsPerUs + c.first + 3 * period_ps(50'000'000));
    }
  }
}

TEST_F(AdcFixture, TriggerDuringTheInjectedSequenceIsIgnored) {
  configure_injected_pair();
  const Picoseconds t = 10 * kPsPerUs;
  trgo_pulse(t);
  // This pulse lands 500 ns into the 1200 ns sequence. It is dropped, not queued, which is why
  // there are still two samples at 3 us; the later pulse shows that the trigger works again.
  trgo_pulse(t + 500 * kPsPerNs);
  sched.run_until(t + 3 * kPsPerUs);
  EXPECT_EQ(samples.size(), 2u);
  trgo_pulse(t + 5 * kPsPerUs);
  sched.run_until(t + 8 * kPsPerUs);
  EXPECT_EQ(samples.size(), 4u);
}

// Conversion time is the sampling cycles plus one cycle per result bit: 3 + 12 = 15 at 12 bits, 3
// + 6 = 9 at 6 bits, 480 + 12 = 492 for the longest sampling time. The sample is taken when the
// sampling cycles end.
TEST_F(AdcFixture, ConversionTimeFromPrescalerSamplingAndResolution) {
  struct Case {
    unsigned adcpre, res, smp;
    Picoseconds sample_at, done_at;
  };
  const Case cases[] = {
      {1, 0, 0, 3 * kAdcCycle, 15 * kAdcCycle},       // 25 MHz, 12 bits, 3 cycles
      {1, 1, 0, 3 * kAdcCycle, 13 * kAdcCycle},       // 10 bits
      {1, 2, 0, 3 * kAdcCycle, 11 * kAdcCycle},       // 8 bits
      {1, 3, 0, 3 * kAdcCycle, 9 * kAdcCycle},        // 6 bits
      {0, 0, 1, 15 * 20 * kPsPerNs, 27 * 20 * kPsPerNs},  // 50 MHz, 15 cycles
      {3, 0, 7, 480 * 80 * kPsPerNs, 492 * 80 * kPsPerNs},  // 12.5 MHz, 480 cycles
      {2, 0, 4, 84 * 60 * kPsPerNs, 96 * 60 * kPsPerNs},    // PCLK2 / 6, 84 cycles
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ADCPRE " + std::to_string(c.adcpre) + " RES " + std::to_string(c.res) + " SMP " +
                 std::to_string(c.smp));
    AdcBench f;
    f.common.write(AdcCommon::kCCR, c.adcpre << Adc1::kAdcpreShift, 4);
    f.set(Adc1::kCR1, c.res << Adc1::kResShift);
    // The constant has a one at the bottom of each of the ten 3-bit fields, so multiplying copies
    // smp into every field. Values up to 7 cannot carry into the next field.
    f.set(Adc1::kSMPR2, c.smp * 0x9249249U);  // all channels 0..9
    f.set(Adc1::kCR2, Adc1::kADON);
    f.sched.run_until(10 * kPsPerUs);
    f.set(Adc1::kCR2, Adc1::kADON | Adc1::kSWSTART);
    EXPECT_TRUE(f.reg(Adc1::kSR) & Adc1::kSTRT);
    EXPECT_FALSE(f.reg(Adc1::kCR2) & Adc1::kSWSTART) << "cleared when the conversion starts";
    f.sched.run_until(10 * kPsPerUs + c.done_at - 1);
    EXPECT_FALSE(f.reg(Adc1::kSR) & Adc1::kEOC);
    f.sched.run_until(10 * kPsPerUs + c.done_at);
    EXPECT_TRUE(f.reg(Adc1::kSR) & Adc1::kEOC);
    ASSERT_EQ(f.samples.size(), 1u);
    EXPECT_EQ(f.samples[0].second, 10 * kPsPerUs + c.sample_at);
  }
}

// Regular and injected results differ in two ways. The offset is subtracted from the injected one
// only, and left alignment shifts 12 bits by 4 for DR (0xFFF0) but by 3 for JDR (0x7FF8), whose
// top bit is the sign.
TEST_F(AdcFixture, VoltageToCodeAndDataLayout) {
  struct Case {
    double volts;
    std::uint32_t res;
    bool left;
    std::uint32_t offset;
    std::uint32_t dr, jdr;
  };
  const Case cases[] = {
      {0.0, 0, false, 0, 0, 0},
      {3.3, 0, false, 0, 4095, 4095},
      {1.65, 0, false, 0, 2048, 2048},  // 2047.5 rounds up
      {-0.2, 0, false, 0, 0, 0},
      {4.0, 0, false, 0, 4095, 4095},
      {3.3, 0, true, 0, 0xFFF0, 0x7FF8},
      {1.0, 0, false, 1000, 1241, 241},
      {0.5, 0, false, 1000, 620, 0xFE84},  // 620 - 1000 = -380, sign-extended
      {3.3, 1, false, 0, 1023, 1023},
      {3.3, 3, true, 0, 0xFC, 0xFC},  // 6 bits left-aligned on the byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.volts) + " V res " + std::to_string(c.res) + " left " + std::to_string(c.left));
    AdcBench f;
    f.volts = {{0, c.volts}};
    f.set(Adc1::kCR1, c.res << Adc1::kResShift);
    f.set(Adc1::kJSQR, 0);
    f.set(Adc1::kJOFR1, c.offset);
    const std::uint32_t align = c.left ? Adc1::kALIGN : 0;
    f.set(Adc1::kCR2, Adc1::kADON | align);
    f.sched.run_until(10 * kPsPerUs);
    // CR2 is written whole, so ADON and the alignment bit are repeated here. Both groups start
    // from one write and convert channel 0, which gives DR and JDR1 the same input voltage.
    f.set(Adc1::kCR2, Adc1::kADON | align | Adc1::kSWSTART | Adc1::kJSWSTART);
    f.sched.run_until(20 * kPsPerUs);
    EXPECT_EQ(f.reg(Adc1::kJDR1), c.jdr);
    EXPECT_EQ(f.reg(Adc1::kDR), c.dr);
  }
}

TEST_F(AdcFixture, RegularEndOfConversionClearedByReadingDr) {
  set(Adc1::kCR1, Adc1::kEOCIE);
  set(Adc1::kCR2, Adc1::kADON);
  set(Adc1::kCR2, Adc1::kADON | Adc1::kSWSTART);  // within tSTAB: waits for it
  // The start request is held until the stabilisation time has passed, then a conversion takes 15
  // cycles of 20 ns, 300 ns in all.
  sched.run_until(Adc1::kStabilisation + 15 * period_ps(50'000'000) - 1);
  EXPECT_FALSE(irq.level(Adc1::kIrq));
  sched.run_until(Adc1::kStabilisation + 15 * period_ps(50'000'000));
  EXPECT_TRUE(irq.level(Adc1::kIrq));
  reg(Adc1::kSR);
  EXPECT_TRUE(irq.level(Adc1::kIrq)) << "reading SR does not clear EOC";
  reg(Adc1::kDR);
  EXPECT_FALSE(reg(Adc1::kSR) & Adc1::kEOC);
  EXPECT_FALSE(irq.level(Adc1::kIrq));
}

// DR is left unread between the two conversions to provoke the overrun. SR must be checked before
// DR, since reading DR clears EOC.
TEST_F(AdcFixture, RegularSequenceAndOverrun) {
  volts = {{2, 3.3}, {5, 1.65}};
  set(Adc1::kCR1, Adc1::kSCAN | Adc1::kOVRIE);
  set(Adc1::kSQR1, 1U << 20);  // L = 1: two conversions
  set(Adc1::kSQR3, 2U | (5U << 5));
  set(Adc1::kCR2, Adc1::kADON | Adc1::kEOCS);
  sched.run_until(10 * kPsPerUs);
  set(Adc1::kCR2, Adc1::kADON | Adc1::kEOCS | Adc1::kSWSTART);
  sched.run_until(20 * kPsPerUs);
  // EOCS = 1: EOC after each conversion; the second arrives while EOC is
  // still set: overrun, the first result stays.
  EXPECT_EQ(reg(Adc1::kSR) & (Adc1::kEOC | Adc1::kOVR), Adc1::kEOC | Adc1::kOVR);
  // EOCIE is off, so it is the overrun that raises the line here.
  EXPECT_TRUE(irq.level(Adc1::kIrq));
  // 3.3 V on channel 2 gives 4095; channel 5 at 1.65 V would have given 2048, so the later result
  // did not replace the first.
  EXPECT_EQ(reg(Adc1::kDR), 4095u);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1].first, (PinId{'A', 5}));
}

// The injected group aborts the regular conversion, which afterwards starts over with a new sample
// instead of resuming. The samples come from channels 4, 0, 1 and 4 again.
TEST_F(AdcFixture, InjectedTriggerInterruptsTheRegularConversion) {
  volts = {{0, 3.3}, {1, 3.3}, {4, 1.0}};
  configure_injected_pair();
  set(Adc1::kSQR3, 4);
  const Picoseconds t = sched.now();
  set(Adc1::kCR2, reg(Adc1::kCR2) | Adc1::kSWSTART);
  trgo_pulse(t + 10 * kAdcCycle);  // regular conversion half done
  sched.run_until(t + 10 * kPsPerUs);
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].first, (PinId{'A', 4}));  // sampled, then aborted
  EXPECT_EQ(samples[3].first, (PinId{'A', 4}));
  // Ten cycles until the trigger, 30 for the injected pair and 3 of fresh sampling put the second
  // sample of channel 4 at 43 cycles, or 1720 ns, after the start.
  EXPECT_EQ(samples[3].second, t + 10 * kAdcCycle + 30 * kAdcCycle + 3 * kAdcCycle);
  EXPECT_EQ(reg(Adc1::kDR), 1241u);
  EXPECT_EQ(reg(Adc1::kJDR1), 4095u);
}

TEST_F(AdcFixture, UnmodelledTriggersAndBusErrorsAreReported) {
  set(Adc1::kCR2, (0b0000U << Adc1::kJextselShift) | kJextenRising);  // TIM1_CC4
  EXPECT_TRUE(errors.entries().empty()) << "checked when the converter is switched on";
  set(Adc1::kCR2, (0b0000U << Adc1::kJextselShift) | kJextenRising | Adc1::kADON);
  EXPECT_EQ(errors.entries().size(), 1u);
  adc.read(Adc1::kSR, 2);  // ADC registers take word accesses only
  adc.read(0x100, 4);      // ADC2 slot: absent on the STM32F411
  common.write(AdcCommon::kCSR, 0, 4);
  // In order, the entries are the unsupported trigger, the halfword read, the access to the ADC2
  // slot and the write to the read-only CSR.
  ASSERT_EQ(errors.entries().size(), 4u);
  EXPECT_EQ(errors.entries()[2].address, Adc1::kBase + 0x100);
  EXPECT_EQ(errors.entries()[3].address, AdcCommon::kBase);
}

TEST_F(AdcFixture, PinNotInAnalogModeIsReportedOnce) {
  // The query answers for pin 1 that it is not analog, so the second conversion of each injected
  // pair hits the check.
  adc.set_analog_mode_query([](PinId p) { return p.pin != 1; });
  configure_injected_pair();
  trgo_pulse(10 * kPsPerUs);
  trgo_pulse(20 * kPsPerUs);
  sched.run_until(30 * kPsPerUs);
  // Two sequences sample PA1 twice, but the report is made once per pin condition, not once per
  // sample.
  ASSERT_EQ(errors.entries().size(), 1u);
  EXPECT_NE(errors.entries()[0].what.find("PA1"), std::string::npos);
}

}  // namespace
}  // namespace vboard::test
