#pragma once
// The native Cortex-M4 engine: decode once, execute many times.
//
// Each Thumb instruction is decoded once into an Insn record (its handler,
// registers, immediate, shift, condition and table cost); the records of a
// straight run of code up to a control transfer form a Block, cached by
// address and dropped when its memory is written (stores into decoded SRAM
// code, host writes, flash programming).
//
// Running a block (Cpu::execute_block): its records lie in one array closed
// by an exit record, and each handler ends by jumping to the next record's
// handler (threaded code, the calls being sibling calls). r[15] holds the
// record's address + 4 wherever the record may read it, fault, meet the
// host or return unchained: each such entry sets it itself (EnterRecord),
// and the data-processing records, which do none of these, skip it. The
// group files wrap their handlers
// in `Chained<H>`, which adds that step with a test whether the record
// branched or ended the block (then the chain returns to execute_block);
// `ChainedStraight<H>` leaves the test out for handlers that never branch.
// The data-processing handlers are chain entries themselves: they also
// pass their result and its register to the next record in host registers
// (`Handler`'s fwd_value, fwd_reg), and take an operand from there when it
// names that register, so that a run of dependent instructions does not
// wait on each store to r[] and load back (r[] is written all the same;
// the single loads and stores forward too, every other entry passes
// kNoForward). The load and store handlers take their inline path (aligned SRAM or
// flash) with the step and fall back to the general handler out of line
// (`ChainedOutOfLine<H>`) for anything else; a load or store of the
// immediate forms whose access found a device register starts at its
// device entry from then on (the device first, its usual entry for any
// other address). A record with a condition
// (B<c>, inside an IT block) starts at `op_conditional<cond>`, which runs
// the record's own handler only if the condition passes. A handler outside
// these wrappers simply returns; finish_block finds the record from r[15]
// and goes on with the next. A run that must stop inside a block (single
// step, an instruction limit) runs a copy of the block's first records
// closed by its own exit record. Faults are C++ exceptions (GuestFault):
// r[15] names the faulting record.
//
// Between blocks (Cpu::run_blocks) the common case costs a few dozen host
// instructions: the next block comes from the link of the block before
// (Block::next), else from the direct-mapped cache; a
// block that ran whole and left no attention_ needs no search for where
// it stopped. What only a debugger needs (breakpoints, the stop address)
// is looked at on the cache's miss path alone: blocks end before those
// addresses, and the blocks at them are kept out of the cache and links.
// Where the successor is linked, the chain does not return to the run loop
// at all: the block's tail goes on into the successor's first record
// (Cpu::leave), which adds the block's work to the pending work and keeps
// the gate's chain fields as the loop does, and calls the host's
// block_start() itself where the gate asks for it (the run loop takes over
// only where that call stops the run, moves the core or drops code).
//
// Cycles come from the shared table (vboard/cycle_model.h): each record
// carries the sum of the table costs of the records before it, so the
// cycles of a run are that sum at the record where it stopped, plus the
// dynamic factors known at run time: a taken branch adds the pipeline
// refill, an instruction whose condition fails costs kConditionFailed
// instead of its table cost.
//
// How an instruction group plugs in: a group file (data_processing.cpp,
// load_store.cpp, multiply.cpp, branch_system.cpp, fp.cpp, dsp.cpp) defines
// its handlers and a table of encodings, `const Encoding kXxxEncodings[]`,
// each entry a mask/match pair over the instruction (16-bit: the halfword;
// 32-bit: first halfword << 16 | second) and a decode function that fills
// the Insn. decode.cpp lists the tables in order; the first entry whose
// mask/match fits decides (an entry's decoder may still return false to
// pass the encoding on). Semantic helpers follow the Armv7-M ARM's
// pseudocode names (AddWithCarry, Shift_C, ThumbExpandImm_C, ...), so a
// handler can be read against the manual's Operation section.

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "vboard/cpu/engine.h"
#include "vboard/cycle_model.h"
#include "vboard/system_control.h"

namespace vboard::cpu::native {

class Cpu;
struct Insn;
// An instruction's operation on the state.
using Op = void (*)(Cpu&, const Insn&);
// A record's entry in the chain. fwd_reg and fwd_value: the register the
// record before wrote last and its value, passed along in host registers so
// that a data-processing operand need not wait for the store to r[]
// (kNoForward: none). r[] is always written as well.
inline constexpr std::uint32_t kNoForward = 16;
using Handler = void (*)(Cpu&, const Insn&, std::uint32_t fwd_value, std::uint32_t fwd_reg);

// Condition codes (Armv7-M A7.3).
enum Cond : std::uint8_t { kEq, kNe, kCs, kCc, kMi, kPl, kVs, kVc, kHi, kLs, kGe, kLt, kGt, kLe, kAl };

// Shift types (Armv7-M A7.4.2), kRrx for ROR #0 of the immediate forms.
enum class SRType : std::uint8_t { kLsl, kLsr, kAsr, kRor, kRrx };

struct Insn {
  Handler fn = nullptr;
  std::uint32_t pc = 0;    // address of the instruction
  std::uint32_t imm = 0;   // immediate, offset, target address, register list...
  std::uint8_t rd = 0, rn = 0, rm = 0, ra = 0;  // ra: fourth register (RdHi, Rt2, accumulate)
  std::uint8_t cond = kAl;
  std::uint8_t size = 2;       // bytes
  std::uint8_t cycles = 1;     // table cost when the condition passes
  std::uint8_t setflags = 0;   // S bit (outside an IT block for the 16-bit forms)
  SRType shift = SRType::kLsl;
  std::uint8_t shift_n = 0;
  std::uint8_t op = 0;         // sub-operation of a shared handler
  std::uint8_t flags = 0;      // per-handler bits (index, add, wback, carry from the immediate...)
  std::uint8_t itstate = 0;    // EPSR.IT before this instruction
  std::uint8_t carry = 0;      // carry out of an expanded immediate (ThumbExpandImm_C)
  std::uint8_t ends_block = 0;
  std::uint8_t mem_single = 0;  // 1: a single load, 2: a single store (load pipelining)
  std::uint8_t fp_context = 0;  // 1: an FP instruction that, completed, leaves the FP context ready (not a store)
  std::uint16_t cycles_before = 0;  // table cost of the block's records before this one
  // A constant the handler found on its first run (a literal in flash), or
  // the device port of a load or store at its device entry (Cpu::port_read).
  std::uint32_t value = 0;
  Handler inner = nullptr;  // a conditional record's own handler (fn: op_conditional<cond>)
};

// Load/store addressing flags in Insn::flags.
namespace am {
inline constexpr std::uint8_t kIndex = 1, kAdd = 2, kWback = 4, kCarryValid = 8;
}

struct Encoding {
  std::uint32_t mask, match;
  // Fills `in` (fn, operands, cycles) from the encoding `bits`; false: not
  // this entry after all (the search goes on).
  bool (*decode)(std::uint32_t bits, Insn& in);
  const char* name;
};

struct EncodingTable {
  const Encoding* entries;
  std::size_t count;
};

// The group tables, in decode order (decode.cpp).
extern const EncodingTable kData16, kData32, kLoadStore16, kLoadStore32, kMultiply16, kMultiply32,
    kBranchSystem16, kBranchSystem32, kFp32, kDsp32;

// A synchronous fault of the executing instruction; the engine restores PC
// to the instruction and reports it. Thrown by handlers and memory accesses
// (rare, so a C++ exception costs nothing on the normal path).
struct GuestFault {
  Stop stop;
  std::uint32_t value = 0;    // CFSR bit
  std::uint32_t address = 0;  // bus fault address
  bool write = false;
};

// ------------------------------------------------------------ pseudocode helpers

struct ResultCarryOverflow {
  std::uint32_t result;
  bool carry, overflow;
};
// Armv7-M A2.2.1 AddWithCarry.
// The carry and overflow come from the host's add (two adds for the carry
// in: they cannot both carry, and they both overflow only when the second
// brings the first's wrapped sum back into range).
inline ResultCarryOverflow AddWithCarry(std::uint32_t x, std::uint32_t y, bool carry_in) {
  std::uint32_t partial, result;
  const bool c1 = __builtin_add_overflow(x, y, &partial);
  const bool c2 = __builtin_add_overflow(partial, std::uint32_t(carry_in), &result);
  std::int32_t signed_partial, signed_result;
  const bool v1 = __builtin_add_overflow(std::int32_t(x), std::int32_t(y), &signed_partial);
  const bool v2 = __builtin_add_overflow(signed_partial, std::int32_t(carry_in), &signed_result);
  return {result, c1 || c2, v1 != v2};
}
// AddWithCarry with the carry in fixed, one host operation each:
// AddWithCarry(x, y, 0) is the plain add; AddWithCarry(x, NOT(y), 1) is
// x - y, whose carry is "no borrow" (x >= y unsigned) and whose overflow is
// that of the signed subtraction.
inline ResultCarryOverflow AddWithCarry0(std::uint32_t x, std::uint32_t y) {
  std::uint32_t result;
  std::int32_t signed_result;
  const bool carry = __builtin_add_overflow(x, y, &result);
  const bool overflow = __builtin_add_overflow(std::int32_t(x), std::int32_t(y), &signed_result);
  return {result, carry, overflow};
}
inline ResultCarryOverflow SubtractWithCarry1(std::uint32_t x, std::uint32_t y) {
  std::uint32_t result;
  std::int32_t signed_result;
  const bool borrow = __builtin_sub_overflow(x, y, &result);
  const bool overflow = __builtin_sub_overflow(std::int32_t(x), std::int32_t(y), &signed_result);
  return {result, !borrow, overflow};
}

// The flag-setting forms write APSR.N, Z, C and V into `f` (any object
// with bool members n, z, c, v: the Cpu) and return the result. On x86 the
// host's flags after the same 32-bit operation are these (N = SF, Z = ZF,
// V = OF; C = CF for an add, NOT CF for a subtract, whose CF is the
// borrow), each stored with one SETcc: a fifth of the instructions of the
// flags worked out from the result and merged into one store. Elsewhere
// they are AddWithCarry's.
#if defined(__x86_64__) || defined(__i386__)
#define VBOARD_NATIVE_HOST_FLAGS 1
#endif
// AddWithCarry(x, y, 0).
template <class F>
inline std::uint32_t AddSetFlags(std::uint32_t x, std::uint32_t y, F& f) {
#ifdef VBOARD_NATIVE_HOST_FLAGS
  asm("addl %[y], %[x]\n\tsets %[n]\n\tsete %[z]\n\tsetc %[c]\n\tseto %[v]"
      : [x] "+r"(x), [n] "=m"(f.n), [z] "=m"(f.z), [c] "=m"(f.c), [v] "=m"(f.v)
      : [y] "r"(y)
      : "cc");
  return x;
#else
  const ResultCarryOverflow r = AddWithCarry0(x, y);
  f.n = (r.result >> 31) != 0;
  f.z = r.result == 0;
  f.c = r.carry;
  f.v = r.overflow;
  return r.result;
#endif
}
// AddWithCarry(x, NOT(y), 1): x - y.
template <class F>
inline std::uint32_t SubSetFlags(std::uint32_t x, std::uint32_t y, F& f) {
#ifdef VBOARD_NATIVE_HOST_FLAGS
  asm("subl %[y], %[x]\n\tsets %[n]\n\tsete %[z]\n\tsetnc %[c]\n\tseto %[v]"
      : [x] "+r"(x), [n] "=m"(f.n), [z] "=m"(f.z), [c] "=m"(f.c), [v] "=m"(f.v)
      : [y] "r"(y)
      : "cc");
  return x;
#else
  const ResultCarryOverflow r = SubtractWithCarry1(x, y);
  f.n = (r.result >> 31) != 0;
  f.z = r.result == 0;
  f.c = r.carry;
  f.v = r.overflow;
  return r.result;
#endif
}
// AddWithCarry(x, y, carry_in) (ADC) and AddWithCarry(x, NOT(y), carry_in)
// (SBC: the host's subtract with borrow, whose borrow in is NOT carry_in).
template <class F>
inline std::uint32_t AdcSetFlags(std::uint32_t x, std::uint32_t y, bool carry_in, F& f) {
#ifdef VBOARD_NATIVE_HOST_FLAGS
  std::uint8_t cin = carry_in;
  asm("addb $0xFF, %[cin]\n\tadcl %[y], %[x]\n\tsets %[n]\n\tsete %[z]\n\tsetc %[c]\n\tseto %[v]"
      : [x] "+r"(x), [cin] "+q"(cin), [n] "=m"(f.n), [z] "=m"(f.z), [c] "=m"(f.c), [v] "=m"(f.v)
      : [y] "r"(y)
      : "cc");
  return x;
#else
  const ResultCarryOverflow r = AddWithCarry(x, y, carry_in);
  f.n = (r.result >> 31) != 0;
  f.z = r.result == 0;
  f.c = r.carry;
  f.v = r.overflow;
  return r.result;
#endif
}
template <class F>
inline std::uint32_t SbcSetFlags(std::uint32_t x, std::uint32_t y, bool carry_in, F& f) {
#ifdef VBOARD_NATIVE_HOST_FLAGS
  std::uint8_t cin = carry_in;
  asm("cmpb $1, %[cin]\n\tsbbl %[y], %[x]\n\tsets %[n]\n\tsete %[z]\n\tsetnc %[c]\n\tseto %[v]"
      : [x] "+r"(x), [n] "=m"(f.n), [z] "=m"(f.z), [c] "=m"(f.c), [v] "=m"(f.v)
      : [y] "r"(y), [cin] "q"(cin)
      : "cc");
  return x;
#else
  const ResultCarryOverflow r = AddWithCarry(x, ~y, carry_in);
  f.n = (r.result >> 31) != 0;
  f.z = r.result == 0;
  f.c = r.carry;
  f.v = r.overflow;
  return r.result;
#endif
}
// N and Z of a result (the logical operations, the multiplies).
template <class F>
inline void SetNZ(std::uint32_t result, F& f) {
#ifdef VBOARD_NATIVE_HOST_FLAGS
  asm("testl %[r], %[r]\n\tsets %[n]\n\tsete %[z]" : [n] "=m"(f.n), [z] "=m"(f.z) : [r] "r"(result) : "cc");
#else
  f.n = (result >> 31) != 0;
  f.z = result == 0;
#endif
}

struct ResultCarry {
  std::uint32_t result;
  bool carry;
};
// Armv7-M A2.2.1 LSL_C, LSR_C, ASR_C, ROR_C, RRX_C and A7.4.2 Shift_C
// (amount 0 returns the value and the carry in).
inline ResultCarry Shift_C(std::uint32_t value, SRType type, unsigned amount, bool carry_in) {
  if (type == SRType::kRrx) return {(value >> 1) | (std::uint32_t(carry_in) << 31), (value & 1) != 0};
  if (amount == 0) return {value, carry_in};
  switch (type) {
    case SRType::kLsl:
      if (amount < 32) return {value << amount, ((value >> (32 - amount)) & 1) != 0};
      return {0, amount == 32 ? (value & 1) != 0 : false};
    case SRType::kLsr:
      if (amount < 32) return {value >> amount, ((value >> (amount - 1)) & 1) != 0};
      return {0, amount == 32 ? (value >> 31) != 0 : false};
    case SRType::kAsr:
      if (amount < 32) return {std::uint32_t(std::int32_t(value) >> amount), ((value >> (amount - 1)) & 1) != 0};
      return {std::uint32_t(std::int32_t(value) >> 31), (value >> 31) != 0};
    case SRType::kRor: {
      const unsigned m = amount % 32;
      const std::uint32_t r = m ? (value >> m) | (value << (32 - m)) : value;
      return {r, (r >> 31) != 0};
    }
    default: return {value, carry_in};
  }
}
// Shift_C for the amounts of the immediate forms (DecodeImmShift with an
// LSL of 0 taken as no shift): LSL and ROR by 1 to 31, LSR and ASR by 1 to
// 32, RRX; fixed per handler, so each folds to a shift or two without a
// test of the amount.
template <SRType T>
inline ResultCarry ShiftImm_C(std::uint32_t value, unsigned amount, bool carry_in) {
  if constexpr (T == SRType::kRrx) {
    return {(value >> 1) | (std::uint32_t(carry_in) << 31), (value & 1) != 0};
  } else if constexpr (T == SRType::kLsl) {
    const unsigned n = amount & 31;
    return {value << n, ((value >> (32 - n)) & 1) != 0};
  } else if constexpr (T == SRType::kLsr) {
    return {amount == 32 ? 0 : value >> (amount & 31), ((value >> (amount - 1)) & 1) != 0};
  } else if constexpr (T == SRType::kAsr) {
    return {std::uint32_t(std::int32_t(value) >> (amount == 32 ? 31 : amount)), ((value >> (amount - 1)) & 1) != 0};
  } else {
    const unsigned n = amount & 31;
    const std::uint32_t r = (value >> n) | (value << ((32 - n) & 31));
    return {r, (r >> 31) != 0};
  }
}
// ShiftImm_C for LSL, LSR, ASR and ROR with the carry out written to f.c
// (the flag-setting logical operations): on x86 the host's shift of the
// same amount leaves it in CF (for 1 to 31; LSR and ASR #32 are worked out).
template <SRType T, class F>
inline std::uint32_t ShiftImmSetC(std::uint32_t value, unsigned amount, F& f) {
  static_assert(T != SRType::kRrx);
#ifdef VBOARD_NATIVE_HOST_FLAGS
  if constexpr (T == SRType::kLsl) {
    asm("shll %%cl, %[v]\n\tsetc %[c]" : [v] "+r"(value), [c] "=m"(f.c) : "c"(amount) : "cc");
  } else if constexpr (T == SRType::kRor) {
    asm("rorl %%cl, %[v]\n\tsetc %[c]" : [v] "+r"(value), [c] "=m"(f.c) : "c"(amount) : "cc");
  } else {
    if (amount == 32) [[unlikely]] {
      const ResultCarry rc = ShiftImm_C<T>(value, amount, false);
      f.c = rc.carry;
      return rc.result;
    }
    if constexpr (T == SRType::kLsr)
      asm("shrl %%cl, %[v]\n\tsetc %[c]" : [v] "+r"(value), [c] "=m"(f.c) : "c"(amount) : "cc");
    else
      asm("sarl %%cl, %[v]\n\tsetc %[c]" : [v] "+r"(value), [c] "=m"(f.c) : "c"(amount) : "cc");
  }
  return value;
#else
  const ResultCarry rc = ShiftImm_C<T>(value, amount, false);
  f.c = rc.carry;
  return rc.result;
#endif
}

inline std::uint32_t Shift(std::uint32_t value, SRType type, unsigned amount, bool carry_in) {
  return Shift_C(value, type, amount, carry_in).result;
}

// Armv7-M A7.4.2 DecodeImmShift.
inline void DecodeImmShift(unsigned type, unsigned imm5, SRType& t, std::uint8_t& n) {
  switch (type) {
    case 0: t = SRType::kLsl; n = std::uint8_t(imm5); break;
    case 1: t = SRType::kLsr; n = std::uint8_t(imm5 ? imm5 : 32); break;
    case 2: t = SRType::kAsr; n = std::uint8_t(imm5 ? imm5 : 32); break;
    default:
      if (imm5 == 0) {
        t = SRType::kRrx;
        n = 1;
      } else {
        t = SRType::kRor;
        n = std::uint8_t(imm5);
      }
  }
}

// Armv7-M A5.3.2 ThumbExpandImm_C. `carry_valid` false: the carry out is
// the carry in (the byte-replication forms).
inline std::uint32_t ThumbExpandImm_C(std::uint32_t imm12, bool& carry_valid, bool& carry_out) {
  carry_valid = false;
  carry_out = false;
  if ((imm12 >> 10) == 0) {
    const std::uint32_t b = imm12 & 0xFF;
    switch ((imm12 >> 8) & 3) {
      case 0: return b;
      case 1: return (b << 16) | b;
      case 2: return (b << 24) | (b << 8);
      default: return (b << 24) | (b << 16) | (b << 8) | b;
    }
  }
  const std::uint32_t unrotated = 0x80 | (imm12 & 0x7F);
  const unsigned rot = (imm12 >> 7) & 0x1F;
  const std::uint32_t r = (unrotated >> rot) | (unrotated << (32 - rot));
  carry_valid = true;
  carry_out = (r >> 31) != 0;
  return r;
}

inline std::uint32_t SignExtend(std::uint32_t v, unsigned bits) {
  const std::uint32_t m = 1u << (bits - 1);
  v &= (bits == 32) ? 0xFFFFFFFFu : ((1u << bits) - 1);
  return (v ^ m) - m;
}

// Little-endian access to a flat memory array (the host is little-endian).
inline std::uint32_t load_bytes(const std::uint8_t* p, unsigned size) {
  switch (size) {
    case 1: return *p;
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}
inline void store_bytes(std::uint8_t* p, std::uint32_t v, unsigned size) {
  switch (size) {
    case 1: *p = std::uint8_t(v); break;
    case 2: {
      const std::uint16_t h = std::uint16_t(v);
      std::memcpy(p, &h, 2);
      break;
    }
    default: std::memcpy(p, &v, 4); break;
  }
}

// ------------------------------------------------------------ the CPU


struct Block;
// The block that is none: the link of a block not yet followed and the
// chain's block where there is none. Its address is odd (never a block's)
// and no record is its tail.
extern Block kNoBlock;

struct Block {
  std::uint32_t address = 0, size = 0;
  std::uint32_t end = 0;  // address + size
  std::uint32_t generation = 0;
  std::uint8_t itstate = 0;  // EPSR.IT at the block's start (0 for cached blocks)
  std::uint8_t end_itstate = 0;  // EPSR.IT after its last instruction
  std::uint32_t count = 0;       // instructions; insns[count] is the exit record
  std::uint32_t cycles = 0;      // table cost of all its records
  // The run loop's short way: the record a whole run of the block leaves
  // the chain from (its last; the exit record reports that one too), or
  // nullptr where the block needs the general way (it starts or ends
  // inside an IT block).
  const Insn* tail = nullptr;
  // The blocks that ran after this one, after a taken branch (kTaken) and
  // after falling through or a branch not taken (kFall): the next block is found there
  // without the cache while the successor stays the same. Both blocks are
  // live (all blocks are dropped together); never a block at a debugger's
  // stop (the run loop looks for those on the cache's miss path);
  // kNoBlock until followed.
  enum { kTaken, kFall };
  Block* next[2] = {&kNoBlock, &kNoBlock};
  BlockTraits traits;            // the host's, for the blocks it does not see (BlockGate)
  std::vector<Insn> insns;
};

class Cpu final : public ExecutionEngine {
 public:
  Cpu();
  ~Cpu() override;
  const char* name() const override { return "native"; }
  bool exact_cycles() const override { return true; }

  void map_memory(std::uint32_t base, std::uint32_t size, std::uint8_t* data, bool writable) override;
  void map_mmio(std::uint32_t base, std::uint32_t size, MmioHandler* handler) override;
  void invalidate_code(std::uint32_t begin, std::uint32_t end) override;

  std::uint32_t reg(Reg r) const override;
  void set_reg(Reg r, std::uint32_t value) override;
  // The registers other than R0-R15 and S0-S31.
  std::uint32_t special_reg(Reg r) const;
  void set_special_reg(Reg r, std::uint32_t value);
  // Exception entry and return move the core and FP frame registers in
  // one call: those go straight to the arrays.
  void read_regs(const Reg* ids, std::uint32_t* out, unsigned n) const override {
    for (unsigned i = 0; i < n; ++i) {
      const unsigned id = unsigned(ids[i]);
      if (id < 15)
        out[i] = r[id];
      else if (id - unsigned(Reg::kS0) < 32)
        out[i] = s[id - unsigned(Reg::kS0)];
      else if (id == 15)
        out[i] = in_run_ ? r[15] - 4 : r[15];  // as reg(): the executing instruction
      else
        out[i] = special_reg(ids[i]);
    }
  }
  void write_regs(const Reg* ids, const std::uint32_t* in, unsigned n) override {
    for (unsigned i = 0; i < n; ++i) {
      const unsigned id = unsigned(ids[i]);
      if (id < 15) {
        r[id] = in[i];
      } else if (id - unsigned(Reg::kS0) < 32) {
        s[id - unsigned(Reg::kS0)] = in[i];
      } else if (id == 15) {
        r[15] = in[i] & ~1u;  // as set_reg(): Thumb code
        thumb_ = true;
      } else {
        set_special_reg(ids[i], in[i]);
      }
    }
  }
  void read_core_registers(std::uint32_t out[16]) const override {
    std::memcpy(out, r, 15 * sizeof(std::uint32_t));
    out[15] = apsr();
  }
  void write_core_registers(std::uint16_t mask, const std::uint32_t in[16]) override {
    for (unsigned m = mask & 0x7FFFu; m != 0; m &= m - 1) {
      const unsigned i = unsigned(__builtin_ctz(m));
      r[i] = in[i];
    }
    if (mask & 0x8000u) set_apsr(in[15], true, true);  // as set_reg(kApsr)
  }
  bool in_it_block() const override { return itstate_ != 0; }
  void read_fp_frame(std::uint32_t out[17]) const override {
    std::memcpy(out, s, 16 * sizeof(std::uint32_t));
    out[16] = fpscr;
  }
  void write_fp_frame(const std::uint32_t in[17]) override {
    std::memcpy(s, in, 16 * sizeof(std::uint32_t));
    fpscr = in[16] & fpscr_bits::kWritableMask;  // as set_reg(kFpscr)
  }
  void clear_exclusive() override { exclusive_valid_ = false; }
  void read_entry_state(EntryState& out) const override;
  void enter_handler(const HandlerEntry& e) override;
  void return_from_exception(const FrameReturn& r) override;
  void read_masks(std::uint32_t& primask, std::uint32_t& faultmask, std::uint32_t& basepri) const override {
    primask = primask_;
    faultmask = faultmask_;
    basepri = basepri_;
  }

  StopInfo run(EngineHost& host, std::uint64_t max_instructions) override;
  void request_stop() override { stop_requested_ = true; }
  bool continues_in_run() const override { return continues_; }
  void continue_at_pc() override { moved_ = true; }
  void set_stop_address(std::uint32_t address) override;
  void set_breakpoints(const std::vector<std::uint32_t>& addresses) override;
  void set_watchpoints(const std::vector<Watchpoint>& watchpoints) override;

  // ---- state used by the handlers ----
  // r[15]: the executing instruction's address + 4 wherever it may read the
  // PC, fault or meet the host (EnterRecord); stale in between.
  std::uint32_t r[16] = {};
  bool n = false, z = false, c = false, v = false, q = false;
  std::uint8_t ge = 0;
  std::uint32_t s[32] = {};
  std::uint32_t fpscr = 0;

  // Writes a result register; R15 is a branch (ALUWritePC / BranchWritePC).
  void write_reg(unsigned d, std::uint32_t value) {
    if (d == 15)
      branch_to(value & ~1u);
    else
      r[d] = value;
  }
  void set_nz(std::uint32_t result) { SetNZ(result, *this); }
  // Armv7-M A7.3.1 ConditionPassed, for a condition fixed at compile time.
  template <unsigned COND>
  bool condition_passed() const {
    bool result;
    if constexpr ((COND >> 1) == 0) result = z;
    else if constexpr ((COND >> 1) == 1) result = c;
    else if constexpr ((COND >> 1) == 2) result = n;
    else if constexpr ((COND >> 1) == 3) result = v;
    else if constexpr ((COND >> 1) == 4) result = c && !z;
    else if constexpr ((COND >> 1) == 5) result = n == v;
    else if constexpr ((COND >> 1) == 6) result = n == v && !z;
    else return true;
    return (COND & 1) ? !result : result;
  }
  // Control transfer at the end of the instruction (taken: +P).
  void branch_to(std::uint32_t target) {
    next_pc_ = target;
    branched_ = true;
  }
  // BXWritePC / LoadWritePC: interworking, EXC_RETURN in handler mode.
  void bx_write_pc(std::uint32_t target);
  // EPSR.T; clearing it makes the next instruction fault (INVSTATE), which
  // the run loop looks at after the block.
  void set_thumb(bool t) {
    thumb_ = t;
    if (!t) attention_ = true;
  }
  void add_cycles(std::uint32_t n) { extra_cycles_ += n; }

  // Memory (Armv7-M MemA/MemU): aligned fast paths to flat memory, MMIO
  // through the handlers, faults as GuestFault.
  std::uint32_t read32(std::uint32_t a) { return read(a, 4, false); }
  std::uint32_t read16(std::uint32_t a) { return read(a, 2, false); }
  std::uint32_t read8(std::uint32_t a) { return read(a, 1, false); }
  void write32(std::uint32_t a, std::uint32_t v) { write(a, v, 4, false); }
  void write16(std::uint32_t a, std::uint32_t v) { write(a, v, 2, false); }
  void write8(std::uint32_t a, std::uint32_t v) { write(a, v, 1, false); }
  // The inline paths alone: an aligned access to SRAM (a load also to
  // flash) outside decoded code and with no watchpoint set; false for
  // anything else, which then takes the full access.
  bool fast_read(std::uint32_t a, unsigned size, std::uint32_t& v) const {
    if ((a & (size - 1)) != 0) return false;
    if (a - ram_base_ < ram_fast_) {
      v = load_bytes(ram_ + (a - ram_base_), size);
      return true;
    }
    if (a - rom_base_ < rom_fast_) {
      v = load_bytes(rom_ + (a - rom_base_), size);
      return true;
    }
    return false;
  }
  bool fast_write(std::uint32_t a, std::uint32_t v, unsigned size) {
    if ((a & (size - 1)) != 0 || a - ram_base_ >= ram_fast_ || ram_has_code_) return false;
    store_bytes(ram_ + (a - ram_base_), v, size);
    return true;
  }
  // An aligned word, halfword or byte of the read-only array that the
  // inline loads take (flash): a constant until the host writes there, which
  // drops every decoded block (invalidate_code). False while a watchpoint is
  // set (its reads must be seen) or for any other address.
  bool rom_constant(std::uint32_t a, unsigned size, std::uint32_t& v) const {
    if ((a & (size - 1)) != 0 || a - rom_base_ >= rom_fast_) return false;
    v = load_bytes(rom_ + (a - rom_base_), size);
    return true;
  }
  bool watching() const { return watch_active_; }
  // Device registers come in runs: an aligned access inside the device
  // region a general access found last, with no watchpoint set, goes
  // straight to its handler (the load and store handlers try this where
  // their inline path fails, and the immediate forms first once one of
  // their accesses went there); false for anything else, which then takes
  // the full access.
  bool in_device_window(std::uint32_t a, unsigned size) const {
    return a - device_.base < device_.size && (a & (size - 1)) == 0;
  }
  bool device_read(std::uint32_t a, unsigned size, std::uint32_t& v) {
    if (a - device_.base >= device_.size || (a & (size - 1)) != 0) return false;
    retire_pending();  // the device sees the time at the start of this block
    v = device_.handler->mmio_read(a, size);
    return true;
  }
  bool device_write(std::uint32_t a, std::uint32_t v, unsigned size) {
    if (a - device_.base >= device_.size || (a & (size - 1)) != 0) return false;
    // A write to CPACR may change the FP access: ask the host again.
    if (device_.holds_cpacr && a + size > kCpacrAddress && a < kCpacrAddress + 4) forget_fp_access();
    retire_pending();
    device_.handler->mmio_write(a, v, size);
    return true;
  }
  // Device ports (MmioHandler::port): a load or store of the immediate
  // forms whose access found a device register keeps the index of that
  // device's port in its record (Insn::value; 0: the port that is none)
  // and goes straight to it while its accesses stay inside that device.
  // No port holds CPACR (its writes must reach forget_fp_access), and every
  // port is shut while a watchpoint is set (each access is then checked).
  bool port_read(std::uint32_t index, std::uint32_t a, unsigned size, std::uint32_t& v) {
    const Port& p = ports_[index];
    if (a - p.base >= p.open || (a & (size - 1)) != 0) return false;
    retire_pending();  // the device sees the time at the start of this block
    v = p.read(p.context, a - p.base, size);
    return true;
  }
  bool port_write(std::uint32_t index, std::uint32_t a, std::uint32_t v, unsigned size) {
    const Port& p = ports_[index];
    if (a - p.base >= p.open || (a & (size - 1)) != 0) return false;
    retire_pending();
    p.write(p.context, a - p.base, v, size);
    return true;
  }
  // The index of the port holding the aligned access at `a`, asked of the
  // device region's handler the first time; 0 for none.
  std::uint32_t find_port(std::uint32_t a, unsigned size);
  // The inline path of LDM/STM and VLDM/VSTM: the SRAM bytes of the `bytes`
  // from the word-aligned `a` (a store's: outside decoded code), or nullptr
  // for anything else, which then takes the full accesses.
  std::uint8_t* fast_span(std::uint32_t a, std::uint32_t bytes, bool write) const {
    const std::uint32_t off = a - ram_base_;
    if ((a & 3) != 0 || off >= ram_fast_ || bytes > ram_fast_ - off || (write && ram_has_code_)) return nullptr;
    return ram_ + off;
  }
  // Accesses that must be aligned (LDM/STM, LDRD/STRD, LDREX/STREX).
  std::uint32_t read_aligned(std::uint32_t a, unsigned size) { return read(a, size, true); }
  void write_aligned(std::uint32_t a, std::uint32_t v, unsigned size) { write(a, v, size, true); }

  // Exclusive monitor (local, Armv7-M A3.4).
  bool exclusive_valid_ = false;
  std::uint32_t exclusive_address_ = 0;

  // Special registers.
  std::uint32_t ipsr_ = 0, control_ = 0, primask_ = 0, basepri_ = 0, faultmask_ = 0;
  std::uint32_t other_sp_ = 0;  // the banked SP not selected
  std::uint8_t itstate_ = 0;
  bool thumb_ = true;  // EPSR.T
  bool privileged() const { return ipsr_ != 0 || !(control_ & 1); }
  bool using_psp() const { return ipsr_ == 0 && (control_ & 2); }
  void write_control(std::uint32_t value);
  std::uint32_t apsr() const;
  void set_apsr(std::uint32_t value, bool flags, bool ge_bits);
  std::uint32_t xpsr() const;

  EngineHost* host() { return host_; }
  // CPACR grants CP10/CP11 (ExecuteFPCheck). Asked of the host once per run
  // and again after a write to CPACR (the only control of that access on
  // Armv7-M, B3.2.20), not on every FP instruction.
  bool fp_access_enabled() {
    if (fp_enabled_ < 0) {
      fp_enabled_ = host_->fp_access_enabled() ? 1 : 0;
      update_fp_ready();
    }
    return fp_enabled_ != 0;
  }
  // Access granted as last asked and an FP context active (CONTROL.FPCA):
  // ExecuteFPCheck has nothing to do. Kept up to date wherever the access
  // is asked or forgotten and wherever CONTROL changes.
  bool fp_ready_ = false;
  void update_fp_ready() { fp_ready_ = fp_enabled_ == 1 && (control_ & 4) != 0; }
  void forget_fp_access() {
    fp_enabled_ = -1;
    fp_ready_ = false;
  }
  // Granted as last asked (no question to the host).
  bool fp_access_known_enabled() const { return fp_enabled_ == 1; }
  // Stops the run after this instruction (SVC, WFI, MSR, ...).
  void stop_after(Stop why) {
    pending_stop_ = why;
    end_block_here();
  }
  // Set where the run loop must look at more after the current block than
  // the next block: a stop, a watchpoint hit, the block ended early,
  // decoded code dropped, EPSR.T cleared. Clear after nearly every block,
  // so that one test covers them all.
  bool attention_ = false;
  // Ends the block after this instruction without a branch (the run loop
  // resolves kFallThrough to the next instruction's address).
  static constexpr std::uint32_t kFallThrough = 0xFFFFFFFF;  // never a branch target (bit 0 set)
  void end_block_here() {
    attention_ = true;
    if (!branched_) {
      branched_ = true;
      next_pc_ = kFallThrough;
    }
  }

  // ---- threaded dispatch (Chained<H>) ----
  bool branched_ = false;  // the block ends after the current record
  // The last record the chain ran (a branch that was taken, the block's
  // last record when the chain reached the exit record); nullptr: a
  // handler outside the chain returned, r[15] names it.
  const Insn* exit_ = nullptr;
  // Condition-failed records: their cycle difference to the table cost
  // (modulo 2^32, added to the records' sum).
  std::uint32_t extra_cycles_ = 0;
  // Where the chain leaves a block (a taken branch at `tail`, or the exit
  // record after it): continues into the block linked as its successor
  // when the run loop would pass that block without a call to the host
  // (see chain_block_), else sets exit_ and returns to the run loop.
  // leave_taken where the record branched (branched_ set), leave_fall
  // where it did not.
  void leave_taken(const Insn& tail) { return leave<true>(tail); }
  void leave_fall(const Insn& tail) { return leave<false>(tail); }
  template <bool TAKEN>
  [[gnu::noinline]] void leave(const Insn& tail);
  // The host's block_start() for the linked successor `nb` at `pc` from
  // inside the chain, which then goes on into it; handover_: the call
  // stopped the run, moved the core or dropped the decoded code, and the
  // run loop goes on from there.
  template <bool TAKEN>
  [[gnu::noinline]] void chain_call(const Insn& tail);
  bool handover_ = false;

 private:
  struct Region {
    std::uint32_t base, size;
    std::uint8_t* data;
    bool writable;
    MmioHandler* mmio;
  };
  const Region* find_region(std::uint32_t a) const;
  std::uint32_t read(std::uint32_t a, unsigned size, bool must_align);
  void write(std::uint32_t a, std::uint32_t v, unsigned size, bool must_align);
  std::uint32_t read_slow(std::uint32_t a, unsigned size, bool must_align);
  void write_slow(std::uint32_t a, std::uint32_t v, unsigned size, bool must_align);
  // The slow paths beyond the device region of the last access.
  [[gnu::noinline]] std::uint32_t read_general(std::uint32_t a, unsigned size, bool must_align);
  [[gnu::noinline]] void write_general(std::uint32_t a, std::uint32_t v, unsigned size, bool must_align);
  // The device region a general access found last (device_read,
  // device_write): its span, handler and whether CPACR lies in it; size 0
  // for none and while a watchpoint is set (every access is then checked).
  // Kept by find_region.
  struct DeviceWindow {
    std::uint32_t base = 0, size = 0;
    MmioHandler* handler = nullptr;
    bool holds_cpacr = false;
  };
  mutable DeviceWindow device_;
  struct Port : MmioPort {
    std::uint32_t open = 0;  // size, or 0 while a watchpoint is set
  };
  std::vector<Port> ports_ = std::vector<Port>(1);  // [0]: none
  void note_region(const Region& r) const;
  static constexpr std::uint32_t kCpacrAddress = 0xE000ED88;  // Coprocessor Access Control Register (B3.2.20)
  void watch_check(std::uint32_t a, unsigned size, bool write);
  bool fetch16(std::uint32_t a, std::uint16_t& hw) const;
  Block* lookup(std::uint32_t pc, StopInfo& fault);
  static constexpr std::uint64_t kNoLimit = ~std::uint64_t(0);
  std::uint64_t execute_block(const Block& b, std::uint64_t limit, StopInfo& out, std::uint64_t& cycles);
  std::uint64_t finish_block(const Insn* begin, const Insn* end, StopInfo& out, std::uint64_t& cycles);
  std::uint64_t fault_in_block(const Insn* begin, const Insn* end, const GuestFault& f, StopInfo& out,
                               std::uint64_t& cycles);
  static const Insn* find_record(const Insn* begin, const Insn* end, std::uint32_t pc);
  std::vector<Insn> partial_;  // the records of a run that ends inside a block
  std::unique_ptr<Block> decode_block(std::uint32_t pc, std::uint8_t itstate, StopInfo& fault);
  void flush_blocks();
  void note_code(std::uint32_t begin, std::uint32_t end);
  bool is_breakpoint(std::uint32_t a) const;

  // Fast data path: SRAM (the one writable region), then the rest.
  std::uint32_t ram_base_ = 0, ram_size_ = 0;
  std::uint8_t* ram_ = nullptr;
  std::uint32_t rom_base_ = 0, rom_size_ = 0;
  std::uint8_t* rom_ = nullptr;
  // The spans of SRAM and flash the inline paths take: whole words from a
  // word-aligned base, so that an aligned access below the span lies
  // inside it; 0 while a watchpoint is set (every access is then checked).
  std::uint32_t ram_fast_ = 0, rom_fast_ = 0;
  void update_fast_spans();
  std::int8_t fp_enabled_ = -1;  // cached fp_access_enabled(); -1: ask
  std::vector<Region> regions_;
  mutable const Region* last_region_ = nullptr;
  // Decoded code in RAM, one bit per 256-byte line: a store there drops it.
  static constexpr unsigned kCodeLineShift = 8;
  std::vector<std::uint8_t> ram_code_lines_;
  bool ram_has_code_ = false;

  static constexpr unsigned kCacheBits = 15;
  std::vector<Block*> cache_;  // direct-mapped on (pc >> 1)
  std::unordered_map<std::uint32_t, std::unique_ptr<Block>> blocks_;
  std::vector<std::unique_ptr<Block>> retired_blocks_;  // dropped while running
  std::uint32_t generation_ = 1;

  EngineHost* host_ = nullptr;
  // Work executed and not yet retired to the host (BlockGate: handed over
  // before each host call and device access).
  std::uint64_t pending_instructions_ = 0, pending_cycles_ = 0;
  void retire_pending() {
    if (pending_instructions_ | pending_cycles_) {
      host_->retire(pending_instructions_, pending_cycles_);
      pending_instructions_ = pending_cycles_ = 0;
    }
  }
  BlockGate every_block_;  // for a host without a gate: cycle_deadline stays 0
  // Block chaining (Cpu::leave): the block the chain is running, entered
  // from the run loop's short way or from the block before it in the
  // chain; kNoBlock where a block must return to the run loop (a limited
  // run, the general way). The chain goes on into the linked successor
  // only as the run loop would run it: the block ran whole with no
  // attention_, the successor is the one linked for the way taken, and the
  // gate lets it pass (no deadline reached, no attention, not a backward
  // branch the host follows; with a loop head, not a backward branch to
  // the head nor past the blocks the gate may count). A passed block the
  // gate counts is counted as the run loop counts it; every block's cycles
  // become the count's last_cycles when it ends (a block not counted
  // comes only first after a host call, before any counted one).
  // chain_left_ bounds the blocks entered so before the run loop is back
  // (the host stack, where the handlers' jumps are calls).
  Block* chain_block_ = &kNoBlock;
  BlockGate* chain_gate_ = nullptr;
  std::uint32_t chain_left_ = 0;
  static constexpr std::uint32_t kChainBlocks = 32;
  template <bool LIMITED>
  StopInfo run_blocks(EngineHost& host, BlockGate& gate, std::uint64_t max_instructions);
  bool after_block_checks(StopInfo& out);
  // Exception entry and return inside a run (continues_in_run): an
  // unlimited run goes on after the host moved the core (moved_: from
  // block_start) as a new run would start at the PC.
  bool continues_ = false, moved_ = false;
  // The block before ended for the host to look at the core (MSR, CPS, WFE,
  // SEV, YIELD: a mask it changed may let a pending exception in): the host
  // sees the next block whatever the gate says, also where that block is
  // the first of the next run (a run limited to the instruction before).
  bool call_next_ = false;
  bool restart_at_pc(StopInfo& out);
  // A breakpoint or the stop address at `pc`: the run stops before it. The
  // blocks there are kept out of the cache and the links, so that the run
  // loop asks only on the cache's miss path.
  bool debug_stop(std::uint32_t pc) const { return debug_stops_ && (pc == stop_address_ || is_breakpoint(pc)); }
  bool debug_stop_at(std::uint32_t pc, StopInfo& out);
  bool debug_stops_ = false;  // a breakpoint or a stop address is set
  void update_debug_stops() { debug_stops_ = stop_address_ || !breakpoints_.empty(); }
  bool stop_requested_ = false;
  std::uint32_t stop_address_ = 0;
  std::uint32_t next_pc_ = 0;
  Stop pending_stop_ = Stop::kHost;
  std::uint32_t pending_exc_return_ = 0;

  std::vector<std::uint32_t> breakpoints_;
  std::vector<Watchpoint> watchpoints_;
  bool watch_active_ = false, watch_hit_ = false, watch_write_ = false;
  std::uint32_t watch_address_ = 0;
  bool in_run_ = false;
};

// The aligned SRAM and flash accesses inline into the handlers; the rest
// (MMIO, unaligned, faults, watchpoints) goes out of line.
inline std::uint32_t Cpu::read(std::uint32_t a, unsigned size, bool must_align) {
  const std::uint32_t off = a - ram_base_;
  if (off < ram_fast_ && (a & (size - 1)) == 0) return load_bytes(ram_ + off, size);
  const std::uint32_t rom_off = a - rom_base_;
  if (rom_off < rom_fast_ && (a & (size - 1)) == 0) return load_bytes(rom_ + rom_off, size);
  return read_slow(a, size, must_align);
}

inline void Cpu::write(std::uint32_t a, std::uint32_t v, unsigned size, bool must_align) {
  const std::uint32_t off = a - ram_base_;
  if (off < ram_fast_ && (a & (size - 1)) == 0) {
    store_bytes(ram_ + off, v, size);
    if (ram_has_code_ && ram_code_lines_[off >> kCodeLineShift]) note_code(a, a + size);
    return;
  }
  write_slow(a, v, size, must_align);
}

// r[15] at a record's entry: its address + 4, as the instruction reads the
// PC. Set by every entry that may read it, fault (the run loop finds the
// faulting record from it), let the host look at the core (a device
// access) or return to the run loop unchained; the data-processing entries
// do none of these (the few that read the PC start at op_with_pc) and skip
// it, as do the inline paths of the loads and stores (their general paths
// set it).
inline void EnterRecord(Cpu& c, const Insn& in) { c.r[15] = in.pc + 4; }
// The entry of a data-processing record that reads the PC: r[15], then the
// record's own handler (`inner`).
void op_with_pc(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg);
// Makes a record start at op_with_pc (at decode, once its handler is set).
inline void route_pc_read(Insn& in) {
  in.inner = in.fn;
  in.fn = op_with_pc;
}

// The chain's step to the next record, for a handler that cannot have
// branched or ended the block (its own fast path). r[15] is the entry's
// business (EnterRecord), not the step's: the data-processing entries,
// which neither read the PC nor fault, leave it alone.
inline void ContinueChainWith(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  const Insn& next = (&in)[1];
  return next.fn(c, next, fwd_value, fwd_reg);
}
inline void ContinueChain(Cpu& c, const Insn& in) { return ContinueChainWith(c, in, 0, kNoForward); }

// Threaded dispatch: runs handler H on the record `in`, then continues
// with the next record of the block, whose r[15] it sets first. H is a
// constant, so each Chained<H> holds H inlined and ends in its own jump to
// the next handler (a sibling call); a branch taken leaves the block
// through Cpu::leave_taken. A handler that is not wrapped returns
// to the engine's loop, which finds where it stopped. A record with a
// condition (B<c>, inside an IT block) runs op_conditional<its condition>
// first, which goes on to the record's own handler (`inner`) only if the
// condition passes.
template <Op H>
void Chained(Cpu& c, const Insn& in, std::uint32_t, std::uint32_t) {
  EnterRecord(c, in);
  H(c, in);
  if (c.branched_) return c.leave_taken(in);
  return ContinueChain(c, in);
}

// Chained<H> for a handler that never branches or ends the block (data
// processing into a register other than the PC): no test of branched_.
template <Op H>
void ChainedStraight(Cpu& c, const Insn& in, std::uint32_t, std::uint32_t) {
  EnterRecord(c, in);
  H(c, in);
  return ContinueChain(c, in);
}

// Chained<H> kept out of line: the general path that a handler's inline
// fast path falls back to, so that the fast path needs no saved registers.
template <Op H>
[[gnu::noinline]] void ChainedOutOfLine(Cpu& c, const Insn& in) {
  return Chained<H>(c, in, 0, kNoForward);
}

// For an FP record right after an unconditional FP record of its block
// with fp_context set (fp.cpp): its entry without the test whether
// ExecuteFPCheck has anything to do, or nullptr where `h` has no such one.
Handler fp_unchecked(Handler h);

// B (every form, branch_system.cpp): whether `h` is its handler, and the
// one entry of a B whose condition (its own, or the IT block's it ends)
// `cond` is, for a block's last record.
bool is_direct_branch(Handler h);
Handler conditional_branch(unsigned cond);

// The top-level decoder (decode.cpp): one instruction at `pc` from its
// halfwords; sets in.size. Unknown encodings decode to the UNDEFINED handler.
void decode_instruction(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Insn& in);
bool is_32bit(std::uint16_t hw1);
void op_undefined(Cpu& cpu, const Insn& in);

}  // namespace vboard::cpu::native
