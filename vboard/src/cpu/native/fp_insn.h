#pragma once
// The FPv4-SP instructions of the native engine: decoding of the Thumb-2
// coprocessor space for CP10/CP11 (Armv7-M ARM A6.4 "Floating-point
// instruction encodings", A7.7 for each instruction) into a small record,
// and its execution on an architectural state with a memory port.
//
// Decoding is done once per instruction; execution works on the record.
// FPv4-SP is single precision only: every data-processing encoding with
// sz = 1 (double precision) and every conversion to or from double is
// UNDEFINED, while the register-file operations that treat a pair of singles
// as a D register (VLDR/VSTR.64, VLDM/VSTM of D registers, VMOV between two
// core registers and a D register, VMOV of a scalar Dn[x]) exist on FPv4-SP.
// Encodings whose result the manual calls UNPREDICTABLE are treated as
// UNDEFINED, the choice that makes a wild program stop instead of guessing.

#include <cstdint>

#include "fp_arith.h"
#include "vboard/cpu/arch_state.h"
#include "vboard/cycle_model.h"

namespace vboard::cpu::fp {

enum class FpOp : std::uint8_t {
  kVmla, kVmls, kVnmla, kVnmls, kVnmul, kVmul, kVadd, kVsub, kVdiv,
  kVfma, kVfms, kVfnma, kVfnms,
  kVmovImm, kVmovReg, kVabs, kVneg, kVsqrt,
  kVcvtFromHalf, kVcvtToHalf,  // VCVTB/VCVTT; `top` selects the half
  kVcmp,                        // `quiet_nan_exc` for VCMPE, `with_zero` for #0.0
  kVcvtFromInt, kVcvtToInt,     // `is_unsigned`, `round_zero` (VCVT) or FPSCR mode (VCVTR)
  kVcvtFromFixed, kVcvtToFixed, // `is_unsigned`, `size` 16/32, `imm` fraction bits
  kVmovCoreToS, kVmovSToCore,   // VMOV Sn, Rt / VMOV Rt, Sn (n in `n`)
  kVmov2CoreToS, kVmov2SToCore, // VMOV Sm, Sm1, Rt, Rt2 (and the D form: m = 2 * Dm)
  kVmovCoreToScalar, kVmovScalarToCore,  // VMOV Dd[x], Rt (S index in `d`)
  kVmrs, kVmrsApsr, kVmsr,
  kVldr, kVstr,                 // `size` 32 or 64, `imm` offset, `add`
  kVldm, kVstm,                 // `count` words, `add` (IA) or DB, `writeback`
};

// Cycle costs from the table both engines use (vboard/cycle_model.h).
namespace fp_cycles {
inline constexpr std::uint8_t kAlu = cycle_costs::kFpAlu;  // VADD..VCVT, VMOV, VMRS/VMSR
inline constexpr std::uint8_t kMac = cycle_costs::kFpMultiplyAccumulate;  // VMLA..VFNMS
inline constexpr std::uint8_t kDivSqrt = cycle_costs::kFpDivideSqrt;
inline constexpr std::uint8_t kLoadStore = cycle_costs::kFpLoadStore;
inline constexpr std::uint8_t kMoveDouble = cycle_costs::kFpMoveDouble;  // two core registers <-> a D register
inline constexpr std::uint8_t kMultipleBase = cycle_costs::kMultipleBase;  // VLDM/VSTM/VPUSH/VPOP: + 1 per word
}  // namespace fp_cycles

struct FpInsn {
  FpOp op;
  std::uint8_t d = 0, n = 0, m = 0;  // S register numbers
  std::uint8_t rt = 0, rt2 = 0, rn = 0;
  std::uint8_t size = 32;   // conversions: 16 or 32; loads/stores: 32 or 64
  std::uint8_t count = 0;   // VLDM/VSTM: number of words
  bool is_unsigned = false, round_zero = false, top = false, quiet_nan_exc = false, with_zero = false;
  bool add = true, writeback = false;
  std::uint32_t imm = 0;    // VMOV immediate bits, fraction bits, address offset
  std::uint8_t cycles = fp_cycles::kAlu;
};

enum class FpDecode : std::uint8_t {
  kOk,
  kNotFp,      // not in the CP10/CP11 space: another decoder's encoding
  kUndefined,  // CP10/CP11 space but no FPv4-SP instruction (UNDEFINSTR)
};

// Whether the 32-bit Thumb instruction hw1:hw2 lies in the coprocessor space
// of CP10/CP11 (the accesses that CPACR gates: NOCP when denied).
constexpr bool IsFpSpace(std::uint16_t hw1, std::uint16_t hw2) {
  return (hw1 & 0xEC00u) == 0xEC00u && (hw2 & 0x0E00u) == 0x0A00u;
}

FpDecode DecodeFp(std::uint16_t hw1, std::uint16_t hw2, FpInsn& out);

// The state and memory an FP instruction needs from the engine.
//   std::uint32_t& r(unsigned i)       core register (i < 15)
//   std::uint32_t* s()                 S0..S31
//   std::uint32_t& fpscr()
//   void set_apsr_nzcv(std::uint32_t)  APSR.N, Z, C, V from bits 3:0 (VMRS APSR_nzcv)
//   bool read32(addr, std::uint32_t&)  a word access, false on a bus fault
//   bool write32(addr, std::uint32_t)
enum class FpResult : std::uint8_t { kOk, kUnaligned, kBusFault };

// Executes a decoded instruction at `pc` (its address). The CPACR check
// (ExecuteFPCheck) is the caller's. On a fault no register is written back
// and `fault_address` names the access. Always inlined, so that a handler
// for one operation compiles to that operation's case alone.
template <class Core>
[[gnu::always_inline]] inline FpResult ExecuteFp(const FpInsn& i, std::uint32_t pc, Core& c, std::uint32_t& fault_address) {
  std::uint32_t* s = c.s();
  std::uint32_t& fpscr = c.fpscr();
  switch (i.op) {
    case FpOp::kVmla: s[i.d] = Vmla(s[i.d], s[i.n], s[i.m], fpscr); break;
    case FpOp::kVmls: s[i.d] = Vmls(s[i.d], s[i.n], s[i.m], fpscr); break;
    case FpOp::kVnmla: s[i.d] = Vnmla(s[i.d], s[i.n], s[i.m], fpscr); break;
    case FpOp::kVnmls: s[i.d] = Vnmls(s[i.d], s[i.n], s[i.m], fpscr); break;
    case FpOp::kVnmul: s[i.d] = Vnmul(s[i.n], s[i.m], fpscr); break;
    case FpOp::kVmul: s[i.d] = FPMul(s[i.n], s[i.m], fpscr); break;
    case FpOp::kVadd: s[i.d] = FPAdd(s[i.n], s[i.m], fpscr); break;
    case FpOp::kVsub: s[i.d] = FPSub(s[i.n], s[i.m], fpscr); break;
    case FpOp::kVdiv: s[i.d] = FPDiv(s[i.n], s[i.m], fpscr); break;
    case FpOp::kVfma: s[i.d] = Vfma(s[i.d], s[i.n], s[i.m], fpscr); break;
    case FpOp::kVfms: s[i.d] = Vfms(s[i.d], s[i.n], s[i.m], fpscr); break;
    case FpOp::kVfnma: s[i.d] = Vfnma(s[i.d], s[i.n], s[i.m], fpscr); break;
    case FpOp::kVfnms: s[i.d] = Vfnms(s[i.d], s[i.n], s[i.m], fpscr); break;
    case FpOp::kVmovImm: s[i.d] = i.imm; break;
    case FpOp::kVmovReg: s[i.d] = s[i.m]; break;
    case FpOp::kVabs: s[i.d] = FPAbs(s[i.m]); break;
    case FpOp::kVneg: s[i.d] = FPNeg(s[i.m]); break;
    case FpOp::kVsqrt: s[i.d] = FPSqrt(s[i.m], fpscr); break;
    case FpOp::kVcvtFromHalf:
      s[i.d] = FPHalfToSingle(std::uint16_t(i.top ? s[i.m] >> 16 : s[i.m]), fpscr);
      break;
    case FpOp::kVcvtToHalf: {
      const std::uint32_t h = FPSingleToHalf(s[i.m], fpscr);
      s[i.d] = i.top ? (s[i.d] & 0x0000FFFFu) | (h << 16) : (s[i.d] & 0xFFFF0000u) | h;
      break;
    }
    case FpOp::kVcmp: {
      const std::uint32_t nzcv = FPCompare(s[i.d], i.with_zero ? 0u : s[i.m], i.quiet_nan_exc, fpscr);
      fpscr = (fpscr & 0x0FFFFFFFu) | nzcv;
      break;
    }
    case FpOp::kVcvtFromInt: s[i.d] = IntToFP(s[i.m], i.is_unsigned, fpscr); break;
    case FpOp::kVcvtToInt: s[i.d] = FPToInt(s[i.m], i.is_unsigned, i.round_zero, fpscr); break;
    case FpOp::kVcvtFromFixed:
      s[i.d] = FixedToFP(s[i.d], i.size, int(i.imm), i.is_unsigned, false, fpscr);
      break;
    case FpOp::kVcvtToFixed:
      s[i.d] = FPToFixed(s[i.d], i.size, int(i.imm), i.is_unsigned, true, fpscr);
      break;
    case FpOp::kVmovCoreToS: s[i.n] = c.r(i.rt); break;
    case FpOp::kVmovSToCore: c.r(i.rt) = s[i.n]; break;
    case FpOp::kVmov2CoreToS:
      s[i.m] = c.r(i.rt);
      s[i.m + 1] = c.r(i.rt2);
      break;
    case FpOp::kVmov2SToCore:
      c.r(i.rt) = s[i.m];
      c.r(i.rt2) = s[i.m + 1];
      break;
    case FpOp::kVmovCoreToScalar: s[i.d] = c.r(i.rt); break;
    case FpOp::kVmovScalarToCore: c.r(i.rt) = s[i.d]; break;
    case FpOp::kVmrs: c.r(i.rt) = fpscr; break;
    case FpOp::kVmrsApsr: c.set_apsr_nzcv(fpscr >> 28); break;
    case FpOp::kVmsr: fpscr = c.r(i.rt) & fpscr_bits::kWritableMask; break;
    case FpOp::kVldr:
    case FpOp::kVstr: {
      const std::uint32_t base = i.rn == 15 ? ((pc + 4) & ~3u) : c.r(i.rn);
      const std::uint32_t address = i.add ? base + i.imm : base - i.imm;
      if (address & 3u) {
        fault_address = address;
        return FpResult::kUnaligned;
      }
      const unsigned words = i.size == 64 ? 2 : 1;
      for (unsigned w = 0; w < words; ++w) {
        const std::uint32_t a = address + 4 * w;
        const bool ok = i.op == FpOp::kVldr ? c.read32(a, s[i.d + w]) : c.write32(a, s[i.d + w]);
        if (!ok) {
          fault_address = a;
          return FpResult::kBusFault;
        }
      }
      break;
    }
    case FpOp::kVldm:
    case FpOp::kVstm: {
      const std::uint32_t base = c.r(i.rn);
      const std::uint32_t bytes = 4u * i.count;
      std::uint32_t address = i.add ? base : base - bytes;
      if (address & 3u) {
        fault_address = address;
        return FpResult::kUnaligned;
      }
      if (i.op == FpOp::kVldm) {
        // Loaded into a copy so that a faulting transfer leaves the
        // registers and the base as they were.
        std::uint32_t loaded[32];
        for (unsigned w = 0; w < i.count; ++w, address += 4) {
          if (!c.read32(address, loaded[w])) {
            fault_address = address;
            return FpResult::kBusFault;
          }
        }
        for (unsigned w = 0; w < i.count; ++w) s[i.d + w] = loaded[w];
      } else {
        for (unsigned w = 0; w < i.count; ++w, address += 4) {
          if (!c.write32(address, s[i.d + w])) {
            fault_address = address;
            return FpResult::kBusFault;
          }
        }
      }
      if (i.writeback) c.r(i.rn) = i.add ? base + bytes : base - bytes;
      break;
    }
  }
  return FpResult::kOk;
}

}  // namespace vboard::cpu::fp
