#pragma once
// The Cortex-M4 System Control Space as the STM32F411 implements it
// (Armv7-M ARM B3.2-B3.4, Cortex-M4 TRM chapter 4, PM0214): NVIC with 86
// interrupt lines and 4 priority bits, SCB (CPUID, ICSR, VTOR, AIRCR, SCR,
// CCR, SHPR1-3, SHCSR, fault status and address registers, CPACR), SysTick,
// the FP extension's FPCCR/FPCAR/FPDSCR and DEMCR. The exception priority
// logic (execution priority, pre-emption by group priority, fault
// escalation) lives here; the CPU core asks it what to take.

#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vboard/board_services.h"

namespace vboard {

namespace exception {
inline constexpr unsigned kReset = 1;
inline constexpr unsigned kNmi = 2;
inline constexpr unsigned kHardFault = 3;
inline constexpr unsigned kMemManage = 4;
inline constexpr unsigned kBusFault = 5;
inline constexpr unsigned kUsageFault = 6;
inline constexpr unsigned kSvCall = 11;
inline constexpr unsigned kDebugMonitor = 12;
inline constexpr unsigned kPendSv = 14;
inline constexpr unsigned kSysTick = 15;
inline constexpr unsigned kFirstIrq = 16;
inline constexpr unsigned kIrqCount = 86;  // STM32F411 vector table: IRQ 0..85
inline constexpr unsigned kCount = kFirstIrq + kIrqCount;
// Priority of thread mode with nothing active (above every configurable one).
inline constexpr int kThreadPriority = 256;
}  // namespace exception

// Masks read from the core's special registers.
struct PriorityMasks {
  bool primask = false;
  bool faultmask = false;
  std::uint8_t basepri = 0;
};

// Configurable fault causes, as CFSR bits (Armv7-M B3.2.15).
namespace fault_status {
inline constexpr std::uint32_t kIaccViol = 1u << 0;
inline constexpr std::uint32_t kDaccViol = 1u << 1;
inline constexpr std::uint32_t kMmarValid = 1u << 7;
inline constexpr std::uint32_t kIbusErr = 1u << 8;
inline constexpr std::uint32_t kPreciseErr = 1u << 9;
inline constexpr std::uint32_t kStkErr = 1u << 12;
inline constexpr std::uint32_t kBfarValid = 1u << 15;
inline constexpr std::uint32_t kUndefInstr = 1u << 16;
inline constexpr std::uint32_t kInvState = 1u << 17;
inline constexpr std::uint32_t kInvPc = 1u << 18;
inline constexpr std::uint32_t kNoCp = 1u << 19;
inline constexpr std::uint32_t kUnaligned = 1u << 24;
inline constexpr std::uint32_t kDivByZero = 1u << 25;
inline constexpr std::uint32_t kHfsrVectTbl = 1u << 1;
inline constexpr std::uint32_t kHfsrForced = 1u << 30;
inline constexpr std::uint32_t kHfsrDebugEvt = 1u << 31;
}  // namespace fault_status

class SystemControlSpace : public Peripheral, public InterruptController {
 public:
  static constexpr std::uint32_t kBase = 0xE000E000;
  static constexpr std::uint32_t kSize = 0x1000;

  SystemControlSpace(Scheduler& sched, GuestErrors& errors);

  // SysTick counts HCLK (CLKSOURCE=1) or HCLK/8 (the STM32 external
  // reference); it follows the tree's changes.
  void attach_clock_tree(ClockTree* clocks);
  // Called whenever the pending/enabled/active state or a priority changes,
  // so that the core rechecks whether to take an exception.
  void on_state_change(std::function<void()> f) { on_state_change_ = std::move(f); }
  // AIRCR.SYSRESETREQ written with the key.
  void on_system_reset_request(std::function<void()> f) { on_reset_request_ = std::move(f); }

  // --- Peripheral ---
  const char* name() const override { return "SCS"; }
  std::uint32_t base() const override { return kBase; }
  std::uint32_t size() const override { return kSize; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  // What a debugger reads: the value without the read's side effects (a
  // debug read leaves SysTick's COUNTFLAG set, Armv7-M B3.3.3) and without
  // guest-error reports; nullopt where the bus read would report one.
  RegisterValue peek(std::uint32_t offset, unsigned size) const override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override;
  std::vector<std::pair<std::string, std::uint32_t>> nvic_registers() const;
  std::vector<std::pair<std::string, std::uint32_t>> scb_registers() const;
  std::vector<std::pair<std::string, std::uint32_t>> systick_registers() const;

  // --- InterruptController ---
  void set_irq_level(unsigned irq, bool asserted) override;
  void raise_nmi() override;

  // --- exception logic for the core ---
  bool any_pending() const { return (pending_ & enabled_).any(); }
  int execution_priority(const PriorityMasks& masks) const;
  // The pending exception that pre-empts the current execution priority.
  std::optional<unsigned> exception_to_take(const PriorityMasks& masks) const;
  // WFI wake-up: a pending exception that would pre-empt with PRIMASK clear.
  bool wakes_from_sleep(const PriorityMasks& masks) const;
  void set_pending(unsigned exc);
  void activate(unsigned exc);    // entry: pending -> active
  void deactivate(unsigned exc);  // return: re-pends a level still asserted
  bool is_active(unsigned exc) const { return active_[exc]; }
  bool is_pending(unsigned exc) const { return pending_[exc]; }
  int group_priority_of(unsigned exc) const;

  // A synchronous fault `exc` (MemManage, BusFault or UsageFault) with its
  // CFSR cause: records the status and returns the exception to enter
  // (the fault, or HardFault with HFSR.FORCED), or nullopt for lockup (a
  // fault at priority -1 or higher).
  std::optional<unsigned> raise_fault(unsigned exc, std::uint32_t cfsr_bits, const PriorityMasks& masks,
                                      std::optional<std::uint32_t> fault_address = std::nullopt);
  // HardFault for a cause without a configurable fault (vector read, debug
  // event): nullopt for lockup.
  std::optional<unsigned> raise_hard_fault(std::uint32_t hfsr_bits, const PriorityMasks& masks);

  std::uint32_t vtor() const { return vtor_; }
  bool fp_access_enabled() const;  // CPACR CP10/CP11 give privileged access
  bool sleep_on_exit() const { return (scr_ & kScrSleepOnExit) != 0; }
  bool stack_align_8() const { return (ccr_ & kCcrStkAlign) != 0; }
  bool unaligned_trap() const { return (ccr_ & kCcrUnalignTrp) != 0; }
  bool divide_by_zero_trap() const { return (ccr_ & kCcrDiv0Trp) != 0; }
  std::uint32_t cfsr() const { return cfsr_; }
  std::uint32_t hfsr() const { return hfsr_; }
  std::uint32_t bfar() const { return bfar_; }
  std::uint32_t mmfar() const { return mmfar_; }
  std::uint32_t fpccr() const { return fpccr_; }
  std::uint32_t fpdscr() const { return fpdscr_; }
  void set_fpcar(std::uint32_t a) { fpcar_ = a; }
  bool trace_enabled() const { return (demcr_ & kDemcrTrcEna) != 0; }

 private:
  static constexpr std::uint32_t kScrSleepOnExit = 1u << 1;
  static constexpr std::uint32_t kCcrStkAlign = 1u << 9;
  static constexpr std::uint32_t kCcrUnalignTrp = 1u << 3;
  static constexpr std::uint32_t kCcrDiv0Trp = 1u << 4;
  static constexpr std::uint32_t kDemcrTrcEna = 1u << 24;

  std::uint32_t read_word(std::uint32_t offset, bool& known);
  void write_word(std::uint32_t offset, std::uint32_t value, bool& known);
  int priority_of(unsigned exc) const;
  std::optional<unsigned> best_pending() const;
  bool fault_enabled(unsigned exc) const;
  void changed() {
    derived_valid_ = false;
    if (on_state_change_) on_state_change_();
  }
  // What the pending, enabled and active sets and the priorities give, kept
  // until the next change (every one calls changed()): the core asks at
  // every block boundary where an exception may be ready.
  struct Derived {
    int best = -1;            // best_pending(), -1: none
    int best_group = 0;       // its group priority
    int active_priority = 0;  // execution_priority() from the active exceptions alone
  };
  mutable Derived derived_;
  mutable bool derived_valid_ = false;
  const Derived& derived() const {
    if (!derived_valid_) derive();
    return derived_;
  }
  void derive() const;
  void unmodelled(std::uint32_t offset, const char* access);

  // SysTick
  std::uint64_t systick_tick_ps() const;
  std::uint32_t systick_value_at(Picoseconds t) const;
  void systick_rebase(Picoseconds t);
  void systick_schedule();
  void systick_zero(Picoseconds when);

  Scheduler& sched_;
  GuestErrors& errors_;
  ClockTree* clocks_ = nullptr;
  std::function<void()> on_state_change_;
  std::function<void()> on_reset_request_;

  std::bitset<exception::kCount> pending_, active_, enabled_, line_high_;
  std::uint8_t priority_[exception::kCount] = {};

  std::uint32_t vtor_ = 0, prigroup_ = 0, scr_ = 0, ccr_ = kCcrStkAlign, shcsr_enables_ = 0;
  std::uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0, afsr_ = 0, dfsr_ = 0, cpacr_ = 0, actlr_ = 0;
  std::uint32_t fpccr_ = 0, fpcar_ = 0, fpdscr_ = 0, demcr_ = 0;
  std::uint32_t mpu_ctrl_ = 0, mpu_rnr_ = 0, mpu_rbar_[8] = {}, mpu_rasr_[8] = {};

  std::uint32_t syst_ctrl_ = 0, syst_load_ = 0;
  bool syst_countflag_ = false;
  Picoseconds syst_base_time_ = 0;
  std::uint32_t syst_base_value_ = 0;
  std::uint64_t syst_base_tick_ps_ = 0;
  std::optional<Scheduler::EventId> syst_event_;
};

// DWT: only the cycle counter and the registers that start it are modelled
// (CTRL, CYCCNT, LAR/LSR); the comparators keep what is written.
class DataWatchpointTrace : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0xE0001000;
  DataWatchpointTrace(const SystemControlSpace& scs, GuestErrors& errors, std::function<std::uint64_t()> cycles)
      : scs_(scs), errors_(errors), cycles_(std::move(cycles)) {}
  const char* name() const override { return "DWT"; }
  std::uint32_t base() const override { return kBase; }
  std::uint32_t size() const override { return 0x1000; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  RegisterValue peek(std::uint32_t offset, unsigned size) const override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override;

 private:
  bool counting() const;
  std::uint32_t cyccnt_now() const;
  const SystemControlSpace& scs_;
  GuestErrors& errors_;
  std::function<std::uint64_t()> cycles_;
  std::uint32_t ctrl_ = 0, cyccnt_base_ = 0;
  std::uint64_t cycles_base_ = 0;
  std::uint32_t comp_[12] = {};
};

}  // namespace vboard
