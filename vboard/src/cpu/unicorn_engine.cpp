// The Unicorn engine behind the seam: QEMU's translator runs the
// instructions; the block hook reports each translated block to the host,
// which charges it from the shared cycle table (per block: the engine cannot
// see inside a translated block). See vboard/include/vboard/cpu/engine.h.

#include <capstone/arm.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "unicorn_common.h"
#include "vboard/cpu/engine.h"
#include "vboard/cycle_model.h"
#include "vboard/hex.h"
#include "vboard/system_control.h"

namespace vboard::cpu {
namespace {

using namespace unicorn;

// Branches to 0xFFFFFFxx in handler mode are exception returns (Armv7-M B1.5.8).
constexpr std::uint32_t kExcReturnRegion = 0xFFFFFF00;
constexpr std::uint32_t kIpsrMask = 0x1FF;

// Hint instructions that Unicorn treats as undefined (Thumb-1 and Thumb-2 forms).
constexpr std::uint16_t kHintYield = 0xBF10, kHintWfe = 0xBF20, kHintSev = 0xBF40;
constexpr std::uint16_t kThumb2HintFirst = 0xF3AF;
constexpr std::uint16_t kThumb2HintYield = 0x8001, kThumb2HintWfe = 0x8002, kThumb2HintSev = 0x8004;
constexpr std::uint16_t kHintWfi = 0xBF30, kThumb2HintWfi = 0x8003;

int uc_id(Reg r) {
  const unsigned i = unsigned(r);
  if (i <= 12) return UC_ARM_REG_R0 + int(i);
  if (r >= Reg::kS0 && r <= Reg::kS31) return UC_ARM_REG_S0 + int(i - unsigned(Reg::kS0));
  switch (r) {
    case Reg::kSp: return UC_ARM_REG_SP;
    case Reg::kLr: return UC_ARM_REG_LR;
    case Reg::kPc: return UC_ARM_REG_PC;
    case Reg::kXpsr: return UC_ARM_REG_XPSR;
    case Reg::kApsr: return UC_ARM_REG_APSR;
    case Reg::kIpsr: return UC_ARM_REG_IPSR;
    case Reg::kMsp: return UC_ARM_REG_MSP;
    case Reg::kPsp: return UC_ARM_REG_PSP;
    case Reg::kControl: return UC_ARM_REG_CONTROL;
    case Reg::kPrimask: return UC_ARM_REG_PRIMASK;
    case Reg::kBasepri: return UC_ARM_REG_BASEPRI;
    case Reg::kFaultmask: return UC_ARM_REG_FAULTMASK;
    case Reg::kFpscr: return UC_ARM_REG_FPSCR;
    default: return UC_ARM_REG_INVALID;
  }
}

// Unicorn 2.0.1 drops APSR.GE from a write of XPSR; its NZCVQG view writes
// the whole register (flags, GE, IT, T and the exception number).
int uc_write_id(Reg r) { return r == Reg::kXpsr ? UC_ARM_REG_XPSR_NZCVQG : uc_id(r); }

bool changes_mode(Reg r) { return r == Reg::kXpsr || r == Reg::kIpsr || r == Reg::kControl; }

int capstone_to_unicorn(int r) {
  if (r >= ARM_REG_R0 && r <= ARM_REG_R12) return UC_ARM_REG_R0 + (r - ARM_REG_R0);
  switch (r) {
    case ARM_REG_SP: return UC_ARM_REG_SP;
    case ARM_REG_LR: return UC_ARM_REG_LR;
    case ARM_REG_PC: return UC_ARM_REG_PC;
    default: return UC_ARM_REG_INVALID;
  }
}


class UnicornEngine final : public ExecutionEngine {
 public:
  UnicornEngine() {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "select Cortex-M4");
    // With the exits mechanism on, uc_emu_start ignores its `until` address
    // and starts about twice as fast (measured: 2.3 us -> 1.1 us a start);
    // runs that must end at an address (a partial block before an FP
    // instruction, debugger breakpoints) set exits.
    check(uc_ctl_exits_enable(uc_), "enable exits");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(cb_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(cb_intr), this, 1, 0), "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(cb_invalid), this, 1, 0),
          "memory hook");
  }
  ~UnicornEngine() override {
    if (uc_) uc_close(uc_);
  }

  const char* name() const override { return "unicorn"; }
  bool exact_cycles() const override { return false; }

  void map_memory(std::uint32_t base, std::uint32_t size, std::uint8_t* data, bool writable) override {
    const std::uint32_t prot = writable ? UC_PROT_ALL : (UC_PROT_READ | UC_PROT_EXEC);
    check(uc_mem_map_ptr(uc_, base, size, prot, data), "map memory");
  }
  void map_mmio(std::uint32_t base, std::uint32_t size, MmioHandler* handler) override {
    check(uc_mmio_map(uc_, base, size, cb_mmio_read, handler_slot(base, handler), cb_mmio_write,
                      handler_slot(base, handler)),
          "map MMIO range");
  }
  void invalidate_code(std::uint32_t begin, std::uint32_t end) override {
    uc_ctl_remove_cache(uc_, begin, end);
    // Unicorn would still run the block it is calling the host for from
    // what it translated before.
    if (in_block_hook_) code_changed_in_hook_ = true;
  }

  std::uint32_t reg(Reg r) const override {
    std::uint32_t v = 0;
    uc_reg_read(uc_, uc_id(r), &v);
    return v;
  }
  void set_reg(Reg r, std::uint32_t v) override {
    // Unicorn takes bit 0 of a PC write as the Thumb state.
    if (r == Reg::kPc) v |= 1;
    uc_reg_write(uc_, uc_write_id(r), &v);
    if (changes_mode(r)) mode_dirty_ = true;
  }
  // One Unicorn call for several registers: each single access costs about
  // as much as the call itself.
  void read_regs(const Reg* ids, std::uint32_t* out, unsigned n) const override {
    constexpr unsigned kMax = 64;
    void* vals[kMax];
    int regs[kMax];
    for (unsigned done = 0; done < n;) {
      const unsigned k = std::min(kMax, n - done);
      for (unsigned i = 0; i < k; ++i) {
        vals[i] = &out[done + i];
        regs[i] = uc_id(ids[done + i]);
      }
      uc_reg_read_batch(uc_, regs, vals, int(k));
      done += k;
    }
  }
  void write_regs(const Reg* ids, const std::uint32_t* in, unsigned n) override {
    constexpr unsigned kMax = 64;
    void* vals[kMax];
    int regs[kMax];
    std::uint32_t pc = 0;
    for (unsigned done = 0; done < n;) {
      const unsigned k = std::min(kMax, n - done);
      for (unsigned i = 0; i < k; ++i) {
        vals[i] = const_cast<std::uint32_t*>(&in[done + i]);
        regs[i] = uc_write_id(ids[done + i]);
        if (changes_mode(ids[done + i])) mode_dirty_ = true;
        if (ids[done + i] == Reg::kPc) {
          pc = in[done + i] | 1;  // bit 0: the Thumb state
          vals[i] = &pc;
        }
      }
      uc_reg_write_batch(uc_, regs, vals, int(k));
      done += k;
    }
  }
  // Unicorn has no exclusive monitor state visible through its API.
  void clear_exclusive() override {}

  StopInfo run(EngineHost& host, std::uint64_t max_instructions) override;
  void request_stop() override {
    stop_requested_ = true;
    uc_emu_stop(uc_);
  }
  void set_stop_address(std::uint32_t address) override {
    // A block translated across the address would run past it.
    uc_ctl_remove_cache(uc_, address & ~1u, (address & ~1u) + 4);
    stop_address_ = address & ~1u;
  }
  void set_breakpoints(const std::vector<std::uint32_t>& addresses) override {
    for (std::uint32_t a : breakpoints_) uc_ctl_remove_cache(uc_, a, a + 4);
    breakpoints_.clear();
    for (std::uint32_t a : addresses) breakpoints_.push_back(a & ~1u);
    for (std::uint32_t a : breakpoints_) uc_ctl_remove_cache(uc_, a, a + 4);
  }
  void set_watchpoints(const std::vector<Watchpoint>& watchpoints) override {
    for (uc_hook h : watch_hooks_) uc_hook_del(uc_, h);
    watch_hooks_.clear();
    watchpoints_ = watchpoints;
    for (const Watchpoint& w : watchpoints_) {
      int type = 0;
      if (unsigned(w.kind) & unsigned(WatchKind::kWrite)) type |= UC_HOOK_MEM_WRITE;
      if (unsigned(w.kind) & unsigned(WatchKind::kRead)) type |= UC_HOOK_MEM_READ;
      uc_hook h;
      check(uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(cb_watch), this, w.address,
                        std::uint64_t(w.address) + (w.length ? w.length - 1 : 0)),
            "watchpoint hook");
      watch_hooks_.push_back(h);
    }
  }

 private:
  enum class Cause { kNone, kHost, kExceptionReturn, kSvc, kBreakpoint, kNoCp, kNoCpAhead, kAbort,
                     kUnknownInterrupt, kRestart };

  static void cb_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
    static_cast<UnicornEngine*>(user)->on_block(std::uint32_t(address), size);
  }
  static void cb_intr(uc_engine*, uint32_t intno, void* user) {
    static_cast<UnicornEngine*>(user)->on_interrupt(intno);
  }
  static bool cb_invalid(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
    auto* e = static_cast<UnicornEngine*>(user);
    e->fault_address_ = std::uint32_t(address);
    e->fault_is_write_ = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    return false;
  }
  static void cb_watch(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
    auto* e = static_cast<UnicornEngine*>(user);
    if (e->watch_hit_) return;
    const bool write = type == UC_MEM_WRITE;
    for (const Watchpoint& w : e->watchpoints_) {
      const bool kind_ok = (unsigned(w.kind) & unsigned(write ? WatchKind::kWrite : WatchKind::kRead)) != 0;
      if (kind_ok && address + std::uint64_t(size) > w.address && address < std::uint64_t(w.address) + w.length) {
        e->watch_hit_ = true;
        e->watch_address_ = std::uint32_t(address);
        e->watch_write_ = write;
        return;
      }
    }
  }
  struct Slot {
    std::uint32_t base;
    MmioHandler* handler;
  };
  void* handler_slot(std::uint32_t base, MmioHandler* h) {
    for (auto& s : slots_)
      if (s->base == base && s->handler == h) return s.get();
    slots_.push_back(std::make_unique<Slot>(Slot{base, h}));
    return slots_.back().get();
  }
  static uint64_t cb_mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto* s = static_cast<Slot*>(user);
    return s->handler->mmio_read(s->base + std::uint32_t(offset), size);
  }
  static void cb_mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* s = static_cast<Slot*>(user);
    s->handler->mmio_write(s->base + std::uint32_t(offset), std::uint32_t(value), size);
  }

  void on_block(std::uint32_t address, std::uint32_t size);
  void on_interrupt(std::uint32_t intno);
  void retire_running(bool taken) {
    if (!running_) return;
    const BlockInfo& b = *running_;
    running_ = nullptr;
    host_->retire(b.instructions, b.cycles + (taken ? b.taken_penalty : 0));
  }
  // The part of the running block before `pc` (a run limited by an
  // instruction count stops inside a block).
  void retire_prefix(std::uint32_t pc) {
    if (!running_) return;
    const BlockInfo& b = *running_;
    if (pc <= b.address || pc >= b.address + b.size) {
      retire_running(pc != b.address + b.size);
      return;
    }
    running_ = nullptr;
    std::vector<std::uint8_t> code(pc - b.address);
    uc_mem_read(uc_, b.address, code.data(), code.size());
    const BlockInfo part = capstone_.analyse(b.address, code.data(), std::uint32_t(code.size()));
    host_->retire(part.instructions, part.cycles);
  }
  void set_exits(std::uint32_t skip_breakpoint_at, std::uint32_t step_exit = 0);
  std::uint32_t it_step_exit(std::uint32_t pc);
  StopInfo emulation_error(uc_err err);

  uc_struct* uc_ = nullptr;
  EngineHost* host_ = nullptr;
  CycleModel capstone_;  // locates the access of a bus fault, costs a partial block
  std::vector<std::unique_ptr<Slot>> slots_;
  const BlockInfo* running_ = nullptr;  // started, cost not yet retired
  bool stop_requested_ = false;
  bool in_block_hook_ = false, code_changed_in_hook_ = false;
  bool mode_dirty_ = true;
  Cause cause_ = Cause::kNone;
  std::uint32_t cause_detail_ = 0;
  std::uint32_t fault_address_ = 0;
  bool fault_is_write_ = false;
  std::uint32_t stop_address_ = 0;  // pending one-time stop (0: none)
  std::vector<std::uint64_t> exits_;
  std::vector<std::uint32_t> breakpoints_;
  bool counting_ = false;  // the last uc_emu_start counted instructions
  std::vector<Watchpoint> watchpoints_;
  std::vector<uc_hook> watch_hooks_;
  bool watch_hit_ = false, watch_write_ = false;
  std::uint32_t watch_address_ = 0;
};

void UnicornEngine::on_block(std::uint32_t address, std::uint32_t size) {
  if (running_) retire_running(address != running_->address + running_->size);
  in_block_hook_ = true;
  const BlockInfo& b = host_->block_start(address, size);
  in_block_hook_ = false;
  if (stop_requested_) {
    uc_emu_stop(uc_);
    return;
  }
  if (code_changed_in_hook_) {
    // The block does not run now: it is translated again from what memory
    // holds and run then.
    code_changed_in_hook_ = false;
    cause_ = Cause::kRestart;
    uc_emu_stop(uc_);
    return;
  }
  if (b.first_fp_instruction && !host_->fp_access_enabled()) {
    cause_ = *b.first_fp_instruction == address ? Cause::kNoCp : Cause::kNoCpAhead;
    cause_detail_ = *b.first_fp_instruction;
    uc_emu_stop(uc_);
    return;
  }
  running_ = &b;
}

void UnicornEngine::on_interrupt(std::uint32_t intno) {
  const std::uint32_t pc = reg(Reg::kPc);
  if ((intno == kExcpExceptionExit || intno == kExcpPrefetchAbort) && pc >= kExcReturnRegion &&
      (reg(Reg::kIpsr) & kIpsrMask) != 0) {
    cause_ = Cause::kExceptionReturn;
    cause_detail_ = pc | 1;
  } else if (intno == kExcpSwi) {
    cause_ = Cause::kSvc;
  } else if (intno == kExcpBkpt) {
    cause_ = Cause::kBreakpoint;
  } else if (intno == kExcpPrefetchAbort || intno == kExcpDataAbort) {
    cause_ = Cause::kAbort;
    cause_detail_ = intno;
  } else {
    cause_ = Cause::kUnknownInterrupt;
    cause_detail_ = intno;
  }
  uc_emu_stop(uc_);
}

void UnicornEngine::set_exits(std::uint32_t skip, std::uint32_t step_exit) {
  std::vector<std::uint64_t> exits;
  if (stop_address_) exits.push_back(stop_address_);
  if (step_exit) exits.push_back(step_exit);
  for (std::uint32_t a : breakpoints_)
    if (a != skip) exits.push_back(a);
  if (exits != exits_) {
    uc_ctl_set_exits(uc_, exits.data(), exits.size());
    exits_ = std::move(exits);
  }
}

// Unicorn calls no code hook for the instructions of an IT block, so its
// instruction count cannot stop inside one: a one-instruction run from an IT
// instruction or from inside a block would run to the block's end. An exit
// at the next instruction stops it there, with ITSTATE kept in EPSR, as a
// step on silicon does (each instruction of the block, passed or failed, is
// a step). A taken branch that ends the block still runs one instruction at
// its target. Returns 0 outside IT blocks.
std::uint32_t UnicornEngine::it_step_exit(std::uint32_t pc) {
  constexpr std::uint16_t kItMask = 0xFF00, kIt = 0xBF00, kItMaskBits = 0x000F;
  constexpr unsigned kWideShift = 11;
  constexpr std::uint16_t kWideFirst = 0x1D;  // 0b11101, 0b11110, 0b11111: 32-bit encodings
  std::uint16_t hw = 0;
  if (uc_mem_read(uc_, pc, &hw, sizeof hw) != UC_ERR_OK) return 0;
  const bool it_instruction = (hw & kItMask) == kIt && (hw & kItMaskBits) != 0;
  const bool in_block = (reg(Reg::kXpsr) & (xpsr_bits::kItLowMask | xpsr_bits::kItHighMask)) != 0;
  if (!it_instruction && !in_block) return 0;
  return pc + ((hw >> kWideShift) >= kWideFirst ? 4 : 2);
}

StopInfo UnicornEngine::emulation_error(uc_err err) {
  StopInfo s;
  const std::uint32_t pc = reg(Reg::kPc);
  switch (err) {
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT: {
      // Unicorn leaves PC at the block start with the registers as before
      // the faulting access: find the instruction that made it.
      std::uint32_t fault_pc = pc;
      if (running_) {
        std::vector<std::uint8_t> code(running_->size);
        uc_mem_read(uc_, running_->address, code.data(), code.size());
        const auto at = capstone_.locate_access(running_->address, code.data(), std::uint32_t(code.size()),
                                                fault_address_, [this](int r) {
                                                  const int u = capstone_to_unicorn(r);
                                                  std::uint32_t v = 0;
                                                  if (u != UC_ARM_REG_INVALID) uc_reg_read(uc_, u, &v);
                                                  return v;
                                                });
        if (at) fault_pc = *at;
        retire_running(false);
      }
      set_reg(Reg::kPc, fault_pc);
      s.stop = Stop::kBusFault;
      s.address = fault_address_;
      s.write = fault_is_write_;
      return s;
    }
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
      retire_running(true);
      s.stop = Stop::kFetchFault;
      s.address = fault_address_ ? fault_address_ : pc;
      return s;
    case UC_ERR_INSN_INVALID:
    case UC_ERR_EXCEPTION: {
      retire_running(false);
      std::uint16_t hw[2] = {};
      uc_mem_read(uc_, pc, hw, sizeof hw);
      const bool hint16 = hw[0] == kHintYield || hw[0] == kHintWfe || hw[0] == kHintSev;
      const bool hint32 = hw[0] == kThumb2HintFirst &&
                          (hw[1] == kThumb2HintYield || hw[1] == kThumb2HintWfe || hw[1] == kThumb2HintSev);
      if (hint16 || hint32) {
        // Unicorn does not implement these hints: step over them. WFE sleeps
        // like WFI until an event; with no event register modelled, the core
        // continues at once (architecturally allowed: WFE may wake spuriously).
        set_reg(Reg::kPc, pc + (hint16 ? 2 : 4));
        host_->retire(1, 1);
        s.stop = Stop::kHost;
        return s;
      }
      s.stop = Stop::kUsageFault;
      s.value = fault_status::kUndefInstr;
      return s;
    }
    default:
      s.stop = Stop::kError;
      s.message = std::string("emulation stopped: ") + uc_strerror(err) + " at PC " + hex32(pc);
      return s;
  }
}

StopInfo UnicornEngine::run(EngineHost& host, std::uint64_t max_instructions) {
  host_ = &host;
  bool partial_run = false;
  std::uint32_t partial_target = 0;
  for (;;) {
    stop_requested_ = false;
    cause_ = Cause::kNone;
    fault_address_ = 0;
    running_ = nullptr;
    watch_hit_ = false;
    if (mode_dirty_) {
      // Unicorn caches the execution mode (handler/thread) in its
      // translation flags; writing APSR makes it rebuild them after
      // IPSR/CONTROL changed.
      set_reg(Reg::kApsr, reg(Reg::kApsr));
      mode_dirty_ = false;
    }
    const std::uint32_t pc = reg(Reg::kPc);
    const bool on_breakpoint = std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end();
    if (partial_run) {
      std::uint64_t exit[1] = {partial_target};
      if (exits_.size() != 1 || exits_[0] != partial_target) {
        uc_ctl_set_exits(uc_, exit, 1);
        exits_.assign(exit, exit + 1);
      }
    }
    // Watchpoints stop right after the access: step one instruction at a
    // time while any is set; so does a run that starts on a breakpoint.
    std::uint64_t count = max_instructions;
    if (!watchpoints_.empty() || (on_breakpoint && !partial_run)) count = 1;
    if (!partial_run) set_exits(on_breakpoint ? pc : 0, count == 1 ? it_step_exit(pc) : 0);
    // Unicorn installs its counting hook for a run with a count and removes
    // it, dropping every translated block, for the next run without one
    // (about 0.1 s each time). A debugger alternates the two at every
    // breakpoint (a step off it, then a continue), so while breakpoints are
    // set a run without a limit still counts, up to a count it never reaches.
    constexpr std::uint64_t kUnreached = std::uint64_t(1) << 62;
    const std::uint64_t uc_count = count == 0 && counting_ && !breakpoints_.empty() ? kUnreached : count;
    counting_ = uc_count != 0;
    const uc_err err = uc_emu_start(uc_, pc | 1, 0, 0, uc_count);
    const std::uint32_t now_pc = reg(Reg::kPc);
    if (stop_address_ && (now_pc == stop_address_ || cause_ != Cause::kNone || err != UC_ERR_OK)) stop_address_ = 0;
    if (err != UC_ERR_OK) return emulation_error(err);
    StopInfo s;
    if (count) {
      retire_prefix(now_pc);
    } else if (running_) {
      // The last block ran to its end (WFI, a hint, a return, SVC).
      retire_running(now_pc != running_->address + running_->size);
    }
    switch (cause_) {
      case Cause::kHost: break;
      case Cause::kRestart: continue;
      case Cause::kExceptionReturn:
        s.stop = Stop::kExceptionReturn;
        s.value = cause_detail_;
        return s;
      case Cause::kSvc: s.stop = Stop::kSvc; return s;
      case Cause::kBreakpoint: s.stop = Stop::kBkpt; return s;
      case Cause::kNoCp:
        set_reg(Reg::kPc, cause_detail_);
        s.stop = Stop::kUsageFault;
        s.value = fault_status::kNoCp;
        return s;
      case Cause::kNoCpAhead:
        // Run the instructions before the FP one, then fault on it.
        uc_ctl_remove_cache(uc_, pc, cause_detail_ + 4);
        partial_target = cause_detail_;
        partial_run = true;
        continue;
      case Cause::kAbort:
      case Cause::kUnknownInterrupt:
        s.stop = Stop::kError;
        s.message = "unexpected CPU exception " + std::to_string(cause_detail_) + " at PC " + hex32(now_pc);
        return s;
      case Cause::kNone: {
        std::uint16_t hw[2] = {};
        uc_mem_read(uc_, now_pc - 4, hw, sizeof hw);
        const bool wfi = hw[1] == kHintWfi || (hw[0] == kThumb2HintFirst && hw[1] == kThumb2HintWfi);
        if (partial_run && now_pc == partial_target) {
          s.stop = Stop::kUsageFault;
          s.value = fault_status::kNoCp;
          return s;
        }
        if (stop_requested_) break;
        if (wfi) {
          s.stop = Stop::kWfi;
          return s;
        }
        if (watch_hit_) {
          s.stop = Stop::kWatchpoint;
          s.address = watch_address_;
          s.write = watch_write_;
          return s;
        }
        if (std::find(breakpoints_.begin(), breakpoints_.end(), now_pc) != breakpoints_.end() && now_pc != pc) {
          s.stop = Stop::kBreakpoint;
          return s;
        }
        if (count && count == max_instructions) {
          s.stop = Stop::kInstructionLimit;
          return s;
        }
        if (count == 1 && !stop_requested_) {
          // Stepping for a watchpoint or off a breakpoint: go on.
          if (max_instructions) --max_instructions;
          continue;
        }
        break;
      }
    }
    s.stop = Stop::kHost;
    return s;
  }
}

}  // namespace

std::unique_ptr<ExecutionEngine> make_unicorn_engine() { return std::make_unique<UnicornEngine>(); }

}  // namespace vboard::cpu
