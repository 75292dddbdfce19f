#pragma once
// FPv4-SP single-precision arithmetic as the Armv7-M Architecture Reference
// Manual defines it (A2.5 "Floating-point data types and arithmetic" and the
// FP pseudocode functions of A2.5.x), on raw bits and an FPSCR value.
//
// Every function is named after its pseudocode function and follows it step
// by step: the same order of NaN, infinity and zero cases, flush-to-zero of
// inputs (FPUnpack) and outputs (FPRound), underflow detected before
// rounding, default NaN and the rounding modes. The FPSCR argument supplies
// RMode, FZ, DN and AHP and receives the cumulative exception flags
// (IOC, DZC, OFC, UFC, IXC, IDC). The Cortex-M4 has no floating-point traps:
// the trap-enable bits read as zero, so exceptions only set flags.
//
// The arithmetic is exact integer soft-float; where the host's IEEE double
// arithmetic provably gives the same bits and flags (round to nearest, normal
// operands and results) it is used instead, with the host left in its default
// rounding mode (round to nearest).

#include <cstdint>

namespace vboard::cpu::fp {

enum class FPType : std::uint8_t { kNonzero, kZero, kInfinity, kQNaN, kSNaN };

// FPUnpack's result. For kNonzero the value is (-1)^sign * mant * 2^exp
// exactly; for the other types mant and exp are zero.
struct Unpacked {
  FPType type;
  bool sign;
  std::uint32_t mant;
  int exp;
};

inline constexpr std::uint32_t kDefaultNaN = 0x7FC00000;  // FPDefaultNaN(32)

// FPUnpack of a single (flushes a denormal to zero with IDC when FZ is set).
Unpacked FPUnpack(std::uint32_t value, std::uint32_t& fpscr);
// FPUnpack of a half (never flushed; with AHP the all-ones exponent is a number).
Unpacked FPUnpackHalf(std::uint16_t value, std::uint32_t fpscr);

// FPProcessNaN: quiets a signalling NaN (IOC), or gives the default NaN with DN.
std::uint32_t FPProcessNaN(FPType type, std::uint32_t op, std::uint32_t& fpscr);
// FPProcessNaNs / FPProcessNaNs3: the first signalling NaN, else the first
// quiet NaN, in operand order. Returns false (result untouched) when none is a NaN.
bool FPProcessNaNs(FPType type1, FPType type2, std::uint32_t op1, std::uint32_t op2,
                   std::uint32_t& fpscr, std::uint32_t& result);
bool FPProcessNaNs3(FPType type1, FPType type2, FPType type3, std::uint32_t op1,
                    std::uint32_t op2, std::uint32_t op3, std::uint32_t& fpscr,
                    std::uint32_t& result);

// FPRound of the exact value (-1)^sign * (mant + d) * 2^exp, where d is 0
// when sticky is false and lies strictly between 0 and 1 when it is true
// (the bits below mant that are not zero). mant must not be zero, and with
// sticky set its top bit must be bit 24 or above (so that the sticky
// fraction stays below the rounding position).
std::uint32_t FPRound(bool sign, std::uint64_t mant, int exp, bool sticky, std::uint32_t& fpscr);
// FPRound to half precision (N = 16: no flush-to-zero, AHP selects the format).
std::uint16_t FPRoundHalf(bool sign, std::uint64_t mant, int exp, bool sticky,
                          std::uint32_t& fpscr);

// FPAbs / FPNeg: the sign bit only, no flags, NaNs untouched.
constexpr std::uint32_t FPAbs(std::uint32_t op) { return op & 0x7FFFFFFFu; }
constexpr std::uint32_t FPNeg(std::uint32_t op) { return op ^ 0x80000000u; }

std::uint32_t FPAdd(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
std::uint32_t FPSub(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
std::uint32_t FPMul(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
std::uint32_t FPDiv(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
std::uint32_t FPSqrt(std::uint32_t op, std::uint32_t& fpscr);
// FPMulAdd: addend + op1 * op2 with one rounding (VFMA and its variants).
std::uint32_t FPMulAdd(std::uint32_t addend, std::uint32_t op1, std::uint32_t op2,
                       std::uint32_t& fpscr);

// The same six operations on the integer path alone. The functions above
// take the host's double arithmetic where it gives the same bits and flags
// (round to nearest, normal operands and result); these are what they fall
// back to, kept callable for the equivalence test.
namespace soft {
std::uint32_t FPAdd(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
std::uint32_t FPSub(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
std::uint32_t FPMul(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
std::uint32_t FPDiv(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
std::uint32_t FPSqrt(std::uint32_t op, std::uint32_t& fpscr);
std::uint32_t FPMulAdd(std::uint32_t addend, std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
}  // namespace soft

// FPCompare: the N, Z, C, V flags in bits 31:28. quiet_nan_exc raises IOC
// for quiet NaNs too (VCMPE).
std::uint32_t FPCompare(std::uint32_t op1, std::uint32_t op2, bool quiet_nan_exc,
                        std::uint32_t& fpscr);

// FPToFixed: an M-bit (16 or 32) fixed-point value with fraction_bits, returned
// sign- or zero-extended to 32 bits as VCVT writes it. round_zero forces RZ,
// otherwise FPSCR.RMode rounds. Saturates with IOC.
std::uint32_t FPToFixed(std::uint32_t op, int m_bits, int fraction_bits, bool is_unsigned,
                        bool round_zero, std::uint32_t& fpscr);
// FixedToFP: the low M bits of op as a fixed-point value; round_to_nearest
// forces RN, otherwise FPSCR.RMode rounds.
std::uint32_t FixedToFP(std::uint32_t op, int m_bits, int fraction_bits, bool is_unsigned,
                        bool round_to_nearest, std::uint32_t& fpscr);
// VCVT (round_zero) and VCVTR (FPSCR.RMode) to a 32-bit integer, and back.
inline std::uint32_t FPToInt(std::uint32_t op, bool is_unsigned, bool round_zero,
                             std::uint32_t& fpscr) {
  return FPToFixed(op, 32, 0, is_unsigned, round_zero, fpscr);
}
inline std::uint32_t IntToFP(std::uint32_t op, bool is_unsigned, std::uint32_t& fpscr) {
  return FixedToFP(op, 32, 0, is_unsigned, false, fpscr);
}

// FPHalfToSingle / FPSingleToHalf (VCVTB, VCVTT), IEEE or alternative half
// precision as FPSCR.AHP selects.
std::uint32_t FPHalfToSingle(std::uint16_t op, std::uint32_t& fpscr);
std::uint16_t FPSingleToHalf(std::uint32_t op, std::uint32_t& fpscr);

// VFPExpandImm(imm8) for single precision (VMOV immediate).
constexpr std::uint32_t VFPExpandImm(std::uint8_t imm8) {
  const std::uint32_t sign = (imm8 >> 7) & 1u;
  const std::uint32_t b6 = (imm8 >> 6) & 1u;
  const std::uint32_t exp = ((b6 ^ 1u) << 7) | (b6 ? 0x7Cu : 0u) | ((imm8 >> 4) & 3u);
  return (sign << 31) | (exp << 23) | (std::uint32_t(imm8 & 0xFu) << 19);
}

// The multiply-accumulate instructions, in the order and with the negations
// of their pseudocode. VMLA/VMLS/VNMLA/VNMLS round the product, then the sum.
std::uint32_t Vmla(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
std::uint32_t Vmls(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
std::uint32_t Vnmla(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
std::uint32_t Vnmls(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
std::uint32_t Vnmul(std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
// VFMA/VFMS/VFNMA/VFNMS: one rounding.
std::uint32_t Vfma(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
std::uint32_t Vfms(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
std::uint32_t Vfnma(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);
std::uint32_t Vfnms(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr);

}  // namespace vboard::cpu::fp
