// TIM1: counting, update events, PWM with dead time on the pins, TRGO.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>


#include "test_support.h"
#include "vboard/peripherals/gpio.h"
#include "vboard/peripherals/tim1.h"

namespace vboard::test {
namespace {

using periph::Gpio;
using periph::Tim1;

constexpr Picoseconds kTick = 50 * kPsPerNs;         // 100 MHz / (PSC 4 + 1)
constexpr Picoseconds kPeriod = 2 * 999 * kTick;     // 99.9 us
constexpr Picoseconds kDeadTime150 = 1720 * kPsPerNs;
constexpr std::uint32_t kCms1 = 1U << Tim1::kCmsShift;
constexpr std::uint32_t kPwm1Preload = (Tim1::kPwm1 << 4) | (1U << 3);
constexpr std::uint32_t kPwm2Preload = (Tim1::kPwm2 << 4) | (1U << 3);
constexpr std::uint32_t kAllComplementaryOutputs = 0x555;  // CC1E/CC1NE .. CC3E/CC3NE
constexpr std::uint32_t kMmsUpdate = Tim1::kMmsUpdate << Tim1::kMmsShift;
constexpr PinId kPA8{'A', 8}, kPA9{'A', 9}, kPA10{'A', 10}, kPB13{'B', 13}, kPB14{'B', 14}, kPB15{'B', 15};

struct Tim1Bench {
  Tim1Bench()
      : irq(sched), a('A', sched, errors, signals), b('B', sched, errors, signals),
        tim(sched, errors, irq, clocks, signals) {
    clocks.on_change([this](Picoseconds t) { tim.clock_changed(t); });
    for (Gpio* g : {&a, &b}) g->on_change([this](PinId p, PinDrive d, Picoseconds t) { log.record(p, d, t); });
    tim.on_trgo([this](bool level, Picoseconds t) {
      if (level) trgo_rises.push_back(t);
    });
    // AF1 on PA8..PA10 and PB13..PB15.
    a.write(Gpio::kAFRH, 0x111, 4);
    a.write(Gpio::kMODER, (a.read(Gpio::kMODER, 4) & ~0x3F0000U) | 0x2A0000U, 4);
    b.write(Gpio::kAFRH, 0x11100000, 4);
    b.write(Gpio::kMODER, (b.read(Gpio::kMODER, 4) & ~0xFC000000U) | 0xA8000000U, 4);
  }
  void set(std::uint32_t off, std::uint32_t v) { tim.write(off, v, 4); }
  std::uint32_t reg(std::uint32_t off) { return tim.read(off, 4); }

  // The inverter's set-up: 20 MHz count, centre-aligned 1 between 0 and 999,
  // PWM mode 1 with preload on three complementary pairs, TRGO = update.
  void configure(std::uint32_t ccr1, std::uint32_t ccr2, std::uint32_t ccr3, std::uint32_t dtg = 150,
                 std::uint32_t ocmode = kPwm1Preload, std::uint32_t cr1_extra = 0) {
    set(Tim1::kPSC, 4);
    set(Tim1::kARR, 999);
    set(Tim1::kCR1, kCms1 | cr1_extra);
    set(Tim1::kCR2, kMmsUpdate);
    set(Tim1::kCCMR1, ocmode | (ocmode << 8));
    set(Tim1::kCCMR2, ocmode);
    set(Tim1::kCCR1, ccr1);
    set(Tim1::kCCR2, ccr2);
    set(Tim1::kCCR3, ccr3);
    set(Tim1::kBDTR, dtg);
    set(Tim1::kEGR, Tim1::kUG);
    set(Tim1::kSR, 0);
    set(Tim1::kCCER, kAllComplementaryOutputs);
    set(Tim1::kBDTR, dtg | Tim1::kMOE);
  }
  void start(Picoseconds at) {
    sched.run_until(at);
    t0 = at;
    set(Tim1::kCR1, reg(Tim1::kCR1) | Tim1::kCEN);
  }
  // The valley of the n-th period after the start.
  Picoseconds valley(unsigned n) const { return t0 + n * kPeriod; }

  Scheduler sched;
  GuestErrors errors;
  FakeIrq irq;
  FakeClocks clocks;
  periph::SignalBus signals;
  Gpio a, b;
  Tim1 tim;
  PinLog log;
  std::vector<Picoseconds> trgo_rises;
  Picoseconds t0 = 0;
};

struct Tim1Fixture : ::testing::Test, Tim1Bench {};

TEST_F(Tim1Fixture, CounterFollowsVirtualTimeInCentreAlignedMode) {
  configure(0, 0, 0);
  start(1 * kPsPerUs);
  struct Case {
    Picoseconds at;
    std::uint32_t cnt;
    bool down;
  };
  const Case cases[] = {
      {10 * kPsPerNs, 0, false},         {kTick, 1, false},
      {998 * kTick + 1, 998, false},     {999 * kTick, 999, true},
      {1000 * kTick, 998, true},         {1997 * kTick, 1, true},
      {kPeriod, 0, false},               {kPeriod + 5 * kTick, 5, false},
  };
  for (const auto& c : cases) {
    sched.run_until(t0 + c.at);
    EXPECT_EQ(reg(Tim1::kCNT), c.cnt) << "at " << c.at;
    EXPECT_EQ((reg(Tim1::kCR1) & Tim1::kDIR) != 0, c.down) << "at " << c.at;
  }
}

TEST_F(Tim1Fixture, PwmDutyAndDeadTimeOnThePins) {
  // Edges of one period (peak to peak around a valley V), as offsets from V
  // in nanoseconds. PWM mode 1 with compare value N: main (high side) high
  // from V - N counts + dead time to V + N counts, complementary (low side)
  // low from V - N counts to V + N counts + dead time; a pulse shorter than
  // the dead time disappears.
  struct Edges {
    std::optional<std::int64_t> rise_ns, fall_ns;  // both nullopt: no pulse
  };
  struct Case {
    std::uint32_t ccr;
    std::uint32_t ocmode;
    Edges main, comp;
    PinDrive main_steady, comp_steady;  // levels of a output without pulses
  };
  constexpr std::int64_t kCountNs = 50, kDtNs = 1720;
  auto pulse = [](std::int64_t rise, std::int64_t fall) { return Edges{rise, fall}; };
  const Edges none{};
  const Case cases[] = {
      {0, kPwm1Preload, none, none, PinDrive::kLow, PinDrive::kHigh},
      {1, kPwm1Preload, none, pulse(1 * kCountNs + kDtNs, -1 * kCountNs), PinDrive::kLow, PinDrive::kHigh},
      {17, kPwm1Preload, none, pulse(17 * kCountNs + kDtNs, -17 * kCountNs), PinDrive::kLow, PinDrive::kHigh},
      {18, kPwm1Preload, pulse(-18 * kCountNs + kDtNs, 18 * kCountNs), pulse(18 * kCountNs + kDtNs, -18 * kCountNs),
       PinDrive::kLow, PinDrive::kHigh},
      {500, kPwm1Preload, pulse(-500 * kCountNs + kDtNs, 500 * kCountNs),
       pulse(500 * kCountNs + kDtNs, -500 * kCountNs), PinDrive::kLow, PinDrive::kHigh},
      // 990: the low-side pulse (18 counts off) is shorter than the dead time.
      {990, kPwm1Preload, pulse(-990 * kCountNs + kDtNs, 990 * kCountNs), none, PinDrive::kLow, PinDrive::kLow},
      {999, kPwm1Preload, none, none, PinDrive::kHigh, PinDrive::kLow},
      {1200, kPwm1Preload, none, none, PinDrive::kHigh, PinDrive::kLow},
      // PWM mode 2: active away from the valley.
      {250, kPwm2Preload, pulse(250 * kCountNs + kDtNs, -250 * kCountNs),
       pulse(-250 * kCountNs + kDtNs, 250 * kCountNs), PinDrive::kLow, PinDrive::kHigh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("CCR " + std::to_string(c.ccr) + " OCxM " + std::to_string(c.ocmode >> 4));
    Tim1Bench f;
    f.configure(c.ccr, c.ccr, c.ccr, 150, c.ocmode);
    f.start(0);
    f.sched.run_until(f.valley(4));
    const Picoseconds v = f.valley(2);
    const Picoseconds w0 = v - kPeriod / 2, w1 = v + kPeriod / 2;
    auto in_window = [&](PinId p, PinDrive d) {
      std::vector<std::int64_t> out;
      for (Picoseconds t : f.log.edges(p, d, w0))
        if (t < w1) out.push_back((static_cast<std::int64_t>(t) - static_cast<std::int64_t>(v)) / 1000);
      return out;
    };
    auto expect_edges = [&](PinId p, const Edges& e) {
      const auto rises = in_window(p, PinDrive::kHigh), falls = in_window(p, PinDrive::kLow);
      if (!e.rise_ns) {
        EXPECT_TRUE(rises.empty() && falls.empty()) << p.name() << " must not pulse";
        return;
      }
      EXPECT_EQ(rises, std::vector<std::int64_t>{*e.rise_ns}) << p.name();
      EXPECT_EQ(falls, std::vector<std::int64_t>{*e.fall_ns}) << p.name();
    };
    for (PinId p : {kPA8, kPA9, kPA10}) expect_edges(p, c.main);
    for (PinId p : {kPB13, kPB14, kPB15}) expect_edges(p, c.comp);
    if (!c.main.rise_ns) {
      EXPECT_EQ(f.a.drive(8), c.main_steady);
    }
    if (!c.comp.rise_ns) {
      EXPECT_EQ(f.b.drive(13), c.comp_steady);
    }
    // The rising edges repeat with the PWM period.
    if (c.main.rise_ns) {
      const auto rises = f.log.edges(kPA8, PinDrive::kHigh, f.valley(1));
      ASSERT_GE(rises.size(), 2u);
      EXPECT_EQ(rises[1] - rises[0], kPeriod);
    }
  }
}

TEST_F(Tim1Fixture, DeadTimeGeneratorRanges) {
  struct Case {
    std::uint32_t dtg;
    unsigned ckd;
    Picoseconds dead_time;
  };
  const Case cases[] = {
      {1, 0, 10 * kPsPerNs},      {100, 0, 1000 * kPsPerNs},  {150, 0, 1720 * kPsPerNs},
      {0xBF, 0, 2540 * kPsPerNs}, {0xC5, 0, 2960 * kPsPerNs}, {0xE3, 0, 5600 * kPsPerNs},
      {0xFF, 0, 10080 * kPsPerNs}, {150, 1, 3440 * kPsPerNs}, {150, 2, 6880 * kPsPerNs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("DTG " + std::to_string(c.dtg) + " CKD " + std::to_string(c.ckd));
    Tim1Bench f;
    f.configure(500, 500, 500, c.dtg, kPwm1Preload, c.ckd << Tim1::kCkdShift);
    f.start(0);
    f.sched.run_until(f.valley(3));
    EXPECT_EQ(f.tim.dead_time(), c.dead_time);
    const Picoseconds from = f.valley(1);
    const auto comp_fall = f.log.edges(kPB13, PinDrive::kLow, from);
    const auto main_rise = f.log.edges(kPA8, PinDrive::kHigh, from);
    const auto main_fall = f.log.edges(kPA8, PinDrive::kLow, from);
    const auto comp_rise = f.log.edges(kPB13, PinDrive::kHigh, from);
    ASSERT_FALSE(comp_fall.empty() || main_rise.empty() || main_fall.empty() || comp_rise.empty());
    EXPECT_EQ(main_rise[0] - comp_fall[0], c.dead_time) << "rising edge of the main output delayed";
    const auto comp_rise_after = f.log.edges(kPB13, PinDrive::kHigh, main_fall[0]);
    ASSERT_FALSE(comp_rise_after.empty());
    EXPECT_EQ(comp_rise_after[0] - main_fall[0], c.dead_time) << "rising edge of the complement delayed";
  }
}

TEST_F(Tim1Fixture, TrgoAtEveryPeakAndValley) {
  configure(500, 500, 500);
  EXPECT_EQ(trgo_rises, std::vector<Picoseconds>{0}) << "UG is an update event too";
  trgo_rises.clear();
  start(3 * kPsPerUs);
  sched.run_until(t0 + 3 * kPeriod + 1);
  ASSERT_EQ(trgo_rises.size(), 6u);
  for (unsigned i = 0; i < trgo_rises.size(); ++i) EXPECT_EQ(trgo_rises[i], t0 + (i + 1) * kPeriod / 2);
  // At the peak the main outputs are low.
  EXPECT_TRUE(reg(Tim1::kSR) & Tim1::kUIF);
}

TEST_F(Tim1Fixture, TrgoSourceFromMasterModeSelection) {
  // TRGO rising edges during the first period after CEN, CCR1 = 300.
  struct Case {
    unsigned mms;
    std::vector<Picoseconds> rises;
  };
  const Case cases[] = {
      {Tim1::kMmsReset, {}},                                     // only UG pulses
      {Tim1::kMmsEnable, {0}},                                   // CEN itself
      {Tim1::kMmsUpdate, {kPeriod / 2, kPeriod}},                // peak and valley
      {Tim1::kMmsComparePulse, {(999 + 699) * kTick}},           // CC1 match counting down
      {Tim1::kMmsOc1Ref, {(1998 - 300) * kTick}},  // OC1REF level, already high at CNT 0
      {Tim1::kMmsOc1Ref + 1, {}},                                // OC2REF, CCR2 = 0: never active
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("MMS " + std::to_string(c.mms));
    Tim1Bench f;
    f.configure(300, 0, 0);
    f.set(Tim1::kCR2, c.mms << Tim1::kMmsShift);
    f.trgo_rises.clear();
    f.start(0);
    f.sched.run_until(kPeriod);
    EXPECT_EQ(f.trgo_rises, c.rises);
  }
}

TEST_F(Tim1Fixture, RepetitionCounterSkipsUpdateEvents) {
  struct Case {
    std::uint32_t cr1;  // counting mode
    std::uint32_t rcr;
    Picoseconds first, spacing;
  };
  const Case cases[] = {
      {kCms1, 0, kPeriod / 2, kPeriod / 2},
      {kCms1, 1, kPeriod, kPeriod},
      {0, 0, 1000 * kTick, 1000 * kTick},  // edge-aligned up: ARR + 1 counts
      {0, 2, 3000 * kTick, 3000 * kTick},
      {Tim1::kDIR, 0, 1000 * kTick, 1000 * kTick},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("CR1 " + std::to_string(c.cr1) + " RCR " + std::to_string(c.rcr));
    Tim1Bench f;
    f.configure(0, 0, 0);
    f.set(Tim1::kCR1, c.cr1);
    f.set(Tim1::kRCR, c.rcr);
    f.set(Tim1::kEGR, Tim1::kUG);  // loads RCR
    f.trgo_rises.clear();
    f.start(0);
    f.sched.run_until(c.first + 2 * c.spacing);
    ASSERT_EQ(f.trgo_rises.size(), 3u);
    EXPECT_EQ(f.trgo_rises[0], c.first);
    EXPECT_EQ(f.trgo_rises[1] - f.trgo_rises[0], c.spacing);
  }
}

TEST_F(Tim1Fixture, UpdateInterruptLineAndFlagClearing) {
  configure(0, 0, 0);
  set(Tim1::kDIER, Tim1::kUIE);
  start(0);
  sched.run_until(kPeriod / 2);
  EXPECT_TRUE(irq.level(Tim1::kUpIrq));
  EXPECT_EQ(irq.first_rise(Tim1::kUpIrq), kPeriod / 2);
  set(Tim1::kSR, ~Tim1::kUIF);  // rc_w0
  EXPECT_FALSE(irq.level(Tim1::kUpIrq));
  set(Tim1::kSR, 0xFFFF);  // writing 1 changes nothing
  EXPECT_FALSE(reg(Tim1::kSR) & Tim1::kUIF);
  // URS: UG sets no UIF; UDIS: no update events at all.
  set(Tim1::kCR1, reg(Tim1::kCR1) | Tim1::kURS);
  set(Tim1::kEGR, Tim1::kUG);
  EXPECT_FALSE(reg(Tim1::kSR) & Tim1::kUIF);
  set(Tim1::kCR1, reg(Tim1::kCR1) | Tim1::kUDIS);
  const std::size_t n = trgo_rises.size();
  sched.run_until(sched.now() + 2 * kPeriod);
  EXPECT_EQ(trgo_rises.size(), n);
  EXPECT_FALSE(reg(Tim1::kSR) & Tim1::kUIF);
}

TEST_F(Tim1Fixture, CompareFlagsAndCcInterrupt) {
  configure(200, 0, 0);
  start(0);
  // Centre-aligned mode 1 flags compare matches only while counting down.
  sched.run_until(500 * kTick);
  EXPECT_FALSE(reg(Tim1::kSR) & Tim1::kCcif(0));
  sched.run_until(999 * kTick + 799 * kTick - 1);
  EXPECT_FALSE(reg(Tim1::kSR) & Tim1::kCcif(0));
  sched.run_until(999 * kTick + 799 * kTick);  // the counter reaches 200 counting down
  EXPECT_TRUE(reg(Tim1::kSR) & Tim1::kCcif(0));
  set(Tim1::kSR, 0);
  set(Tim1::kDIER, Tim1::kCcif(0));  // CC1IE
  sched.run_until(kPeriod + 999 * kTick + 799 * kTick);
  EXPECT_TRUE(irq.level(Tim1::kCcIrq));
  EXPECT_EQ(irq.first_rise(Tim1::kCcIrq), kPeriod + 999 * kTick + 799 * kTick);
}

TEST_F(Tim1Fixture, ComparePreloadAppliesAtTheNextUpdate) {
  configure(500, 500, 500);
  set(Tim1::kCCMR1, (Tim1::kPwm1 << 4) | ((Tim1::kPwm1 << 4) << 8));  // CH1/CH2 without preload
  set(Tim1::kCCMR2, kPwm1Preload);                                  // CH3 with preload
  start(0);
  // Write during the up-count after the second valley, before the match.
  sched.run_until(valley(2) + 100 * kTick);
  set(Tim1::kCCR1, 300);
  set(Tim1::kCCR3, 300);
  sched.run_until(valley(4));
  const auto ch1_falls = log.edges(kPA8, PinDrive::kLow, valley(2));
  const auto ch3_falls = log.edges(kPA10, PinDrive::kLow, valley(2));
  ASSERT_GE(ch1_falls.size(), 2u);
  ASSERT_GE(ch3_falls.size(), 2u);
  EXPECT_EQ(ch1_falls[0], valley(2) + 300 * kTick) << "no preload: at once";
  EXPECT_EQ(ch3_falls[0], valley(2) + 500 * kTick) << "preload: the running half-period keeps 500";
  EXPECT_EQ(log.edges(kPA10, PinDrive::kHigh, valley(2))[0], valley(3) - 300 * kTick + kDeadTime150)
      << "taken at the peak";
  EXPECT_EQ(reg(Tim1::kCCR3), 300u);
}

TEST_F(Tim1Fixture, OutputsWithMainOutputDisabled) {
  configure(500, 500, 500);
  set(Tim1::kBDTR, 150);  // MOE = 0, OSSI = 0
  log.events.clear();
  start(0);
  sched.run_until(kPeriod);
  for (const PinId p : {kPA8, kPA9, kPA10, kPB13, kPB14, kPB15})
    EXPECT_TRUE(log.of(p).empty()) << p.name() << " must not be driven";
  EXPECT_EQ(a.drive(8), PinDrive::kFloating);

  // OSSI = 1: inactive levels at once, idle levels (OIS1 = 1, OIS1N = 0)
  // after the dead time.
  set(Tim1::kCR2, reg(Tim1::kCR2) | (1U << Tim1::kOisShift));
  set(Tim1::kBDTR, 150 | Tim1::kMOE | Tim1::kOSSI);
  sched.run_until(sched.now() + 10 * kPsPerUs);
  const Picoseconds off = sched.now();
  set(Tim1::kBDTR, 150 | Tim1::kOSSI);
  EXPECT_EQ(a.drive(8), PinDrive::kLow);
  EXPECT_EQ(b.drive(13), PinDrive::kLow);
  sched.run_until(off + kDeadTime150);
  EXPECT_EQ(a.drive(8), PinDrive::kHigh);
  EXPECT_EQ(b.drive(13), PinDrive::kLow);
  EXPECT_EQ(log.edges(kPA8, PinDrive::kHigh, off).at(0), off + kDeadTime150);
}

TEST_F(Tim1Fixture, SingleOutputAndOffStateRunMode) {
  configure(500, 500, 500);
  set(Tim1::kCCER, 0x1);  // CC1E only: no dead time, CH1N not driven
  start(0);
  sched.run_until(valley(2));
  EXPECT_EQ(log.edges(kPA8, PinDrive::kHigh, valley(1)).at(0), valley(2) - 500 * kTick);
  EXPECT_EQ(b.drive(13), PinDrive::kFloating);
  set(Tim1::kBDTR, 150 | Tim1::kMOE | Tim1::kOSSR);  // OSSR: disabled output at its inactive level
  EXPECT_EQ(b.drive(13), PinDrive::kLow);
  set(Tim1::kCCER, 0x1 | 0x2 | 0x8);  // CC1P and CC1NP invert both outputs
  EXPECT_EQ(b.drive(13), PinDrive::kHigh);
}

// The output control table of the reference manual (TIM1 CCER), channel 1
// in steady state (after the dead time), reference active, CC1P = CC1NP = 0,
// idle levels OIS1 = 1, OIS1N = 0 so that idle and inactive differ.
struct OutputStateCase {
  const char* name;
  bool moe, ossi, ossr, cc1e, cc1ne;
  PinDrive oc1, oc1n;
};

TEST_F(Tim1Fixture, OutputStatesFollowTheOutputControlTable) {
  constexpr PinDrive Z = PinDrive::kFloating, H = PinDrive::kHigh, L = PinDrive::kLow;
  const OutputStateCase cases[] = {
      {"run, both disabled", true, false, false, false, false, Z, Z},
      {"run, CH1N only", true, false, false, false, true, Z, H},
      {"run, CH1 only", true, false, false, true, false, H, Z},
      {"run, complementary", true, false, false, true, true, H, L},
      {"run OSSR, both disabled: not driven", true, false, true, false, false, Z, Z},
      {"run OSSR, CH1N only: CH1 inactive", true, false, true, false, true, L, H},
      {"run OSSR, CH1 only: CH1N inactive", true, false, true, true, false, H, L},
      {"run OSSR, complementary", true, false, true, true, true, H, L},
      {"idle, OSSI off", false, false, true, true, true, Z, Z},
      {"idle OSSI, both disabled: not driven", false, true, false, false, false, Z, Z},
      {"idle OSSI, CH1 only: both at idle level", false, true, false, true, false, H, L},
      {"idle OSSI, CH1N only: both at idle level", false, true, false, false, true, H, L},
      {"idle OSSI, complementary: idle levels", false, true, true, true, true, H, L},
  };
  configure(500, 500, 500);
  set(Tim1::kCR2, reg(Tim1::kCR2) | (1U << Tim1::kOisShift));  // OIS1 = 1
  for (const auto& c : cases) {
    set(Tim1::kCCER, (c.cc1e ? 0x1U : 0U) | (c.cc1ne ? 0x4U : 0U));
    set(Tim1::kBDTR, 150 | (c.moe ? Tim1::kMOE : 0U) | (c.ossi ? Tim1::kOSSI : 0U) | (c.ossr ? Tim1::kOSSR : 0U));
    sched.run_until(sched.now() + 2 * kDeadTime150);
    EXPECT_EQ(a.drive(8), c.oc1) << c.name << ": CH1 (PA8)";
    EXPECT_EQ(b.drive(13), c.oc1n) << c.name << ": CH1N (PB13)";
  }
}

TEST_F(Tim1Fixture, ForcedAndFrozenModes) {
  configure(500, 500, 500);
  start(0);
  sched.run_until(100 * kTick);  // reference high (counter below 500)
  set(Tim1::kCCMR1, (Tim1::kForceInactive << 4) | (Tim1::kFrozen << 12));
  EXPECT_EQ(a.drive(8), PinDrive::kLow);
  EXPECT_EQ(b.drive(13), PinDrive::kLow) << "the complement waits the dead time";
  sched.run_until(sched.now() + kDeadTime150);
  EXPECT_EQ(b.drive(13), PinDrive::kHigh);
  EXPECT_EQ(a.drive(9), PinDrive::kHigh) << "frozen keeps the level";
  sched.run_until(3 * kPeriod);
  EXPECT_EQ(a.drive(9), PinDrive::kHigh);
  EXPECT_TRUE(log.edges(kPA9, PinDrive::kLow, 200 * kTick).empty());
}

TEST_F(Tim1Fixture, KernelClockChangeStretchesThePeriod) {
  configure(500, 500, 500);
  start(0);
  sched.run_until(valley(1));
  clocks.timer = 16'000'000;  // clock security system fell back to HSI
  clocks.change(valley(1));
  trgo_rises.clear();
  sched.run_until(valley(1) + 2 * kPeriod * 100 / 16);
  ASSERT_GE(trgo_rises.size(), 2u);
  EXPECT_EQ(trgo_rises[0], valley(1) + 999 * 5 * period_ps(16'000'000));
  EXPECT_EQ(trgo_rises[1] - trgo_rises[0], 999 * 5 * period_ps(16'000'000));
  EXPECT_EQ(tim.dead_time(), 172 * period_ps(16'000'000));
}

TEST_F(Tim1Fixture, BusAccessRules) {
  tim.read(Tim1::kCNT, 1);       // byte access is not supported on TIM1
  tim.write(0x50, 0, 4);         // beyond DMAR
  ASSERT_EQ(errors.entries().size(), 2u);
  EXPECT_EQ(errors.entries()[1].address, Tim1::kBase + 0x50);
  tim.write(Tim1::kARR, 0x1234, 2);
  EXPECT_EQ(reg(Tim1::kARR), 0x1234u);
  EXPECT_EQ(reg(Tim1::kEGR), 0u);
}

// A long run keeps every edge: two per period on each of the six pins.
TEST_F(Tim1Fixture, OneSecondOfPwmHasEveryEdge) {
  configure(100, 500, 900);
  start(0);
  sched.run_until(kPsPerSecond);
  const std::size_t periods = kPsPerSecond / kPeriod;
  EXPECT_NEAR(static_cast<double>(log.events.size()), static_cast<double>(periods * 6 * 2), 24.0);
}

// The short path of the inverter's channels (a match or a dead-time end of
// a channel with CCxE, CCxNE and MOE set) against the general one, each
// set-up run on two timers with the same register writes at the same times:
// the same pin edges, TRGO rises, interrupt lines and SR/CNT readings, with
// the edges as events and as lazy steps handed to an output sink.
struct Write {
  Picoseconds at;
  std::uint32_t offset, value;
};
struct PathCase {
  const char* name;
  std::uint32_t ccr1, ccr2, ccr3, dtg, ocmode, cr1_extra;
  std::vector<Write> writes;  // after the start, in time order
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PairShortcut : public ::testing::TestWithParam<std::tuple<PathCase, bool>> {};

struct PathRun {
  std::vector<std::tuple<std::string, PinDrive, Picoseconds>> edges;
  std::vector<Picoseconds> trgo_rises;
  std::vector<std::tuple<unsigned, bool, Picoseconds>> irq;
  std::vector<std::uint32_t> reads;
};

PathRun run_path(const PathCase& c, bool shortcut, bool lazy) {
  struct Sink final : Tim1::OutputSink {
    void output_changed(unsigned o, PinDrive level, Picoseconds when) override {
      edges->emplace_back("OUT" + std::to_string(o), level, when);
    }
    std::vector<std::tuple<std::string, PinDrive, Picoseconds>>* edges = nullptr;
  };
  Tim1Bench bench;
  PathRun r;
  Sink sink;
  sink.edges = &r.edges;
  bench.tim.set_pair_shortcut(shortcut);
  if (lazy) {
    bench.tim.set_output_sink(&sink);
    bench.tim.set_lazy_outputs(true);
  }
  bench.configure(c.ccr1, c.ccr2, c.ccr3, c.dtg, c.ocmode, c.cr1_extra);
  bench.start(kPsPerUs);
  for (const Write& w : c.writes) {
    bench.sched.run_until(bench.t0 + w.at);
    bench.set(w.offset, w.value);
    r.reads.push_back(bench.reg(Tim1::kSR));
    r.reads.push_back(bench.reg(Tim1::kCNT));
  }
  bench.sched.run_until(bench.t0 + 12 * kPeriod);
  bench.sched.catch_up(bench.sched.now());
  for (const PinEvent& e : bench.log.events) r.edges.emplace_back(e.pin.name(), e.drive, e.when);
  r.trgo_rises = bench.trgo_rises;
  for (const auto& ch : bench.irq.changes) r.irq.emplace_back(ch.irq, ch.level, ch.when);
  return r;
}

TEST_P(PairShortcut, GivesWhatTheGeneralPathGives) {
  const auto& [c, lazy] = GetParam();
  const PathRun general = run_path(c, false, lazy);
  const PathRun shortcut = run_path(c, true, lazy);
  ASSERT_GT(general.edges.size(), 24u);
  ASSERT_EQ(shortcut.edges.size(), general.edges.size());
  for (std::size_t i = 0; i < general.edges.size(); ++i) ASSERT_EQ(shortcut.edges[i], general.edges[i]) << "edge " << i;
  EXPECT_EQ(shortcut.trgo_rises, general.trgo_rises);
  EXPECT_EQ(shortcut.irq, general.irq);
  EXPECT_EQ(shortcut.reads, general.reads);
}

constexpr std::uint32_t kPwm1NoPreload = Tim1::kPwm1 << 4;
constexpr std::uint32_t kCms3 = 3U << Tim1::kCmsShift;
constexpr std::uint32_t kMoeDt150 = Tim1::kMOE | 150;

INSTANTIATE_TEST_SUITE_P(
    Tim1, PairShortcut,
    ::testing::Combine(
        ::testing::Values(
            // Compare values change every period, two channels equal (their
            // edges at the same instants), one near each end of the count.
            PathCase{"InverterSetUp",
                     300, 500, 500, 150, kPwm1Preload, 0,
                     {{kPeriod / 3, Tim1::kCCR1, 20},
                      {kPeriod + kPeriod / 5, Tim1::kCCR2, 980},
                      {2 * kPeriod, Tim1::kCCR3, 0},
                      {3 * kPeriod + 7 * kTick, Tim1::kCCR1, 999}}},
            // No dead time: both outputs move at the match.
            PathCase{"NoDeadTime", 250, 250, 750, 0, kPwm1Preload, 0,
                     {{2 * kPeriod + 3 * kTick, Tim1::kCCR2, 10}}},
            // A dead time longer than the pulses: they vanish.
            PathCase{"DeadTimeSwallowsPulses", 40, 960, 500, 0xFF, kPwm1Preload, 0, {}},
            // PWM mode 2 with every output inverted, then the dead time and
            // CKD changed mid-period.
            PathCase{"Mode2InvertedOutputs",
                     200, 600, 800, 150, kPwm2Preload, 0,
                     {{kPeriod / 7, Tim1::kCCER, 0xFFF},
                      {2 * kPeriod + kPeriod / 3, Tim1::kBDTR, Tim1::kMOE | 7},
                      {4 * kPeriod + kPeriod / 9, Tim1::kCR1, kCms1 | Tim1::kCEN | (1U << Tim1::kCkdShift)}}},
            // Without preload: compare values move mid-period, one closer to
            // the last match than the dead time.
            PathCase{"CompareValuesAtOnce",
                     300, 500, 700, 150, kPwm1NoPreload, 0,
                     {{kPeriod / 4, Tim1::kCCR1, 310},
                      {kPeriod / 4 + 2 * kTick, Tim1::kCCR2, 240},
                      {3 * kPeriod / 4, Tim1::kCCR3, 702}}},
            // Centre-aligned mode 3 with the CC1 interrupt on, OC1REF and
            // then the compare pulse as TRGO: matches that are events.
            PathCase{"FlagsInterruptsAndTrgoFromTheCompare",
                     300, 500, 700, 150, kPwm1Preload, kCms3 - kCms1,
                     {{kPeriod / 2, Tim1::kDIER, 0x2},
                      {3 * kPeriod, Tim1::kCR2, Tim1::kMmsOc1Ref << Tim1::kMmsShift},
                      {6 * kPeriod, Tim1::kCR2, Tim1::kMmsComparePulse << Tim1::kMmsShift},
                      {8 * kPeriod, Tim1::kDIER, 0}}},
            // Outputs of a pair off and on, MOE cleared mid-period (idle
            // levels after the dead time) and set again.
            PathCase{"OffStatesMidPeriod",
                     300, 500, 700, 150, kPwm1Preload, 0,
                     {{kPeriod / 3, Tim1::kCCER, kAllComplementaryOutputs & ~(1U << 2)},
                      {kPeriod + kPeriod / 2, Tim1::kCCER, kAllComplementaryOutputs},
                      {3 * kPeriod + 11 * kTick, Tim1::kBDTR, Tim1::kOSSI | 150},
                      {3 * kPeriod + 13 * kTick, Tim1::kCR2, kMmsUpdate | (0x15U << Tim1::kOisShift)},
                      {5 * kPeriod + kPeriod / 5, Tim1::kBDTR, kMoeDt150}}}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Lazy" : "Events");
    });

}  // namespace
}  // namespace vboard::test
