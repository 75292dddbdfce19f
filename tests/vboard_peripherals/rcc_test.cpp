// RCC, FLASH interface and PWR through their bus interfaces.

#include <gtest/gtest.h>

#include "test_support.h"
#include "vboard/peripherals/flash_interface.h"
#include "vboard/peripherals/pwr.h"
#include "vboard/peripherals/rcc.h"

namespace vboard::test {
namespace {

using periph::FlashInterface;
using periph::Pwr;
using periph::Rcc;
using periph::bit;

// The 25 MHz crystal / 12 x 96 gives a 200 MHz VCO. The P field 0 divides it by 2 for the 100 MHz
// system clock and Q = 4 gives the 50 MHz that pll_q_hz() returns.
constexpr std::uint32_t kPllcfgr100MHz = 12U | (96U << 6) | (0U << 16) | Rcc::kPLLSRC | (4U << 24);
constexpr std::uint32_t kCfgrPpre1Div2 = 0b100U << Rcc::kPpre1Shift;
// SWS reports the source in use two bits above SW, so the same code 0b10 is compared there shifted
// by 2.
constexpr std::uint32_t kSwPll = 0b10, kSwsPll = 0b10U << 2;

// Drives one Rcc as firmware would, by register reads and writes, while the test moves simulated
// time by hand. Ready flags and clock switches come from the scheduler, so a register write that
// starts a clock shows its effect only after run_until has passed the delay. The clock changes,
// the interrupt lines and the guest errors are recorded for the checks.
struct RccFixture : ::testing::Test {
  explicit RccFixture(CrystalConfig crystal = {}) : irq(sched), rcc(sched, errors, irq, crystal) {
    rcc.on_change([this](Picoseconds t) { changes.push_back(t); });
  }
  std::uint32_t reg(std::uint32_t off) { return rcc.read(off, 4); }
  void set(std::uint32_t off, std::uint32_t v) { rcc.write(off, v, 4); }
  // The firmware's bring-up: HSE on, PLL 25 MHz / 12 x 96 / 2, APB1 / 2, SW = PLL.
  void bring_up_pll() {
    set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kHSEON);
    // Longer than the 2 ms the default crystal needs, so the PLL is configured with its input
    // already running.
    sched.run_until(sched.now() + 3 * kPsPerMs);
    set(Rcc::kPLLCFGR, kPllcfgr100MHz);
    set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kPLLON);
    sched.run_until(sched.now() + 300 * kPsPerUs);
    set(Rcc::kCFGR, kCfgrPpre1Div2 | kSwPll);
    // The switch itself takes four HSI cycles (250 ns). Called at time 0 the whole bring-up ends
    // at 3.31 ms, which FailingCrystal needs to be before its failure at 10 ms.
    sched.run_until(sched.now() + 10 * kPsPerUs);
  }
  // Members are constructed in this order: irq and rcc take the scheduler, and rcc also takes
  // errors and irq, so those must stay above it.
  Scheduler sched;
  GuestErrors errors;
  FakeIrq irq;
  Rcc rcc;
  // The time passed to each clock change callback, in the order of the calls.
  std::vector<Picoseconds> changes;
};

TEST_F(RccFixture, ResetValuesFollowTheReferenceManual) {
  struct Case {
    std::uint32_t offset, value;
  };
  const Case cases[] = {
      {Rcc::kCR, 0x00000083},        {Rcc::kPLLCFGR, 0x24003010},   {Rcc::kCFGR, 0},
      {Rcc::kCIR, 0},                {Rcc::kAHB1ENR, 0},            {Rcc::kAPB2ENR, 0},
      {Rcc::kAHB1LPENR, 0x0061900F}, {Rcc::kAPB1LPENR, 0x10E2C80F}, {Rcc::kAPB2LPENR, 0x00077930},
      {Rcc::kCSR, 0x0E000000},       {Rcc::kPLLI2SCFGR, 0x24003010}, {Rcc::kDCKCFGR, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(reg(c.offset), c.value) << "offset " << c.offset;
  // With CFGR at 0 the 16 MHz HSI reaches every bus undivided.
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
  EXPECT_EQ(rcc.pclk2_hz(), 16'000'000u);
  EXPECT_TRUE(errors.entries().empty());
}

TEST_F(RccFixture, HseReadyAfterItsStartUpTime) {
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kHSEON);
  // HSEON was written at time 0, so the ready edge is due at exactly 2 ms; the checks one
  // picosecond apart pin it.
  sched.run_until(2 * kPsPerMs - 1);
  EXPECT_FALSE(reg(Rcc::kCR) & Rcc::kHSERDY);
  sched.run_until(2 * kPsPerMs);
  EXPECT_TRUE(reg(Rcc::kCR) & Rcc::kHSERDY);
  // The flag latches although its interrupt enable bit is clear; the enable only decides whether
  // the line rises.
  EXPECT_TRUE(reg(Rcc::kCIR) & Rcc::kHSERDYF);
  // HSERDYC clears the flag.
  set(Rcc::kCIR, Rcc::kHSERDYF << 16);
  EXPECT_FALSE(reg(Rcc::kCIR) & Rcc::kHSERDYF);
}

TEST_F(RccFixture, PllClockTreeAndSwitch) {
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kHSEON);
  set(Rcc::kPLLCFGR, kPllcfgr100MHz);
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kPLLON);  // waits for the HSE, then locks
  // The lock time counts from HSE ready at 2 ms, not from the PLLON write at time 0.
  sched.run_until(2 * kPsPerMs + Rcc::kPllLockTime - 1);
  EXPECT_FALSE(rcc.pll_ready());
  sched.run_until(2 * kPsPerMs + Rcc::kPllLockTime);
  EXPECT_TRUE(rcc.pll_ready());
  EXPECT_EQ(rcc.pll_q_hz(), 50'000'000u);

  // PLLCFGR is frozen while the PLL runs.
  set(Rcc::kPLLCFGR, 16);
  // The refused write leaves the earlier value. Bit 29 was not in that value either, but reads as
  // set, as it does after reset.
  EXPECT_EQ(reg(Rcc::kPLLCFGR), kPllcfgr100MHz | bit(29));
  EXPECT_EQ(errors.entries().size(), 1u);

  const Picoseconds t_switch = sched.now();
  set(Rcc::kCFGR, kCfgrPpre1Div2 | kSwPll);
  EXPECT_EQ(reg(Rcc::kCFGR) & Rcc::kSwsMask, 0u) << "SWS follows SW only after the switch delay";
  // Still on HSI here: 16 MHz / 2 = 8 MHz, before the PLL takes over.
  EXPECT_EQ(rcc.pclk1_hz(), 8'000'000u) << "the prescaler applies at once";
  sched.run_until(t_switch + 1 * kPsPerUs);
  EXPECT_EQ(reg(Rcc::kCFGR) & Rcc::kSwsMask, kSwsPll);
  EXPECT_EQ(rcc.sysclk_hz(), 100'000'000u);
  EXPECT_EQ(rcc.hclk_hz(), 100'000'000u);
  EXPECT_EQ(rcc.pclk1_hz(), 50'000'000u);
  EXPECT_EQ(rcc.pclk2_hz(), 100'000'000u);
  EXPECT_EQ(rcc.apb2_timer_hz(), 100'000'000u);
  ASSERT_FALSE(changes.empty());
  // The delay is counted in cycles of the old clock: 4 x 62,500 ps = 250,000 ps after the write.
  // The callback gets that moment, not the later time run_until stopped at. Only the last entry is
  // compared, so earlier changes do not matter.
  EXPECT_EQ(changes.back(), t_switch + Rcc::kSwitchCycles * period_ps(16'000'000));

  // The PLL cannot be stopped while it is the system clock.
  set(Rcc::kCR, reg(Rcc::kCR) & ~Rcc::kPLLON);
  EXPECT_TRUE(reg(Rcc::kCR) & Rcc::kPLLON);
}

TEST_F(RccFixture, SwitchToASourceThatIsNotReadyHappensWhenItBecomesReady) {
  set(Rcc::kCFGR, 0b01);  // HSE, still off
  // The request stays pending in SW while the HSE is off, and the system stays on HSI.
  sched.run_until(1 * kPsPerMs);
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kHSEON);
  // HSEON was written at 1 ms, so the HSE is ready at 3 ms and the pending switch follows without
  // another CFGR write.
  sched.run_until(4 * kPsPerMs);
  EXPECT_EQ(rcc.sysclk_hz(), 25'000'000u);
  EXPECT_EQ(reg(Rcc::kCFGR) & Rcc::kSwsMask, 0b01U << 2);
}

// With TIMPRE clear the timers get PCLK2 when APB2 is undivided, otherwise twice PCLK2. With
// TIMPRE set they get HCLK for the divider 4 and four times PCLK2 for 8. The row 0b1011, 0b111
// divides by 16 twice: 16 MHz to 1 MHz to 62.5 kHz, and the timer runs at 125 kHz.
TEST_F(RccFixture, BusPrescalersAndTimerClock) {
  struct Case {
    unsigned hpre, ppre2;
    bool timpre;
    std::uint64_t hclk, pclk2, timer;
  };
  const Case cases[] = {
      {0b0000, 0b000, false, 16'000'000, 16'000'000, 16'000'000},
      {0b1000, 0b000, false, 8'000'000, 8'000'000, 8'000'000},
      {0b0000, 0b100, false, 16'000'000, 8'000'000, 16'000'000},
      {0b0000, 0b101, false, 16'000'000, 4'000'000, 8'000'000},
      {0b1011, 0b111, false, 1'000'000, 62'500, 125'000},
      {0b0000, 0b101, true, 16'000'000, 4'000'000, 16'000'000},
      {0b0000, 0b110, true, 16'000'000, 2'000'000, 8'000'000},
  };
  // All rows share one Rcc and no time passes between them: the prescalers act at once, without
  // the delay of a source switch.
  for (const auto& c : cases) {
    set(Rcc::kDCKCFGR, c.timpre ? Rcc::kTIMPRE : 0);
    set(Rcc::kCFGR, (c.hpre << Rcc::kHpreShift) | (c.ppre2 << Rcc::kPpre2Shift));
    EXPECT_EQ(rcc.hclk_hz(), c.hclk);
    EXPECT_EQ(rcc.pclk2_hz(), c.pclk2);
    EXPECT_EQ(rcc.apb2_timer_hz(), c.timer) << "hpre " << c.hpre << " ppre2 " << c.ppre2;
  }
}

TEST_F(RccFixture, InvalidPllConfigurationNeverLocks) {
  set(Rcc::kPLLCFGR, 1U | (96U << 6));  // PLLM = 1 is not allowed
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kPLLON);
  // PLLSRC is clear, so the input is the running HSI and the missing lock can only come from the
  // PLLM value, not from waiting for the HSE.
  sched.run_until(5 * kPsPerMs);
  EXPECT_FALSE(rcc.pll_ready());
  EXPECT_FALSE(errors.entries().empty());
}

struct NoCrystal : RccFixture {
  // The three values are whether the crystal works, its start-up time and the optional time at
  // which it stops.
  NoCrystal() : RccFixture(CrystalConfig{false, 2 * kPsPerMs, std::nullopt}) {}
};

TEST_F(NoCrystal, HseNeverBecomesReady) {
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kHSEON);
  sched.run_until(200 * kPsPerMs);
  EXPECT_FALSE(reg(Rcc::kCR) & Rcc::kHSERDY);
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
}

// The same fixture reaches HSERDY at 2 ms without HSEBYP, so the bypass bit alone makes the
// difference here.
TEST_F(RccFixture, BypassWithoutExternalClockNeverReady) {
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kHSEBYP);
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kHSEON);
  sched.run_until(50 * kPsPerMs);
  EXPECT_TRUE(reg(Rcc::kCR) & Rcc::kHSEBYP);
  EXPECT_FALSE(reg(Rcc::kCR) & Rcc::kHSERDY);
}

struct FailingCrystal : RccFixture {
  // An absolute simulated time, not a delay after HSEON; the tests below place their steps by
  // counting back from it.
  static constexpr Picoseconds kFail = 10 * kPsPerMs;
  FailingCrystal() : RccFixture(CrystalConfig{true, 2 * kPsPerMs, kFail}) {}
};

TEST_F(FailingCrystal, ClockSecuritySystemFallsBackToHsiAndRaisesNmi) {
  bring_up_pll();
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kCSSON);
  ASSERT_EQ(rcc.sysclk_hz(), 100'000'000u);
  sched.run_until(kFail - 1);
  EXPECT_TRUE(irq.nmi_times.empty());
  sched.run_until(kFail);
  ASSERT_EQ(irq.nmi_times.size(), 1u);
  EXPECT_EQ(irq.nmi_times[0], kFail);
  const std::uint32_t cr = reg(Rcc::kCR);
  EXPECT_FALSE(cr & (Rcc::kHSEON | Rcc::kHSERDY | Rcc::kPLLON | Rcc::kPLLRDY));
  EXPECT_TRUE(cr & Rcc::kHSIRDY);
  EXPECT_EQ(reg(Rcc::kCFGR) & (Rcc::kSwMask | Rcc::kSwsMask), 0u);
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
  // The fallback to HSI happens at the failure itself, without the four-cycle delay of a requested
  // switch.
  EXPECT_EQ(changes.back(), kFail);
  EXPECT_TRUE(reg(Rcc::kCIR) & Rcc::kCSSF);
  set(Rcc::kCIR, Rcc::kCSSC);
  EXPECT_FALSE(reg(Rcc::kCIR) & Rcc::kCSSF);
  // HSE cannot be restarted on a dead crystal.
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kHSEON);
  // Ten start-up times, so a restart that was merely slow would show.
  sched.run_until(kFail + 20 * kPsPerMs);
  EXPECT_FALSE(reg(Rcc::kCR) & Rcc::kHSERDY);
}

// The crystal stops after HSERDY, while the PLL is locking: the PLL never
// locks on the dead input and nothing switches (the firmware's PLL wait
// times out).
TEST_F(FailingCrystal, PllWhoseInputStopsWhileLockingNeverLocks) {
  // HSEON at 7 ms makes the HSE ready at 9 ms, leaving 1 ms of working crystal.
  sched.run_until(kFail - 3 * kPsPerMs);
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kHSEON);
  sched.run_until(kFail - 50 * kPsPerUs);
  ASSERT_TRUE(reg(Rcc::kCR) & Rcc::kHSERDY);
  set(Rcc::kPLLCFGR, kPllcfgr100MHz);
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kPLLON);  // would lock 100 us after the failure
  set(Rcc::kCFGR, kSwPll);                      // switch waits for the lock
  sched.run_until(kFail + 5 * kPsPerMs);
  const std::uint32_t cr = reg(Rcc::kCR);
  EXPECT_TRUE(cr & Rcc::kPLLON);
  EXPECT_FALSE(cr & (Rcc::kPLLRDY | Rcc::kHSERDY));
  EXPECT_EQ(reg(Rcc::kCFGR) & Rcc::kSwsMask, 0u) << "still on HSI";
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
  // CSSON was never set, so the failure raises no NMI. It is no guest error either, since the
  // system clock does not depend on the crystal.
  EXPECT_TRUE(irq.nmi_times.empty());
  EXPECT_TRUE(errors.entries().empty());
}

// The crystal stops between SW = PLL and the switch: the PLL loses its
// lock and the switch never happens.
TEST_F(FailingCrystal, SwitchToAPllThatLosesItsInputNeverHappens) {
  sched.run_until(kFail - 3 * kPsPerMs);
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kHSEON);
  sched.run_until(kFail - 500 * kPsPerUs);
  set(Rcc::kPLLCFGR, kPllcfgr100MHz);
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kPLLON);
  // The switch requested here would complete 150 ns after the crystal stops: 250 ns of delay less
  // the 100 ns that remain.
  sched.run_until(kFail - 100 * kPsPerNs);
  ASSERT_TRUE(reg(Rcc::kCR) & Rcc::kPLLRDY);
  set(Rcc::kCFGR, kSwPll);  // four HSI cycles (250 ns) to switch
  sched.run_until(kFail + kPsPerMs);
  EXPECT_FALSE(reg(Rcc::kCR) & Rcc::kPLLRDY) << "lock lost";
  EXPECT_EQ(reg(Rcc::kCFGR) & Rcc::kSwsMask, 0u) << "still on HSI";
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
  EXPECT_TRUE(errors.entries().empty());
}

// The crystal stops under a running PLL before CSSON is set: the PLL loses
// its lock (its VCO runs on; the model keeps its frequency), no NMI, no
// guest error. CSSON set afterwards finds the failure at once.
TEST_F(FailingCrystal, ClockSecurityEnabledAfterTheFailureTakesOverAtOnce) {
  bring_up_pll();
  ASSERT_EQ(reg(Rcc::kCFGR) & Rcc::kSwsMask, kSwsPll);
  sched.run_until(kFail + 1);
  EXPECT_TRUE(irq.nmi_times.empty());
  EXPECT_FALSE(reg(Rcc::kCR) & (Rcc::kHSERDY | Rcc::kPLLRDY));
  EXPECT_FALSE(reg(Rcc::kCIR) & Rcc::kCSSF);
  EXPECT_EQ(rcc.sysclk_hz(), 100'000'000u);
  EXPECT_TRUE(errors.entries().empty());

  sched.run_until(kFail + 2 * kPsPerUs);
  const Picoseconds enabled = sched.now();
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kCSSON);
  // No run_until lies between the CSSON write and this check, so the NMI must come from within the
  // write.
  ASSERT_EQ(irq.nmi_times.size(), 1u);
  EXPECT_EQ(irq.nmi_times[0], enabled);
  EXPECT_TRUE(reg(Rcc::kCIR) & Rcc::kCSSF);
  EXPECT_FALSE(reg(Rcc::kCR) & (Rcc::kHSEON | Rcc::kPLLON));
  EXPECT_EQ(reg(Rcc::kCFGR) & (Rcc::kSwMask | Rcc::kSwsMask), 0u);
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
  EXPECT_TRUE(errors.entries().empty());
}

TEST_F(FailingCrystal, HseAsTheSystemClockWithoutClockSecurityIsAGuestError) {
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kHSEON);
  sched.run_until(3 * kPsPerMs);
  set(Rcc::kCFGR, 0b01);  // SW = HSE
  sched.run_until(kFail + 1);
  EXPECT_TRUE(irq.nmi_times.empty());
  ASSERT_FALSE(errors.entries().empty()) << "the chip's clock stops here, which the model cannot show";
  // No bus access causes this error, so it is reported against the address of RCC_CR.
  EXPECT_EQ(errors.entries().back().address, Rcc::kBase + Rcc::kCR);
}

TEST_F(RccFixture, ReadyInterruptDrivesTheRccLine) {
  set(Rcc::kCIR, Rcc::kHSERDYF << 8);  // HSERDYIE
  set(Rcc::kCR, reg(Rcc::kCR) | Rcc::kHSEON);
  sched.run_until(3 * kPsPerMs);
  EXPECT_TRUE(irq.level(Rcc::kRccIrq));
  // The line rose at the ready edge, not when the test looked at 3 ms.
  EXPECT_EQ(irq.first_rise(Rcc::kRccIrq), 2 * kPsPerMs);
  set(Rcc::kCIR, (Rcc::kHSERDYF << 8) | (Rcc::kHSERDYF << 16));
  // The clearing write repeats HSERDYIE. Without it the enable would be cleared too, and the line
  // would fall even if the flag had stayed set.
  EXPECT_FALSE(irq.level(Rcc::kRccIrq));
}

TEST_F(RccFixture, BusErrorsAreReportedWithTheirAddress) {
  EXPECT_EQ(rcc.read(0x18, 4), 0u);  // reserved offset
  rcc.write(0x3C, 1, 4);
  EXPECT_EQ(rcc.read(0x31, 2), 0u);  // unaligned half-word
  // Each refused access adds one entry with its own address, in order; refused reads return 0.
  ASSERT_EQ(errors.entries().size(), 3u);
  EXPECT_EQ(errors.entries()[0].address, Rcc::kBase + 0x18);
  EXPECT_EQ(errors.entries()[1].address, Rcc::kBase + 0x3C);
  EXPECT_EQ(errors.entries()[2].address, Rcc::kBase + 0x31);
  // Byte lanes merge into the register: HSEON is bit 0 of byte 2.
  rcc.write(Rcc::kCR + 2, 0x01, 1);
  EXPECT_TRUE(reg(Rcc::kCR) & Rcc::kHSEON);
  // Bit 0 lies in byte 0, which the write to byte 2 must leave alone.
  EXPECT_TRUE(reg(Rcc::kCR) & Rcc::kHSION);
}

TEST_F(RccFixture, EnableRegistersKeepOnlyImplementedBits) {
  set(Rcc::kAHB1ENR, 0xFFFFFFFF);
  EXPECT_EQ(reg(Rcc::kAHB1ENR), 0x0060109Fu);
  set(Rcc::kAPB2ENR, 0xFFFFFFFF);
  EXPECT_EQ(reg(Rcc::kAPB2ENR), 0x00177931u);
  set(Rcc::kAPB1ENR, 0xFFFFFFFF);
  EXPECT_EQ(reg(Rcc::kAPB1ENR), 0x10E2C80Fu);
  EXPECT_TRUE(rcc.enabled(Rcc::Bus::kApb2, Rcc::kTim1En));
  // A reset bit holds the peripheral (and disables its bus interface).
  std::vector<unsigned> reset_bits;
  rcc.on_peripheral_reset([&](Rcc::Bus, unsigned b) { reset_bits.push_back(b); });
  set(Rcc::kAPB2RSTR, bit(Rcc::kUsart1En));
  // The enable and reset registers share bit positions, so kUsart1En serves for both.
  EXPECT_EQ(reset_bits, std::vector<unsigned>{Rcc::kUsart1En});
  // The enable bit is still set from the all-ones write above; the held reset alone makes
  // enabled() false.
  EXPECT_FALSE(rcc.enabled(Rcc::Bus::kApb2, Rcc::kUsart1En));
}

// --- FLASH and PWR -------------------------------------------------------------

struct PowerFixture : RccFixture {
  PowerFixture()
      : flash(sched, errors, rcc), pwr(sched, errors, rcc, [this] { return rcc.pll_ready(); }) {
    // Both checks depend on the clock speed, so they run again at every clock change.
    rcc.on_change([this](Picoseconds) {
      flash.check_wait_states();
      pwr.check_voltage_scale();
    });
  }
  FlashInterface flash;
  Pwr pwr;
};

TEST_F(PowerFixture, FlashAccessControlReadsBack) {
  EXPECT_EQ(flash.read(FlashInterface::kACR, 4), 0u);
  EXPECT_EQ(flash.read(FlashInterface::kCR, 4), 0x80000000u);
  EXPECT_EQ(flash.read(FlashInterface::kOPTCR, 4), 0x0FFFAAEDu);
  flash.write(FlashInterface::kACR, 3, 1);  // byte access to the latency field
  flash.write(FlashInterface::kACR, flash.read(FlashInterface::kACR, 4) | FlashInterface::kPRFTEN |
                                        FlashInterface::kICEN | FlashInterface::kDCEN, 4);
  // Latency 3 plus bits 8, 9 and 10 for the prefetch and the two caches; the byte write and the
  // word write both took effect.
  EXPECT_EQ(flash.read(FlashInterface::kACR, 4), 0x703u);
  EXPECT_TRUE(errors.entries().empty());
  flash.write(FlashInterface::kKEYR, 0x45670123, 4);
  ASSERT_EQ(errors.entries().size(), 1u);
  EXPECT_EQ(errors.entries()[0].address, FlashInterface::kBase + FlashInterface::kKEYR);
}

TEST_F(PowerFixture, TooFewWaitStatesOrTooLowVoltageScaleAreReported) {
  struct Case {
    unsigned latency;
    std::uint32_t vos;
    std::size_t errors;
  };
  // At 100 MHz, 3 wait states with VOS 0b11 just suffice; lowering either by one step gives
  // exactly one error.
  const Case cases[] = {{3, 0b11, 0}, {2, 0b11, 1}, {3, 0b10, 1}};
  for (const auto& c : cases) {
    // Each case builds its own set of models, so the clocks start from reset and the error count
    // from 0.
    Scheduler s;
    GuestErrors e;
    FakeIrq i(s);
    Rcc r(s, e, i, {});
    FlashInterface f(s, e, r);
    Pwr p(s, e, r, [&r] { return r.pll_ready(); });
    r.on_change([&](Picoseconds) {
      f.check_wait_states();
      p.check_voltage_scale();
    });
    // Latency and voltage scale go in before the clock is raised, because the check runs when the
    // clock changes.
    f.write(FlashInterface::kACR, c.latency, 4);
    p.write(Pwr::kCR, c.vos << Pwr::kVosShift, 4);
    r.write(Rcc::kCR, r.read(Rcc::kCR, 4) | Rcc::kHSEON, 4);
    s.run_until(3 * kPsPerMs);
    r.write(Rcc::kPLLCFGR, kPllcfgr100MHz, 4);
    r.write(Rcc::kCR, r.read(Rcc::kCR, 4) | Rcc::kPLLON, 4);
    s.run_until(4 * kPsPerMs);
    r.write(Rcc::kCFGR, kCfgrPpre1Div2 | kSwPll, 4);
    s.run_until(5 * kPsPerMs);
    // Without this an error-free case could pass simply because 100 MHz was never reached.
    ASSERT_EQ(r.hclk_hz(), 100'000'000u);
    EXPECT_EQ(e.entries().size(), c.errors) << "latency " << c.latency << " vos " << c.vos;
  }
}

TEST_F(PowerFixture, VoltageScaleAndReadyFlag) {
  EXPECT_EQ(pwr.read(Pwr::kCR, 4), 0x00008000u);
  // 0x8000 holds 0b10 in the VOS field, which is scale 2; setting both bits selects scale 1.
  EXPECT_EQ(pwr.voltage_scale(), 2u);
  pwr.write(Pwr::kCR, Pwr::kVosMask, 4);
  EXPECT_EQ(pwr.voltage_scale(), 1u);
  EXPECT_FALSE(pwr.read(Pwr::kCSR, 4) & Pwr::kVOSRDY) << "the scale applies only with the PLL on";
  // Needed before the bring-up: with latency 0 the fixture's check would report an error at 100
  // MHz and the empty list below would not hold.
  flash.write(FlashInterface::kACR, 3, 4);
  bring_up_pll();
  EXPECT_TRUE(pwr.read(Pwr::kCSR, 4) & Pwr::kVOSRDY);
  EXPECT_TRUE(errors.entries().empty());
  pwr.write(Pwr::kCR, 0x1, 2);  // PWR takes word accesses only
  EXPECT_EQ(errors.entries().size(), 1u);
}

}  // namespace
}  // namespace vboard::test
