#pragma once
// The execution engine seam: what the board needs from something that runs
// Thumb instructions, and nothing more. The engine knows nothing of the
// STM32: it is given flat memory arrays and MMIO ranges, runs until the host
// asks it to stop (at a block boundary) or until something only the board
// can handle happens (exception return, SVC, a fault, WFI, a debug event),
// and reports the work it retired; an engine may instead go on where the
// host moves the core inside the run (continues_in_run: exception entry and
// return). The exception model (entry, return, tail-chaining, escalation),
// the NVIC/SCB, idle-loop fast-forwarding and the translation of cycles
// into virtual time stay in the board (CortexM4).
//
// Two engines implement it: Unicorn (QEMU's translator) and the native
// pre-decoding interpreter (vboard/src/cpu/native/).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vboard/cpu/arch_state.h"

namespace vboard {
struct BlockInfo;
}

namespace vboard::cpu {

// Register names of the seam. R0..R15 are the core registers (R13 is the SP
// that the mode and CONTROL.SPSEL select); the banked stack pointers are
// kMsp and kPsp. Writing kIpsr changes the exception number only; writing
// kXpsr sets APSR, IPSR and EPSR together. kApsr reads the flags
// (N, Z, C, V, Q, GE). S registers are raw bits.
enum class Reg : std::uint8_t {
  kR0 = 0, kR1, kR2, kR3, kR4, kR5, kR6, kR7, kR8, kR9, kR10, kR11, kR12, kSp, kLr, kPc,
  kXpsr, kApsr, kIpsr, kMsp, kPsp, kControl, kPrimask, kBasepri, kFaultmask, kFpscr,
  kS0, kS31 = kS0 + 31,
  kCount
};
inline constexpr Reg reg_r(unsigned i) { return Reg(i); }
inline constexpr Reg reg_s(unsigned i) { return Reg(unsigned(Reg::kS0) + i); }

// One device's registers reached without the handler's own dispatch: an
// access at `address` inside [base, base + size) calls read or write with
// `context` and the offset address - base.
struct MmioPort {
  std::uint32_t base = 0, size = 0;
  void* context = nullptr;
  std::uint32_t (*read)(void* context, std::uint32_t offset, unsigned size) = nullptr;
  void (*write)(void* context, std::uint32_t offset, std::uint32_t value, unsigned size) = nullptr;
};

// A device range: accesses are dispatched to the handler with the full bus
// address. Sizes are 1, 2 or 4 bytes.
class MmioHandler {
 public:
  virtual ~MmioHandler() = default;
  virtual std::uint32_t mmio_read(std::uint32_t address, unsigned size) = 0;
  virtual void mmio_write(std::uint32_t address, std::uint32_t value, unsigned size) = 0;
  // The port of the device whose registers hold `address`, where the
  // handler has one: every access inside it must do exactly what
  // mmio_read/mmio_write of the same address do. The port stays valid as
  // long as the handler. false: none (the accesses take mmio_read and
  // mmio_write).
  virtual bool port(std::uint32_t /*address*/, MmioPort& /*out*/) { return false; }
};

// What the host's idle-loop detection needs of a block, from its own
// analysis of the block's code (BlockInfo): the unknown default is the
// conservative one.
struct BlockTraits {
  std::uint16_t core_writes = 0xFFFF;  // BlockInfo::core_writes
  bool loads = true;                   // BlockInfo::loads
  bool dirty = true;                   // stores, side effects or an FP instruction
};

// When the engine must call block_start(), so that it calls the host only
// where something can happen: an event or the end of the run is due, a
// backward branch may close an idle loop, a thread asks for attention. The
// host owns the gate and keeps it current (at every block_start() and
// retire(), after device accesses, before each run); the engine reads it at
// every block boundary and keeps the chain fields. A block the engine runs
// without the call is "passed": it cannot change what the host watches
// except through a device access, which the host sees itself.
struct BlockGate {
  static constexpr std::uint32_t kNoLoop = 0xFFFFFFFF;
  // Call at the first boundary at which cycle_base plus the cycles executed
  // since the last retire() reaches cycle_deadline (0: at every boundary).
  std::uint64_t cycle_base = 0, cycle_deadline = 0;
  // Backward branches (taken, to an address at or below the previous
  // block's) are followed: with kNoLoop each of them needs a call; with a
  // loop head only those that reach it or known_head (the head of another
  // loop the host knows, which it takes up at once; kNoLoop: none), and a
  // call is needed once pass_blocks_left blocks have been passed since the
  // last call.
  bool follow_backward = true;
  std::uint32_t loop_head = kNoLoop, known_head = kNoLoop;
  std::uint32_t pass_blocks_left = 0;
  // Set from any thread: call at the next boundary.
  std::atomic<bool> attention{false};

  // The previous block run, called or passed (the host clears prev_valid
  // where the chain breaks: a new run, a block that did not run). Current
  // at every block_start() and when run() returns; between those (in a
  // device access) they may still name an earlier passed block.
  std::uint32_t prev_address = 0, prev_end = 0;
  bool prev_valid = false;
  // The blocks passed since the last call while a loop head was set: their
  // traits, and the cycles of the last of them (any value while blocks is
  // 0). The host takes them at the next block_start().
  struct Passed {
    std::uint32_t blocks = 0;
    std::uint16_t core_writes = 0;
    bool loads = false, dirty = false;
    std::uint64_t last_cycles = 0;
  } passed;
};

// What the engine asks of the board while it runs.
class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // A block of `size` bytes at `address` is about to run (after retire() for
  // the work before it). The board runs due events, drives idle-loop
  // detection and may call request_stop(); it returns its analysis of the
  // block (table costs, loop properties), which stays valid until the next
  // block_start(). Without a gate it is called at every block.
  virtual const BlockInfo& block_start(std::uint32_t address, std::uint32_t size) = 0;
  // Instructions and core cycles executed since the previous call. An engine
  // that uses the gate retires before block_start(), before every device
  // access (a device sees the time at the start of the block that makes the
  // access) and before run() returns.
  virtual void retire(std::uint64_t instructions, std::uint64_t cycles) = 0;
  // The gate, for an engine that can skip calls (nullptr: call block_start()
  // at every block and retire after each).
  virtual BlockGate* block_gate() { return nullptr; }
  // The host's traits of a block, asked once per decoded block by an engine
  // that uses the gate.
  virtual BlockTraits block_traits(std::uint32_t /*address*/, std::uint32_t /*size*/) { return {}; }
  // CPACR grants CP10/CP11 (otherwise an FP instruction takes NOCP).
  virtual bool fp_access_enabled() const = 0;
  // FPCCR.ASPEN and FPDSCR: with ASPEN set, an FP instruction executed while
  // CONTROL.FPCA is clear sets FPCA and takes FPSCR's AHP, DN, FZ and RMode
  // from FPDSCR (Armv7-M ExecuteFPCheck). The reset values are the defaults.
  virtual bool fp_automatic_preservation() const { return true; }
  virtual std::uint32_t fp_default_status() const { return 0; }
  // CCR.UNALIGN_TRP and CCR.DIV_0_TRP.
  virtual bool unaligned_trap() const = 0;
  virtual bool divide_by_zero_trap() const = 0;
  // A branch to EXC_RETURN in handler mode, in a run for which the engine's
  // continues_in_run() holds, with the work before it retired: true if the
  // host performed the exception return. The engine then goes on at the PC
  // as a new run would start there, unless the host called request_stop()
  // (the run ends with Stop::kHost). False: the run ends with
  // Stop::kExceptionReturn, as for an engine that never asks.
  virtual bool exception_return_in_run(std::uint32_t /*exc_return*/) { return false; }
};

// Why run() returned.
enum class Stop : std::uint8_t {
  kHost,             // request_stop() at a block boundary; PC is the next instruction
  kInstructionLimit, // run(max_instructions) executed that many instructions
  kExceptionReturn,  // a branch to EXC_RETURN in handler mode; `value` is the EXC_RETURN
  kSvc,              // SVC executed; PC is the next instruction
  kBkpt,             // BKPT at PC (not executed)
  kWfi,              // WFI executed; PC is the next instruction
  kUsageFault,       // at PC (not executed); `value` holds the CFSR UsageFault bit
  kBusFault,         // precise data bus error at PC (not executed); `address`, `write`
  kFetchFault,       // instruction fetch from `address` (PC is that address)
  kBreakpoint,       // debugger breakpoint at PC (not executed)
  kWatchpoint,       // access to a watched range by the instruction before PC; `address`, `write`
  kError,            // the engine could not continue; `message`
};

struct StopInfo {
  Stop stop = Stop::kHost;
  std::uint32_t value = 0;
  std::uint32_t address = 0;
  bool write = false;
  std::string message;
};

enum class WatchKind : std::uint8_t { kWrite = 1, kRead = 2, kAccess = 3 };
struct Watchpoint {
  std::uint32_t address, length;
  WatchKind kind;
};

// The registers exception entry and return move (Armv7-M B1.5.6 PushStack
// and ExceptionTaken, B1.5.8 ExceptionReturn and PopStack), one transfer
// each way.
struct EntryState {
  std::uint32_t frame[6];  // R0, R1, R2, R3, R12, LR: the basic frame's words 0-5
  std::uint32_t xpsr, control;
  std::uint32_t sp;  // the SP in use (the frame goes below it)
};
// ExceptionTaken: the SP in use takes the frame's address; in Thread mode
// with CONTROL.SPSEL set, SPSEL clears (the handler runs on MSP); EPSR.IT
// clears, IPSR takes the exception number, CONTROL.FPCA clears, LR takes
// EXC_RETURN and the PC the vector; the exclusive monitor is cleared.
struct HandlerEntry {
  std::uint32_t sp, exception, exc_return, pc;
};
// PopStack: R0-R3, R12 and LR from the frame's words 0-5 (S0-S15 and FPSCR
// from words 8-24 of an extended frame), `sp` into MSP (PSP for `psp`),
// xPSR from word 7 (its stack-alignment bit cleared, EPSR.T set), IPSR 0
// into Thread mode, CONTROL.FPCA as the frame, CONTROL.SPSEL set for
// `psp`, the PC from word 6; the exclusive monitor is cleared.
struct FrameReturn {
  const std::uint32_t* frame;
  std::uint32_t sp;
  bool to_thread, psp, fp_frame;
};

class ExecutionEngine {
  static constexpr Reg kFpFrameIds[17] = {reg_s(0),  reg_s(1),  reg_s(2),  reg_s(3),  reg_s(4),  reg_s(5),
                                          reg_s(6),  reg_s(7),  reg_s(8),  reg_s(9),  reg_s(10), reg_s(11),
                                          reg_s(12), reg_s(13), reg_s(14), reg_s(15), Reg::kFpscr};

 public:
  virtual ~ExecutionEngine() = default;
  virtual const char* name() const = 0;
  // True if retire() carries exact per-instruction cycles; false if the
  // host's table cost of each block is charged (Unicorn).
  virtual bool exact_cycles() const = 0;

  // --- memory map (before the first run) ---
  // Flat memory, used in place (the board owns the array). Code may be
  // fetched from every region; writes to a read-only region are bus faults.
  virtual void map_memory(std::uint32_t base, std::uint32_t size, std::uint8_t* data, bool writable) = 0;
  virtual void map_mmio(std::uint32_t base, std::uint32_t size, MmioHandler* handler) = 0;
  // Memory in [begin, end) was written behind the engine's back (host
  // writes, stacking, flash programming): drop what was decoded from it.
  virtual void invalidate_code(std::uint32_t begin, std::uint32_t end) = 0;

  // --- registers ---
  virtual std::uint32_t reg(Reg r) const = 0;
  virtual void set_reg(Reg r, std::uint32_t value) = 0;
  virtual void read_regs(const Reg* ids, std::uint32_t* out, unsigned n) const {
    for (unsigned i = 0; i < n; ++i) out[i] = reg(ids[i]);
  }
  // Writes apply in the order given.
  virtual void write_regs(const Reg* ids, const std::uint32_t* in, unsigned n) {
    for (unsigned i = 0; i < n; ++i) set_reg(ids[i], in[i]);
  }
  // R0-R14 in out[0..14] (R13: the SP in use) and APSR in out[15], in one
  // transfer (the idle-loop detection compares them at every pass).
  virtual void read_core_registers(std::uint32_t out[16]) const {
    static constexpr Reg ids[16] = {Reg::kR0, Reg::kR1, Reg::kR2,  Reg::kR3,  Reg::kR4, Reg::kR5,
                                    Reg::kR6, Reg::kR7, Reg::kR8,  Reg::kR9,  Reg::kR10, Reg::kR11,
                                    Reg::kR12, Reg::kSp, Reg::kLr, Reg::kApsr};
    read_regs(ids, out, 16);
  }
  // The registers of `mask` (bit i: in[i], in the order of
  // read_core_registers) in one transfer: the idle-loop skipping puts a
  // pass's registers back at every skip it ends.
  virtual void write_core_registers(std::uint16_t mask, const std::uint32_t in[16]) {
    static constexpr Reg ids[16] = {Reg::kR0, Reg::kR1, Reg::kR2,  Reg::kR3,  Reg::kR4, Reg::kR5,
                                    Reg::kR6, Reg::kR7, Reg::kR8,  Reg::kR9,  Reg::kR10, Reg::kR11,
                                    Reg::kR12, Reg::kSp, Reg::kLr, Reg::kApsr};
    Reg w[16];
    std::uint32_t v[16];
    unsigned n = 0;
    for (unsigned m = mask; m != 0; m &= m - 1, ++n) {
      const unsigned i = unsigned(__builtin_ctz(m));
      w[n] = ids[i];
      v[n] = in[i];
    }
    write_regs(w, v, n);
  }
  // S0-S15 and FPSCR, the registers of an extended exception frame after
  // the basic frame, in frame order (out[0..15], out[16]): one transfer
  // each way at exception entry and return.
  // EPSR.IT is non-zero: the next instruction is inside an IT block (the
  // idle-loop detection asks at every boundary it records).
  virtual bool in_it_block() const {
    return (reg(Reg::kXpsr) & (xpsr_bits::kItLowMask | xpsr_bits::kItHighMask)) != 0;
  }
  virtual void read_fp_frame(std::uint32_t out[17]) const { read_regs(kFpFrameIds, out, 17); }
  virtual void write_fp_frame(const std::uint32_t in[17]) { write_regs(kFpFrameIds, in, 17); }
  ArchState state() const;
  // Clears the exclusive monitor (exception entry and return, reset).
  virtual void clear_exclusive() = 0;
  // Exception entry and return in one transfer each (the defaults go
  // through the register calls above, in the order of the fields).
  virtual void read_entry_state(EntryState& out) const;
  virtual void enter_handler(const HandlerEntry& e);
  virtual void return_from_exception(const FrameReturn& r);
  // PRIMASK, FAULTMASK and BASEPRI (the exception masks).
  virtual void read_masks(std::uint32_t& primask, std::uint32_t& faultmask, std::uint32_t& basepri) const;

  // --- running ---
  // Runs from the current PC. max_instructions 0: no limit.
  virtual StopInfo run(EngineHost& host, std::uint64_t max_instructions) = 0;
  // From a host callback: stop at the next block boundary.
  virtual void request_stop() = 0;
  // Whether the engine, in the run it is making, goes on after a host call
  // that moved the core to another PC (continue_at_pc(),
  // EngineHost::exception_return_in_run()) instead of returning to the
  // host. False (the default, and in a run with an instruction limit): the
  // host stops the run for an exception entry and return and runs the
  // engine again.
  virtual bool continues_in_run() const { return false; }
  // From block_start(), in a run for which continues_in_run() holds: the
  // host moved the core (it entered an exception). The block asked for does
  // not run; the engine goes on at the PC as a new run would start there
  // (the first block runs even at a breakpoint, the gate is read afresh).
  virtual void continue_at_pc() {}
  // Before the next run: stop before the instruction at `address` (once),
  // with Stop::kHost. Used to run up to an instruction that must not run.
  virtual void set_stop_address(std::uint32_t address) = 0;

  // --- debugging ---
  // Breakpoints stop before the instruction at the address (the image is
  // never modified); a run that starts on one executes it first.
  virtual void set_breakpoints(const std::vector<std::uint32_t>& addresses) = 0;
  // Watchpoints stop right after the instruction that made the access.
  virtual void set_watchpoints(const std::vector<Watchpoint>& watchpoints) = 0;
};

// kLockstep: the native engine with Unicorn stepped one instruction beside
// it, every instruction compared (registers, xPSR, FP registers, FPSCR and
// every memory write); the first divergence stops the run (a lockup whose
// reason holds the disassembly and both states). Slow: a check, not a mode
// to run for speed.
enum class EngineKind : std::uint8_t { kNative, kUnicorn, kLockstep };
// "native" / "unicorn"; false for anything else.
bool parse_engine_kind(const std::string& name, EngineKind& out);
const char* engine_kind_name(EngineKind k);
// The engine the board uses unless told otherwise: VBOARD_ENGINE from the
// environment if set ("native" or "unicorn"), else native.
EngineKind default_engine_kind();
std::unique_ptr<ExecutionEngine> make_engine(EngineKind kind);
// The lockstep engine around any engine under test (kLockstep: the native one).
std::unique_ptr<ExecutionEngine> make_lockstep_engine(std::unique_ptr<ExecutionEngine> tested);

}  // namespace vboard::cpu
