// Floating-point group (FPv4-SP): every single-precision VFP instruction,
// VLDR/VSTR, VLDM/VSTM/VPUSH/VPOP, the VMOV forms and VMRS/VMSR, decoded by
// fp_decode.cpp into an FpInsn and packed into the engine's Insn record;
// each operation has its own handler, which runs ExecuteFPCheck and then
// the pseudocode of the instruction (fp_insn.h, on fp_arith.h). Double
// precision and the other encodings of the CP10/CP11 space are UNDEFINED;
// while CPACR denies CP10/CP11 every encoding of that space takes NOCP.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#ifdef __x86_64__
#include <immintrin.h>
#endif

#include "fp_insn.h"
#include "native.h"

namespace vboard::cpu::native {
namespace {

using fp::FpInsn;
using fp::FpOp;

constexpr std::uint32_t kControlFpca = 1u << 2;
constexpr std::uint32_t kFpscrModeMask = 0x07C00000;  // AHP, DN, FZ, RMode: the bits FPDSCR holds

// FpInsn fields in the Insn record: d in rd, n or the base register in rn,
// m in rm, Rt in ra, Rt2 in shift_n, the immediate, fraction bits, offset
// or word count in imm, the variants in flags.
namespace pk {
inline constexpr std::uint8_t kUnsigned = 1, kRoundZero = 2, kTop = 4, kQuietNanExc = 8, kWithZero = 16,
                              kAdd = 32, kWriteback = 64, kWide = 128;  // kWide: 32-bit fixed point, 64-bit load
}

struct Port {
  Cpu& cpu;
  std::uint32_t& r(unsigned i) { return cpu.r[i]; }
  std::uint32_t* s() { return cpu.s; }
  std::uint32_t& fpscr() { return cpu.fpscr; }
  void set_apsr_nzcv(std::uint32_t f) {
    cpu.n = (f & 8) != 0;
    cpu.z = (f & 4) != 0;
    cpu.c = (f & 2) != 0;
    cpu.v = (f & 1) != 0;
  }
  // MemA[]: an unaligned address or a bus error throws.
  bool read32(std::uint32_t a, std::uint32_t& v) {
    v = cpu.read_aligned(a, 4);
    return true;
  }
  bool write32(std::uint32_t a, std::uint32_t v) {
    cpu.write_aligned(a, v, 4);
    return true;
  }
};

// Armv7-M ExecuteFPCheck: NOCP unless CPACR grants CP10/CP11; with
// FPCCR.ASPEN the first FP instruction of a context sets CONTROL.FPCA and
// takes FPSCR's mode bits from FPDSCR. Lazy preservation (FPCCR.LSPACT) is
// never pending: the board stacks the FP frame eagerly.
[[gnu::noinline]] void ExecuteFPCheckInFull(Cpu& cpu) {
  EngineHost* host = cpu.host();
  if (!cpu.fp_access_enabled()) throw GuestFault{Stop::kUsageFault, fault_status::kNoCp};
  if (!(cpu.control_ & kControlFpca) && host->fp_automatic_preservation()) {
    cpu.control_ |= kControlFpca;
    cpu.update_fp_ready();
    cpu.fpscr = (cpu.fpscr & ~kFpscrModeMask) | (host->fp_default_status() & kFpscrModeMask);
  }
}
// The common case inline: access granted (as last asked) and an FP context
// already active.
inline void ExecuteFPCheck(Cpu& cpu) {
  if (__builtin_expect(!cpu.fp_ready_, 0))
    ExecuteFPCheckInFull(cpu);
}

FpInsn Unpack(FpOp op, const Insn& in) {
  FpInsn i;
  i.op = op;
  i.d = in.rd;
  i.n = in.rn;
  i.m = in.rm;
  i.rn = in.rn;
  i.rt = in.ra;
  i.rt2 = in.shift_n;
  i.imm = in.imm;
  i.is_unsigned = in.flags & pk::kUnsigned;
  i.round_zero = in.flags & pk::kRoundZero;
  i.top = in.flags & pk::kTop;
  i.quiet_nan_exc = in.flags & pk::kQuietNanExc;
  i.with_zero = in.flags & pk::kWithZero;
  i.add = in.flags & pk::kAdd;
  i.writeback = in.flags & pk::kWriteback;
  const bool wide = in.flags & pk::kWide;
  if (op == FpOp::kVldr || op == FpOp::kVstr) {
    i.size = wide ? 64 : 32;
  } else {
    i.size = wide ? 32 : 16;
  }
  i.count = std::uint8_t(in.imm);
  return i;
}

template <FpOp kOp>
void op_fp(Cpu& cpu, const Insn& in) {
  ExecuteFPCheck(cpu);
  const FpInsn i = Unpack(kOp, in);
  Port port{cpu};
  std::uint32_t fault = 0;
  if (fp::ExecuteFp(i, in.pc, port, fault) == fp::FpResult::kUnaligned)
    throw GuestFault{Stop::kUsageFault, fault_status::kUnaligned};
}

// VLDR/VSTR of one S register (the usual form), without the general
// path's word loop: the address from Rn (Align(PC, 4) for PC) and the
// offset; unaligned: UsageFault.
template <bool LOAD>
void op_vldr_vstr32(Cpu& cpu, const Insn& in) {
  ExecuteFPCheck(cpu);
  const std::uint32_t base = in.rn == 15 ? ((in.pc + 4) & ~3u) : cpu.r[in.rn];
  const std::uint32_t address = (in.flags & pk::kAdd) ? base + in.imm : base - in.imm;
  if (address & 3u) throw GuestFault{Stop::kUsageFault, fault_status::kUnaligned};
  if constexpr (LOAD)
    cpu.s[in.rd] = cpu.read_aligned(address, 4);
  else
    cpu.write_aligned(address, cpu.s[in.rd], 4);
}

// The same threaded with the inline path alone (FP context active, an
// aligned word of SRAM or flash); anything else runs the handler above.
// The direction of the offset and a literal's base (Align(PC, 4), known at
// decode) are the handler's own.
// A literal in flash after its first run (as LDR's in load_store.cpp): a
// move of the value kept in the record.
//
// CHECK false (these, op_fp_fast and op_vldr_vstr32_fast): the record
// follows an FP instruction of its block that is not a store, with no
// condition, which completed: ExecuteFPCheck then has nothing to do (the
// access was granted, CONTROL.FPCA set where ASPEN sets it, and nothing in
// between wrote CPACR or CONTROL), so the test of fp_ready_ is left out.
template <bool CHECK>
void op_vldr_constant(Cpu& cpu, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  if ((CHECK && !cpu.fp_ready_) || cpu.watching()) [[unlikely]]
    return ChainedOutOfLine<op_vldr_vstr32<true>>(cpu, in);
  cpu.s[in.rd] = in.value;
  return ContinueChainWith(cpu, in, fwd_value, fwd_reg);
}

template <bool LOAD, bool ADD, bool LITERAL, bool CHECK = true>
void op_vldr_vstr32_fast(Cpu& cpu, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  if (CHECK && !cpu.fp_ready_) return ChainedOutOfLine<op_vldr_vstr32<LOAD>>(cpu, in);
  const std::uint32_t base = LITERAL ? ((in.pc + 4) & ~3u) : cpu.r[in.rn];
  const std::uint32_t address = ADD ? base + in.imm : base - in.imm;
  if constexpr (LOAD && LITERAL) {
    std::uint32_t v;
    if (cpu.rom_constant(address, 4, v)) {
      Insn& self = const_cast<Insn&>(in);  // see op_load_literal_fast
      self.value = v;
      (self.fn == op_vldr_vstr32_fast<LOAD, ADD, LITERAL, CHECK> ? self.fn : self.inner) = op_vldr_constant<CHECK>;
      cpu.s[in.rd] = v;
      return ContinueChainWith(cpu, in, fwd_value, fwd_reg);
    }
  }
  if constexpr (LOAD) {
    std::uint32_t v;
    if (!cpu.fast_read(address, 4, v)) return ChainedOutOfLine<op_vldr_vstr32<LOAD>>(cpu, in);
    cpu.s[in.rd] = v;
  } else {
    if (!cpu.fast_write(address, cpu.s[in.rd], 4)) return ChainedOutOfLine<op_vldr_vstr32<LOAD>>(cpu, in);
  }
  return ContinueChainWith(cpu, in, fwd_value, fwd_reg);
}

// An S register as the host's float, loaded straight into an FP register
// (a chain of FP records passes its values through s[]: no detour through
// an integer register on that path).
inline float SValue(const Cpu& cpu, unsigned i) {
  float f;
  std::memcpy(&f, &cpu.s[i], sizeof f);
  return f;
}

// The FP context is there (access granted as last asked, CONTROL.FPCA
// set): ExecuteFPCheck has nothing to do.
inline bool FpReady(const Cpu& cpu) { return cpu.fp_ready_; }

// Threaded handlers with the inline path alone: the host arithmetic of
// fp_arith.h (namespace host) on the registers, or a plain register move.
// Where that path does not decide (no FP context yet, a mode or operand it
// leaves to the integer path) nothing has changed yet and the general
// handler runs the instruction from the start. The core register forwarded
// to the next record passes through the moves (no core register is
// written; VMOV Rt, Sn forwards Rt as a load does); the arithmetic passes
// none, which leaves it the host registers it needs.
template <FpOp kOp, bool CHECK = true>
void op_fp_fast(Cpu& cpu, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg);

template <FpOp kOp, bool CHECK>
[[gnu::noinline]] void op_fp_fast_out_of_line(Cpu& cpu, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  return op_fp_fast<kOp, CHECK>(cpu, in, fwd_value, fwd_reg);
}

// VADD, VSUB and VMUL with IXC set, in round to nearest, FZ clear
// (host::Sticky): the host's single-precision result where it comes out
// normal (a product not 2^-126 itself, which may have been tiny before
// rounding), FPSCR unchanged, the forwarded register passed on; anything
// else goes on to op_fp_fast, out of line, so that this path keeps to the
// registers of the chain.
template <FpOp kOp, bool CHECK = true>
void op_fp_sticky(Cpu& cpu, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  if (fp::host::Sticky(cpu.fpscr) && (!CHECK || FpReady(cpu))) [[likely]] {
    const float a = SValue(cpu, in.rn), b = SValue(cpu, in.rm);
    const std::uint32_t q = std::bit_cast<std::uint32_t>(kOp == FpOp::kVadd   ? a + b
                                                         : kOp == FpOp::kVsub ? a - b
                                                                              : a * b);
    // The exponent field 1 to 254: one more is 2 to 255 (255 carries out).
    const bool normal = ((q + 0x00800000u) & 0x7F800000u) > 0x00FFFFFFu;
    if (normal && (kOp != FpOp::kVmul || (q & 0x7FFFFFFFu) != 0x00800000u)) [[likely]] {
      cpu.s[in.rd] = q;
      return ContinueChainWith(cpu, in, fwd_value, fwd_reg);
    }
  }
  return op_fp_fast_out_of_line<kOp, CHECK>(cpu, in, fwd_value, fwd_reg);
}

template <FpOp kOp, bool CHECK>
void op_fp_fast(Cpu& cpu, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  namespace host = fp::host;
  if (CHECK && __builtin_expect(!FpReady(cpu), 0)) return ChainedOutOfLine<op_fp<kOp>>(cpu, in);
  std::uint32_t* const s = cpu.s;
  if constexpr (kOp == FpOp::kVmovSToCore) {
    const std::uint32_t v = s[in.rn];
    cpu.r[in.ra] = v;
    return ContinueChainWith(cpu, in, v, in.ra);
  } else if constexpr (kOp == FpOp::kVmovCoreToS) {
    s[in.rn] = cpu.r[in.ra];
  } else if constexpr (kOp == FpOp::kVmrsApsr) {
    const std::uint32_t f = cpu.fpscr;
#ifdef VBOARD_NATIVE_HOST_FLAGS
    // One bit test and SETcc per flag (not shifts merged into one store).
    asm("btl $31, %[f]\n\tsetc %[n]\n\tbtl $30, %[f]\n\tsetc %[z]\n\t"
        "btl $29, %[f]\n\tsetc %[c]\n\tbtl $28, %[f]\n\tsetc %[v]"
        : [n] "=m"(cpu.n), [z] "=m"(cpu.z), [c] "=m"(cpu.c), [v] "=m"(cpu.v)
        : [f] "r"(f)
        : "cc");
#else
    cpu.n = (f >> 31) & 1;
    cpu.z = (f >> 30) & 1;
    cpu.c = (f >> 29) & 1;
    cpu.v = (f >> 28) & 1;
#endif
  } else if constexpr (kOp == FpOp::kVmovImm) {
    s[in.rd] = in.imm;
  } else if constexpr (kOp == FpOp::kVmovReg) {
    s[in.rd] = s[in.rm];
  } else if constexpr (kOp == FpOp::kVabs) {
    s[in.rd] = fp::FPAbs(s[in.rm]);
  } else if constexpr (kOp == FpOp::kVneg) {
    s[in.rd] = fp::FPNeg(s[in.rm]);
  } else {
    std::uint32_t fpscr = cpu.fpscr;
    std::uint32_t r = 0;
    bool ok;
    const std::uint32_t d = s[in.rd], n = s[in.rn], m = s[in.rm];
    if constexpr (kOp == FpOp::kVadd) {
      ok = host::TryAdd(n, m, fpscr, r);
    } else if constexpr (kOp == FpOp::kVsub) {
      ok = host::TrySub(n, m, fpscr, r);
    } else if constexpr (kOp == FpOp::kVmul) {
      ok = host::TryMul(n, m, fpscr, r);
    } else if constexpr (kOp == FpOp::kVnmul) {
      ok = host::TryMul(n, m, fpscr, r);
      r = fp::FPNeg(r);
    } else if constexpr (kOp == FpOp::kVdiv) {
      ok = host::TryDiv(n, m, fpscr, r);
    } else if constexpr (kOp == FpOp::kVsqrt) {
      ok = host::TrySqrt(m, fpscr, r);
    } else if constexpr (kOp == FpOp::kVmla || kOp == FpOp::kVmls || kOp == FpOp::kVnmla || kOp == FpOp::kVnmls) {
      // The product rounded, then the sum (as Vmla ... in fp_arith.cpp).
      std::uint32_t p = 0;
      ok = host::TryMul(n, m, fpscr, p);
      if constexpr (kOp == FpOp::kVmla) ok = ok && host::TryAdd(d, p, fpscr, r);
      if constexpr (kOp == FpOp::kVmls) ok = ok && host::TryAdd(d, fp::FPNeg(p), fpscr, r);
      if constexpr (kOp == FpOp::kVnmla) ok = ok && host::TryAdd(fp::FPNeg(d), fp::FPNeg(p), fpscr, r);
      if constexpr (kOp == FpOp::kVnmls) ok = ok && host::TryAdd(fp::FPNeg(d), p, fpscr, r);
    } else if constexpr (kOp == FpOp::kVfma) {
      ok = host::TryMulAdd(d, n, m, fpscr, r);
    } else if constexpr (kOp == FpOp::kVfms) {
      ok = host::TryMulAdd(d, fp::FPNeg(n), m, fpscr, r);
    } else if constexpr (kOp == FpOp::kVfnma) {
      ok = host::TryMulAdd(fp::FPNeg(d), fp::FPNeg(n), m, fpscr, r);
    } else if constexpr (kOp == FpOp::kVfnms) {
      ok = host::TryMulAdd(fp::FPNeg(d), n, m, fpscr, r);
    } else if constexpr (kOp == FpOp::kVcvtToInt) {
      ok = (in.flags & pk::kRoundZero) && host::TryToFixedRoundZero(m, 32, 0, in.flags & pk::kUnsigned, fpscr, r);
    } else if constexpr (kOp == FpOp::kVcvtToFixed) {
      ok = host::TryToFixedRoundZero(d, (in.flags & pk::kWide) ? 32 : 16, int(in.imm), in.flags & pk::kUnsigned,
                                     fpscr, r);
    } else if constexpr (kOp == FpOp::kVcvtFromInt) {
      ok = host::RoundsToNearest(fpscr) && host::TryFixedToFP(m, 32, 0, in.flags & pk::kUnsigned, fpscr, r);
    } else if constexpr (kOp == FpOp::kVcvtFromFixed) {
      ok = host::RoundsToNearest(fpscr) &&
           host::TryFixedToFP(d, (in.flags & pk::kWide) ? 32 : 16, int(in.imm), in.flags & pk::kUnsigned, fpscr, r);
    } else {
      static_assert(kOp == FpOp::kVadd, "no inline path for this operation");
    }
    if (__builtin_expect(!ok, 0)) return ChainedOutOfLine<op_fp<kOp>>(cpu, in);
    s[in.rd] = r;
    cpu.fpscr = fpscr;
    return ContinueChain(cpu, in);
  }
  return ContinueChainWith(cpu, in, fwd_value, fwd_reg);
}

// VCMP/VCMPE (WITH_ZERO: the #0.0 form) threaded with its inline path
// alone: two operands that are not NaNs (nor, under FZ, denormals) compare
// without a flag, as the host compares them (fp::host::TryCompare). The
// usual next record, VMRS APSR_nzcv, FPSCR (unconditional, in the same run,
// after an FP record: its unchecked entry), runs here too: APSR.N, Z, C, V
// are the compare's. On x86 one UCOMISS gives the order (CF: less, ZF:
// equal, PF: unordered): an unordered pair goes to the general path, the
// APSR flags are set with a SETcc each and FPSCR's by two conditional
// moves.
// FPCompare's N, Z, C, V in bits 31:28: less 1000, equal 0110, greater 0010.
constinit const std::uint32_t kNzcvLess = 0x80000000u, kNzcvEqual = 0x60000000u;
template <bool WITH_ZERO, bool CHECK = true>
void op_vcmp_fast(Cpu& cpu, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  if (CHECK && !FpReady(cpu)) [[unlikely]] return ChainedOutOfLine<op_fp<FpOp::kVcmp>>(cpu, in);
  const std::uint32_t fpscr = cpu.fpscr;
  if ((fpscr & fpscr_bits::kFz) &&
      (fp::host::IsDenormal(cpu.s[in.rd]) || (!WITH_ZERO && fp::host::IsDenormal(cpu.s[in.rm])))) [[unlikely]]
    return ChainedOutOfLine<op_fp<FpOp::kVcmp>>(cpu, in);
  const float a = SValue(cpu, in.rd), b = WITH_ZERO ? 0.0f : SValue(cpu, in.rm);
  const Insn& next = (&in)[1];
  const bool with_vmrs = next.fn == op_fp_fast<FpOp::kVmrsApsr, false>;
  std::uint32_t nzcv;
#ifdef VBOARD_NATIVE_HOST_FLAGS
  if (with_vmrs) {
    asm goto(
        "ucomiss %[b], %[a]\n\t"
        "jp %l[general]\n\t"
        "setb %[n]\n\tsete %[z]\n\tsetae %[c]\n\tmovb $0, %[v]\n\t"
        "movl $0x20000000, %[nzcv]\n\t"
        "cmove %[equal], %[nzcv]\n\t"
        "cmovb %[less], %[nzcv]"
        : [n] "=m"(cpu.n), [z] "=m"(cpu.z), [c] "=m"(cpu.c), [v] "=m"(cpu.v), [nzcv] "=&r"(nzcv)
        : [a] "x"(a), [b] "x"(b), [equal] "m"(kNzcvEqual), [less] "m"(kNzcvLess)
        : "cc"
        : general);
  } else {
    asm goto(
        "ucomiss %[b], %[a]\n\t"
        "jp %l[general]\n\t"
        "movl $0x20000000, %[nzcv]\n\t"
        "cmove %[equal], %[nzcv]\n\t"
        "cmovb %[less], %[nzcv]"
        : [nzcv] "=&r"(nzcv)
        : [a] "x"(a), [b] "x"(b), [equal] "m"(kNzcvEqual), [less] "m"(kNzcvLess)
        : "cc"
        : general);
  }
#else
  if (std::isunordered(a, b)) goto general;
  nzcv = a < b ? kNzcvLess : a == b ? kNzcvEqual : 0x20000000u;
  if (with_vmrs) {
    cpu.n = a < b;
    cpu.z = a == b;
    cpu.c = !(a < b);
    cpu.v = false;
  }
#endif
  cpu.fpscr = (fpscr & 0x0FFFFFFFu) | nzcv;
  if (with_vmrs) return ContinueChainWith(cpu, next, fwd_value, fwd_reg);
  return ContinueChainWith(cpu, in, fwd_value, fwd_reg);
general:
  return ChainedOutOfLine<op_fp<FpOp::kVcmp>>(cpu, in);
}

#ifdef __x86_64__
// VCVT.S32.F32 (round toward zero) and VCVT.S32.F32 #fbits (FIXED: in
// place, the fraction bits in imm) threaded with their inline path alone,
// on the host's truncating conversion (CVTTSS2SI): for a normal number or a
// zero it is the pseudocode's result whenever it is not the host's
// out-of-range answer INT32_MIN (infinities, NaNs, values out of range and
// -2^31 itself then take the general path). A normal single times 2^fbits
// is exact unless it overflows (to infinity: out of range). It is inexact
// exactly when the integer differs from it (an integral single converts
// back exactly; a fractional one lies below 2^23, as does its integer).
// Denormals (flushed under FZ, with IDC) take the general path.
template <bool FIXED, bool CHECK = true>
void op_vcvt_s32_fast(Cpu& cpu, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  constexpr FpOp kOp = FIXED ? FpOp::kVcvtToFixed : FpOp::kVcvtToInt;
  if (CHECK && !FpReady(cpu)) [[unlikely]] return ChainedOutOfLine<op_fp<kOp>>(cpu, in);
  const unsigned m = FIXED ? in.rd : in.rm;
  if (fp::host::IsDenormal(cpu.s[m])) [[unlikely]] return ChainedOutOfLine<op_fp<kOp>>(cpu, in);
  float x = SValue(cpu, m);
  if constexpr (FIXED) x *= std::bit_cast<float>((127u + in.imm) << 23);
  const std::int32_t t = _mm_cvttss_si32(_mm_set_ss(x));
  if (t == std::numeric_limits<std::int32_t>::min()) [[unlikely]] return ChainedOutOfLine<op_fp<kOp>>(cpu, in);
  if (float(t) != x) cpu.fpscr |= fpscr_bits::kIxc;
  cpu.s[in.rd] = std::uint32_t(t);
  return ContinueChainWith(cpu, in, fwd_value, fwd_reg);
}

// VCVT.F32.S32 / VCVT.F32.U32 in round to nearest threaded with their
// inline path alone: the host's conversion (CVTSI2SS of the value as a
// 64-bit integer) rounds as FPRound does there; the result is 0 or at
// least 1 in magnitude (never tiny, never flushed) and at most 2^32. It is
// inexact exactly when it differs from the integer (CVTTSS2SI to 64 bits
// gives an integral single back exactly).
template <bool UNSIGNED, bool CHECK = true>
void op_vcvt_from_int_fast(Cpu& cpu, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  if ((CHECK && !FpReady(cpu)) || !fp::host::RoundsToNearest(cpu.fpscr)) [[unlikely]]
    return ChainedOutOfLine<op_fp<FpOp::kVcvtFromInt>>(cpu, in);
  const std::uint32_t bits = cpu.s[in.rm];
  const std::int64_t value = UNSIGNED ? std::int64_t(bits) : std::int64_t(std::int32_t(bits));
  const float r = float(value);
  if (_mm_cvttss_si64(_mm_set_ss(r)) != value) cpu.fpscr |= fpscr_bits::kIxc;
  std::memcpy(&cpu.s[in.rd], &r, sizeof r);
  return ContinueChainWith(cpu, in, fwd_value, fwd_reg);
}
#endif

// VLDM/VSTM (VPUSH/VPOP) threaded with the inline path alone: an FP
// context, every word in SRAM (a store's outside decoded code).
template <bool LOAD>
void op_vldm_vstm_fast(Cpu& cpu, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  constexpr FpOp kOp = LOAD ? FpOp::kVldm : FpOp::kVstm;
  const std::uint32_t base = cpu.r[in.rn];
  const std::uint32_t bytes = 4u * in.imm;
  const bool add = in.flags & pk::kAdd;
  std::uint8_t* p = FpReady(cpu) ? cpu.fast_span(add ? base : base - bytes, bytes, !LOAD) : nullptr;
  if (!p) return ChainedOutOfLine<op_fp<kOp>>(cpu, in);
  if constexpr (LOAD)
    std::memcpy(&cpu.s[in.rd], p, bytes);
  else
    std::memcpy(p, &cpu.s[in.rd], bytes);
  if (in.flags & pk::kWriteback) {
    cpu.r[in.rn] = add ? base + bytes : base - bytes;
    return ContinueChain(cpu, in);
  }
  return ContinueChainWith(cpu, in, fwd_value, fwd_reg);
}

void op_fp_undefined(Cpu& cpu, const Insn&) {
  if (!cpu.fp_access_enabled()) throw GuestFault{Stop::kUsageFault, fault_status::kNoCp};
  throw GuestFault{Stop::kUsageFault, fault_status::kUndefInstr};
}

Handler HandlerOf(FpOp op) {
  switch (op) {
#define VBOARD_FP_OP(name) \
  case FpOp::name: return Chained<op_fp<FpOp::name>>;
    VBOARD_FP_OP(kVmla) VBOARD_FP_OP(kVmls) VBOARD_FP_OP(kVnmla) VBOARD_FP_OP(kVnmls) VBOARD_FP_OP(kVnmul)
    VBOARD_FP_OP(kVmul) VBOARD_FP_OP(kVadd) VBOARD_FP_OP(kVsub) VBOARD_FP_OP(kVdiv) VBOARD_FP_OP(kVfma)
    VBOARD_FP_OP(kVfms) VBOARD_FP_OP(kVfnma) VBOARD_FP_OP(kVfnms) VBOARD_FP_OP(kVmovImm) VBOARD_FP_OP(kVmovReg)
    VBOARD_FP_OP(kVabs) VBOARD_FP_OP(kVneg) VBOARD_FP_OP(kVsqrt) VBOARD_FP_OP(kVcvtFromHalf)
    VBOARD_FP_OP(kVcvtToHalf) VBOARD_FP_OP(kVcmp) VBOARD_FP_OP(kVcvtFromInt) VBOARD_FP_OP(kVcvtToInt)
    VBOARD_FP_OP(kVcvtFromFixed) VBOARD_FP_OP(kVcvtToFixed) VBOARD_FP_OP(kVmovCoreToS)
    VBOARD_FP_OP(kVmovSToCore) VBOARD_FP_OP(kVmov2CoreToS) VBOARD_FP_OP(kVmov2SToCore)
    VBOARD_FP_OP(kVmovCoreToScalar) VBOARD_FP_OP(kVmovScalarToCore) VBOARD_FP_OP(kVmrs)
    VBOARD_FP_OP(kVmrsApsr) VBOARD_FP_OP(kVmsr) VBOARD_FP_OP(kVldr) VBOARD_FP_OP(kVstr) VBOARD_FP_OP(kVldm)
    VBOARD_FP_OP(kVstm)
#undef VBOARD_FP_OP
  }
  return Chained<op_fp_undefined>;
}

// The operations with an inline path (op_fp_fast), each as X(name).
#define VBOARD_FP_FAST_OPS(X)                                                                                     \
  X(kVmla) X(kVmls) X(kVnmla) X(kVnmls) X(kVnmul) X(kVdiv) X(kVfma) X(kVfms) X(kVfnma) \
  X(kVfnms) X(kVmovImm) X(kVmovReg) X(kVabs) X(kVneg) X(kVsqrt) X(kVcvtFromInt) X(kVcvtToInt)          \
  X(kVcvtFromFixed) X(kVcvtToFixed) X(kVmovCoreToS) X(kVmovSToCore) X(kVmrsApsr)

// The inline path of an operation that has one; nullptr for the rest.
Handler FastHandlerOf(FpOp op) {
  switch (op) {
    case FpOp::kVadd: return op_fp_sticky<FpOp::kVadd>;
    case FpOp::kVsub: return op_fp_sticky<FpOp::kVsub>;
    case FpOp::kVmul: return op_fp_sticky<FpOp::kVmul>;
#define VBOARD_FP_FAST(name) \
  case FpOp::name: return op_fp_fast<FpOp::name>;
    VBOARD_FP_FAST_OPS(VBOARD_FP_FAST)
#undef VBOARD_FP_FAST
    default: return nullptr;
  }
}

// The entry without the fp_ready_ test of an FP inline path that has one
// (see op_vldr_constant), nullptr for any other handler.
Handler UncheckedOf(Handler h) {
#define VBOARD_FP_UNCHECKED(name) \
  if (h == op_fp_fast<FpOp::name>) return op_fp_fast<FpOp::name, false>;
  VBOARD_FP_FAST_OPS(VBOARD_FP_UNCHECKED)
#undef VBOARD_FP_UNCHECKED
  if (h == op_fp_sticky<FpOp::kVadd>) return op_fp_sticky<FpOp::kVadd, false>;
  if (h == op_fp_sticky<FpOp::kVsub>) return op_fp_sticky<FpOp::kVsub, false>;
  if (h == op_fp_sticky<FpOp::kVmul>) return op_fp_sticky<FpOp::kVmul, false>;
  if (h == op_vcmp_fast<false>) return op_vcmp_fast<false, false>;
  if (h == op_vcmp_fast<true>) return op_vcmp_fast<true, false>;
#ifdef __x86_64__
  if (h == op_vcvt_s32_fast<false>) return op_vcvt_s32_fast<false, false>;
  if (h == op_vcvt_s32_fast<true>) return op_vcvt_s32_fast<true, false>;
  if (h == op_vcvt_from_int_fast<false>) return op_vcvt_from_int_fast<false, false>;
  if (h == op_vcvt_from_int_fast<true>) return op_vcvt_from_int_fast<true, false>;
#endif
#define VBOARD_VLDR_UNCHECKED(L, A, LIT) \
  if (h == op_vldr_vstr32_fast<L, A, LIT>) return op_vldr_vstr32_fast<L, A, LIT, false>;
  VBOARD_VLDR_UNCHECKED(false, false, false) VBOARD_VLDR_UNCHECKED(false, false, true)
  VBOARD_VLDR_UNCHECKED(false, true, false) VBOARD_VLDR_UNCHECKED(false, true, true)
  VBOARD_VLDR_UNCHECKED(true, false, false) VBOARD_VLDR_UNCHECKED(true, false, true)
  VBOARD_VLDR_UNCHECKED(true, true, false) VBOARD_VLDR_UNCHECKED(true, true, true)
#undef VBOARD_VLDR_UNCHECKED
  return nullptr;
}
#undef VBOARD_FP_FAST_OPS

// Coprocessor space (A5.3.18): 111x 11xx xxxx xxxx / xxxx 101x xxxx xxxx.
bool decode_coprocessor(std::uint32_t bits, Insn& in) {
  const std::uint16_t hw1 = std::uint16_t(bits >> 16), hw2 = std::uint16_t(bits);
  FpInsn i;
  switch (fp::DecodeFp(hw1, hw2, i)) {
    case fp::FpDecode::kNotFp: return false;
    case fp::FpDecode::kUndefined:
      in.fn = Chained<op_fp_undefined>;
      in.ends_block = 1;
      return true;
    case fp::FpDecode::kOk: break;
  }
  const Handler fast = FastHandlerOf(i.op);
  in.fn = fast ? fast : HandlerOf(i.op);
  if (i.op == FpOp::kVcmp) in.fn = i.with_zero ? op_vcmp_fast<true> : op_vcmp_fast<false>;
#ifdef __x86_64__
  if (i.op == FpOp::kVcvtToInt && i.round_zero && !i.is_unsigned) in.fn = op_vcvt_s32_fast<false>;
  if (i.op == FpOp::kVcvtToFixed && i.size == 32 && !i.is_unsigned) in.fn = op_vcvt_s32_fast<true>;
  if (i.op == FpOp::kVcvtFromInt) in.fn = i.is_unsigned ? op_vcvt_from_int_fast<true> : op_vcvt_from_int_fast<false>;
#endif
  if ((i.op == FpOp::kVldr || i.op == FpOp::kVstr) && i.size == 32) {
    static constexpr Handler kSingle[2][2][2] = {  // [load][add][literal]
        {{op_vldr_vstr32_fast<false, false, false>, op_vldr_vstr32_fast<false, false, true>},
         {op_vldr_vstr32_fast<false, true, false>, op_vldr_vstr32_fast<false, true, true>}},
        {{op_vldr_vstr32_fast<true, false, false>, op_vldr_vstr32_fast<true, false, true>},
         {op_vldr_vstr32_fast<true, true, false>, op_vldr_vstr32_fast<true, true, true>}}};
    in.fn = kSingle[i.op == FpOp::kVldr][i.add][i.rn == 15];
  }
  if (i.op == FpOp::kVldm) in.fn = op_vldm_vstm_fast<true>;
  if (i.op == FpOp::kVstm) in.fn = op_vldm_vstm_fast<false>;
  in.rd = i.d;
  in.rn = (i.op == FpOp::kVldr || i.op == FpOp::kVstr || i.op == FpOp::kVldm || i.op == FpOp::kVstm) ? i.rn : i.n;
  in.rm = i.m;
  in.ra = i.rt;
  in.shift_n = i.rt2;
  // The inline paths read core registers without r[15]: the UNPREDICTABLE
  // forms that name the PC start at op_with_pc.
  const bool core_transfer = i.op == FpOp::kVmovCoreToS || i.op == FpOp::kVmovSToCore;
  const bool multiple = i.op == FpOp::kVldm || i.op == FpOp::kVstm;
  if ((core_transfer && in.ra == 15) || (multiple && in.rn == 15)) route_pc_read(in);
  in.imm = (i.op == FpOp::kVldm || i.op == FpOp::kVstm) ? i.count : i.imm;
  std::uint8_t f = 0;
  if (i.is_unsigned) f |= pk::kUnsigned;
  if (i.round_zero) f |= pk::kRoundZero;
  if (i.top) f |= pk::kTop;
  if (i.quiet_nan_exc) f |= pk::kQuietNanExc;
  if (i.with_zero) f |= pk::kWithZero;
  if (i.add) f |= pk::kAdd;
  if (i.writeback) f |= pk::kWriteback;
  if (i.size == 32 && (i.op == FpOp::kVcvtFromFixed || i.op == FpOp::kVcvtToFixed)) f |= pk::kWide;
  if (i.size == 64) f |= pk::kWide;
  in.flags = f;
  in.cycles = i.cycles;
  // An FP instruction that completes leaves ExecuteFPCheck nothing to do
  // for the next; a store may have written CPACR.
  in.fp_context = (i.op == FpOp::kVstr || i.op == FpOp::kVstm) ? 0 : 1;
  // VLDR/VLDM/VPOP are loads for the pipelining of the next load or store.
  return true;
}

const Encoding kEncodings[] = {
    {0xEC000000, 0xEC000000, decode_coprocessor, "coprocessor (CP10/CP11)"},
};
}  // namespace

const EncodingTable kFp32{kEncodings, std::size(kEncodings)};

Handler fp_unchecked(Handler h) { return UncheckedOf(h); }

}  // namespace vboard::cpu::native
