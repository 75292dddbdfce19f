// The native engine: memory, registers, the block cache and the run loop.
// See native.h for the design and how instruction groups plug in.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <type_traits>

#include "native.h"

namespace vboard::cpu::native {

Block kNoBlock = [] {
  Block b;
  b.address = 1;
  return b;
}();

namespace {

constexpr unsigned kMaxBlockInstructions = 64;
constexpr std::uint32_t kExcReturnRegion = 0xFFFFFF00;  // Armv7-M B1.5.8
constexpr std::uint32_t kThumb = xpsr_bits::kThumb;

std::uint32_t xpsr_it_bits(std::uint8_t it) {
  return (std::uint32_t(it & 3) << 25) | (std::uint32_t(it >> 2) << 10);
}
std::uint8_t it_from_xpsr(std::uint32_t x) {
  return std::uint8_t(((x >> 25) & 3) | (((x >> 10) & 0x3F) << 2));
}
// Armv7-M A7.3.3 ITAdvance.
std::uint8_t it_advance(std::uint8_t it) {
  if ((it & 7) == 0) return 0;
  return std::uint8_t((it & 0xE0) | ((it << 1) & 0x1F));
}

// A block the gate counts: one more passed, its traits added to the sums.
// The sums after `blocks` lie as BlockTraits does (a halfword, then two
// bools, in 4 bytes), so one OR of the 4 bytes adds all three (bools OR to
// a bool).
static_assert(sizeof(bool) == 1 && sizeof(BlockTraits) == 4 && offsetof(BlockTraits, core_writes) == 0 &&
              offsetof(BlockTraits, loads) == 2 && offsetof(BlockTraits, dirty) == 3);
static_assert(offsetof(BlockGate::Passed, loads) == offsetof(BlockGate::Passed, core_writes) + 2 &&
              offsetof(BlockGate::Passed, dirty) == offsetof(BlockGate::Passed, core_writes) + 3);
inline void count_passed(BlockGate::Passed& p, const BlockTraits& t) {
  ++p.blocks;
  unsigned char* const sums = reinterpret_cast<unsigned char*>(&p) + offsetof(BlockGate::Passed, core_writes);
  std::uint32_t sum, add;
  std::memcpy(&sum, sums, 4);
  std::memcpy(&add, &t, 4);
  sum |= add;
  std::memcpy(sums, &sum, 4);
}

// IT: its state shapes the records after it at decode; the record itself
// only counts (it neither reads the PC nor faults) and passes the forwarded
// register on.
void op_it(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  return ContinueChainWith(c, in, fwd_value, fwd_reg);
}

// The record after a block's last: the chain leaves here, reporting the
// last record as the one it left from (as a taken branch there does).
void op_exit(Cpu& c, const Insn& in, std::uint32_t, std::uint32_t) { return c.leave_fall((&in)[-1]); }

// In front of a conditional record's handler: a failed condition costs
// kConditionFailed instead of the record's table cost, and the chain goes
// on with the next record.
template <unsigned COND>
void op_conditional(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  if (c.condition_passed<COND>()) {
    EnterRecord(c, in);  // for an inner record that reads the PC (see op_with_pc)
    return in.inner(c, in, fwd_value, fwd_reg);
  }
  c.extra_cycles_ += std::uint32_t(cycle_costs::kConditionFailed) - in.cycles;
  const Insn& next = (&in)[1];
  return next.fn(c, next, fwd_value, fwd_reg);
}
constexpr Handler kConditional[16] = {
    op_conditional<kEq>, op_conditional<kNe>, op_conditional<kCs>, op_conditional<kCc>, op_conditional<kMi>,
    op_conditional<kPl>, op_conditional<kVs>, op_conditional<kVc>, op_conditional<kHi>, op_conditional<kLs>,
    op_conditional<kGe>, op_conditional<kLt>, op_conditional<kGt>, op_conditional<kLe>, op_conditional<kAl>, op_conditional<15>};

}  // namespace

void op_with_pc(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  EnterRecord(c, in);
  return in.inner(c, in, fwd_value, fwd_reg);
}

Cpu::Cpu() : cache_(std::size_t(1) << kCacheBits, nullptr) {}
Cpu::~Cpu() = default;

// ------------------------------------------------------------ memory map

void Cpu::map_memory(std::uint32_t base, std::uint32_t size, std::uint8_t* data, bool writable) {
  regions_.push_back(Region{base, size, data, writable, nullptr});
  last_region_ = nullptr;
  device_ = {};
  if (writable && !ram_) {
    ram_base_ = base;
    ram_size_ = size;
    ram_ = data;
    ram_code_lines_.assign((size >> kCodeLineShift) + 1, 0);
  }
  // The largest read-only array (flash) gets the second fast path: literal
  // pools and constant tables are read from there (the last of equal
  // size: the flash itself rather than its boot alias at 0).
  if (!writable && data && size >= rom_size_) {
    rom_base_ = base;
    rom_size_ = size;
    rom_ = data;
  }
  update_fast_spans();
}

void Cpu::update_fast_spans() {
  ram_fast_ = (watch_active_ || (ram_base_ & 3)) ? 0 : ram_size_ & ~3u;
  rom_fast_ = (watch_active_ || (rom_base_ & 3)) ? 0 : rom_size_ & ~3u;
}

void Cpu::map_mmio(std::uint32_t base, std::uint32_t size, MmioHandler* handler) {
  regions_.push_back(Region{base, size, nullptr, true, handler});
  last_region_ = nullptr;
  device_ = {};
}

const Cpu::Region* Cpu::find_region(std::uint32_t a) const {
  // Flash constants and device registers come in runs: the last region hit
  // first.
  if (last_region_ && a - last_region_->base < last_region_->size) return last_region_;
  for (const Region& r : regions_)
    if (a - r.base < r.size) {
      note_region(r);
      return &r;
    }
  return nullptr;
}

void Cpu::note_region(const Region& r) const {
  last_region_ = &r;
  if (!r.mmio) return;
  device_.base = r.base;
  device_.size = watch_active_ ? 0 : r.size;
  device_.handler = r.mmio;
  device_.holds_cpacr = r.base < std::uint64_t(kCpacrAddress) + 4 && kCpacrAddress < std::uint64_t(r.base) + r.size;
}

std::uint32_t Cpu::find_port(std::uint32_t a, unsigned size) {
  if (watch_active_ || (a & (size - 1)) != 0) return 0;
  for (std::uint32_t i = 1; i < ports_.size(); ++i)
    if (a - ports_[i].base < ports_[i].size) return i;
  const Region* r = find_region(a);
  if (!r || !r->mmio) return 0;
  MmioPort p;
  if (!r->mmio->port(a, p) || !p.read || !p.write || a - p.base >= p.size || p.base < r->base ||
      p.size > r->size - (p.base - r->base))
    return 0;
  if (p.base < std::uint64_t(kCpacrAddress) + 4 && kCpacrAddress < std::uint64_t(p.base) + p.size) return 0;
  Port port;
  static_cast<MmioPort&>(port) = p;
  port.open = p.size;
  ports_.push_back(port);
  return std::uint32_t(ports_.size() - 1);
}

std::uint32_t Cpu::read_slow(std::uint32_t a, unsigned size, bool must_align) {
  std::uint32_t v;
  if (device_read(a, size, v)) return v;
  return read_general(a, size, must_align);
}

std::uint32_t Cpu::read_general(std::uint32_t a, unsigned size, bool must_align) {
  if (a & (size - 1)) {
    // Armv7-M A3.2: LDM/LDRD/LDREX always fault unaligned, single loads
    // only with CCR.UNALIGN_TRP.
    if (must_align || (host_ && host_->unaligned_trap()))
      throw GuestFault{Stop::kUsageFault, fault_status::kUnaligned};
  }
  const Region* r = find_region(a);
  if (!r || (r->data && size > r->size - (a - r->base))) throw GuestFault{Stop::kBusFault, 0, a, false};
  if (watch_active_) watch_check(a, size, false);
  if (r->mmio) {
    retire_pending();  // the device sees the time at the start of this block
    return r->mmio->mmio_read(a, size);
  }
  return load_bytes(r->data + (a - r->base), size);
}

void Cpu::write_slow(std::uint32_t a, std::uint32_t v, unsigned size, bool must_align) {
  if (!device_write(a, v, size)) write_general(a, v, size, must_align);
}

void Cpu::write_general(std::uint32_t a, std::uint32_t v, unsigned size, bool must_align) {
  if (a & (size - 1)) {
    if (must_align || (host_ && host_->unaligned_trap()))
      throw GuestFault{Stop::kUsageFault, fault_status::kUnaligned};
  }
  const Region* r = find_region(a);
  if (!r || !r->writable || (r->data && size > r->size - (a - r->base))) throw GuestFault{Stop::kBusFault, 0, a, true};
  if (watch_active_) watch_check(a, size, true);
  if (r->mmio) {
    // A write to CPACR may change the FP access: ask the host again.
    if (a + size > kCpacrAddress && a < kCpacrAddress + 4) forget_fp_access();
    retire_pending();
    r->mmio->mmio_write(a, v, size);
    return;
  }
  store_bytes(r->data + (a - r->base), v, size);
  if (r->data == ram_ && ram_has_code_) {
    const std::uint32_t off = a - ram_base_;
    if (ram_code_lines_[off >> kCodeLineShift] || ram_code_lines_[(off + size - 1) >> kCodeLineShift])
      note_code(a, a + size);
  }
}

void Cpu::watch_check(std::uint32_t a, unsigned size, bool write) {
  if (watch_hit_) return;
  for (const Watchpoint& w : watchpoints_) {
    const bool kind_ok = (unsigned(w.kind) & unsigned(write ? WatchKind::kWrite : WatchKind::kRead)) != 0;
    if (kind_ok && std::uint64_t(a) + size > w.address && a < std::uint64_t(w.address) + w.length) {
      watch_hit_ = true;
      watch_address_ = a;
      watch_write_ = write;
      // Stop after this instruction (a branch it makes still applies).
      end_block_here();
      return;
    }
  }
}

bool Cpu::fetch16(std::uint32_t a, std::uint16_t& hw) const {
  const Region* r = find_region(a);
  if (!r || !r->data || a - r->base > r->size - 2) return false;
  std::memcpy(&hw, r->data + (a - r->base), 2);
  return true;
}

// A store reached decoded code (or the host rewrote it): everything decoded
// is dropped; the running block ends after the current instruction.
void Cpu::note_code(std::uint32_t, std::uint32_t) {
  flush_blocks();
  if (in_run_) end_block_here();
}

void Cpu::flush_blocks() {
  ++generation_;
  std::fill(cache_.begin(), cache_.end(), nullptr);
  for (auto& [address, block] : blocks_) retired_blocks_.push_back(std::move(block));
  blocks_.clear();
  std::fill(ram_code_lines_.begin(), ram_code_lines_.end(), 0);
  ram_has_code_ = false;
  if (!in_run_)
    retired_blocks_.clear();
  else
    attention_ = true;  // freed after the running block
}

void Cpu::invalidate_code(std::uint32_t begin, std::uint32_t end) {
  if (blocks_.empty()) return;
  if (begin - ram_base_ < ram_size_) {
    if (!ram_has_code_) return;
    const std::uint32_t lo = (begin - ram_base_) >> kCodeLineShift;
    const std::uint32_t hi = (std::min(end - ram_base_, ram_size_) + (1u << kCodeLineShift) - 1) >> kCodeLineShift;
    bool any = false;
    for (std::uint32_t i = lo; i < hi && i < ram_code_lines_.size(); ++i) any |= ram_code_lines_[i] != 0;
    if (!any) return;
  }
  flush_blocks();
}

// ------------------------------------------------------------ registers

std::uint32_t Cpu::apsr() const {
  return (std::uint32_t(n) << 31) | (std::uint32_t(z) << 30) | (std::uint32_t(c) << 29) | (std::uint32_t(v) << 28) |
         (std::uint32_t(q) << 27) | (std::uint32_t(ge) << xpsr_bits::kGeShift);
}

void Cpu::set_apsr(std::uint32_t x, bool flags, bool ge_bits) {
  if (flags) {
    n = (x >> 31) & 1;
    z = (x >> 30) & 1;
    c = (x >> 29) & 1;
    v = (x >> 28) & 1;
    q = (x >> 27) & 1;
  }
  if (ge_bits) ge = std::uint8_t((x >> xpsr_bits::kGeShift) & 0xF);
}

std::uint32_t Cpu::xpsr() const { return apsr() | ipsr_ | (thumb_ ? kThumb : 0) | xpsr_it_bits(itstate_); }

void Cpu::write_control(std::uint32_t value) {
  const bool was_psp = using_psp();
  control_ = value & 7;
  update_fp_ready();
  if (using_psp() != was_psp) std::swap(r[13], other_sp_);
}

std::uint32_t Cpu::reg(Reg id) const {
  const unsigned i = unsigned(id);
  // While an instruction executes (a device model asks), R15 holds its
  // address + 4: report the instruction.
  if (i == 15 && in_run_) return r[15] - 4;
  if (i < 16) return r[i];
  if (id >= Reg::kS0 && id <= Reg::kS31) return s[i - unsigned(Reg::kS0)];
  return special_reg(id);
}

std::uint32_t Cpu::special_reg(Reg id) const {
  switch (id) {
    case Reg::kXpsr: return xpsr();
    case Reg::kApsr: return apsr();
    case Reg::kIpsr: return ipsr_;
    case Reg::kMsp: return using_psp() ? other_sp_ : r[13];
    case Reg::kPsp: return using_psp() ? r[13] : other_sp_;
    case Reg::kControl: return control_;
    case Reg::kPrimask: return primask_;
    case Reg::kBasepri: return basepri_;
    case Reg::kFaultmask: return faultmask_;
    case Reg::kFpscr: return fpscr;
    default: return 0;
  }
}

void Cpu::set_reg(Reg id, std::uint32_t value) {
  const unsigned i = unsigned(id);
  if (i < 16) {
    r[i] = i == 15 ? (value & ~1u) : value;
    // A PC set from outside (reset, exception entry and return, a
    // debugger) runs Thumb code, as Unicorn takes it.
    if (i == 15) thumb_ = true;
    return;
  }
  if (id >= Reg::kS0 && id <= Reg::kS31) {
    s[i - unsigned(Reg::kS0)] = value;
    return;
  }
  set_special_reg(id, value);
}

void Cpu::set_special_reg(Reg id, std::uint32_t value) {
  switch (id) {
    case Reg::kXpsr: {
      set_apsr(value, true, true);
      itstate_ = it_from_xpsr(value);
      set_thumb((value & kThumb) != 0);
      const bool was_psp = using_psp();
      ipsr_ = value & xpsr_bits::kIpsrMask;
      if (using_psp() != was_psp) std::swap(r[13], other_sp_);
      return;
    }
    case Reg::kApsr: set_apsr(value, true, true); return;
    case Reg::kIpsr: {
      const bool was_psp = using_psp();
      ipsr_ = value & xpsr_bits::kIpsrMask;
      if (using_psp() != was_psp) std::swap(r[13], other_sp_);
      return;
    }
    case Reg::kMsp: (using_psp() ? other_sp_ : r[13]) = value & ~3u; return;
    case Reg::kPsp: (using_psp() ? r[13] : other_sp_) = value & ~3u; return;
    case Reg::kControl: write_control(value); return;
    case Reg::kPrimask: primask_ = value & 1; return;
    case Reg::kBasepri: basepri_ = value & 0xFF; return;
    case Reg::kFaultmask: faultmask_ = value & 1; return;
    case Reg::kFpscr: fpscr = value & fpscr_bits::kWritableMask; return;
    default: return;
  }
}

// Exception entry and return: the default's register writes, in its order,
// on the fields themselves.
void Cpu::read_entry_state(EntryState& out) const {
  out.frame[0] = r[0];
  out.frame[1] = r[1];
  out.frame[2] = r[2];
  out.frame[3] = r[3];
  out.frame[4] = r[12];
  out.frame[5] = r[14];
  out.sp = r[13];
  out.xpsr = xpsr();
  out.control = control_;
}

void Cpu::enter_handler(const HandlerEntry& e) {
  constexpr std::uint32_t kSpsel = 2, kFpca = 4;
  // The SP in use takes the frame (Thread mode on PSP: SPSEL then clears,
  // which banks it and brings MSP in).
  r[13] = e.sp & ~3u;
  if (ipsr_ == 0 && (control_ & kSpsel)) write_control(control_ & ~kSpsel);
  itstate_ = 0;
  const bool was_psp = using_psp();
  ipsr_ = e.exception & xpsr_bits::kIpsrMask;
  if (using_psp() != was_psp) std::swap(r[13], other_sp_);
  write_control(control_ & ~kFpca);
  r[14] = e.exc_return;
  r[15] = e.pc & ~1u;
  thumb_ = true;
  exclusive_valid_ = false;
}

void Cpu::return_from_exception(const FrameReturn& fr) {
  constexpr std::uint32_t kSpsel = 2, kFpca = 4;
  const std::uint32_t* f = fr.frame;
  r[0] = f[0];
  r[1] = f[1];
  r[2] = f[2];
  r[3] = f[3];
  r[12] = f[4];
  r[14] = f[5];
  if (fr.fp_frame) {
    std::memcpy(s, &f[8], 16 * sizeof(std::uint32_t));
    fpscr = f[24] & fpscr_bits::kWritableMask;
  }
  // The frame's SP goes to the stack pointer it was popped from; the one in
  // use afterwards follows the mode and CONTROL.SPSEL returned to.
  std::uint32_t msp = using_psp() ? other_sp_ : r[13], psp = using_psp() ? r[13] : other_sp_;
  (fr.psp ? psp : msp) = fr.sp & ~3u;
  // xPSR from the frame (its stack-alignment bit is no state, EPSR.T is
  // set); IPSR as the return's mode.
  const std::uint32_t xpsr = f[7];
  set_apsr(xpsr, true, true);
  itstate_ = it_from_xpsr(xpsr);
  ipsr_ = fr.to_thread ? 0 : (xpsr & xpsr_bits::kIpsrMask);
  std::uint32_t control = control_ & ~kFpca;
  if (fr.fp_frame) control |= kFpca;
  if (fr.psp) control |= kSpsel;
  control_ = control & 7;
  update_fp_ready();
  r[13] = using_psp() ? psp : msp;
  other_sp_ = using_psp() ? msp : psp;
  r[15] = f[6] & ~1u;
  thumb_ = true;
  exclusive_valid_ = false;
}

// Armv7-M A2.3.1 BXWritePC / LoadWritePC, with B1.5.8 for EXC_RETURN.
void Cpu::bx_write_pc(std::uint32_t target) {
  if (ipsr_ != 0 && target >= kExcReturnRegion) {
    pending_stop_ = Stop::kExceptionReturn;
    pending_exc_return_ = target;
    attention_ = true;
    branch_to(target);
    return;
  }
  // Bit 0 clear clears EPSR.T: the next instruction takes the INVSTATE
  // UsageFault (Armv7-M A2.3.1).
  set_thumb((target & 1) != 0);
  branch_to(target & ~1u);
}

// ------------------------------------------------------------ debugging

void Cpu::set_breakpoints(const std::vector<std::uint32_t>& addresses) {
  breakpoints_.clear();
  for (std::uint32_t a : addresses) breakpoints_.push_back(a & ~1u);
  update_debug_stops();
  flush_blocks();  // blocks end before every breakpoint
}

void Cpu::set_watchpoints(const std::vector<Watchpoint>& watchpoints) {
  watchpoints_ = watchpoints;
  watch_active_ = !watchpoints_.empty();
  update_fast_spans();
  for (Port& p : ports_) p.open = watch_active_ ? 0 : p.size;
  // No device window while watching; found again by the next general access.
  device_ = {};
  last_region_ = nullptr;
}

void Cpu::set_stop_address(std::uint32_t address) {
  stop_address_ = address & ~1u;
  update_debug_stops();
  // Blocks end before the stop address and the block there stays out of
  // the cache and the links: those decoded before are dropped.
  if (stop_address_ && !blocks_.empty()) flush_blocks();
}

bool Cpu::debug_stop_at(std::uint32_t pc, StopInfo& out) {
  if (stop_address_ && pc == stop_address_) {
    stop_address_ = 0;
    update_debug_stops();
    out.stop = Stop::kHost;
    return true;
  }
  if (is_breakpoint(pc)) {
    out.stop = Stop::kBreakpoint;
    return true;
  }
  return false;
}

bool Cpu::is_breakpoint(std::uint32_t a) const {
  return !breakpoints_.empty() && std::find(breakpoints_.begin(), breakpoints_.end(), a) != breakpoints_.end();
}

// ------------------------------------------------------------ blocks

std::unique_ptr<Block> Cpu::decode_block(std::uint32_t pc, std::uint8_t itstate, StopInfo& fault) {
  auto b = std::make_unique<Block>();
  b->address = pc;
  b->itstate = itstate;
  b->generation = generation_;
  std::uint32_t a = pc;
  std::uint8_t it = itstate;
  bool prev_single = false;
  bool fp_ready_after = false;  // the record before leaves the FP context ready
  unsigned cycles = 0;
  while (true) {
    if (a != pc && (is_breakpoint(a) || a == stop_address_)) break;
    if (b->insns.size() >= kMaxBlockInstructions && it == 0) break;
    std::uint16_t hw1 = 0, hw2 = 0;
    if (!fetch16(a, hw1)) {
      if (a == pc) {
        fault.stop = Stop::kFetchFault;
        fault.address = a;
        return nullptr;
      }
      break;
    }
    const bool wide = is_32bit(hw1);
    if (wide && !fetch16(a + 2, hw2)) {
      if (a == pc) {
        fault.stop = Stop::kFetchFault;
        fault.address = a + 2;
        return nullptr;
      }
      break;
    }
    Insn in;
    in.pc = a;
    in.itstate = it;
    decode_instruction(a, hw1, hw2, in);
    if (it != 0) {
      const std::uint8_t cond = std::uint8_t(it >> 4);
      in.cond = cond == 0xF ? std::uint8_t(kAl) : cond;
      it = it_advance(it);
    }
    if (in.op == 0xFF && in.fn == nullptr) {
      // IT: the record is a no-op; its state shapes the next records.
      it = std::uint8_t(in.imm);
      in.fn = op_it;
      in.op = 0;
    }
    if (in.mem_single == 1 && prev_single && in.cycles == cycle_costs::kLoad) in.cycles = cycle_costs::kLoadPipelined;
    prev_single = in.mem_single != 0;
    // After an unconditional FP instruction that leaves the FP context
    // ready (an IT record between changes nothing), the next FP record
    // needs no test of it.
    if (fp_ready_after && in.fn != op_it) {
      if (const Handler h = fp_unchecked(in.fn)) in.fn = h;
    }
    if (in.fn != op_it) fp_ready_after = in.fp_context && in.cond == kAl;
    if (in.cond != kAl && is_direct_branch(in.fn) && in.ends_block) {
      in.fn = conditional_branch(in.cond);  // tests and branches in one record
    } else if (in.cond != kAl) {
      // op_conditional sets r[15] itself: a record behind op_with_pc keeps
      // its own handler as the inner one.
      if (in.fn != op_with_pc) in.inner = in.fn;
      in.fn = kConditional[in.cond];
    }
    in.cycles_before = std::uint16_t(cycles);
    cycles += in.cycles;
    a += in.size;
    const bool ends = in.ends_block;
    b->insns.push_back(in);
    if (ends) break;
  }
  b->size = a - pc;
  b->end = a;
  b->end_itstate = it;
  if (host_) b->traits = host_->block_traits(pc, b->size);
  b->count = std::uint32_t(b->insns.size());
  Insn exit;
  exit.fn = op_exit;
  exit.pc = a;
  exit.itstate = it;
  exit.cycles = 0;
  exit.cycles_before = std::uint16_t(cycles);
  b->insns.push_back(exit);
  b->cycles = cycles;
  if (itstate == 0 && it == 0) b->tail = &b->insns[b->count - 1];
  if (pc - ram_base_ < ram_size_) {
    const std::uint32_t lo = (pc - ram_base_) >> kCodeLineShift;
    const std::uint32_t hi = (a - 1 - ram_base_) >> kCodeLineShift;
    for (std::uint32_t i = lo; i <= hi && i < ram_code_lines_.size(); ++i) ram_code_lines_[i] = 1;
    ram_has_code_ = true;
  }
  return b;
}

Block* Cpu::lookup(std::uint32_t pc, StopInfo& fault) {
  if (itstate_ != 0) {
    // Resuming inside an IT block (after a fault or a step): decoded for
    // this state, not cached.
    auto b = decode_block(pc, itstate_, fault);
    if (!b) return nullptr;
    retired_blocks_.push_back(std::move(b));
    attention_ = true;  // freed after it ran
    return retired_blocks_.back().get();
  }
  Block*& slot = cache_[(pc >> 1) & ((1u << kCacheBits) - 1)];
  if (slot && slot->address == pc && slot->generation == generation_) return slot;
  auto it = blocks_.find(pc);
  if (it == blocks_.end()) {
    auto b = decode_block(pc, 0, fault);
    if (!b) return nullptr;
    it = blocks_.emplace(pc, std::move(b)).first;
  }
  if (debug_stop(pc)) return it->second.get();  // found on the miss path only
  slot = it->second.get();
  return slot;
}

// ------------------------------------------------------------ running

template <bool TAKEN>
void Cpu::leave(const Insn& tail) {
  Block* const b = chain_block_;
  if (&tail == b->tail && !attention_ && chain_left_ != 0) [[likely]] {
    Block* const nb = b->next[TAKEN ? Block::kTaken : Block::kFall];
    const std::uint32_t pc = TAKEN ? next_pc_ : b->end;
    if (nb->address == pc) {
      // The run loop's test whether the host must see the next block, with
      // this block's work added to the pending work as the loop adds it.
      // The gate's previous block is this one (the run loop writes it when
      // the chain is back, chain_call before its call).
      BlockGate& g = *chain_gate_;
      const std::uint32_t cycles = std::uint32_t(b->cycles + extra_cycles_);
      const std::uint64_t pending = pending_cycles_ + cycles;
      if (g.cycle_base + pending >= g.cycle_deadline || g.attention.load(std::memory_order_relaxed))
        return chain_call<TAKEN>(tail);
      // Backward branches followed: without a loop head each one needs
      // the host; with one the gate counts the blocks it passes, and the
      // successor passes (and is counted) unless a backward branch
      // reaches the head or the known head, or the count is full, as in
      // the run loop.
      // Falling through never goes backward.
      bool counted = false;
      if (g.follow_backward) {
        const bool backward = TAKEN && pc != b->end && pc <= b->address;
        if (g.loop_head == BlockGate::kNoLoop) {
          if (backward) return chain_call<TAKEN>(tail);
        } else {
          if ((backward && (pc == g.loop_head || pc == g.known_head)) || g.passed.blocks >= g.pass_blocks_left)
            return chain_call<TAKEN>(tail);
          counted = true;
        }
      }
      g.passed.last_cycles = cycles;
      if (counted) count_passed(g.passed, nb->traits);
      pending_instructions_ += b->count;
      pending_cycles_ = pending;
      extra_cycles_ = 0;
      if (TAKEN) branched_ = false;
      --chain_left_;
      chain_block_ = nb;
      r[15] = pc + 4;
      const Insn& first = *nb->insns.data();
      return first.fn(*this, first, 0, kNoForward);
    }
  }
  exit_ = &tail;
}

// Where leave() found that the host must see the linked successor: the
// block's work is added as the run loop adds it and the host is called
// from the chain, which then goes on into the successor, unless the call
// stopped the run, moved the core or dropped the decoded code: then the
// run loop takes over (handover_). Out of line, so that leave() needs no
// stack frame of its own.
template <bool TAKEN>
void Cpu::chain_call(const Insn&) {
  Block* const b = chain_block_;
  Block* const nb = b->next[TAKEN ? Block::kTaken : Block::kFall];
  const std::uint32_t pc = TAKEN ? next_pc_ : b->end;
  const std::uint32_t cycles = std::uint32_t(b->cycles + extra_cycles_);
  BlockGate& g = *chain_gate_;
  g.passed.last_cycles = cycles;
  pending_instructions_ += b->count;
  pending_cycles_ += cycles;
  extra_cycles_ = 0;
  if (TAKEN) branched_ = false;
  --chain_left_;
  g.prev_address = b->address;
  g.prev_end = b->end;
  g.prev_valid = true;
  r[15] = pc;
  in_run_ = false;  // between instructions: r[15] is the block's address
  retire_pending();
  const std::uint32_t generation = generation_;
  host_->block_start(pc, nb->size);
  in_run_ = true;
  if (stop_requested_ || moved_ || generation_ != generation) [[unlikely]] {
    handover_ = true;
    return;
  }
  chain_block_ = nb;
  r[15] = pc + 4;
  const Insn& first = *nb->insns.data();
  return first.fn(*this, first, 0, kNoForward);
}
template void Cpu::leave<false>(const Insn& tail);
template void Cpu::leave<true>(const Insn& tail);

// Runs up to `limit` records of `b` from its start and leaves r[15] and
// EPSR.IT at the next instruction; `cycles` gets the cycles they cost. A
// synchronous fault leaves PC at the faulting instruction and its stop in
// `out`. Returns the records executed (the faulting one not counted). The
// general way: the run loop takes a shorter one for the common case.
std::uint64_t Cpu::execute_block(const Block& b, std::uint64_t limit, StopInfo& out, std::uint64_t& cycles_out) {
  chain_block_ = &kNoBlock;  // the block returns to the run loop
  const Insn* begin = b.insns.data();
  std::uint32_t count = b.count;
  if (limit < count) {
    // A run that ends inside the block (single step, lockstep): its first
    // records, closed by an exit record, so that the chain stops there.
    count = std::uint32_t(limit);
    partial_.assign(begin, begin + count);
    Insn exit = begin[count];
    exit.fn = op_exit;
    partial_.push_back(exit);
    begin = partial_.data();
  }
  const Insn* const end = begin + count;  // the exit record
  try {
    exit_ = nullptr;
    r[15] = begin->pc + 4;
    begin->fn(*this, *begin, 0, kNoForward);
    return finish_block(begin, end, out, cycles_out);
  } catch (const GuestFault& f) {
    return fault_in_block(begin, end, f, out, cycles_out);
  }
}

// After the chain of [begin, end) returned: runs on past the handlers
// outside the chain (each returns to here), then leaves r[15] and EPSR.IT
// at the next instruction and resets the block's dispatch state. Returns
// the records executed.
std::uint64_t Cpu::finish_block(const Insn* begin, const Insn* end, StopInfo&, std::uint64_t& cycles_out) {
  // A handler outside Chained<> returns with exit_ unset: r[15] names it.
  const Insn* last = exit_ ? exit_ : find_record(begin, end, r[15] - 4);
  while (last != end && !branched_ && last + 1 != end) {
    const Insn* ip = last + 1;
    exit_ = nullptr;
    r[15] = ip->pc + 4;
    ip->fn(*this, *ip, 0, kNoForward);
    last = exit_ ? exit_ : find_record(begin, end, r[15] - 4);
  }
  // `next`: the record after the last one run (end: the whole block ran).
  const Insn* const next = last == end ? end : last + 1;
  const std::uint64_t done = std::uint64_t(next - begin);
  cycles_out = std::uint32_t(next->cycles_before + extra_cycles_);
  const std::uint32_t fall_through = next->pc;
  if (branched_ && next_pc_ == kFallThrough) next_pc_ = fall_through;
  const std::uint8_t next_it = next->itstate;
  if (branched_) {
    r[15] = next_pc_;
    itstate_ = next_pc_ == fall_through && pending_stop_ != Stop::kExceptionReturn ? next_it : 0;
  } else {
    r[15] = fall_through;
    itstate_ = next_it;
  }
  branched_ = false;
  extra_cycles_ = 0;
  return done;
}

// A synchronous fault in [begin, end): PC at the faulting record, its stop
// in `out`.
std::uint64_t Cpu::fault_in_block(const Insn* begin, const Insn* end, const GuestFault& f, StopInfo& out,
                                  std::uint64_t& cycles_out) {
  const Insn* at = find_record(begin, end, r[15] - 4);
  r[15] = at->pc;
  itstate_ = at->itstate;
  cycles_out = std::uint32_t(at->cycles_before + at->cycles + extra_cycles_);
  out.stop = f.stop;
  out.value = f.value;
  out.address = f.address;
  out.write = f.write;
  branched_ = false;
  extra_cycles_ = 0;
  return std::uint64_t(at - begin);
}

// The record at `pc` among [begin, end] (the exit record included); the
// last ones first: a handler outside the chain usually ends the block.
const Insn* Cpu::find_record(const Insn* begin, const Insn* end, std::uint32_t pc) {
  for (const Insn* p = end; p != begin; --p)
    if (p->pc == pc) return p;
  return begin;
}

StopInfo Cpu::run(EngineHost& host, std::uint64_t max_instructions) {
  host_ = &host;
  stop_requested_ = false;
  moved_ = false;
  StopInfo out;
  if (!restart_at_pc(out)) return out;
  BlockGate* gate = host.block_gate();
  chain_gate_ = gate ? gate : &every_block_;
  in_run_ = true;
  continues_ = max_instructions == 0;
  if (max_instructions)
    out = run_blocks<true>(host, gate ? *gate : every_block_, max_instructions);
  else
    out = run_blocks<false>(host, gate ? *gate : every_block_, 0);
  in_run_ = false;
  continues_ = false;
  chain_block_ = &kNoBlock;  // its block may be dropped before the next run
  retire_pending();
  return out;
}

// The state a run starts from at the PC: at the start of run() and where
// an unlimited run goes on after the host moved the core. False: the
// first instruction cannot run (EPSR.T clear), `out` holds its fault.
bool Cpu::restart_at_pc(StopInfo& out) {
  forget_fp_access();
  branched_ = false;
  extra_cycles_ = 0;
  pending_stop_ = Stop::kHost;
  watch_hit_ = false;
  attention_ = false;
  retired_blocks_.clear();
  if (thumb_) return true;
  out.stop = Stop::kUsageFault;
  out.value = fault_status::kInvState;
  return false;
}

// After a block that raised attention_: a stop it asked for, the debugger's
// stops at the next instruction, EPSR.T cleared, blocks dropped while it
// ran. True: the run ends with `out`.
bool Cpu::after_block_checks(StopInfo& out) {
  attention_ = false;
  if (watch_hit_) {
    watch_hit_ = false;
    pending_stop_ = Stop::kHost;
    out.stop = Stop::kWatchpoint;
    out.address = watch_address_;
    out.write = watch_write_;
    return true;
  }
  if (pending_stop_ != Stop::kHost) {
    out.stop = pending_stop_;
    if (pending_stop_ == Stop::kExceptionReturn || pending_stop_ == Stop::kUsageFault) out.value = pending_exc_return_;
    pending_stop_ = Stop::kHost;
    return true;
  }
  return false;
}

// The run loop. Per block: the block at r[15] (the direct-mapped cache's
// hit inline), the gate's test whether the host must see it, the block's
// chain, and its instructions and cycles added to the pending work; what
// is rare (a stop, a debugger's stop, a block left early, an instruction
// limit inside the block) is behind the one test of attention_ or takes
// execute_block's general way. LIMITED: max_instructions counts.
template <bool LIMITED>
StopInfo Cpu::run_blocks(EngineHost& host, BlockGate& gate, std::uint64_t max_instructions) {
  StopInfo out;
  std::uint64_t left = max_instructions;  // LIMITED: instructions left to the limit
  Block* const* const cache = cache_.data();
  // The link of the block before to the one that follows it this way
  // (nullptr: none to follow or keep).
  Block** link = nullptr;
  bool started = false;  // a block has run (the first runs even at a breakpoint)
  // The host was called for the block at r[15] already (in the chain,
  // before the code was dropped): it runs without another call.
  bool called = false;
  for (;;) {
    const std::uint32_t pc = r[15];
    Block* b = link ? *link : nullptr;
    if (!b || b->address != pc) {
      // The cache holds live blocks only (dropping blocks clears it).
      b = itstate_ == 0 ? cache[(pc >> 1) & ((1u << kCacheBits) - 1)] : nullptr;
      if (!b || b->address != pc) [[unlikely]] {
        if (started && debug_stops_ && debug_stop_at(pc, out)) return out;
        in_run_ = false;
        b = lookup(pc, out);
        in_run_ = true;
        if (!b) return out;  // fetch fault
        if (debug_stops_ && debug_stop(pc)) link = nullptr;
      }
      // A block decoded for a resumed IT state is not kept: never linked.
      if (link && b->tail) *link = b;
    }
    link = nullptr;
    started = true;

    // The host is called where the gate says it must see the block.
    bool call = gate.cycle_base + pending_cycles_ >= gate.cycle_deadline ||
                gate.attention.load(std::memory_order_relaxed) || call_next_;
    call_next_ = false;
    bool pass_counted = false;
    if (called) [[unlikely]] {
      called = call = false;  // the gate's chain fields as the call left them
    } else if (!call && gate.follow_backward) {
      const bool backward = gate.prev_valid && pc != gate.prev_end && pc <= gate.prev_address;
      if (gate.loop_head == BlockGate::kNoLoop) {
        call = backward;
      } else {
        call = (backward && (pc == gate.loop_head || pc == gate.known_head)) ||
               gate.passed.blocks >= gate.pass_blocks_left;
        pass_counted = true;
      }
    }
    if (call) {
      in_run_ = false;  // between instructions: r[15] is the block's address
      retire_pending();
      const std::uint32_t generation = generation_;
      host.block_start(pc, b->size);
      in_run_ = true;
      if (stop_requested_) {
        out.stop = Stop::kHost;
        return out;
      }
      if constexpr (!LIMITED) {
        if (moved_) {
          // The host entered an exception: the block does not run; the
          // handler's first block comes as the first of a new run.
          moved_ = false;
          chain_block_ = &kNoBlock;
          if (!restart_at_pc(out)) return out;
          started = false;
          continue;
        }
      }
      if (generation_ != generation) {
        // The host rewrote code during the call (an event writing memory):
        // the block was dropped; what runs is the code as it now reads.
        in_run_ = false;
        b = lookup(pc, out);
        in_run_ = true;
        if (!b) return out;
      }
    } else {
      gate.prev_address = pc;
      gate.prev_end = pc + b->size;  // as the host sets them when called
      gate.prev_valid = true;
      if (pass_counted) {
        count_passed(gate.passed, b->traits);
      }
    }

    std::uint64_t cycles, done;
    if (b->tail && (!LIMITED || b->count <= left)) [[likely]] {
      // The whole block from its start, outside an IT block; in an
      // unlimited run the chain may go on into the blocks linked after it
      // (Cpu::leave), and `b` is then the one it ended in, whose work
      // alone is left to add.
      constexpr bool chains = !LIMITED;
      chain_block_ = chains ? b : &kNoBlock;
      chain_left_ = kChainBlocks;
      try {
        exit_ = nullptr;
        r[15] = pc + 4;
        b->insns.front().fn(*this, b->insns.front(), 0, kNoForward);
        if (chains) {
          if (handover_) [[unlikely]] {
            // The chain called the host for the block at r[15] with the
            // work before it retired (chain_call): the run ends, goes on
            // at the PC the host moved the core to, or runs that block as
            // the code now reads.
            handover_ = false;
            chain_block_ = &kNoBlock;
            if (stop_requested_) {
              out.stop = Stop::kHost;
              return out;
            }
            if (moved_) {
              moved_ = false;
              if (!restart_at_pc(out)) return out;
              started = false;
              continue;
            }
            called = true;
            continue;
          }
          b = chain_block_;
          gate.prev_address = b->address;  // as the loop would have left them
          gate.prev_end = b->end;
          gate.prev_valid = true;
        }
        if (exit_ == b->tail && !attention_) [[likely]] {
          const bool taken = branched_;
          r[15] = taken ? next_pc_ : b->address + b->size;
          link = &b->next[taken ? Block::kTaken : Block::kFall];
          branched_ = false;
          cycles = std::uint32_t(b->cycles + extra_cycles_);
          extra_cycles_ = 0;
          done = b->count;
        } else {
          chain_block_ = &kNoBlock;  // the rest of the block returns here
          done = finish_block(b->insns.data(), b->insns.data() + b->count, out, cycles);
        }
      } catch (const GuestFault& f) {
        if (chain_block_ != &kNoBlock) {
          b = chain_block_;
          gate.prev_address = b->address;
          gate.prev_end = b->end;
          gate.prev_valid = true;
        }
        done = fault_in_block(b->insns.data(), b->insns.data() + b->count, f, out, cycles);
        pending_instructions_ += done;
        pending_cycles_ += cycles;
        gate.passed.last_cycles = cycles;
        return out;
      }
    } else {
      done = execute_block(*b, LIMITED ? left : kNoLimit, out, cycles);
      if (out.stop != Stop::kHost) {  // a synchronous fault
        pending_instructions_ += done;
        pending_cycles_ += cycles;
        gate.passed.last_cycles = cycles;
        return out;
      }
    }
    pending_instructions_ += done;
    pending_cycles_ += cycles;
    gate.passed.last_cycles = cycles;
    if constexpr (LIMITED) {
      left -= done;
      if (left == 0) {
        if (attention_) {
          after_block_checks(out);
          call_next_ = true;
        }
        if (out.stop == Stop::kHost) out.stop = Stop::kInstructionLimit;
        retired_blocks_.clear();
        return out;
      }
    }
    if (attention_) [[unlikely]] {
      // A watchpoint or a stopping instruction ends the run; blocks
      // dropped meanwhile are freed (no link is kept past them).
      link = nullptr;
      if (after_block_checks(out)) {
        if (LIMITED || out.stop != Stop::kExceptionReturn) return out;
        // The host returns from the exception and the run goes on at the
        // PC it leaves, as a new run would start there.
        in_run_ = false;
        chain_block_ = &kNoBlock;
        retire_pending();
        const bool returned = host.exception_return_in_run(out.value);
        in_run_ = true;
        if (!returned) return out;
        out = StopInfo{};
        if (stop_requested_ || !restart_at_pc(out)) return out;
        started = false;
        continue;
      }
      retired_blocks_.clear();
      call_next_ = true;
      if (!thumb_) {
        // The debugger's stops come before the fault of the instruction.
        if (debug_stops_ && debug_stop_at(r[15], out)) return out;
        out.stop = Stop::kUsageFault;
        out.value = fault_status::kInvState;
        return out;
      }
    }
  }
}

std::unique_ptr<ExecutionEngine> make_engine() { return std::make_unique<Cpu>(); }

}  // namespace vboard::cpu::native

namespace vboard::cpu {
std::unique_ptr<ExecutionEngine> make_native_engine() { return native::make_engine(); }
}  // namespace vboard::cpu
