/*
 * Executes single Thumb instructions on a Unicorn Cortex-M4 and reports what each one did. The
 * caller maps or loads memory and sets a register state; step() then runs from the current PC
 * until one instruction is done. While Unicorn runs, hooks record stores, loads, the first
 * interrupt and the first invalid address in member fields, which step() clears beforehand and
 * afterwards turns into a StepResult. The Thumb bit is kept apart in thumb_, because the PC is
 * handed to Unicorn with bit 0 set whatever the state says. RAM lives in host buffers shared with
 * Unicorn, so reads and writes from outside go straight to those buffers.
 */
#include "vboard/cpu/reference_stepper.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "../unicorn_common.h"

namespace vboard::cpu {
namespace {

using namespace unicorn;

// kControlSfpa lies outside kControlMask, so set_state() can give it to Unicorn while state()
// strips it again.
constexpr std::uint32_t kControlNpriv = 1u << 0, kControlFpca = 1u << 2, kControlSfpa = 1u << 3;
constexpr std::uint32_t kControlMask = 0x7;  // nPRIV, SPSEL, FPCA on Armv7-M
constexpr std::uint32_t kCpacrCp10Cp11Full = 0xFu << 20;  // CPACR (B3.2.20): CP10 and CP11 full access

// The user pointer of these callbacks is the stepper itself, registered in the constructor, so the
// object must stay at one address while the engine is open.
void cb_code(uc_engine*, uint64_t address, uint32_t, void* user) {
  static_cast<ReferenceStepper*>(user)->on_code(std::uint32_t(address));
}
void cb_intr(uc_engine*, uint32_t intno, void* user) { static_cast<ReferenceStepper*>(user)->on_interrupt(intno); }
void cb_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user) {
  static_cast<ReferenceStepper*>(user)->on_write(std::uint32_t(address), unsigned(size), std::uint64_t(value));
}
void cb_read(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
  static_cast<ReferenceStepper*>(user)->on_read(std::uint32_t(address), unsigned(size));
}
bool cb_invalid(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
  static_cast<ReferenceStepper*>(user)->on_invalid(std::uint32_t(address));
  // False tells Unicorn that the access was not repaired, so the run ends with an error, which
  // step() turns into an outcome.
  return false;
}

// Indexed like ArchState::r: entry 13 is the active stack pointer and entry 15 the PC.
constexpr int kCoreIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,
                              UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,
                              UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                              UC_ARM_REG_PC};

// A first halfword whose top five bits are 11101, 11110 or 11111 starts a 32-bit instruction.
// 0xF3BF masks to 0xF000, which is wide; 0xBF00 masks to 0xB800, which is narrow.
bool thumb32(std::uint16_t first) { return (first & 0xF800) >= 0xE800; }

}  // namespace

const char* to_string(StepOutcome o) {
  switch (o) {
    case StepOutcome::kCompleted: return "completed";
    case StepOutcome::kUndefined: return "UsageFault UNDEFINSTR";
    case StepOutcome::kInvalidState: return "UsageFault INVSTATE";
    case StepOutcome::kUnaligned: return "UsageFault UNALIGNED";
    case StepOutcome::kDivideByZero: return "UsageFault DIVBYZERO";
    case StepOutcome::kNoCoprocessor: return "UsageFault NOCP";
    case StepOutcome::kBusFault: return "BusFault";
    case StepOutcome::kPrefetchAbort: return "prefetch abort";
    case StepOutcome::kSupervisorCall: return "SVC";
    case StepOutcome::kBreakpoint: return "BKPT";
    case StepOutcome::kExceptionReturn: return "exception return";
  }
  return "?";
}

// Wide stores are logged as words, low word first: an 8-byte store of 0x1122334455667788 at
// 0x20000000 becomes 0x55667788 there and 0x11223344 at 0x20000004. Two logs thus match when one
// side stores a doubleword and the other two words in that order.
void append_write(std::vector<MemoryWrite>& writes, std::uint32_t address, unsigned size, std::uint64_t value) {
  if (size > 4) {
    for (unsigned off = 0; off < size; off += 4)
      writes.push_back(MemoryWrite{address + off, 4, std::uint32_t(value >> (8 * off))});
    return;
  }
  // The hook hands over a signed 64-bit value, so bits above the store's width are cut off: size 1
  // keeps 0xFF, size 2 keeps 0xFFFF.
  const std::uint64_t mask = size == 4 ? 0xFFFFFFFFull : (1ull << (8 * size)) - 1;
  writes.push_back(MemoryWrite{address, size, std::uint32_t(value & mask)});
}

// Unicorn works directly on the storage of bytes, so the vector must not be resized after mapping
// and must outlive the engine. The destructor keeps that order: uc_close runs in its body, before
// the members are destroyed.
struct ReferenceStepper::Ram {
  std::uint32_t base;
  std::vector<std::uint8_t> bytes;
};

ReferenceStepper::ReferenceStepper() {
  check(uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "select Cortex-M4");
  // The step ends at the next sequential instruction as well as after the
  // first executed one: an instruction skipped by its IT condition runs no
  // code hook in Unicorn, so counting alone would run on past it.
  check(uc_ctl_exits_enable(uc_), "enable exits");
  uc_hook h;
  // A begin address of 1 above an end address of 0 makes Unicorn call the hook for the whole
  // address space.
  check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(cb_code), this, 1, 0), "code hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(cb_intr), this, 1, 0), "interrupt hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(cb_write), this, 1, 0), "write hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(cb_read), this, 1, 0), "read hook");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(cb_invalid), this, 1, 0),
        "invalid-access hook");
  // Without access to CP10 and CP11, floating-point instructions would end as NOCP faults instead
  // of executing.
  std::uint32_t cpacr = kCpacrCp10Cp11Full;
  uc_reg_write(uc_, UC_ARM_REG_C1_C0_2, &cpacr);
  std::uint32_t fpexc = 1u << 30;  // FPEXC.EN
  uc_reg_write(uc_, UC_ARM_REG_FPEXC, &fpexc);
  scratch_.assign(kPage, 0);
  // The instruction is stored as two little-endian halfwords, 0xF3BF and 0x8F2F.
  const std::uint8_t scratch[] = {
      0xBF, 0xF3, 0x2F, 0x8F,  // kScratchClrex: clrex
  };
  std::memcpy(scratch_.data(), scratch, sizeof scratch);
  // With no permissions, the page cannot be read, written or executed by the instructions being
  // stepped; run_scratch() opens it just for its own run.
  check(uc_mem_map_ptr(uc_, kScratch, kPage, UC_PROT_NONE, scratch_.data()), "map the scratch page");
}

// Runs the one 4-byte instruction at this offset, with the exit placed right behind it. It
// overwrites the PC, the exits and the hook counters, so a caller that needs the PC must save it
// first, as clear_exclusive() does.
void ReferenceStepper::run_scratch(std::uint32_t offset) {
  wreg(UC_ARM_REG_PC, kScratch + offset);
  uint64_t exits[1] = {kScratch + offset + 4};
  uc_ctl_set_exits(uc_, exits, 1);
  instructions_seen_ = 0;
  interrupted_ = false;
  check(uc_mem_protect(uc_, kScratch, kPage, UC_PROT_EXEC), "open the scratch page");
  const uc_err err = uc_emu_start(uc_, (kScratch + offset) | 1, 0, 0, 0);
  // The page is closed before err is checked, so that a failed run does not leave it executable.
  check(uc_mem_protect(uc_, kScratch, kPage, UC_PROT_NONE), "close the scratch page");
  check(err, "scratch instruction");
  // The count must be exactly one: zero would mean that the instruction was skipped, for example
  // by a leftover IT condition.
  if (interrupted_ || instructions_seen_ != 1) throw std::logic_error("ReferenceStepper: scratch instruction did not run");
  writes_.clear();
  reads_.clear();
}

// Clears the exclusive monitor by executing a real CLREX, then puts the PC and XPSR back, so that
// the stepped program sees no other change.
void ReferenceStepper::clear_exclusive() {
  const std::uint32_t pc = reg(UC_ARM_REG_PC), xpsr = reg(UC_ARM_REG_XPSR);
  // Inside an IT block the CLREX would be conditional and could be skipped, so the IT bits are
  // zeroed for the run and come back with the saved XPSR.
  wreg(UC_ARM_REG_XPSR_NZCVQG, xpsr & ~(xpsr_bits::kItLowMask | xpsr_bits::kItHighMask));
  run_scratch(kScratchClrex);
  wreg(UC_ARM_REG_XPSR_NZCVQG, xpsr);
  wreg(UC_ARM_REG_PC, pc | 1);
  // Rewriting APSR with its own value rebuilds Unicorn's cached flags after the XPSR write, as at
  // the end of set_state().
  wreg(UC_ARM_REG_APSR, reg(UC_ARM_REG_APSR));
}

ReferenceStepper::~ReferenceStepper() {
  if (uc_) uc_close(uc_);
}

// The writable flag binds only emulated stores: write_memory() copies into the host buffer and can
// fill a read-only block too.
void ReferenceStepper::map_ram(std::uint32_t base, std::uint32_t size, bool writable) {
  if (base % kPage || size % kPage || size == 0) throw std::invalid_argument("ReferenceStepper: RAM not in whole pages");
  auto r = std::make_unique<Ram>();
  r->base = base;
  r->bytes.assign(size, 0);
  check(uc_mem_map_ptr(uc_, base, size, writable ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_EXEC, r->bytes.data()),
        "map RAM");
  // Moving the unique_ptr leaves the Ram object and its buffer where they are, so the pointer
  // given to Unicorn stays valid.
  ram_.push_back(std::move(r));
}

namespace {
struct MmioUser {
  ReferenceStepper* self;
  std::size_t index;
};
uint64_t cb_mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* u = static_cast<MmioUser*>(user);
  return u->self->on_mmio_read(u->index, std::uint32_t(offset), size);
}
// Writes are seen by the write hook; the device space keeps nothing.
void cb_mmio_write(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}
}  // namespace

void ReferenceStepper::map_mmio(std::uint32_t base, std::uint32_t size, MmioRead read) {
  if (base % kPage || size % kPage || size == 0) throw std::invalid_argument("ReferenceStepper: MMIO not in whole pages");
  mmio_.push_back(std::make_unique<Mmio>(Mmio{base, size, std::move(read)}));
  auto user = std::make_shared<MmioUser>(MmioUser{this, mmio_.size() - 1});
  // Unicorn holds only the raw pointer, so bindings_ keeps the record alive for as long as the
  // mapping may call back.
  bindings_.push_back(user);
  check(uc_mmio_map(uc_, base, size, cb_mmio_read, user.get(), cb_mmio_write, user.get()), "map MMIO");
}

std::uint32_t ReferenceStepper::on_mmio_read(std::size_t index, std::uint32_t offset, unsigned size) {
  const Mmio& m = *mmio_[index];
  // Unicorn passes an offset into the mapping, while the handler expects a full address: base
  // 0x40000000 and offset 0x14 give 0x40000014.
  return m.read(m.base + offset, size);
}

// Maps whatever pages the regions touch and lack, then copies the bytes in. Pages already backed
// by RAM are kept, so their contents outside the region survive; new pages start as zeros.
void ReferenceStepper::load(const std::vector<MemoryRegion>& regions) {
  for (const MemoryRegion& region : regions) {
    if (region.bytes.empty()) continue;
    const std::uint32_t lo = region.base / kPage * kPage;
    // Rounds the end up to a page boundary: a region one page long that starts 0x10 into a page
    // covers two pages. The sum is 64-bit, so a region ending at the top of the address space does
    // not wrap to 0.
    const std::uint64_t hi = (std::uint64_t(region.base) + region.bytes.size() + kPage - 1) / kPage * kPage;
    for (std::uint64_t page = lo; page < hi; page += kPage)
      if (!ram_at(std::uint32_t(page), 1)) map_ram(std::uint32_t(page), kPage);
    if (!write_memory(region.base, region.bytes.data(), region.bytes.size()))
      throw std::invalid_argument("ReferenceStepper: region across RAM and another mapping");
  }
}

// Finds the block that holds all n bytes from a, or null. A range that spans two adjacent blocks
// is not found, which is why the copy loops ask for one byte and go on block by block. The size
// test subtracts instead of adding, so it cannot overflow near 0xFFFFFFFF.
ReferenceStepper::Ram* ReferenceStepper::ram_at(std::uint32_t a, std::size_t n) const {
  for (const auto& r : ram_)
    if (a >= r->base && a - r->base < r->bytes.size() && n <= r->bytes.size() - (a - r->base)) return r.get();
  return nullptr;
}

// Copies across adjacent blocks. On false, the bytes before the first unmapped address have
// already been written; n of 0 succeeds without looking at the address.
bool ReferenceStepper::write_memory(std::uint32_t a, const void* in, std::size_t n) {
  const auto* src = static_cast<const std::uint8_t*>(in);
  while (n) {
    Ram* r = ram_at(a, 1);
    if (!r) return false;
    const std::size_t chunk = std::min<std::size_t>(n, r->bytes.size() - (a - r->base));
    std::memcpy(r->bytes.data() + (a - r->base), src, chunk);
    // The copy bypasses Unicorn, so code it has already translated from these addresses must be
    // dropped or the old instructions would still run.
    uc_ctl_remove_cache(uc_, a, std::uint64_t(a) + chunk);
    a += std::uint32_t(chunk);
    src += chunk;
    n -= chunk;
  }
  return true;
}

// Brings RAM in line with the given bytes but rewrites only pages that differ, which spares the
// translations of unchanged code. It stops without an error at the first address that has no RAM.
void ReferenceStepper::sync_memory(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
  while (n) {
    Ram* r = ram_at(address, 1);
    if (!r) return;
    const std::size_t off = address - r->base;
    // A chunk ends at the end of the data, the block or the page, whichever comes first: starting
    // 16 bytes before a page boundary, the first chunk is at most 16 bytes.
    const std::size_t chunk = std::min<std::size_t>({n, r->bytes.size() - off, kPage - (address % kPage)});
    if (std::memcmp(r->bytes.data() + off, data, chunk) != 0) write_memory(address, data, chunk);
    address += std::uint32_t(chunk);
    data += chunk;
    n -= chunk;
  }
}

// Reads RAM only, so a device address returns false and its read handler is not called. On false,
// the start of out may already be filled.
bool ReferenceStepper::read_memory(std::uint32_t a, void* out, std::size_t n) const {
  auto* dst = static_cast<std::uint8_t*>(out);
  while (n) {
    const Ram* r = ram_at(a, 1);
    if (!r) return false;
    const std::size_t chunk = std::min<std::size_t>(n, r->bytes.size() - (a - r->base));
    std::memcpy(dst, r->bytes.data() + (a - r->base), chunk);
    a += std::uint32_t(chunk);
    dst += chunk;
    n -= chunk;
  }
  return true;
}

std::uint32_t ReferenceStepper::reg(int id) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}
void ReferenceStepper::wreg(int id, std::uint32_t v) { uc_reg_write(uc_, id, &v); }

void ReferenceStepper::set_state(const ArchState& s) {
  // Unicorn's register API for CONTROL, MSP and PSP goes through MSR/MRS and
  // ignores writes from unprivileged Thread mode: a state left there (an MSR
  // that set nPRIV) is first taken into Handler mode, which is privileged.
  wreg(UC_ARM_REG_XPSR_NZCVQG, xpsr_bits::kThumb | 3);
  // This APSR write, like the one after the next XPSR write, makes Unicorn take notice of the new
  // mode before the following register writes depend on it.
  wreg(UC_ARM_REG_APSR, 0);
  wreg(UC_ARM_REG_CONTROL, 0);
  wreg(UC_ARM_REG_XPSR_NZCVQG, xpsr_bits::kThumb);
  wreg(UC_ARM_REG_APSR, 0);
  // Now privileged Thread mode. CONTROL first: SPSEL (written only in
  // Thread mode) picks which of MSP and PSP the SP names; nPRIV last, as
  // it ends the privilege these writes need. Unicorn runs its Cortex-M4 in
  // the Secure state of the Armv8-M security extension, where an FP
  // instruction creates a new FP context (FPSCR from FPDSCR) unless
  // CONTROL.SFPA is set as well as FPCA: SFPA goes with FPCA.
  const std::uint32_t control =
      (s.control & kControlMask) | (s.control & kControlFpca ? kControlSfpa : 0);
  // For s.control of 0x5 (nPRIV and FPCA), control is 0xD: 0xC is written here, and 0xD once the
  // stack pointers and masks are in.
  wreg(UC_ARM_REG_CONTROL, control & ~kControlNpriv);
  wreg(UC_ARM_REG_MSP, s.msp);
  wreg(UC_ARM_REG_PSP, s.psp);
  wreg(UC_ARM_REG_PRIMASK, s.primask);
  wreg(UC_ARM_REG_BASEPRI, s.basepri);
  wreg(UC_ARM_REG_FAULTMASK, s.faultmask);
  wreg(UC_ARM_REG_CONTROL, control);
  // A write of XPSR drops APSR.GE in Unicorn 2.0.1; the NZCVQG view sets them.
  wreg(UC_ARM_REG_XPSR, s.xpsr);
  wreg(UC_ARM_REG_XPSR_NZCVQG, s.xpsr);
  // R13 goes to the active stack pointer, so s.r[13] overrides the s.msp or s.psp written above
  // for that bank. The loop leaves out the PC, which needs bit 0 set.
  for (unsigned i = 0; i < 15; ++i) wreg(kCoreIds[i], s.r[i]);
  wreg(UC_ARM_REG_PC, s.r[ArchState::kPc] | 1);
  thumb_ = s.xpsr & xpsr_bits::kThumb;
  for (unsigned i = 0; i < 32; ++i) wreg(UC_ARM_REG_S0 + int(i), s.s[i]);
  wreg(UC_ARM_REG_FPSCR, s.fpscr);
  // Unicorn keeps the mode, CONTROL.FPCA and SPSEL in cached translation
  // flags that a write of APSR rebuilds (CONTROL and XPSR writes do not).
  wreg(UC_ARM_REG_APSR, reg(UC_ARM_REG_APSR));
}

// Const for the caller, yet in unprivileged Thread mode it switches the engine to Handler mode for
// a moment and back.
ArchState ReferenceStepper::state() const {
  ArchState s;
  for (unsigned i = 0; i < 16; ++i) s.r[i] = reg(kCoreIds[i]);
  s.r[ArchState::kPc] &= ~1u;
  s.xpsr = (reg(UC_ARM_REG_XPSR) & ~xpsr_bits::kThumb) | (thumb_ ? xpsr_bits::kThumb : 0);
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  const bool unprivileged_thread = (xpsr & xpsr_bits::kIpsrMask) == 0 && (reg(UC_ARM_REG_CONTROL) & 1);
  if (unprivileged_thread) {
    // MRS of the stack pointers and masks reads zero there: read them from
    // Handler mode.
    auto* self = const_cast<ReferenceStepper*>(this);
    // IPSR is 0 in this branch, so OR-ing in 3 makes it exception 3, which is Handler mode.
    self->wreg(UC_ARM_REG_XPSR_NZCVQG, xpsr | 3);
    s.msp = reg(UC_ARM_REG_MSP);
    s.psp = reg(UC_ARM_REG_PSP);
    s.primask = reg(UC_ARM_REG_PRIMASK);
    s.basepri = reg(UC_ARM_REG_BASEPRI);
    s.faultmask = reg(UC_ARM_REG_FAULTMASK);
    self->wreg(UC_ARM_REG_XPSR_NZCVQG, xpsr);
    self->wreg(UC_ARM_REG_APSR, reg(UC_ARM_REG_APSR));
  } else {
    s.msp = reg(UC_ARM_REG_MSP);
    s.psp = reg(UC_ARM_REG_PSP);
    s.primask = reg(UC_ARM_REG_PRIMASK);
    s.basepri = reg(UC_ARM_REG_BASEPRI);
    s.faultmask = reg(UC_ARM_REG_FAULTMASK);
  }
  s.control = reg(UC_ARM_REG_CONTROL) & kControlMask;
  for (unsigned i = 0; i < 32; ++i) s.s[i] = reg(UC_ARM_REG_S0 + int(i));
  s.fpscr = reg(UC_ARM_REG_FPSCR);
  return s;
}

// The hook runs before an instruction executes, so stopping at the second call leaves just the
// first one done. This ends steps whose branch went somewhere other than the exit address.
void ReferenceStepper::on_code(std::uint32_t) {
  if (++instructions_seen_ >= 2) uc_emu_stop(uc_);
}

void ReferenceStepper::on_interrupt(std::uint32_t intno) {
  // Only the first interrupt of a run is kept, with its PC; step() compares that PC with the start
  // to tell whose fault it was.
  if (!interrupted_) {
    interrupted_ = true;
    intno_ = intno;
    interrupt_pc_ = reg(UC_ARM_REG_PC);
  }
  uc_emu_stop(uc_);
}

void ReferenceStepper::on_write(std::uint32_t address, unsigned size, std::uint64_t value) {
  append_write(writes_, address, size, value);
}

void ReferenceStepper::on_read(std::uint32_t address, unsigned size) {
  reads_.push_back(MemoryRead{address, size});
}

void ReferenceStepper::on_invalid(std::uint32_t address) {
  if (!invalid_access_) {
    invalid_access_ = true;
    invalid_address_ = address;
  }
}

// Runs the instruction at the PC and classifies the result. A fault that belongs to the following
// instruction, met after a completed branch, is not reported here; it shows up when the next step
// starts there.
StepResult ReferenceStepper::step() {
  StepResult out;
  if (!thumb_) {
    // Executing with EPSR.T clear: the UsageFault INVSTATE, nothing done.
    out.state = state();
    out.outcome = StepOutcome::kInvalidState;
    return out;
  }
  const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
  std::uint16_t first = 0;
  const bool fetchable = read_memory(pc, &first, 2);
  // At pc 0x100, a first halfword of 0xF3BF puts the exit at 0x104 and 0xBF00 puts it at 0x102.
  const std::uint32_t next = pc + (fetchable && thumb32(first) ? 4 : 2);
  instructions_seen_ = 0;
  start_pc_ = pc;
  interrupted_ = false;
  invalid_access_ = false;
  writes_.clear();
  reads_.clear();
  uint64_t exits[1] = {next};
  uc_ctl_set_exits(uc_, exits, 1);
  // Drops any translation of these bytes, so that the instruction is translated afresh with the
  // exit just set.
  uc_ctl_remove_cache(uc_, pc, std::uint64_t(pc) + 4);
  const uc_err err = uc_emu_start(uc_, pc | 1, 0, 0, 0);
  // Must come before state(), which takes the T bit from thumb_. A BX to an even address clears it
  // here, and the next step then returns kInvalidState.
  thumb_ = reg(UC_ARM_REG_XPSR) & xpsr_bits::kThumb;
  out.state = state();
  out.writes = std::move(writes_);
  writes_ = {};
  out.reads = std::move(reads_);
  reads_ = {};

  if (interrupted_) {
    switch (intno_) {
      case kExcpSwi: out.outcome = StepOutcome::kSupervisorCall; break;
      case kExcpBkpt: out.outcome = StepOutcome::kBreakpoint; break;
      case kExcpExceptionExit: out.outcome = StepOutcome::kExceptionReturn; break;
      case kExcpUdef: out.outcome = StepOutcome::kUndefined; break;
      case kExcpNoCp: out.outcome = StepOutcome::kNoCoprocessor; break;
      case kExcpUnaligned: out.outcome = StepOutcome::kUnaligned; break;
      case kExcpDivByZero: out.outcome = StepOutcome::kDivideByZero; break;
      case kExcpInvState:
        // Raised when the instruction after a branch that cleared EPSR.T
        // is fetched: the branch itself completed.
        out.outcome = interrupt_pc_ == pc ? StepOutcome::kInvalidState : StepOutcome::kCompleted;
        break;
      case kExcpPrefetchAbort:
        // At another PC: a branch there completed; the fetch fault is the
        // next step's.
        if (interrupt_pc_ != pc) break;
        out.outcome = StepOutcome::kPrefetchAbort;
        out.fault_address = interrupt_pc_;
        break;
      case kExcpDataAbort:
        out.outcome = StepOutcome::kBusFault;
        out.fault_address = invalid_address_;
        break;
      default: out.outcome = StepOutcome::kUndefined; break;
    }
    return out;
  }
  switch (err) {
    case UC_ERR_OK: break;
    case UC_ERR_INSN_INVALID:
      // The instruction is undefined only if the PC has not moved. After a branch from 0x100 to an
      // invalid encoding at 0x200 the PC reads 0x200, so the branch counts as completed.
      out.outcome = instructions_seen_ <= 1 && (out.state.r[15] & ~1u) == pc ? StepOutcome::kUndefined
                                                                             : StepOutcome::kCompleted;
      break;
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
      // The instruction after a branch lies outside the map: the branch
      // completed; the fault belongs to the next step.
      if (instructions_seen_ == 0) {
        out.outcome = StepOutcome::kPrefetchAbort;
        out.fault_address = invalid_access_ ? invalid_address_ : pc;
      }
      break;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
    case UC_ERR_READ_UNALIGNED:
    case UC_ERR_WRITE_UNALIGNED:
      out.outcome = StepOutcome::kBusFault;
      out.fault_address = invalid_address_;
      break;
    default: throw std::runtime_error(std::string("unicorn: step: ") + uc_strerror(err));
  }
  return out;
}

}  // namespace vboard::cpu
