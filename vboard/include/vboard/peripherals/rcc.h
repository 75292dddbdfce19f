#pragma once
// Reset and clock control (RM0383 section 6): HSI, HSE crystal, main PLL,
// system clock switch, bus prescalers, clock security system, and the
// enable/reset registers that gate the other models.
//
// Timing assumptions (datasheet figures):
//  - HSI start-up after HSION: 2 us; LSI start-up: 40 us.
//  - HSE start-up: CrystalConfig::startup; never ready without a crystal,
//    after the crystal failed, or with HSEBYP (the board has a passive
//    crystal and no external clock to bypass with).
//  - PLL lock: 150 us after PLLON once its input clock is ready (the
//    datasheet gives 100 to 200 us for tLOCK); PLLI2S the same.
//  - System clock switch: SWS follows SW 4 cycles of the slower of the old
//    and new clocks after the write, and only once the new source is ready;
//    a source selected while not ready is switched to when it becomes ready.
//  - Bus prescaler changes apply at once.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "vboard/peripherals/register_model.h"
#include "vboard/stm32f411_peripherals.h"

namespace vboard::periph {

class Rcc final : public RegisterModel, public ClockTree {
 public:
  static constexpr std::uint32_t kBase = 0x40023800;
  static constexpr std::uint64_t kHsiHz = 16'000'000;
  static constexpr std::uint64_t kHseHz = 25'000'000;
  static constexpr unsigned kRccIrq = 5;

  static constexpr Picoseconds kHsiStartup = 2 * kPsPerUs;
  static constexpr Picoseconds kLsiStartup = 40 * kPsPerUs;
  static constexpr Picoseconds kPllLockTime = 150 * kPsPerUs;
  static constexpr unsigned kSwitchCycles = 4;

  // Register offsets.
  static constexpr std::uint32_t kCR = 0x00, kPLLCFGR = 0x04, kCFGR = 0x08, kCIR = 0x0C;
  static constexpr std::uint32_t kAHB1RSTR = 0x10, kAHB2RSTR = 0x14, kAPB1RSTR = 0x20, kAPB2RSTR = 0x24;
  static constexpr std::uint32_t kAHB1ENR = 0x30, kAHB2ENR = 0x34, kAPB1ENR = 0x40, kAPB2ENR = 0x44;
  static constexpr std::uint32_t kAHB1LPENR = 0x50, kAHB2LPENR = 0x54, kAPB1LPENR = 0x60, kAPB2LPENR = 0x64;
  static constexpr std::uint32_t kBDCR = 0x70, kCSR = 0x74, kSSCGR = 0x80, kPLLI2SCFGR = 0x84, kDCKCFGR = 0x8C;

  // CR bits.
  static constexpr std::uint32_t kHSION = bit(0), kHSIRDY = bit(1), kHSITRIM = 0x1FU << 3, kHSICAL = 0xFFU << 8;
  static constexpr std::uint32_t kHSEON = bit(16), kHSERDY = bit(17), kHSEBYP = bit(18), kCSSON = bit(19);
  static constexpr std::uint32_t kPLLON = bit(24), kPLLRDY = bit(25), kPLLI2SON = bit(26), kPLLI2SRDY = bit(27);
  // PLLCFGR fields.
  static constexpr std::uint32_t kPLLSRC = bit(22);
  static constexpr std::uint32_t kPllcfgrWritable = 0x3FU | (0x1FFU << 6) | (0x3U << 16) | kPLLSRC | (0xFU << 24);
  static constexpr std::uint32_t kPllcfgrFixedOnes = bit(29);
  // CFGR fields.
  static constexpr unsigned kSwShift = 0, kSwsShift = 2, kHpreShift = 4, kPpre1Shift = 10, kPpre2Shift = 13;
  static constexpr std::uint32_t kSwMask = 0x3U, kSwsMask = 0x3U << kSwsShift;
  static constexpr std::uint32_t kCfgrWritable = 0xFFFFFCF3U;  // all but SWS and bits 9:8
  // CIR bits.
  static constexpr std::uint32_t kLSIRDYF = bit(0), kLSERDYF = bit(1), kHSIRDYF = bit(2), kHSERDYF = bit(3);
  static constexpr std::uint32_t kPLLRDYF = bit(4), kPLLI2SRDYF = bit(5), kCSSF = bit(7);
  static constexpr std::uint32_t kCirIeMask = 0x3FU << 8, kCirClearMask = 0x3FU << 16, kCSSC = bit(23);
  // APB1ENR/APB2ENR/AHB1ENR bits of the modelled peripherals.
  static constexpr unsigned kGpioAEn = 0, kGpioBEn = 1, kGpioCEn = 2, kGpioHEn = 7;
  static constexpr unsigned kPwrEn = 28;
  static constexpr unsigned kTim1En = 0, kUsart1En = 4, kAdc1En = 8;
  // DCKCFGR
  static constexpr std::uint32_t kTIMPRE = bit(24);

  enum class Source : std::uint8_t { kHsi = 0, kHse = 1, kPll = 2 };
  enum class Bus : std::uint8_t { kAhb1, kAhb2, kApb1, kApb2 };

  Rcc(Scheduler& sched, GuestErrors& errors, InterruptController& irq, CrystalConfig crystal);

  void reset() override;
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override;

  // ClockTree: the frequencies of the present register values, kept from
  // the last change of PLLCFGR, CFGR or DCKCFGR (the models ask at every
  // conversion, frame and timer step).
  std::uint64_t sysclk_hz() const override { return freq_.sys; }
  std::uint64_t hclk_hz() const override { return freq_.hclk; }
  std::uint64_t pclk1_hz() const override { return freq_.pclk1; }
  std::uint64_t pclk2_hz() const override { return freq_.pclk2; }
  std::uint64_t apb2_timer_hz() const override { return freq_.tim2; }
  std::uint64_t pll_q_hz() const;

  bool enabled(Bus bus, unsigned bit_index) const { return clock_gate(bus, bit_index).clocked(); }
  // The enable and reset registers behind `enabled`, for a peripheral to test itself.
  ClockGate clock_gate(Bus bus, unsigned bit_index) const;
  bool pll_ready() const { return (cr_ & kPLLRDY) != 0; }
  Source system_clock_source() const { return static_cast<Source>(field(cfgr_, kSwsShift, 2)); }

  // A peripheral reset bit was set (the model is held in reset).
  void on_peripheral_reset(std::function<void(Bus, unsigned bit_index)> f) { on_reset_ = std::move(f); }
  // The clock security system detected the HSE failure (also a TIM1 break source).
  void on_clock_failure(std::function<void(Picoseconds)> f) { on_failure_ = std::move(f); }

 protected:
  RegisterValue read_register(std::uint32_t offset) override { return peek_register(offset); }
  RegisterValue peek_register(std::uint32_t offset) const override;
  bool write_register(std::uint32_t offset, std::uint32_t value) override;

 private:
  struct Frequencies {
    std::uint64_t sys, hclk, pclk1, pclk2, tim2;
    bool operator==(const Frequencies&) const = default;
  };
  // From the registers as they are now.
  Frequencies frequencies() const;
  // Takes the frequencies afresh; tells the listeners if they differ from
  // the ones last told.
  void frequencies_may_have_changed(Picoseconds when);

  void write_cr(std::uint32_t value, Picoseconds when);
  void write_cfgr(std::uint32_t value, Picoseconds when);
  void write_cir(std::uint32_t value);
  void write_enable(std::uint32_t& reg, std::uint32_t value, std::uint32_t mask);
  void write_reset(Bus bus, std::uint32_t& reg, std::uint32_t value, std::uint32_t mask);
  // ENR and not RSTR of each bus (the words of the clock gates).
  void update_clocked();

  bool source_ready(Source s) const;
  bool hse_feeds_system_clock() const;
  bool pll_config_valid(bool report_problems);
  std::uint64_t pll_vco_hz() const;
  std::uint64_t source_hz(Source s) const;
  void start_hse(Picoseconds when);
  void try_start_pll_lock(Picoseconds when);
  void try_start_plli2s_lock(Picoseconds when);
  void maybe_switch(Picoseconds when);
  void set_ready_flag(std::uint32_t cir_flag, Picoseconds when);
  void update_irq();
  void crystal_failed(Picoseconds when);
  void clock_security_event(Picoseconds when);
  void pll_input_stopped(Source input);
  void cancel_pending();

  InterruptController& irq_;
  CrystalConfig crystal_;
  bool crystal_dead_ = false;
  // The crystal stopped after HSERDY with the oscillator still on (HSEON):
  // the clock detector finds the failure as soon as CSSON enables it.
  bool hse_failed_ = false;

  std::uint32_t cr_ = 0, pllcfgr_ = 0, cfgr_ = 0, cir_ = 0;
  std::uint32_t ahb1rstr_ = 0, ahb2rstr_ = 0, apb1rstr_ = 0, apb2rstr_ = 0;
  std::uint32_t ahb1enr_ = 0, ahb2enr_ = 0, apb1enr_ = 0, apb2enr_ = 0;
  std::array<std::uint32_t, 4> clocked_{};  // by Bus
  std::uint32_t ahb1lpenr_ = 0, ahb2lpenr_ = 0, apb1lpenr_ = 0, apb2lpenr_ = 0;
  std::uint32_t bdcr_ = 0, csr_ = 0, sscgr_ = 0, plli2scfgr_ = 0, dckcfgr_ = 0;

  std::optional<Scheduler::EventId> hsi_ready_ev_, hse_ready_ev_, pll_lock_ev_, plli2s_lock_ev_, switch_ev_,
      lsi_ready_ev_;
  Frequencies freq_{};       // of the registers now
  Frequencies last_freq_{};  // as last told to the listeners
  bool irq_level_ = false;
  std::function<void(Bus, unsigned)> on_reset_;
  std::function<void(Picoseconds)> on_failure_;
};

}  // namespace vboard::periph
