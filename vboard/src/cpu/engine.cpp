/*
 * Holds the engine-independent half of the CPU interface: register snapshots, exception entry and
 * return, and the choice of engine. The member functions are built on the engine's own register
 * reads and writes, batching them where several values are needed together. Exception entry reads
 * the old state with read_entry_state, then enter_handler switches to the handler;
 * return_from_exception undoes that from the stacked frame. An engine is picked by name, by
 * environment variable or by default, and make_engine builds it.
 */
#include "vboard/cpu/engine.h"

#include <cstdlib>
#include <stdexcept>

namespace vboard::cpu {

std::unique_ptr<ExecutionEngine> make_unicorn_engine();
std::unique_ptr<ExecutionEngine> make_native_engine();
std::unique_ptr<ExecutionEngine> make_lockstep_engine();

ArchState ExecutionEngine::state() const {
  ArchState s;
  constexpr unsigned kSpecial = 8;
  static constexpr Reg special[kSpecial] = {Reg::kXpsr,    Reg::kMsp,     Reg::kPsp,       Reg::kPrimask,
                                            Reg::kBasepri, Reg::kFaultmask, Reg::kControl, Reg::kFpscr};
  Reg ids[16 + kSpecial + 32];
  std::uint32_t v[16 + kSpecial + 32];
  unsigned n = 0;
  // The order of ids fixes the layout of v: 0 to 15 are the core registers, 16 to 23 the special
  // ones, 24 to 55 the FP ones. A change to special must be matched in the copies below.
  for (unsigned i = 0; i < 16; ++i) ids[n++] = reg_r(i);
  for (Reg r : special) ids[n++] = r;
  for (unsigned i = 0; i < 32; ++i) ids[n++] = reg_s(i);
  read_regs(ids, v, n);
  for (unsigned i = 0; i < 16; ++i) s.r[i] = v[i];
  s.xpsr = v[16];
  s.msp = v[17];
  s.psp = v[18];
  s.primask = v[19];
  s.basepri = v[20];
  s.faultmask = v[21];
  s.control = v[22];
  s.fpscr = v[23];
  for (unsigned i = 0; i < 32; ++i) s.s[i] = v[24 + i];
  return s;
}

namespace {
constexpr std::uint32_t kControlSpsel = 1u << 1, kControlFpca = 1u << 2;
constexpr std::uint32_t kStackAligned = 1u << 9;  // stacked xPSR bit 9
}  // namespace

// Fills frame slots 0 to 5 with R0-R3, R12 and LR, the order in which return_from_exception
// reloads them.
void ExecutionEngine::read_entry_state(EntryState& out) const {
  std::uint32_t core[16];
  read_core_registers(core);
  static constexpr unsigned kFrame[6] = {0, 1, 2, 3, 12, 14};
  for (unsigned i = 0; i < 6; ++i) out.frame[i] = core[kFrame[i]];
  out.sp = core[13];
  static constexpr Reg ids[2] = {Reg::kXpsr, Reg::kControl};
  std::uint32_t status[2];
  read_regs(ids, status, 2);
  out.xpsr = status[0];
  out.control = status[1];
}

void ExecutionEngine::enter_handler(const HandlerEntry& e) {
  const std::uint32_t xpsr = reg(Reg::kXpsr), control = reg(Reg::kControl);
  // IPSR 0 means Thread mode. If it was using PSP, the new SP belongs to that bank, and clearing
  // SPSEL makes the handler run on MSP.
  if ((xpsr & xpsr_bits::kIpsrMask) == 0 && (control & kControlSpsel)) {
    const Reg ids[2] = {Reg::kPsp, Reg::kControl};
    const std::uint32_t vals[2] = {e.sp, control & ~kControlSpsel};
    write_regs(ids, vals, 2);
  } else {
    set_reg(Reg::kMsp, e.sp);
  }
  constexpr std::uint32_t kIt = xpsr_bits::kItLowMask | xpsr_bits::kItHighMask;
  // Leftover IT bits would make the handler's first instructions conditional.
  if (xpsr & kIt) set_reg(Reg::kXpsr, xpsr & ~kIt);
  set_reg(Reg::kIpsr, e.exception);
  const Reg ids[3] = {Reg::kControl, Reg::kLr, Reg::kPc};
  // CONTROL is read again because the branch above may have cleared SPSEL; the earlier copy would
  // set it back.
  const std::uint32_t vals[3] = {reg(Reg::kControl) & ~kControlFpca, e.exc_return, e.pc};
  write_regs(ids, vals, 3);
  clear_exclusive();
}

void ExecutionEngine::return_from_exception(const FrameReturn& r) {
  static constexpr Reg core[6] = {Reg::kR0, Reg::kR1, Reg::kR2, Reg::kR3, Reg::kR12, Reg::kLr};
  write_regs(core, r.frame, 6);
  // Words 0 to 7 are the basic frame (6 is the PC, 7 is xPSR), so FP registers start at word 8.
  if (r.fp_frame) write_fp_frame(&r.frame[8]);
  const std::uint32_t xpsr = r.frame[7];
  const Reg ids[3] = {r.psp ? Reg::kPsp : Reg::kMsp, Reg::kXpsr, Reg::kIpsr};
  // Bit 9 only records stack padding and is dropped, while Thumb is forced on: a stacked
  // 0x00000200 becomes 0x01000000.
  const std::uint32_t vals[3] = {r.sp, (xpsr & ~kStackAligned) | xpsr_bits::kThumb,
                                 r.to_thread ? 0 : (xpsr & xpsr_bits::kIpsrMask)};
  write_regs(ids, vals, 3);
  std::uint32_t control = reg(Reg::kControl) & ~kControlFpca;
  if (r.fp_frame) control |= kControlFpca;
  if (r.psp) control |= kControlSpsel;
  const Reg return_ids[2] = {Reg::kControl, Reg::kPc};
  const std::uint32_t return_vals[2] = {control, r.frame[6] & ~1u};
  write_regs(return_ids, return_vals, 2);
  clear_exclusive();
}

void ExecutionEngine::read_masks(std::uint32_t& primask, std::uint32_t& faultmask, std::uint32_t& basepri) const {
  static constexpr Reg ids[3] = {Reg::kPrimask, Reg::kFaultmask, Reg::kBasepri};
  std::uint32_t v[3];
  read_regs(ids, v, 3);
  primask = v[0];
  faultmask = v[1];
  basepri = v[2];
}

// On an unknown name out keeps its value.
bool parse_engine_kind(const std::string& name, EngineKind& out) {
  if (name == "native") {
    out = EngineKind::kNative;
    return true;
  }
  if (name == "unicorn") {
    out = EngineKind::kUnicorn;
    return true;
  }
  if (name == "lockstep") {
    out = EngineKind::kLockstep;
    return true;
  }
  return false;
}

const char* engine_kind_name(EngineKind k) {
  return k == EngineKind::kNative ? "native" : k == EngineKind::kLockstep ? "lockstep" : "unicorn";
}

// An unset or empty variable selects native; an unknown name throws.
EngineKind default_engine_kind() {
  EngineKind k = EngineKind::kNative;
  if (const char* env = std::getenv("VBOARD_ENGINE"); env && *env) {
    if (!parse_engine_kind(env, k))
      throw std::invalid_argument(std::string("VBOARD_ENGINE: unknown engine '") + env +
                                  "' (expected native, unicorn or lockstep)");
  }
  return k;
}

std::unique_ptr<ExecutionEngine> make_engine(EngineKind kind) {
  if (kind == EngineKind::kLockstep) return make_lockstep_engine();
  return kind == EngineKind::kNative ? make_native_engine() : make_unicorn_engine();
}

}  // namespace vboard::cpu
