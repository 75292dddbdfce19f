/*
 * Models the reset and clock control block: register writes start, stop and select oscillators and
 * PLLs, and ready bits follow later as scheduler events. Each ready handler sets its status bit,
 * raises a CIR flag and, for HSI, HSE and the main PLL, retries a waiting system clock switch.
 * Prescalers and the current source give the bus frequencies, which are recomputed after a change
 * and announced to listeners if they differ. Enable and reset bits combine into per-bus words that
 * the other peripherals read through clock gates. A crystal failure runs through the same state
 * and can force the system back to HSI.
 */
#include "vboard/peripherals/rcc.h"

#include <algorithm>

namespace vboard::periph {
namespace {

// Reset values (RM0383 6.3).
constexpr std::uint32_t kCrReset = 0x00000083;  // HSION, HSIRDY, HSITRIM = 16, HSICAL = 0
constexpr std::uint32_t kPllcfgrReset = 0x24003010;
constexpr std::uint32_t kAhb1lpenrReset = 0x0061900F;
constexpr std::uint32_t kAhb2lpenrReset = 0x00000080;
constexpr std::uint32_t kApb1lpenrReset = 0x10E2C80F;
constexpr std::uint32_t kApb2lpenrReset = 0x00077930;
constexpr std::uint32_t kCsrReset = 0x0E000000;  // PORRSTF, PINRSTF, BORRSTF after power-on
constexpr std::uint32_t kPlli2scfgrReset = 0x24003010;

// Implemented bits of the enable/reset registers of the STM32F411.
constexpr std::uint32_t kAhb1Mask = 0x1FU | bit(7) | bit(12) | bit(21) | bit(22);
// The low-power register has bits 15 and 16 on top of the enable bits; its reset value 0x0061900F
// already has both set, so masking with kAhb1Mask would lose them on the first write.
constexpr std::uint32_t kAhb1LpMask = kAhb1Mask | bit(15) | bit(16);
constexpr std::uint32_t kAhb2Mask = bit(7);
constexpr std::uint32_t kApb1Mask = 0xFU | bit(11) | bit(14) | bit(15) | bit(17) | bit(21) | bit(22) | bit(23) | bit(28);
constexpr std::uint32_t kApb2Mask =
    bit(0) | bit(4) | bit(5) | bit(8) | bit(11) | bit(12) | bit(13) | bit(14) | bit(16) | bit(17) | bit(18) | bit(20);

constexpr std::uint32_t kBdcrMask = 0xFU | (0x3U << 8) | bit(15) | bit(16);
constexpr std::uint32_t kLSION = bit(0), kLSIRDY = bit(1), kRMVF = bit(24);
constexpr std::uint32_t kCsrResetFlags = 0xFEU << 24;
constexpr std::uint32_t kSscgrMask = 0xCFFFFFFFU;
constexpr std::uint32_t kPlli2scfgrMask = 0x3FU | (0x1FFU << 6) | (0x7U << 28);
constexpr std::uint32_t kDckcfgrMask = bit(24);

// PLLM needs no upper limit, because its six-bit field ends at 63.
constexpr unsigned kPllmMin = 2, kPllnMin = 50, kPllnMax = 432;
constexpr std::uint64_t kVcoInMin = 950'000, kVcoInMax = 2'100'000;
constexpr std::uint64_t kVcoOutMin = 100'000'000, kVcoOutMax = 432'000'000;
constexpr std::uint64_t kSysclkMax = 100'000'000;

// With bit 3 clear HCLK is undivided; otherwise the low three bits index the table. The table
// skips 32: 0b1011 gives 16 and 0b1100 gives 64, so a plain shift would be wrong.
unsigned ahb_divider(unsigned hpre) {
  static constexpr unsigned kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return (hpre & 0x8U) ? kDiv[hpre & 0x7U] : 1;
}
// Bit 2 turns the divider on and the low two bits are the exponent: 0b011 gives 1, 0b100 gives 2,
// 0b111 gives 16.
unsigned apb_divider(unsigned ppre) { return (ppre & 0x4U) ? (2U << (ppre & 0x3U)) : 1; }

}  // namespace

Rcc::Rcc(Scheduler& sched, GuestErrors& errors, InterruptController& irq, CrystalConfig crystal)
    : RegisterModel("RCC", kBase, 0x400, kAnyWidth, sched, errors), irq_(irq), crystal_(crystal) {
  reset();
  last_freq_ = frequencies();
  // This event is not kept in a member, so cancel_pending() leaves it alone and a chip reset does
  // not save the crystal from failing.
  if (crystal_.fails_at) sched_.at(*crystal_.fails_at, [this](Picoseconds when) { crystal_failed(when); });
}

void Rcc::cancel_pending() {
  // An event member added for a new delayed action belongs in this list too, or its handler could
  // still fire after a reset.
  for (auto* ev : {&hsi_ready_ev_, &hse_ready_ev_, &pll_lock_ev_, &plli2s_lock_ev_, &switch_ev_, &lsi_ready_ev_})
    cancel_event(sched_, *ev);
}

void Rcc::reset() {
  // Must come first: a start-up or lock event left from before the reset would set its ready bit
  // in the fresh registers. crystal_dead_ is not cleared here, since a reset does not repair a
  // crystal.
  cancel_pending();
  hse_failed_ = false;
  cr_ = kCrReset;
  pllcfgr_ = kPllcfgrReset;
  cfgr_ = 0;
  cir_ = 0;
  ahb1rstr_ = ahb2rstr_ = apb1rstr_ = apb2rstr_ = 0;
  ahb1enr_ = ahb2enr_ = apb1enr_ = apb2enr_ = 0;
  // Runs once both the reset and the enable registers are 0, so every gate closes.
  update_clocked();
  ahb1lpenr_ = kAhb1lpenrReset;
  ahb2lpenr_ = kAhb2lpenrReset;
  apb1lpenr_ = kApb1lpenrReset;
  apb2lpenr_ = kApb2lpenrReset;
  csr_ = kCsrReset;
  sscgr_ = 0;
  plli2scfgr_ = kPlli2scfgrReset;
  dckcfgr_ = 0;
  // BDCR is in the backup domain: a system reset leaves it alone.
  update_irq();
  // Comes last because the frequencies derive from CFGR, PLLCFGR and DCKCFGR; a chip that ran on
  // the PLL drops to HSI here and the listeners hear of it.
  frequencies_may_have_changed(sched_.now());
}

std::vector<std::pair<std::string, std::uint32_t>> Rcc::registers() const {
  return {{"CR", cr_},           {"PLLCFGR", pllcfgr_},     {"CFGR", cfgr_},         {"CIR", cir_},
          {"AHB1RSTR", ahb1rstr_}, {"AHB2RSTR", ahb2rstr_},   {"APB1RSTR", apb1rstr_}, {"APB2RSTR", apb2rstr_},
          {"AHB1ENR", ahb1enr_},   {"AHB2ENR", ahb2enr_},     {"APB1ENR", apb1enr_},   {"APB2ENR", apb2enr_},
          {"AHB1LPENR", ahb1lpenr_}, {"AHB2LPENR", ahb2lpenr_}, {"APB1LPENR", apb1lpenr_}, {"APB2LPENR", apb2lpenr_},
          {"BDCR", bdcr_},         {"CSR", csr_},             {"SSCGR", sscgr_},       {"PLLI2SCFGR", plli2scfgr_},
          {"DCKCFGR", dckcfgr_}};
}

RegisterValue Rcc::peek_register(std::uint32_t offset) const {
  switch (offset) {
    case kCR: return cr_;
    case kPLLCFGR: return pllcfgr_;
    case kCFGR: return cfgr_;
    case kCIR: return cir_;
    case kAHB1RSTR: return ahb1rstr_;
    case kAHB2RSTR: return ahb2rstr_;
    case kAPB1RSTR: return apb1rstr_;
    case kAPB2RSTR: return apb2rstr_;
    case kAHB1ENR: return ahb1enr_;
    case kAHB2ENR: return ahb2enr_;
    case kAPB1ENR: return apb1enr_;
    case kAPB2ENR: return apb2enr_;
    case kAHB1LPENR: return ahb1lpenr_;
    case kAHB2LPENR: return ahb2lpenr_;
    case kAPB1LPENR: return apb1lpenr_;
    case kAPB2LPENR: return apb2lpenr_;
    case kBDCR: return bdcr_;
    case kCSR: return csr_;
    case kSSCGR: return sscgr_;
    case kPLLI2SCFGR: return plli2scfgr_;
    case kDCKCFGR: return dckcfgr_;
    default: return std::nullopt;
  }
}

// Returns false only for an offset without a register. A refused write, such as PLLCFGR with the
// PLL on, is reported where it would change something but still returns true.
bool Rcc::write_register(std::uint32_t offset, std::uint32_t value) {
  const Picoseconds when = now();
  switch (offset) {
    case kCR: write_cr(value, when); break;
    case kPLLCFGR: {
      const std::uint32_t next = (value & kPllcfgrWritable) | kPllcfgrFixedOnes;
      if (cr_ & kPLLON) {
        // RM0383: PLLCFGR may only be written while the PLL is off; the
        // configuration of a running PLL does not change.
        if (next != pllcfgr_) report(offset, "PLLCFGR written while the PLL is on: ignored");
      } else {
        pllcfgr_ = next;
        // The system clock is never on a PLL that is off (it cannot be
        // stopped then), so the frequencies stay; kept in step regardless.
        freq_ = frequencies();
      }
      break;
    }
    case kCFGR: write_cfgr(value, when); break;
    case kCIR: write_cir(value); break;
    case kAHB1RSTR: write_reset(Bus::kAhb1, ahb1rstr_, value, kAhb1Mask); break;
    case kAHB2RSTR: write_reset(Bus::kAhb2, ahb2rstr_, value, kAhb2Mask); break;
    case kAPB1RSTR: write_reset(Bus::kApb1, apb1rstr_, value, kApb1Mask); break;
    case kAPB2RSTR: write_reset(Bus::kApb2, apb2rstr_, value, kApb2Mask); break;
    case kAHB1ENR: write_enable(ahb1enr_, value, kAhb1Mask); break;
    case kAHB2ENR: write_enable(ahb2enr_, value, kAhb2Mask); break;
    case kAPB1ENR: write_enable(apb1enr_, value, kApb1Mask); break;
    case kAPB2ENR: write_enable(apb2enr_, value, kApb2Mask); break;
    case kAHB1LPENR: write_enable(ahb1lpenr_, value, kAhb1LpMask); break;
    case kAHB2LPENR: write_enable(ahb2lpenr_, value, kAhb2Mask); break;
    case kAPB1LPENR: write_enable(apb1lpenr_, value, kApb1Mask); break;
    case kAPB2LPENR: write_enable(apb2lpenr_, value, kApb2Mask); break;
    case kBDCR:
      // No LSE is modelled: LSERDY never sets.
      bdcr_ = value & kBdcrMask & ~bit(1);
      break;
    case kCSR: {
      // Software controls only LSION here; LSIRDY and the reset flags come from the old value.
      // RMVF acts without being stored. Writing RMVF alone also stops the LSI, because LSION is
      // then written as 0.
      std::uint32_t next = (csr_ & ~kLSION) | (value & kLSION);
      if (value & kRMVF) next &= ~kCsrResetFlags;
      if (!(next & kLSION)) {
        next &= ~kLSIRDY;
        cancel_event(sched_, lsi_ready_ev_);
      } else if (!(csr_ & kLSION)) {
        lsi_ready_ev_ = sched_.at(when + kLsiStartup, [this](Picoseconds t) {
          lsi_ready_ev_.reset();
          csr_ |= kLSIRDY;
          set_ready_flag(kLSIRDYF, t);
        });
      }
      csr_ = next;
      break;
    }
    case kSSCGR: sscgr_ = value & kSscgrMask; break;
    case kPLLI2SCFGR:
      if (cr_ & kPLLI2SON) {
        if ((value & kPlli2scfgrMask) != plli2scfgr_) report(offset, "PLLI2SCFGR written while PLLI2S is on: ignored");
      } else {
        plli2scfgr_ = value & kPlli2scfgrMask;
      }
      break;
    case kDCKCFGR:
      dckcfgr_ = value & kDckcfgrMask;
      // TIMPRE changes the timer clock without touching any prescaler, so listeners must be told
      // from here as well.
      frequencies_may_have_changed(when);
      break;
    default: return false;
  }
  return true;
}

// A peripheral is clocked while its enable bit is set and its reset bit is clear. The gates read
// these words directly, so every change to an ENR or RSTR register has to be followed by this
// call.
void Rcc::update_clocked() {
  clocked_[std::size_t(Bus::kAhb1)] = ahb1enr_ & ~ahb1rstr_;
  clocked_[std::size_t(Bus::kAhb2)] = ahb2enr_ & ~ahb2rstr_;
  clocked_[std::size_t(Bus::kApb1)] = apb1enr_ & ~apb1rstr_;
  clocked_[std::size_t(Bus::kApb2)] = apb2enr_ & ~apb2rstr_;
}

// Also serves the LPENR registers; update_clocked() does not read those, so for them the call
// changes nothing.
void Rcc::write_enable(std::uint32_t& reg, std::uint32_t value, std::uint32_t mask) {
  reg = value & mask;
  update_clocked();
}

void Rcc::write_reset(Bus bus, std::uint32_t& reg, std::uint32_t value, std::uint32_t mask) {
  // Only bits going from 0 to 1 reset a peripheral: with 0x1 stored, writing 0x3 gives 0x2, and
  // the one already held in reset is not reset again.
  const std::uint32_t rising = (value & mask) & ~reg;
  reg = value & mask;
  update_clocked();  // the peripherals reset below see their clock held off
  if (!on_reset_) return;
  for (unsigned b = 0; b < 32; ++b)
    if (rising & bit(b)) on_reset_(bus, b);
}

ClockGate Rcc::clock_gate(Bus bus, unsigned bit_index) const {
  // The gate points into clocked_, so it follows later register writes by itself, and this object
  // must outlive it and stay at the same address.
  return ClockGate{&clocked_[std::size_t(bus)], bit(bit_index)};
}

// --- oscillators --------------------------------------------------------

bool Rcc::hse_feeds_system_clock() const {
  // Looks at SWS, the source in use, and not at SW, the source asked for.
  const Source s = system_clock_source();
  return s == Source::kHse || (s == Source::kPll && (pllcfgr_ & kPLLSRC));
}

bool Rcc::source_ready(Source s) const {
  switch (s) {
    case Source::kHsi: return cr_ & kHSIRDY;
    case Source::kHse: return cr_ & kHSERDY;
    case Source::kPll: return cr_ & kPLLRDY;
  }
  return false;
}

void Rcc::write_cr(std::uint32_t value, Picoseconds when) {
  const std::uint32_t old = cr_;
  // Starting from the old value keeps the ready bits, which belong to the hardware; software's
  // HSITRIM and CSSON are copied in, and the ON bits are decided one by one below.
  std::uint32_t next = (old & ~(kHSITRIM | kCSSON)) | (value & (kHSITRIM | kCSSON));
  const Source sws = system_clock_source();
  const bool pll_is_sys = sws == Source::kPll;

  // HSI: cannot be stopped while it clocks the system (directly or via the PLL).
  const bool hsi_in_use = sws == Source::kHsi || (pll_is_sys && !(pllcfgr_ & kPLLSRC));
  if ((value & kHSION) || hsi_in_use) next |= kHSION; else next &= ~kHSION;
  // HSE: HSEBYP is writable only while the oscillator is off.
  if (!(old & kHSEON)) next = (next & ~kHSEBYP) | (value & kHSEBYP);
  if ((value & kHSEON) || hse_feeds_system_clock()) next |= kHSEON; else next &= ~kHSEON;
  // PLL: cannot be stopped while it is the system clock.
  if ((value & kPLLON) || pll_is_sys) next |= kPLLON; else next &= ~kPLLON;
  next = (next & ~kPLLI2SON) | (value & kPLLI2SON);
  // Stored before the oscillators are started, because start_hse() and the lock functions read
  // HSEBYP and the ON bits from cr_.
  cr_ = next;

  if (!(next & kHSION)) {
    cr_ &= ~kHSIRDY;
    cancel_event(sched_, hsi_ready_ev_);
  } else if (!(old & kHSION)) {
    // Only a 0 to 1 change of HSION gets here, so repeated writes with the bit set do not restart
    // the start-up time.
    hsi_ready_ev_ = sched_.at(when + kHsiStartup, [this](Picoseconds t) {
      hsi_ready_ev_.reset();
      cr_ |= kHSIRDY;
      set_ready_flag(kHSIRDYF, t);
      try_start_pll_lock(t);
      maybe_switch(t);
    });
  }
  if (!(next & kHSEON)) {
    cr_ &= ~kHSERDY;
    // Switching the HSE off forgets the failure, so enabling CSSON afterwards does not raise a
    // clock security event.
    hse_failed_ = false;
    cancel_event(sched_, hse_ready_ev_);
  } else if (!(old & kHSEON)) {
    start_hse(when);
  }
  if (!(next & kPLLON)) {
    cr_ &= ~kPLLRDY;
    cancel_event(sched_, pll_lock_ev_);
  } else if (!(old & kPLLON)) {
    // Does nothing yet if the input is not ready; the input's own ready handler calls again.
    try_start_pll_lock(when);
  }
  if (!(next & kPLLI2SON)) {
    cr_ &= ~kPLLI2SRDY;
    cancel_event(sched_, plli2s_lock_ev_);
  } else if (!(old & kPLLI2SON)) {
    try_start_plli2s_lock(when);
  }
  // A PLL whose input stopped loses its lock, or never gets it.
  const Source pll_in = (pllcfgr_ & kPLLSRC) ? Source::kHse : Source::kHsi;
  if (!source_ready(pll_in)) pll_input_stopped(pll_in);
  // RM0383 6.2.7: the clock detector works once the HSE oscillator has
  // started; enabled on a crystal that has already stopped, it detects the
  // failure at once.
  if ((next & kCSSON) && !(old & kCSSON) && hse_failed_) {
    // Returning here skips no update, since the event recomputes the frequencies itself.
    clock_security_event(when);
    return;
  }
  frequencies_may_have_changed(when);
}

// Drops lock and pending lock events only if the stopped source is the one selected by PLLSRC.
// PLLON stays set, so the main PLL can lock again when the input returns, and SWS is left as it
// is.
void Rcc::pll_input_stopped(Source input) {
  if ((pllcfgr_ & kPLLSRC ? Source::kHse : Source::kHsi) != input) return;
  // Both PLLs take their input from the main PLL's source (PLLSRC).
  cr_ &= ~(kPLLRDY | kPLLI2SRDY);
  cancel_event(sched_, pll_lock_ev_);
  cancel_event(sched_, plli2s_lock_ev_);
}

void Rcc::start_hse(Picoseconds when) {
  // Without an event HSERDY stays 0, and everything that waits for the HSE, such as a PLL lock or
  // a switch, keeps waiting.
  if (!crystal_.fitted || crystal_dead_ || (cr_ & kHSEBYP)) return;
  const Picoseconds ready = when + crystal_.startup;
  // A crystal that fails before or exactly at its ready time never becomes ready: started at 1 ms
  // with 2 ms start-up, a failure at 3 ms means no event.
  if (crystal_.fails_at && *crystal_.fails_at <= ready) return;
  hse_ready_ev_ = sched_.at(ready, [this](Picoseconds t) {
    hse_ready_ev_.reset();
    cr_ |= kHSERDY;
    set_ready_flag(kHSERDYF, t);
    try_start_pll_lock(t);
    try_start_plli2s_lock(t);
    maybe_switch(t);
  });
}

// Gives the configured frequency whether or not the source is running; callers that care check
// source_ready().
std::uint64_t Rcc::source_hz(Source s) const {
  switch (s) {
    case Source::kHsi: return kHsiHz;
    case Source::kHse: return kHseHz;
    case Source::kPll: {
      // The two-bit PLLP field 0, 1, 2, 3 stands for division by 2, 4, 6, 8.
      const unsigned p = 2U * (field(pllcfgr_, 16, 2) + 1U);
      return pll_vco_hz() / p;
    }
  }
  return 0;
}

std::uint64_t Rcc::pll_vco_hz() const {
  const unsigned m = field(pllcfgr_, 0, 6);
  const unsigned n = field(pllcfgr_, 6, 9);
  const std::uint64_t in = (pllcfgr_ & kPLLSRC) ? kHseHz : kHsiHz;
  // Multiplying first keeps precision, and 64 bits hold the product. A 16 MHz input with the reset
  // values PLLM 16 and PLLN 192 gives 192 MHz. PLLM 0 can be written while the PLL is off, hence
  // the guard.
  return m == 0 ? 0 : in * n / m;
}

std::uint64_t Rcc::pll_q_hz() const {
  // Dividers 0 and 1 yield 0 Hz, which also avoids a division by zero. A 192 MHz VCO with PLLQ 4
  // gives 48 MHz.
  const unsigned q = field(pllcfgr_, 24, 4);
  return q < 2 ? 0 : pll_vco_hz() / q;
}

// Two levels of trouble: a PLLM or PLLN out of range prevents the lock, while a VCO input or
// output frequency out of range is only reported and the PLL still locks.
bool Rcc::pll_config_valid(bool report_problems) {
  const unsigned m = field(pllcfgr_, 0, 6);
  const unsigned n = field(pllcfgr_, 6, 9);
  if (m < kPllmMin || n < kPllnMin || n > kPllnMax) {
    if (report_problems)
      report(kPLLCFGR, "PLL enabled with PLLM " + std::to_string(m) + " / PLLN " + std::to_string(n) +
                           " outside the allowed range: the PLL does not lock");
    return false;
  }
  if (report_problems) {
    // Dividing by m is possible only after the range check above has ruled out 0.
    const std::uint64_t in = ((pllcfgr_ & kPLLSRC) ? kHseHz : kHsiHz) / m;
    const std::uint64_t vco = pll_vco_hz();
    if (in < kVcoInMin || in > kVcoInMax)
      report(kPLLCFGR, "PLL VCO input " + std::to_string(in) + " Hz outside 0.95..2.1 MHz");
    if (vco < kVcoOutMin || vco > kVcoOutMax)
      report(kPLLCFGR, "PLL VCO output " + std::to_string(vco) + " Hz outside 100..432 MHz");
  }
  return true;
}

void Rcc::try_start_pll_lock(Picoseconds when) {
  // Callable at any time: a PLL that is off, locked or already locking is left alone, so there is
  // at most one lock event.
  if (!(cr_ & kPLLON) || (cr_ & kPLLRDY) || pll_lock_ev_) return;
  const Source in = (pllcfgr_ & kPLLSRC) ? Source::kHse : Source::kHsi;
  if (!source_ready(in)) return;  // locks once its input is ready
  // On failure PLLON stays set without PLLRDY. PLLCFGR accepts no write in that state, so the
  // guest has to switch the PLL off before correcting it.
  if (!pll_config_valid(true)) return;
  pll_lock_ev_ = sched_.at(when + kPllLockTime, [this](Picoseconds t) {
    pll_lock_ev_.reset();
    cr_ |= kPLLRDY;  // an input that stops before this cancels the event
    set_ready_flag(kPLLRDYF, t);
    maybe_switch(t);
  });
}

// The lock handler does not call maybe_switch(), because this PLL cannot be a system clock source.
void Rcc::try_start_plli2s_lock(Picoseconds when) {
  if (!(cr_ & kPLLI2SON) || (cr_ & kPLLI2SRDY) || plli2s_lock_ev_) return;
  const Source in = (pllcfgr_ & kPLLSRC) ? Source::kHse : Source::kHsi;
  if (!source_ready(in)) return;
  plli2s_lock_ev_ = sched_.at(when + kPllLockTime, [this](Picoseconds t) {
    plli2s_lock_ev_.reset();
    cr_ |= kPLLI2SRDY;
    set_ready_flag(kPLLI2SRDYF, t);
  });
}

// --- system clock switch and prescalers ------------------------------------

void Rcc::write_cfgr(std::uint32_t value, Picoseconds when) {
  if ((value & kSwMask) == kSwMask) {
    report(kCFGR, "SW = 0b11 (not allowed): system clock switch ignored");
    // Only the SW field falls back to its old value; the prescalers in the same write still take
    // effect.
    value = (value & ~kSwMask) | (cfgr_ & kSwMask);
  }
  // SWS is status and survives the write; it changes when a switch completes. The new SW must be
  // stored before maybe_switch() reads it.
  cfgr_ = (cfgr_ & kSwsMask) | (value & kCfgrWritable);
  maybe_switch(when);
  frequencies_may_have_changed(when);
}

// Called after a CFGR write and whenever a possible source becomes ready, so a switch requested
// too early starts by itself later.
void Rcc::maybe_switch(Picoseconds when) {
  const auto target = static_cast<Source>(cfgr_ & kSwMask);
  if (target == system_clock_source()) {
    // Software went back to the source in use before the switch was done, so the pending one is
    // dropped.
    cancel_event(sched_, switch_ev_);
    return;
  }
  // A pending event is not rescheduled when SW changes again; it reads SW when it fires and takes
  // the latest choice.
  if (switch_ev_ || !source_ready(target)) return;
  // The delay is counted in cycles of the slower of the two clocks, so moving from 16 MHz to 96
  // MHz is timed at 16 MHz.
  const std::uint64_t slower = std::min(source_hz(target), source_hz(system_clock_source()));
  switch_ev_ = sched_.at(when + kSwitchCycles * period_ps(slower), [this](Picoseconds t) {
    switch_ev_.reset();
    const auto sel = static_cast<Source>(cfgr_ & kSwMask);
    // The source may have stopped since the event was scheduled. The old clock then stays, and the
    // next ready event tries again.
    if (!source_ready(sel)) return;
    cfgr_ = (cfgr_ & ~kSwsMask) | (static_cast<std::uint32_t>(sel) << kSwsShift);
    // Too high a frequency is reported, but the switch has taken place all the same.
    if (sel == Source::kPll && source_hz(Source::kPll) > kSysclkMax)
      report(kCFGR, "SYSCLK " + std::to_string(source_hz(Source::kPll)) + " Hz above the 100 MHz maximum");
    frequencies_may_have_changed(t);
  });
}

// Computed from the registers alone. With SYSCLK 96 MHz, HPRE 0b1000 and PPRE2 0b101, HCLK is 48
// MHz and PCLK2 12 MHz; the timer clock is 24 MHz with TIMPRE 0 and 48 MHz with TIMPRE 1.
Rcc::Frequencies Rcc::frequencies() const {
  const std::uint64_t sys = source_hz(system_clock_source());
  const std::uint64_t hclk = sys / ahb_divider(field(cfgr_, kHpreShift, 4));
  const std::uint64_t pclk1 = hclk / apb_divider(field(cfgr_, kPpre1Shift, 3));
  const unsigned div2 = apb_divider(field(cfgr_, kPpre2Shift, 3));
  const std::uint64_t pclk2 = hclk / div2;
  // RM0383 6.2: TIMPRE = 0: x1 if the APB prescaler is 1, else x2;
  // TIMPRE = 1: HCLK if the APB prescaler is 1, 2 or 4, else x4.
  std::uint64_t tim;
  if (dckcfgr_ & kTIMPRE) tim = div2 <= 4 ? hclk : 4 * pclk2;
  else tim = div2 == 1 ? pclk2 : 2 * pclk2;
  return Frequencies{sys, hclk, pclk1, pclk2, tim};
}

void Rcc::frequencies_may_have_changed(Picoseconds when) {
  freq_ = frequencies();
  // Many writes end up here without changing a clock; comparing with the last announced set keeps
  // listeners from being called for nothing. Both copies are stored before the notification, so a
  // listener sees the new values.
  if (freq_ == last_freq_) return;
  last_freq_ = freq_;
  notify_change(when);
}

// --- interrupts and the clock security system ------------------------------

void Rcc::set_ready_flag(std::uint32_t cir_flag, Picoseconds) {
  // The flag is set even if its interrupt is disabled, so enabling it later raises the line at
  // once.
  cir_ |= cir_flag;
  update_irq();
}

void Rcc::write_cir(std::uint32_t value) {
  // The enable bits are replaced as a whole: a write meant only to clear a flag must repeat them,
  // or it disables the interrupts.
  cir_ = (cir_ & ~kCirIeMask) | (value & kCirIeMask);
  // Each clear bit lies 16 above its flag, so writing bit 16 clears bit 0. Flags cannot be set by
  // software.
  const std::uint32_t clear = (value & kCirClearMask) >> 16;
  cir_ &= ~clear;
  if (value & kCSSC) cir_ &= ~kCSSF;
  update_irq();
}

void Rcc::update_irq() {
  // Each enable bit lies 8 above its flag: flag bit 1 counts only with bit 9 set. The controller
  // is called only when the combined level changes.
  const bool level = ((cir_ & 0x3FU) & ((cir_ & kCirIeMask) >> 8)) != 0;
  if (level != irq_level_) {
    irq_level_ = level;
    irq_.set_irq_level(kRccIrq, level);
  }
}

void Rcc::crystal_failed(Picoseconds when) {
  // Recorded even if the HSE is off at this moment, so that a later start_hse() does nothing.
  crystal_dead_ = true;
  cancel_event(sched_, hse_ready_ev_);
  const bool was_ready = cr_ & kHSERDY;
  if (!was_ready) return;  // still starting: HSERDY never comes
  cr_ &= ~kHSERDY;
  pll_input_stopped(Source::kHse);
  // Remembered for write_cr(): enabling CSSON later, with the HSE still on, raises the event then.
  hse_failed_ = true;
  if (cr_ & kCSSON) {
    clock_security_event(when);
    return;
  }
  // Without the clock security system nothing switches. A PLL on the dead
  // crystal has lost its lock (above); as the system clock its VCO runs on
  // without a reference at a frequency the reference manual does not give,
  // and the model keeps the last one. The crystal itself as the system clock
  // stops the chip, which the model cannot show.
  if (system_clock_source() == Source::kHse)
    report(kCR, "HSE failed with the clock security system off: the chip's system clock stops here "
                "(the model keeps the last frequency)");
  frequencies_may_have_changed(when);
}

// RM0383 6.2.7: HSE switched off; when it clocks the system (directly or
// through the PLL) SYSCLK goes back to HSI and a PLL on the HSE is switched
// off; CSSF set, the NMI raised and the failure sent to TIM1's break input.
void Rcc::clock_security_event(Picoseconds when) {
  // Clearing this keeps one failure from being handled a second time.
  hse_failed_ = false;
  const bool pll_on_hse = pllcfgr_ & kPLLSRC;
  const Source sws = system_clock_source();
  // Has to be worked out before SWS is cleared below, which would make the system look as if it
  // ran on HSI.
  const bool system_on_hse = sws == Source::kHse || (sws == Source::kPll && pll_on_hse);
  cir_ |= kCSSF;
  cr_ &= ~(kHSEON | kHSERDY);
  if (pll_on_hse) {
    cr_ &= ~(kPLLON | kPLLRDY | kPLLI2SON | kPLLI2SRDY);
    cancel_event(sched_, pll_lock_ev_);
    cancel_event(sched_, plli2s_lock_ev_);
  }
  if (system_on_hse) {
    // HSI counts as ready at once, without its start-up time, because the system clock moves to it
    // in this same step.
    cr_ |= kHSION | kHSIRDY;
    // Clearing SW along with SWS makes HSI the requested source too; otherwise the old request
    // would still point at the failed clock path.
    cfgr_ &= ~(kSwMask | kSwsMask);
    cancel_event(sched_, switch_ev_);
  }
  // Done before the NMI and the failure callback, so that both find the frequencies already on the
  // new clock.
  frequencies_may_have_changed(when);
  irq_.raise_nmi();
  if (on_failure_) on_failure_(when);
}

}  // namespace vboard::periph
