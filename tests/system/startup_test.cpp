// Start-up as a debugger sees it: memory at the entry of main, the tick and
// clock state while the start-up sequence runs, and the clock tree after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "firmware_board.h"
#include "reference_manual.h"

namespace systest {
namespace {

using namespace rm;

// The start-up sequence and the first telemetry frames are over by then.
constexpr Picoseconds kStartupDone = 14 * kPsPerMs;

template <typename T>
struct Sample {
  Picoseconds when;
  T value;
};

// Values in the order they appeared, each with the time it was first seen.
template <typename T>
class History {
 public:
  // Appends only when the value differs from the last one kept: 16, 16, 0, 16 is stored as 16, 0,
  // 16, so a return to an old value still shows.
  void see(Picoseconds t, T v) {
    if (samples_.empty() || samples_.back().value != v) samples_.push_back({t, v});
  }
  std::vector<T> values() const {
    std::vector<T> out;
    for (const auto& s : samples_) out.push_back(s.value);
    return out;
  }
  const std::vector<Sample<T>>& samples() const { return samples_; }
  // Gives the all-ones time when v never appeared. That would satisfy an EXPECT_GE, so the tests
  // also compare the full sequence from values().
  Picoseconds first_time(T v) const {
    for (const auto& s : samples_)
      if (s.value == v) return s.when;
    return ~Picoseconds{0};
  }

 private:
  std::vector<Sample<T>> samples_;
};

// Two stages of one run: plain fields frozen at the entry of main, then histories filled by
// polling until kStartupDone.
struct StartupRecord {
  std::unique_ptr<FirmwareBoard> fw;
  bool reached_main = false;
  std::vector<std::uint8_t> bss_at_main;
  std::uint32_t tick_prio_at_main = 0, core_clock_at_main = 0, cpacr_at_main = 0;
  std::uint8_t tick_freq_at_main = 0;
  History<std::uint32_t> systick_load, tick_prio, core_clock, clock_source, tick;
};

// Built on the first call and shared by the tests. The snapshot comes before polling and the
// further run, because code from main on changes the same variables.
const StartupRecord& startup() {
  static const std::unique_ptr<StartupRecord> record = [] {
    auto r = std::make_unique<StartupRecord>();
    r->fw = std::make_unique<FirmwareBoard>();
    FirmwareBoard& fw = *r->fw;
    // The result is kept, not asserted, as this lambda returns a value; the test that needs it
    // checks it.
    r->reached_main = fw.run_to_address(fw.function_address("main"), kMainLimit);
    // The linker symbols mark the bounds by their addresses, so their difference is the size of
    // .bss in bytes.
    const std::uint32_t sbss = fw.symbol_address("_sbss"), ebss = fw.symbol_address("_ebss");
    r->bss_at_main = fw.read_bytes(sbss, ebss - sbss);
    r->tick_prio_at_main = fw.read_u32("uwTickPrio");
    r->tick_freq_at_main = fw.read_u8("uwTickFreq");
    r->core_clock_at_main = fw.read_u32("SystemCoreClock");
    r->cpacr_at_main = fw.reg("SCB", "CPACR");
    StartupRecord* rec = r.get();
    // Polling starts only after main is reached, so the histories leave out the code that runs
    // before it.
    fw.poll(kPollInterval, kStartupDone, [rec](Picoseconds t) {
      const FirmwareBoard& b = *rec->fw;
      rec->systick_load.see(t, b.reg("SysTick", "LOAD"));
      rec->tick_prio.see(t, b.read_u32("uwTickPrio"));
      rec->core_clock.see(t, b.read_u32("SystemCoreClock"));
      rec->clock_source.see(t, (b.reg("RCC", "CFGR") & rcc::kSwsMask) >> rcc::kSwsShift);
      rec->tick.see(t, b.read_u32("uwTick"));
    });
    fw.run_until(kStartupDone);
    return r;
  }();
  return *record;
}

class Startup : public ::testing::Test {
 protected:
  // Fatal here means the test body is skipped, so startup() does not look up symbols in an image
  // that is missing.
  void SetUp() override { ASSERT_TRUE(missing_firmware_message().empty()) << missing_firmware_message(); }
};

TEST_F(Startup, AtMainBssIsZeroAndTheInitialisedGlobalsHoldTheirLoadImage) {
  const StartupRecord& r = startup();
  ASSERT_TRUE(r.reached_main) << "the core never reached main";
  // An empty range would let the search below pass without looking at a byte.
  ASSERT_FALSE(r.bss_at_main.empty());
  const auto nonzero = std::find_if(r.bss_at_main.begin(), r.bss_at_main.end(), [](std::uint8_t b) { return b; });
  EXPECT_EQ(nonzero, r.bss_at_main.end())
      << ".bss byte at offset " << (nonzero - r.bss_at_main.begin()) << " is not zeroed (SRAM was filled with 0xA5)";
  // 16 lies one past the largest four-bit priority, 15, so it marks a tick priority that has not
  // been set yet.
  EXPECT_EQ(r.tick_prio_at_main, 16u);
  EXPECT_EQ(r.tick_freq_at_main, 1u);
  EXPECT_EQ(r.core_clock_at_main, 16000000u);
  EXPECT_EQ(r.cpacr_at_main & scb::kCpacrFpuMask,
            field(scb::kCpFullAccess, scb::kCp10Shift) | field(scb::kCpFullAccess, scb::kCp11Shift))
      << "SystemInit grants CP10/CP11 full access before main";
}

TEST_F(Startup, TickIsReprogrammedForTheNewCoreClockAtTheSwitchToThePll) {
  const StartupRecord& r = startup();
  // SysTick counts LOAD + 1 cycles per period: 16 MHz / 1000 - 1 = 15999 before the switch, 100
  // MHz / 1000 - 1 = 99999 after it.
  EXPECT_EQ(r.systick_load.values(), (std::vector<std::uint32_t>{0, 15999, 99999}));
  EXPECT_EQ(r.tick_prio.values(), (std::vector<std::uint32_t>{16, 0}));
  EXPECT_EQ(r.core_clock.values(), (std::vector<std::uint32_t>{16000000, 100000000}));
  EXPECT_EQ(r.clock_source.values(), (std::vector<std::uint32_t>{rcc::kClockHsi, rcc::kClockPll}));
  const Picoseconds pll_at = r.clock_source.first_time(rcc::kClockPll);
  EXPECT_LT(r.systick_load.first_time(15999), pll_at);
  // Equality is allowed because one poll may see the clock switch and the new reload value
  // together.
  EXPECT_GE(r.systick_load.first_time(99999), pll_at);
  EXPECT_GE(r.core_clock.first_time(100000000), pll_at);

  // uwTick counts one per millisecond on both sides of the switch. A tick
  // that falls into a control step waits for its end (SysTick and the ADC
  // interrupt share group priority 0), so an interval may stretch by up to
  // the longest step of the image.
  const double longest_step_us =
      double(r.fw->board().cpu().exception_timing(kAdcException).max) * 1e6 / double(r.core_clock.values().back());
  const auto& ticks = r.tick.samples();
  ASSERT_GE(ticks.size(), 10u);
  // ticks[0] is the value found when polling began, not an increment, so the span up to ticks[1]
  // is not a full period and the first interval checked ends at ticks[2].
  for (std::size_t i = 2; i < ticks.size(); ++i) {
    // HAL_InitTick restarts the counter at the switch: that one interval is short or long.
    if (ticks[i - 1].when < pll_at && ticks[i].when >= pll_at) continue;
    SCOPED_TRACE(testing::Message() << "uwTick " << ticks[i].value << " at " << ticks[i].when / kPsPerUs << " us");
    // A tick lost between polls would show as a step of 2.
    EXPECT_EQ(ticks[i].value, ticks[i - 1].value + 1);
    // Both ends of an interval are poll times, each up to one poll interval late, hence the factor
    // 2.
    EXPECT_NEAR(double(ticks[i].when - ticks[i - 1].when) / kPsPerUs, 1000.0,
                2.0 * kPollInterval / kPsPerUs + longest_step_us);
  }
  EXPECT_LT(ticks[1].when, pll_at) << "the tick runs before the clock switch";
}

TEST_F(Startup, ClockTreeRunsFromThePllAt100MHzWithTheClockSecuritySystemOn) {
  const StartupRecord& r = startup();
  // With SYSCLK at 100 MHz these divisors imply a 25 MHz crystal: 25 / 12 x 96 = 200 MHz, halved
  // to 100; the Q output is 200 / 4 = 50 MHz.
  constexpr std::uint32_t kPllm = 12, kPlln = 96, kPllq = 4;
  // Each row gives a mask and the value expected under it. A bit in the mask but not in the value
  // must read 0, as kCrHseByp in the first row.
  const std::vector<RegisterExpectation> table = {
      {"RCC", "CR", rcc::kCrHseOn | rcc::kCrHseRdy | rcc::kCrHseByp | rcc::kCrCssOn | rcc::kCrPllOn | rcc::kCrPllRdy,
       rcc::kCrHseOn | rcc::kCrHseRdy | rcc::kCrCssOn | rcc::kCrPllOn | rcc::kCrPllRdy,
       "crystal oscillator (not bypass) and PLL ready, CSS on"},
      {"RCC", "PLLCFGR", rcc::kPllcfgrFields,
       field(kPllm, rcc::kPllmShift) | field(kPlln, rcc::kPllnShift) | field(rcc::kPllpDiv2, rcc::kPllpShift) |
           rcc::kPllSrcHse | field(kPllq, rcc::kPllqShift),
       "HSE / 12 x 96 / 2, Q 4"},
      {"RCC", "CFGR", rcc::kCfgrClockFields,
       field(rcc::kClockPll, rcc::kSwShift) | field(rcc::kClockPll, rcc::kSwsShift) |
           field(rcc::kHpreDiv1, rcc::kHpreShift) | field(rcc::kPpreDiv2, rcc::kPpre1Shift) |
           field(rcc::kPpreDiv1, rcc::kPpre2Shift),
       "SYSCLK = PLL, AHB /1, APB1 /2, APB2 /1"},
      {"FLASH", "ACR", flash::kAcrFields,
       field(3, flash::kLatencyShift) | flash::kPrftEn | flash::kIcEn | flash::kDcEn,
       "3 wait states, prefetch, instruction and data caches"},
      {"PWR", "CR", pwr::kVosMask, field(pwr::kVosScale1, pwr::kVosShift), "regulator scale 1"},
      {"SCB", "CPACR", scb::kCpacrFpuMask,
       field(scb::kCpFullAccess, scb::kCp10Shift) | field(scb::kCpFullAccess, scb::kCp11Shift),
       "CP10/CP11 full access"},
      {"SCB", "AIRCR", scb::kPrigroupMask, field(3, scb::kPrigroupShift),
       "PRIGROUP 3: four pre-emption bits, no sub-priority"},
      {"SCB", "VTOR", ~0u, 0, "vector table left at the boot alias"},
      {"SCB", "SHPR3", mask(8, scb::kSystickPriorityShift), 0, "SysTick at priority 0"},
      {"SysTick", "LOAD", ~0u, 99999, "1 ms at 100 MHz"},
      {"SysTick", "CTRL", systick::kCtrlFields, systick::kCtrlFields, "counter and interrupt on, core clock"},
  };
  expect_registers(*r.fw, table);

  // The board model's own clock tree gives the resulting frequencies, a check beside the register
  // fields: APB1 runs at 100 / 2 = 50 MHz.
  const vboard::ClockTree& clocks = r.fw->board().peripherals().clocks();
  EXPECT_EQ(clocks.sysclk_hz(), 100000000u);
  EXPECT_EQ(clocks.hclk_hz(), 100000000u);
  EXPECT_EQ(clocks.pclk1_hz(), 50000000u);
  EXPECT_EQ(clocks.pclk2_hz(), 100000000u);
  EXPECT_EQ(r.fw->read_u32("SystemCoreClock"), 100000000u);
  EXPECT_EQ(r.fw->read_u32("uwTickPrio"), 0u);
}

}  // namespace
}  // namespace systest
