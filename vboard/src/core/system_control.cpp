/*
 * Models the Cortex-M4 System Control Space (NVIC, system control block, SysTick, MPU registers)
 * and the DWT cycle counter. Device lines, register writes and the core all act on shared pending,
 * active and enabled sets, from which derive() works out the running priority and the next
 * exception. Its result is cached, so edits to those sets, the priorities or the grouping are
 * followed by changed(), and new code must keep that pairing. SysTick and CYCCNT are not stepped:
 * their values are computed on demand from a base value and the time or cycles since, so the base
 * must be renewed before anything that affects the count changes.
 */
#include "vboard/system_control.h"

#include <algorithm>
#include <cstdio>

namespace vboard {
namespace {

// Register offsets from 0xE000E000.
constexpr std::uint32_t kIctr = 0x004, kActlr = 0x008;
constexpr std::uint32_t kSystCsr = 0x010, kSystRvr = 0x014, kSystCvr = 0x018, kSystCalib = 0x01C;
// Each NVIC bank holds one bit per interrupt line, 32 to a word.
constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300;
constexpr std::uint32_t kNvicBankSize = 0x80;  // 32 words per bank are decoded
// The priority area holds one byte per interrupt line, so the offset from kIpr is the IRQ number
// itself.
constexpr std::uint32_t kIpr = 0x400, kIprEnd = 0x400 + 0x1F0;
constexpr std::uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10, kCcr = 0xD14;
// SHPR1 to SHPR3 hold one priority byte per system exception, starting with MemManage. The byte
// offset from kShpr1 added to that exception number gives the owner.
constexpr std::uint32_t kShpr1 = 0xD18, kShpr3 = 0xD20, kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C;
constexpr std::uint32_t kDfsr = 0xD30, kMmfar = 0xD34, kBfar = 0xD38, kAfsr = 0xD3C, kCpacr = 0xD88;
constexpr std::uint32_t kMpuType = 0xD90, kMpuCtrl = 0xD94, kMpuRnr = 0xD98, kMpuRbar = 0xD9C, kMpuRasr = 0xDA0;
// The range from RBAR spans 0x20 bytes, which is four RBAR/RASR pairs: the registers themselves
// and three aliases.
constexpr std::uint32_t kMpuAliasEnd = 0xDBC;
// RBAR and RASR alternate from RBAR up to the end of the A1-A3 aliases: the
// accessors tell them apart by the word's parity from RBAR.
static_assert(kMpuRasr == kMpuRbar + 4 && (kMpuAliasEnd - kMpuRbar) % 8 == 0);
constexpr std::uint32_t kDhcsr = 0xDF0, kDcrsr = 0xDF4, kDcrdr = 0xDF8, kDemcr = 0xDFC;
constexpr std::uint32_t kStir = 0xF00, kFpccr = 0xF34, kFpcar = 0xF38, kFpdscr = 0xF3C;
constexpr std::uint32_t kMvfr0 = 0xF40, kMvfr1 = 0xF44;

constexpr std::uint32_t kCpuidValue = 0x410FC241;  // ARM, Cortex-M4 r0p1
constexpr std::uint32_t kIctrValue = 2;            // 96 lines decoded (86 used)
constexpr std::uint32_t kMpuTypeValue = 8u << 8;   // 8 unified regions
constexpr std::uint32_t kMvfr0Value = 0x10110021;  // single precision, divide, sqrt
constexpr std::uint32_t kMvfr1Value = 0x11000011;
constexpr unsigned kImplementedIrqBanks = 3;       // ISER0..2 cover IRQ 0..95

// Only the upper four bits of a priority are kept, so writing 0xFF reads back as 0xF0.
constexpr std::uint32_t kPriorityImplementedMask = 0xF0;  // 4 priority bits
// AIRCR takes one key on writes and shows a different one on reads, so writing back a value just
// read is rejected unless its upper half is replaced.
constexpr std::uint32_t kAircrVectKey = 0x05FA, kAircrVectKeyStat = 0xFA05;
constexpr std::uint32_t kAircrSysResetReq = 1u << 2, kAircrPrigroupShift = 8, kAircrPrigroupMask = 7;
constexpr std::uint32_t kScrWritable = 0x16;  // SEVONPEND, SLEEPDEEP, SLEEPONEXIT
constexpr std::uint32_t kCcrWritable = 0x31B;
constexpr std::uint32_t kIcsrNmiPendSet = 1u << 31, kIcsrPendSvSet = 1u << 28, kIcsrPendSvClr = 1u << 27;
constexpr std::uint32_t kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25, kIcsrIsrPending = 1u << 22;
constexpr std::uint32_t kIcsrRetToBase = 1u << 11, kIcsrVectPendingShift = 12;
// Forces the vector table onto a 512-byte boundary: 0x08004100 is stored as 0x08004000.
constexpr std::uint32_t kVtorMask = 0x3FFFFE00;
constexpr std::uint32_t kShcsrMemFaultEna = 1u << 16, kShcsrBusFaultEna = 1u << 17, kShcsrUsgFaultEna = 1u << 18;
constexpr std::uint32_t kShcsrEnables = kShcsrMemFaultEna | kShcsrBusFaultEna | kShcsrUsgFaultEna;
constexpr std::uint32_t kCpacrCp10Shift = 20, kCpacrCp11Shift = 22, kCpacrFieldMask = 3;
constexpr std::uint32_t kCpacrWritable = 0x00F00000;
constexpr std::uint32_t kFpccrAspen = 1u << 31, kFpccrLspen = 1u << 30, kFpccrWritable = 0xC0000000;
constexpr std::uint32_t kFpcarMask = 0xFFFFFFF8, kFpdscrMask = 0x07C00000;
constexpr std::uint32_t kDemcrWritable = 0x010F07F1;
constexpr std::uint32_t kMpuCtrlEnable = 1;

constexpr std::uint32_t kSystEnable = 1u << 0, kSystTickInt = 1u << 1, kSystClkSource = 1u << 2;
// The reload value is 24 bits wide; higher bits of a LOAD write are dropped.
constexpr std::uint32_t kSystCountFlag = 1u << 16, kSystCtrlWritable = 0x7, kSystReloadMask = 0x00FFFFFF;
constexpr unsigned kSystExternalDivider = 8;  // STM32: SysTick reference is HCLK/8 (RM0383 6.2)
// SKEW set (the 10 ms value is not exact), TENMS for the 2 MHz reference
// of HSI/8 at reset.
constexpr std::uint32_t kSystCalibValue = (1u << 30) | (20000 - 1);

constexpr std::uint32_t kStirMask = 0x1FF;


}  // namespace

// reset() reads the scheduler's time, so the scheduler must be usable before this object is
// constructed.
SystemControlSpace::SystemControlSpace(Scheduler& sched, GuestErrors& errors) : sched_(sched), errors_(errors) {
  reset();
}

void SystemControlSpace::attach_clock_tree(ClockTree* clocks) {
  clocks_ = clocks;
  // A new clock rate changes the tick length of a running counter. The rebase first settles the
  // count with the old tick length and then adopts the new one, after which the zero event is
  // moved. It relies on hclk_hz() already giving the new rate. A stopped counter needs nothing,
  // since enabling it reads the tick length anew. The callback holds this pointer, so this object
  // must outlive its use by the clock tree.
  if (clocks_) clocks_->on_change([this](Picoseconds when) {
      if (syst_ctrl_ & kSystEnable) {
        systick_rebase(when);
        systick_schedule();
      }
    });
}

void SystemControlSpace::reset() {
  pending_.reset();
  active_.reset();
  enabled_.reset();
  // These exceptions have no enable bit in the NVIC. derive() considers only pending exceptions
  // that are also enabled, so without this step they would never be chosen.
  for (unsigned e : {exception::kNmi, exception::kHardFault, exception::kSvCall, exception::kDebugMonitor,
                     exception::kPendSv, exception::kSysTick})
    enabled_.set(e);
  // line_high_ follows the device models, which are reset separately.
  std::fill(std::begin(priority_), std::end(priority_), 0);
  vtor_ = prigroup_ = scr_ = shcsr_enables_ = 0;
  ccr_ = kCcrStkAlign;
  cfsr_ = hfsr_ = mmfar_ = bfar_ = afsr_ = dfsr_ = cpacr_ = actlr_ = 0;
  fpccr_ = kFpccrAspen | kFpccrLspen;
  fpcar_ = fpdscr_ = demcr_ = 0;
  mpu_ctrl_ = mpu_rnr_ = 0;
  std::fill(std::begin(mpu_rbar_), std::end(mpu_rbar_), 0);
  std::fill(std::begin(mpu_rasr_), std::end(mpu_rasr_), 0);
  // The event must be cancelled before its handle is dropped; otherwise it would still fire and
  // set COUNTFLAG in the freshly reset timer.
  if (syst_event_) sched_.cancel(*syst_event_);
  syst_event_.reset();
  syst_ctrl_ = syst_load_ = 0;
  syst_countflag_ = false;
  syst_base_time_ = sched_.now();
  syst_base_value_ = 0;
  // A tick length of 0 marks that no base has been taken yet; systick_value_at() checks for it
  // before dividing.
  syst_base_tick_ps_ = 0;
  changed();
}

// ---------------------------------------------------------------- priorities

int SystemControlSpace::priority_of(unsigned exc) const {
  // Lower numbers are more urgent. The three fixed priorities are negative and so beat every
  // configurable one, which starts at 0. The default case indexes an array, so exc must be below
  // kCount.
  switch (exc) {
    case exception::kReset: return -3;
    case exception::kNmi: return -2;
    case exception::kHardFault: return -1;
    default: return priority_[exc];
  }
}

// Gives the part of the priority that decides preemption. PRIGROUP 4 gives the mask 0xE0, so
// priority 0x70 belongs to group 0x60 and its remaining bits are subpriority. PRIGROUP 7 gives
// mask 0, which puts all configurable exceptions in one group where none preempts another.
int SystemControlSpace::group_priority_of(unsigned exc) const {
  const int p = priority_of(exc);
  // Fixed priorities skip the mask, which would turn -1 into a large positive number.
  if (p < 0) return p;
  const std::uint32_t group_mask = (0xFFu << (prigroup_ + 1)) & 0xFFu;
  return int(std::uint32_t(p) & group_mask);
}

// Recomputes both halves of the cached result: the most urgent group priority among active
// exceptions, and the best exception that is pending and enabled.
void SystemControlSpace::derive() const {
  Derived d;
  d.active_priority = exception::kThreadPriority;
  // Takes the minimum over all nested handlers, not just the latest. With none active the thread
  // priority remains.
  for (std::size_t e = active_._Find_first(); e < exception::kCount; e = active_._Find_next(e))
    if (e != 0) d.active_priority = std::min(d.active_priority, group_priority_of(unsigned(e)));
  const auto ready = pending_ & enabled_;
  int best_prio = 0;
  for (std::size_t i = ready._Find_first(); i < exception::kCount; i = ready._Find_next(i)) {
    const unsigned e = unsigned(i);
    if (e == 0) continue;
    const int p = priority_of(e);  // full priority: group, then subpriority
    // The scan runs upward and replaces the best only on a strictly lower value, so on equal
    // priority the lowest exception number wins.
    if (d.best < 0 || p < best_prio) {
      d.best = int(e);
      best_prio = p;
    }
  }
  // best_group has a meaning only when best is not negative, so callers test best first.
  if (d.best >= 0) d.best_group = group_priority_of(unsigned(d.best));
  derived_ = d;
  derived_valid_ = true;
}

// The current priority is the most urgent of the active handlers and the three mask registers.
// BASEPRI 0 means no masking, not priority 0, hence the separate test.
int SystemControlSpace::execution_priority(const PriorityMasks& m) const {
  int prio = derived().active_priority;
  const std::uint32_t basepri = m.basepri & kPriorityImplementedMask;
  if (basepri != 0) {
    const std::uint32_t group_mask = (0xFFu << (prigroup_ + 1)) & 0xFFu;
    prio = std::min(prio, int(basepri & group_mask));
  }
  // PRIMASK raises the level to 0, which holds off every configurable exception but lets HardFault
  // and NMI through. FAULTMASK raises it to -1, which leaves only NMI and reset above it.
  if (m.primask) prio = std::min(prio, 0);
  if (m.faultmask) prio = std::min(prio, -1);
  return prio;
}

std::optional<unsigned> SystemControlSpace::best_pending() const {
  const Derived& d = derived();
  if (d.best < 0) return std::nullopt;
  return unsigned(d.best);
}

std::optional<unsigned> SystemControlSpace::exception_to_take(const PriorityMasks& masks) const {
  const Derived& d = derived();
  if (d.best < 0) return std::nullopt;
  // The comparison is strict: a pending exception in the same group as the running handler waits
  // until that handler ends. Subpriority only orders the waiting ones. With BASEPRI 0x50 and
  // PRIGROUP 3, priority 0x50 is held off and 0x40 is taken.
  if (d.best_group < execution_priority(masks)) return unsigned(d.best);
  return std::nullopt;
}

// An interrupt held off by PRIMASK alone still ends sleep, although exception_to_take() does not
// deliver it until the mask is cleared. BASEPRI and FAULTMASK keep their effect here.
bool SystemControlSpace::wakes_from_sleep(const PriorityMasks& masks) const {
  PriorityMasks unmasked = masks;
  unmasked.primask = false;
  return exception_to_take(unmasked).has_value();
}

void SystemControlSpace::set_pending(unsigned exc) {
  // Number 0 and numbers out of range are ignored. Pending is a single bit, so repeated requests
  // before the handler starts merge into one.
  if (exc == 0 || exc >= exception::kCount || pending_[exc]) return;
  pending_.set(exc);
  changed();
}

// Moves the exception from pending to active as its handler is entered. A request that arrives
// later can pend again while the handler runs. The caller must pass a valid exception number.
void SystemControlSpace::activate(unsigned exc) {
  pending_.reset(exc);
  active_.set(exc);
  changed();
}

void SystemControlSpace::deactivate(unsigned exc) {
  active_.reset(exc);
  // Interrupt lines are level-sensitive: if the device still holds its line high when the handler
  // returns, the interrupt pends again. A handler that leaves the device's request standing is
  // therefore entered once more.
  if (line_high_[exc]) pending_.set(exc);
  changed();
}

void SystemControlSpace::set_irq_level(unsigned irq, bool asserted) {
  if (irq >= exception::kIrqCount) {
    errors_.report(kBase, "interrupt line " + std::to_string(irq) + " does not exist on the STM32F411");
    return;
  }
  const unsigned e = exception::kFirstIrq + irq;
  // The level is recorded even if nothing pends, because deactivate() and ICPR writes look at it
  // later.
  line_high_.set(e, asserted);
  // A line that rises while its handler is active is left to deactivate(). A falling line does not
  // clear the pending bit, so a short pulse is still delivered.
  if (asserted && !pending_[e] && !active_[e]) {
    pending_.set(e);
    changed();
  }
}

void SystemControlSpace::raise_nmi() { set_pending(exception::kNmi); }

// Other exception numbers count as not enabled, which makes raise_fault() escalate them to
// HardFault.
bool SystemControlSpace::fault_enabled(unsigned exc) const {
  switch (exc) {
    case exception::kMemManage: return shcsr_enables_ & kShcsrMemFaultEna;
    case exception::kBusFault: return shcsr_enables_ & kShcsrBusFaultEna;
    case exception::kUsageFault: return shcsr_enables_ & kShcsrUsgFaultEna;
    default: return false;
  }
}

// Returns the exception the core must take now: the fault itself, HardFault if it escalates, or
// nothing if the core locks up. The fault is not marked pending. Status bits and address are
// stored before the decision, so a HardFault handler can still find the original cause.
std::optional<unsigned> SystemControlSpace::raise_fault(unsigned exc, std::uint32_t cfsr_bits,
                                                        const PriorityMasks& masks,
                                                        std::optional<std::uint32_t> fault_address) {
  cfsr_ |= cfsr_bits;
  if (fault_address) {
    // Only bus and memory faults have an address register; for other faults the address is
    // ignored. The valid bit tells the handler that the register holds the address of a fault.
    if (exc == exception::kBusFault) {
      bfar_ = *fault_address;
      cfsr_ |= fault_status::kBfarValid;
    } else if (exc == exception::kMemManage) {
      mmfar_ = *fault_address;
      cfsr_ |= fault_status::kMmarValid;
    }
  }
  const int exec = execution_priority(masks);
  // A fault must be enabled and strictly more urgent than the running code. A BusFault in group
  // 0x40 raised by a handler in group 0x40 cannot preempt it, so it becomes a forced HardFault.
  if (fault_enabled(exc) && group_priority_of(exc) < exec) return exc;
  return raise_hard_fault(fault_status::kHfsrForced, masks);
}

std::optional<unsigned> SystemControlSpace::raise_hard_fault(std::uint32_t hfsr_bits, const PriorityMasks& masks) {
  // This holds while HardFault or NMI is active or FAULTMASK is set. HFSR is left unchanged in
  // that case.
  if (execution_priority(masks) <= priority_of(exception::kHardFault)) return std::nullopt;  // lockup
  hfsr_ |= hfsr_bits;
  return exception::kHardFault;
}

// Both coprocessor fields must grant access. CPACR 0x00F00000 gives 3 and 3, so the FPU is usable;
// 0x00300000 leaves CP11 at 0, so it is not.
bool SystemControlSpace::fp_access_enabled() const {
  const std::uint32_t cp10 = (cpacr_ >> kCpacrCp10Shift) & kCpacrFieldMask;
  const std::uint32_t cp11 = (cpacr_ >> kCpacrCp11Shift) & kCpacrFieldMask;
  // 0b01 privileged only, 0b11 full; the firmware runs privileged.
  return (cp10 & 1) && (cp11 & 1);
}

// ---------------------------------------------------------------- SysTick

std::uint64_t SystemControlSpace::systick_tick_ps() const {
  // Without a clock tree 16 MHz is assumed. That makes a tick 62,500 ps on the processor clock, or
  // 500,000 ps with CLKSOURCE clear.
  const std::uint64_t hclk = clocks_ ? clocks_->hclk_hz() : 16'000'000;
  const std::uint64_t p = period_ps(hclk);
  return (syst_ctrl_ & kSystClkSource) ? p : p * kSystExternalDivider;
}

// Computes the count at time t, which must not lie before the base time. The first part counts
// down from the base value, and later ticks wrap through LOAD + 1 states. With base 3 and LOAD 9,
// tick 3 gives 0, tick 4 gives 9, tick 13 gives 0 and tick 14 gives 9 again.
std::uint32_t SystemControlSpace::systick_value_at(Picoseconds t) const {
  // A stopped counter holds its base value, whatever the time.
  if (!(syst_ctrl_ & kSystEnable) || syst_base_tick_ps_ == 0) return syst_base_value_;
  const std::uint64_t n = (t - syst_base_time_) / syst_base_tick_ps_;
  const std::uint64_t v0 = syst_base_value_;
  if (n <= v0) return std::uint32_t(v0 - n);
  const std::uint64_t l = syst_load_;
  // With LOAD 0 the counter runs down once and then stays at 0.
  if (l == 0) return 0;
  return std::uint32_t(l - ((n - v0 - 1) % (l + 1)));
}

// Makes t the new starting point. The value must be computed first, since it depends on the old
// base time and tick length that the next lines overwrite.
void SystemControlSpace::systick_rebase(Picoseconds t) {
  syst_base_value_ = systick_value_at(t);
  syst_base_time_ = t;
  syst_base_tick_ps_ = systick_tick_ps();
}

// Keeps at most one event queued, for the next time the counter reaches zero. It counts from the
// base, so the base must be up to date before the call.
void SystemControlSpace::systick_schedule() {
  if (syst_event_) sched_.cancel(*syst_event_);
  syst_event_.reset();
  if (!(syst_ctrl_ & kSystEnable)) return;
  std::uint64_t ticks_to_zero = 0;
  if (syst_base_value_ > 0) {
    ticks_to_zero = syst_base_value_;
  } else if (syst_load_ > 0) {
    // From zero the counter needs one tick to reload and LOAD more to reach zero again: LOAD 9
    // gives a period of 10 ticks.
    ticks_to_zero = std::uint64_t(syst_load_) + 1;
  } else {
    return;  // LOAD 0: the counter stops at 0 without further events
  }
  syst_event_ = sched_.at(syst_base_time_ + ticks_to_zero * syst_base_tick_ps_,
                          [this](Picoseconds when) { systick_zero(when); });
}

void SystemControlSpace::systick_zero(Picoseconds when) {
  // This event has just fired, so its handle is dropped before systick_schedule() could try to
  // cancel it.
  syst_event_.reset();
  syst_countflag_ = true;
  if (syst_ctrl_ & kSystTickInt) set_pending(exception::kSysTick);
  // The new base is the event's own time, so successive periods join exactly and do not drift.
  syst_base_time_ = when;
  syst_base_value_ = 0;
  syst_base_tick_ps_ = systick_tick_ps();
  systick_schedule();
}

// ---------------------------------------------------------------- bus access

void SystemControlSpace::unmodelled(std::uint32_t offset, const char* access) {
  errors_.report(kBase + offset, std::string(access) + " of an unmodelled System Control Space register");
}

// Reads the whole word and cuts out the bytes asked for: a byte read at offset 2 of 0x00450000
// shifts by 16 and gives 0x45. Side effects belong to the word, so reading any byte of SysTick
// CTRL clears COUNTFLAG.
std::uint32_t SystemControlSpace::read(std::uint32_t offset, unsigned size) {
  bool known = true;
  const std::uint32_t word = read_word(offset & ~3u, known);
  if (!known) {
    unmodelled(offset, "read");
    return 0;
  }
  const unsigned shift = 8 * (offset & 3);
  // Size 4 is handled apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  return (word >> shift) & mask;
}

void SystemControlSpace::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  // Only the priority registers accept byte and halfword writes. Word writes to them also end up
  // here, because write_word() splits them into four single bytes.
  const bool byte_registers = (offset >= kIpr && offset < kIprEnd) || (offset >= kShpr1 && offset < kShcsr);
  if (size < 4 && byte_registers) {
    for (unsigned i = 0; i < size; ++i) {
      const std::uint32_t off = offset + i;
      const std::uint8_t b = std::uint8_t((value >> (8 * i)) & kPriorityImplementedMask);
      unsigned exc = 0;
      if (off >= kIpr && off < kIprEnd) {
        const unsigned irq = off - kIpr;
        if (irq >= exception::kIrqCount) {
          errors_.report(kBase + off, "priority of an interrupt line beyond IRQ 85");
          continue;
        }
        exc = exception::kFirstIrq + irq;
      } else {
        // At offset 0xD22 this is 4 + 10 = 14, which is PendSV.
        exc = exception::kMemManage + (off - kShpr1);
      }
      priority_[exc] = b;
    }
    // Called once after the last byte, so a halfword write takes effect as a whole.
    changed();
    return;
  }
  if (size < 4) {
    errors_.report(kBase + offset, "sub-word write to a word-only System Control Space register");
    return;
  }
  bool known = true;
  write_word(offset, value, known);
  if (!known) unmodelled(offset, "write");
}

// Reads a register without changing the machine or reporting a guest error; what cannot be read
// yields no value.
RegisterValue SystemControlSpace::peek(std::uint32_t offset, unsigned size) const {
  const std::uint32_t off = offset & ~3u;
  const bool nvic_bank = (off >= kIser && off < kIser + kNvicBankSize) || (off >= kIcer && off < kIcer + kNvicBankSize) ||
                         (off >= kIspr && off < kIspr + kNvicBankSize) || (off >= kIcpr && off < kIcpr + kNvicBankSize) ||
                         (off >= kIabr && off < kIabr + kNvicBankSize);
  // read_word() would report an error for words past the third, so they are refused here first.
  // Offset 0x10C has index 3 and gives no value.
  if (nvic_bank && (off & (kNvicBankSize - 1)) / 4 >= kImplementedIrqBanks) return std::nullopt;
  std::uint32_t word = 0;
  // A normal read of CTRL clears COUNTFLAG, so the value is put together here instead of calling
  // read_word().
  if (off == kSystCsr) {
    word = syst_ctrl_ | (syst_countflag_ ? kSystCountFlag : 0);
  } else {
    // Every other register reads without side effects.
    bool known = true;
    // The cast is sound only while read_word() leaves state alone for these registers. A new
    // register with a read side effect needs its own branch, as CTRL has.
    word = const_cast<SystemControlSpace*>(this)->read_word(off, known);
    if (!known) return std::nullopt;
  }
  const unsigned shift = 8 * (offset & 3);
  const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  return (word >> shift) & mask;
}

// Expects a word-aligned offset. It only ever sets known to false, so callers must start it as
// true.
std::uint32_t SystemControlSpace::read_word(std::uint32_t off, bool& known) {
  // Collects one word from a set of exception bits: word 1, bit 3 stands for IRQ 35. Bits past the
  // last real line read as zero.
  auto bank = [&](std::uint32_t first, const std::bitset<exception::kCount>& bits) -> std::uint32_t {
    const unsigned idx = (off - first) / 4;
    if (idx >= kImplementedIrqBanks) {
      errors_.report(kBase + off, "NVIC register for interrupt lines beyond IRQ 85 (reads as zero)");
      return 0;
    }
    std::uint32_t v = 0;
    for (unsigned b = 0; b < 32; ++b) {
      const unsigned e = exception::kFirstIrq + idx * 32 + b;
      if (e < exception::kCount && bits[e]) v |= 1u << b;
    }
    return v;
  };
  if (off >= kIser && off < kIser + kNvicBankSize) return bank(kIser, enabled_);
  // The clear registers read back the same state as the set registers, here and for ICPR.
  if (off >= kIcer && off < kIcer + kNvicBankSize) return bank(kIcer, enabled_);
  if (off >= kIspr && off < kIspr + kNvicBankSize) return bank(kIspr, pending_);
  if (off >= kIcpr && off < kIcpr + kNvicBankSize) return bank(kIcpr, pending_);
  if (off >= kIabr && off < kIabr + kNvicBankSize) return bank(kIabr, active_);
  if (off >= kIpr && off < kIprEnd) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned irq = off - kIpr + i;
      if (irq < exception::kIrqCount) v |= std::uint32_t(priority_[exception::kFirstIrq + irq]) << (8 * i);
    }
    return v;
  }
  if (off >= kShpr1 && off <= kShpr3) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) v |= std::uint32_t(priority_[exception::kMemManage + (off - kShpr1) + i]) << (8 * i);
    return v;
  }
  if (off >= kMpuRbar && off < kMpuAliasEnd) {
    // Offset 0xDA0 is one word past RBAR and so a RASR; 0xDA4 is two words past and so an RBAR
    // again.
    const bool rbar = ((off - kMpuRbar) / 4) % 2 == 0;
    // All aliases show the region chosen by RNR. The index is masked because RNR stores up to 0xFF
    // while there are eight regions.
    return rbar ? (mpu_rbar_[mpu_rnr_ & 7] | (mpu_rnr_ & 7)) : mpu_rasr_[mpu_rnr_ & 7];
  }
  switch (off) {
    case kIctr: return kIctrValue;
    case kActlr: return actlr_;
    case kSystCsr: {
      std::uint32_t v = syst_ctrl_ | (syst_countflag_ ? kSystCountFlag : 0);
      syst_countflag_ = false;  // cleared by a read
      return v;
    }
    case kSystRvr: return syst_load_;
    case kSystCvr: return systick_value_at(sched_.now());
    case kSystCalib: return kSystCalibValue;
    case kCpuid: return kCpuidValue;
    case kIcsr: {
      std::uint32_t v = 0;
      for (unsigned e = 1; e < exception::kCount; ++e)
        if (active_[e]) {
          v |= e;  // VECTACTIVE is IPSR; the core keeps them in step
          break;
        }
      // Set when at most one exception is active, so that no other handler lies beneath the
      // current one.
      if (active_.count() <= 1) v |= kIcsrRetToBase;
      // Names the best pending and enabled exception without regard to PRIMASK, BASEPRI or
      // FAULTMASK, so it may name one that cannot be taken yet.
      if (const auto p = best_pending()) v |= *p << kIcsrVectPendingShift;
      // Counts external interrupts only, and does so even if they are not enabled.
      for (unsigned e = exception::kFirstIrq; e < exception::kCount; ++e)
        if (pending_[e]) {
          v |= kIcsrIsrPending;
          break;
        }
      if (pending_[exception::kNmi]) v |= kIcsrNmiPendSet;
      if (pending_[exception::kPendSv]) v |= kIcsrPendSvSet;
      if (pending_[exception::kSysTick]) v |= kIcsrPendStSet;
      return v;
    }
    case kVtor: return vtor_;
    case kAircr: return kAircrVectKeyStat << 16 | prigroup_ << kAircrPrigroupShift;
    case kScr: return scr_;
    case kCcr: return ccr_;
    case kShcsr: {
      // Only the enable bits are stored. The active and pending bits are built from the shared
      // sets on each read, and a write to them has no effect.
      std::uint32_t v = shcsr_enables_;
      const std::pair<unsigned, unsigned> act[] = {{exception::kMemManage, 0}, {exception::kBusFault, 1},
                                                   {exception::kUsageFault, 3}, {exception::kSvCall, 7},
                                                   {exception::kDebugMonitor, 8}, {exception::kPendSv, 10},
                                                   {exception::kSysTick, 11}};
      for (auto [e, bit] : act)
        if (active_[e]) v |= 1u << bit;
      const std::pair<unsigned, unsigned> pend[] = {{exception::kUsageFault, 12}, {exception::kMemManage, 13},
                                                    {exception::kBusFault, 14}, {exception::kSvCall, 15}};
      for (auto [e, bit] : pend)
        if (pending_[e]) v |= 1u << bit;
      return v;
    }
    case kCfsr: return cfsr_;
    case kHfsr: return hfsr_;
    case kDfsr: return dfsr_;
    case kMmfar: return mmfar_;
    case kBfar: return bfar_;
    case kAfsr: return afsr_;
    case kCpacr: return cpacr_;
    case kMpuType: return kMpuTypeValue;
    case kMpuCtrl: return mpu_ctrl_;
    case kMpuRnr: return mpu_rnr_;
    case kDhcsr: case kDcrsr: case kDcrdr: return 0;  // no debugger attached
    case kDemcr: return demcr_;
    case kStir: return 0;
    case kFpccr: return fpccr_;
    case kFpcar: return fpcar_;
    case kFpdscr: return fpdscr_;
    case kMvfr0: return kMvfr0Value;
    case kMvfr1: return kMvfr1Value;
    default: known = false; return 0;
  }
}

// Applies a word write by offset. Like read_word(), it only clears known, and it does so for
// registers that are not modelled.
void SystemControlSpace::write_word(std::uint32_t off, std::uint32_t v, bool& known) {
  // A one bit acts on its line and a zero bit leaves it alone, so firmware needs no read first:
  // writing 0x5 to ISER1 enables IRQ 32 and 34.
  auto bank = [&](std::uint32_t first, auto&& apply) {
    const unsigned idx = (off - first) / 4;
    if (idx >= kImplementedIrqBanks) {
      // Writing zero to words beyond the implemented ones is accepted quietly, as startup code may
      // clear the whole bank.
      if (v) errors_.report(kBase + off, "NVIC register for interrupt lines beyond IRQ 85 (write ignored)");
      return;
    }
    for (unsigned b = 0; b < 32; ++b) {
      const unsigned e = exception::kFirstIrq + idx * 32 + b;
      if ((v >> b & 1) && e < exception::kCount) apply(e);
    }
    changed();
  };
  if (off >= kIser && off < kIser + kNvicBankSize) return bank(kIser, [&](unsigned e) { enabled_.set(e); });
  if (off >= kIcer && off < kIcer + kNvicBankSize) return bank(kIcer, [&](unsigned e) { enabled_.reset(e); });
  if (off >= kIspr && off < kIspr + kNvicBankSize) return bank(kIspr, [&](unsigned e) { pending_.set(e); });
  if (off >= kIcpr && off < kIcpr + kNvicBankSize)
    return bank(kIcpr, [&](unsigned e) {
      // A level-sensitive line that is still asserted pends again at once.
      pending_.set(e, line_high_[e] && !active_[e]);
    });
  if (off >= kIabr && off < kIabr + kNvicBankSize) {
    errors_.report(kBase + off, "write to the read-only NVIC active bit register");
    return;
  }
  if ((off >= kIpr && off < kIprEnd) || (off >= kShpr1 && off <= kShpr3)) {
    // Passing single bytes back to write() keeps the range check and priority mask in one place.
    // Size 1 is handled there directly, so the calls do not loop. A word write to IPR21 sets IRQ
    // 84 and 85 and reports an error for the two bytes after them.
    write(off, v & 0xFF, 1);
    write(off + 1, (v >> 8) & 0xFF, 1);
    write(off + 2, (v >> 16) & 0xFF, 1);
    write(off + 3, (v >> 24) & 0xFF, 1);
    return;
  }
  if (off >= kMpuRbar && off < kMpuAliasEnd) {
    const bool rbar = ((off - kMpuRbar) / 4) % 2 == 0;
    constexpr std::uint32_t kRbarValid = 1u << 4, kRbarRegionMask = 0xF, kRbarAddrMask = 0xFFFFFFE0;
    if (rbar) {
      // With VALID set, an RBAR write also selects the region, so several regions can be loaded
      // through the aliases without writing RNR. 0x20000013 selects region 3 and stores base
      // 0x20000000.
      if (v & kRbarValid) mpu_rnr_ = v & kRbarRegionMask;
      mpu_rbar_[mpu_rnr_ & 7] = v & kRbarAddrMask;
    } else {
      mpu_rasr_[mpu_rnr_ & 7] = v;
    }
    return;
  }
  switch (off) {
    case kActlr: actlr_ = v; return;
    case kSystCsr: {
      const bool was_enabled = syst_ctrl_ & kSystEnable;
      if (was_enabled) systick_rebase(sched_.now());  // freeze under the old clock source
      syst_ctrl_ = v & kSystCtrlWritable;
      if (syst_ctrl_ & kSystEnable) {
        // The base time is stale after a stop, so counting restarts from now with the frozen
        // value. Otherwise the stopped time would be counted too.
        syst_base_time_ = sched_.now();
        syst_base_tick_ps_ = systick_tick_ps();
      }
      systick_schedule();
      return;
    }
    case kSystRvr:
      // The present count may have wrapped through the old LOAD, so it is settled before LOAD
      // changes. The new value then takes effect at the next reload, and the current countdown
      // goes on.
      if (syst_ctrl_ & kSystEnable) systick_rebase(sched_.now());
      syst_load_ = v & kSystReloadMask;
      systick_schedule();
      return;
    case kSystCvr:
      // Any write clears the counter and COUNTFLAG; reload on the next tick.
      syst_countflag_ = false;
      syst_base_time_ = sched_.now();
      syst_base_value_ = 0;
      syst_base_tick_ps_ = systick_tick_ps();
      systick_schedule();
      return;
    case kSystCalib: case kCpuid: case kIctr: case kMpuType: case kMvfr0: case kMvfr1:
      errors_.report(kBase + off, "write to a read-only System Control Space register");
      return;
    case kIcsr:
      if (v & kIcsrNmiPendSet) set_pending(exception::kNmi);
      if (v & kIcsrPendSvSet) set_pending(exception::kPendSv);
      // The clear bits are tested after the set bits, so a write with both leaves the exception
      // not pending. They edit the set directly, hence the changed() call at the end.
      if (v & kIcsrPendSvClr) pending_.reset(exception::kPendSv);
      if (v & kIcsrPendStSet) set_pending(exception::kSysTick);
      if (v & kIcsrPendStClr) pending_.reset(exception::kSysTick);
      changed();
      return;
    case kVtor: vtor_ = v & kVtorMask; return;
    case kAircr:
      if ((v >> 16) != kAircrVectKey) {
        errors_.report(kBase + off, "AIRCR write without the 0x05FA key (ignored)");
        return;
      }
      prigroup_ = (v >> kAircrPrigroupShift) & kAircrPrigroupMask;
      changed();
      // The callback runs last, when the new grouping is already stored and changed() has been
      // called.
      if ((v & kAircrSysResetReq) && on_reset_request_) on_reset_request_();
      return;
    case kScr: scr_ = v & kScrWritable; return;
    case kCcr: ccr_ = v & kCcrWritable; return;
    case kShcsr: shcsr_enables_ = v & kShcsrEnables; changed(); return;
    case kCfsr: cfsr_ &= ~v; return;  // write 1 to clear
    case kHfsr: hfsr_ &= ~v; return;
    case kDfsr: dfsr_ &= ~v; return;
    case kMmfar: mmfar_ = v; return;
    case kBfar: bfar_ = v; return;
    case kAfsr: afsr_ &= ~v; return;
    case kCpacr: cpacr_ = v & kCpacrWritable; return;
    case kMpuCtrl:
      // The MPU registers are kept so that firmware can read them back. Setting the enable bit is
      // reported because accesses are not checked against the regions.
      mpu_ctrl_ = v & 7;
      if (v & kMpuCtrlEnable) errors_.report(kBase + off, "MPU enabled: region protection is not modelled");
      return;
    case kMpuRnr: mpu_rnr_ = v & 0xFF; return;
    case kDhcsr: case kDcrsr: case kDcrdr: return;  // debugger registers: no debugger attached
    case kDemcr: demcr_ = v & kDemcrWritable; return;
    case kStir: {
      // The field holds an IRQ number, not an exception number, so kFirstIrq is added before
      // pending it.
      const unsigned irq = v & kStirMask;
      if (irq >= exception::kIrqCount) {
        errors_.report(kBase + off, "STIR names an interrupt beyond IRQ 85");
        return;
      }
      set_pending(exception::kFirstIrq + irq);
      return;
    }
    case kFpccr: fpccr_ = (fpccr_ & ~kFpccrWritable) | (v & kFpccrWritable); return;
    case kFpcar: fpcar_ = v & kFpcarMask; return;
    case kFpdscr: fpdscr_ = v & kFpdscrMask; return;
    default: known = false; return;
  }
}

// Reads the sets directly, so the dump triggers no guest errors. ICER and ICPR are left out
// because they would repeat ISER and ISPR.
std::vector<std::pair<std::string, std::uint32_t>> SystemControlSpace::nvic_registers() const {
  std::vector<std::pair<std::string, std::uint32_t>> r;
  auto bank = [&](const char* nm, const std::bitset<exception::kCount>& bits) {
    for (unsigned idx = 0; idx < kImplementedIrqBanks; ++idx) {
      std::uint32_t v = 0;
      for (unsigned b = 0; b < 32; ++b) {
        const unsigned e = exception::kFirstIrq + idx * 32 + b;
        if (e < exception::kCount && bits[e]) v |= 1u << b;
      }
      r.emplace_back(std::string(nm) + std::to_string(idx), v);
    }
  };
  bank("ISER", enabled_);
  bank("ISPR", pending_);
  bank("IABR", active_);
  // The 86 lines give 22 words, IPR0 to IPR21. The last holds IRQ 84 and 85 in its lower half, and
  // the inner test keeps the index in range.
  for (unsigned w = 0; w * 4 < exception::kIrqCount; ++w) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i)
      if (w * 4 + i < exception::kIrqCount) v |= std::uint32_t(priority_[exception::kFirstIrq + w * 4 + i]) << (8 * i);
    r.emplace_back("IPR" + std::to_string(w), v);
  }
  return r;
}

std::vector<std::pair<std::string, std::uint32_t>> SystemControlSpace::scb_registers() const {
  auto* self = const_cast<SystemControlSpace*>(this);
  bool known = true;
  // ICSR, SHCSR and SHPRx have no read side effects.
  return {{"CPUID", kCpuidValue},
          {"ICSR", self->read_word(kIcsr, known)},
          {"VTOR", vtor_},
          {"AIRCR", kAircrVectKeyStat << 16 | prigroup_ << kAircrPrigroupShift},
          {"SCR", scr_},
          {"CCR", ccr_},
          {"SHPR1", self->read_word(kShpr1, known)},
          {"SHPR2", self->read_word(kShpr1 + 4, known)},
          {"SHPR3", self->read_word(kShpr3, known)},
          {"SHCSR", self->read_word(kShcsr, known)},
          {"CFSR", cfsr_},
          {"HFSR", hfsr_},
          {"MMFAR", mmfar_},
          {"BFAR", bfar_},
          {"CPACR", cpacr_},
          {"FPCCR", fpccr_},
          {"FPCAR", fpcar_},
          {"FPDSCR", fpdscr_}};
}

// Shows COUNTFLAG without clearing it, unlike a bus read of CTRL, so a dump does not disturb
// firmware that polls the flag.
std::vector<std::pair<std::string, std::uint32_t>> SystemControlSpace::systick_registers() const {
  return {{"CTRL", syst_ctrl_ | (syst_countflag_ ? kSystCountFlag : 0)},
          {"LOAD", syst_load_},
          {"VAL", systick_value_at(sched_.now())},
          {"CALIB", kSystCalibValue}};
}

// Joins the three groups into one list; the prefixes keep register names distinct.
std::vector<std::pair<std::string, std::uint32_t>> SystemControlSpace::registers() const {
  std::vector<std::pair<std::string, std::uint32_t>> r;
  for (auto& [n, v] : nvic_registers()) r.emplace_back("NVIC_" + n, v);
  for (auto& [n, v] : scb_registers()) r.emplace_back("SCB_" + n, v);
  for (auto& [n, v] : systick_registers()) r.emplace_back("SYST_" + n, v);
  return r;
}

// ---------------------------------------------------------------- DWT

namespace {
// The comparator range covers 12 words, which reads and writes treat as plain storage.
constexpr std::uint32_t kDwtCtrl = 0x000, kDwtCyccnt = 0x004, kDwtCompFirst = 0x020, kDwtCompEnd = 0x050;
constexpr std::uint32_t kDwtLar = 0xFB0, kDwtLsr = 0xFB4;
constexpr std::uint32_t kDwtCtrlReset = 4u << 28;  // NUMCOMP = 4
constexpr std::uint32_t kDwtCycCntEna = 1u << 0, kDwtCtrlWritable = 0x1FFF;
}  // namespace

// CYCCNT advances only with both the trace enable of the control space and its own enable bit set.
bool DataWatchpointTrace::counting() const { return scs_.trace_enabled() && (ctrl_ & kDwtCycCntEna); }

std::uint32_t DataWatchpointTrace::cyccnt_now() const {
  if (!counting()) return cyccnt_base_;
  // The difference is cut to 32 bits and the sum wraps like the hardware counter: base 0xFFFFFFF0
  // plus 0x20 cycles gives 0x10.
  return cyccnt_base_ + std::uint32_t(cycles_() - cycles_base_);
}

std::uint32_t DataWatchpointTrace::read(std::uint32_t offset, unsigned) {
  if (offset == kDwtCtrl) return ctrl_;
  if (offset == kDwtCyccnt) return cyccnt_now();
  if (offset >= kDwtCompFirst && offset < kDwtCompEnd) return comp_[(offset - kDwtCompFirst) / 4];
  // Zero means not locked, so firmware that checks the lock status can go on.
  if (offset == kDwtLsr) return 0;
  errors_.report(kBase + offset, "read of an unmodelled DWT register");
  return 0;
}

// Gives the same values as read(), but an unknown register yields no value instead of a guest
// error. The lock status passes the last test with word still 0.
RegisterValue DataWatchpointTrace::peek(std::uint32_t offset, unsigned size) const {
  std::uint32_t word = 0;
  const std::uint32_t off = offset & ~3u;
  if (off == kDwtCtrl)
    word = ctrl_;
  else if (off == kDwtCyccnt)
    word = cyccnt_now();
  else if (off >= kDwtCompFirst && off < kDwtCompEnd)
    word = comp_[(off - kDwtCompFirst) / 4];
  else if (off != kDwtLsr)
    return std::nullopt;
  const unsigned shift = 8 * (offset & 3);
  const std::uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  return (word >> shift) & mask;
}

void DataWatchpointTrace::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (offset == kDwtCtrl) {
    // The count is settled under the old enable bit before ctrl_ changes. With base 100 taken at
    // cycle 1000, stopping at cycle 1400 stores 500, and a later start goes on from there. It must
    // also come before cycles_base_ is renewed, which the calculation uses.
    cyccnt_base_ = cyccnt_now();
    cycles_base_ = cycles_();
    // Only the low 13 bits are writable, so the comparator count in the top bits survives.
    ctrl_ = (ctrl_ & ~kDwtCtrlWritable) | (value & kDwtCtrlWritable);
    return;
  }
  if (offset == kDwtCyccnt) {
    // The written value becomes the new base and counting goes on from it at the current cycle.
    cyccnt_base_ = value;
    cycles_base_ = cycles_();
    return;
  }
  if (offset >= kDwtCompFirst && offset < kDwtCompEnd) {
    comp_[(offset - kDwtCompFirst) / 4] = value;
    return;
  }
  if (offset == kDwtLar) return;  // unlock key: accepted
  errors_.report(kBase + offset, "write of an unmodelled DWT register");
}

void DataWatchpointTrace::reset() {
  ctrl_ = kDwtCtrlReset;
  cyccnt_base_ = 0;
  // The cycle source may not be set yet when this runs, and calling an empty function would throw.
  cycles_base_ = cycles_ ? cycles_() : 0;
  std::fill(std::begin(comp_), std::end(comp_), 0);
}

std::vector<std::pair<std::string, std::uint32_t>> DataWatchpointTrace::registers() const {
  return {{"CTRL", ctrl_}, {"CYCCNT", cyccnt_now()}};
}

}  // namespace vboard
