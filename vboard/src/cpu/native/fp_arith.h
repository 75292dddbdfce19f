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
// rounding mode (round to nearest). Those host paths (namespace host, at the
// end) are inline, so that the engine's handlers can take them without a
// call; the public functions try them first too.

#include <bit>
#include <cmath>
#include <cstdint>

#include "vboard/cpu/arch_state.h"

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

// The operations that have a host path (namespace host below) on the
// integer path alone: what the public functions fall back to, kept callable
// for the equivalence tests.
namespace soft {
std::uint32_t FPAdd(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
std::uint32_t FPSub(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
std::uint32_t FPMul(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
std::uint32_t FPDiv(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
std::uint32_t FPSqrt(std::uint32_t op, std::uint32_t& fpscr);
std::uint32_t FPMulAdd(std::uint32_t addend, std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr);
std::uint32_t FPCompare(std::uint32_t op1, std::uint32_t op2, bool quiet_nan_exc, std::uint32_t& fpscr);
std::uint32_t FPToFixed(std::uint32_t op, int m_bits, int fraction_bits, bool is_unsigned, bool round_zero,
                        std::uint32_t& fpscr);
std::uint32_t FixedToFP(std::uint32_t op, int m_bits, int fraction_bits, bool is_unsigned, bool round_to_nearest,
                        std::uint32_t& fpscr);
}  // namespace soft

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

// The host's IEEE double arithmetic for the common case: round to nearest,
// every operand a normal number (add, subtract and multiply: see
// TakesOperands), the result normal. There flush-to-zero,
// default NaN and AHP cannot act, IDC, UFC and DZC cannot arise and the
// pseudocode's result is IEEE 754's, so only IXC needs working out:
//  - a product of two singles (48 bits) is exact in double; a quotient or
//    square root rounded to double and then to single is rounded correctly
//    (double has at least 2 * 24 + 2 bits, so the double rounding is
//    innocuous), and its exactness is checked by multiplying back, exactly
//    in double;
//  - so is a sum of two singles; whether the double sum was exact is checked
//    both ways (s - a == b and s - b == a: exact for the larger operand).
//    A fused multiply-add (a double product plus a single) is used only when
//    its double sum is exact, the single of it then being the one rounding.
// Results below 2^-126 (tiny: underflow is detected before rounding) or
// rounding to infinity (overflow) also go to the integer path. This needs
// the host's rounding mode at round to nearest and its denormals as IEEE 754
// has them (on x86, MXCSR's DAZ and FTZ clear): the defaults, which nothing
// in the program changes (it never builds with -ffast-math).
// Comparisons and fixed-point conversions need no rounding mode of the host:
//  - two operands that are not NaNs (nor, under FZ, denormals: flushed
//    there, with IDC) compare without a flag, as the host compares them;
//  - a normal single times 2^fraction_bits is exact in double, and so is its
//    truncation toward zero (the VCVT to integer or fixed point); it is
//    inexact exactly when the truncation differs; out of range it saturates
//    (integer path);
//  - an integer of up to 32 bits times 2^-fraction_bits is exact in double,
//    and rounding that once to single is FPRound in round to nearest; the
//    result is normal (at least 2^-32, below 2^32).
// Each Try* returns false, with `fpscr` untouched, where the integer path
// must decide; on success it sets the flags the pseudocode would.
namespace host {

constexpr bool RoundsToNearest(std::uint32_t fpscr) { return (fpscr & fpscr_bits::kRModeMask) == 0; }
constexpr bool IsNormal(std::uint32_t v) { return ((v >> 23) & 0xFFu) - 1u < 254u; }
constexpr bool IsDenormal(std::uint32_t v) { return (v & 0x7FFFFFFFu) - 1u < 0x007FFFFFu; }
inline double D(std::uint32_t v) { return double(std::bit_cast<float>(v)); }
inline constexpr double kMinNormal = 0x1p-126;

// The single nearest to x (x not tiny); false if it overflows.
inline bool Finish(double x, bool exact_so_far, std::uint32_t& result, std::uint32_t& fpscr) {
  const float r = float(x);
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(r);
  if ((bits & 0x7F800000u) == 0x7F800000u) return false;
  if (!exact_so_far || double(r) != x) fpscr |= fpscr_bits::kIxc;
  result = bits;
  return true;
}

// two_singles: a and b are singles (the rounding of an inexact double sum to
// single is then still correct); otherwise an inexact double sum fails.
inline bool Sum(double a, double b, bool two_singles, std::uint32_t& result, std::uint32_t& fpscr) {
  const double s = a + b;
  if (!(std::fabs(s) >= kMinNormal)) {  // zero, tiny or NaN
    if (s != 0) return false;  // near 2^-126 the double sum of two singles is exact
    // Exact: +0 in round to nearest unless both terms are -0, as in IEEE 754.
    result = std::bit_cast<std::uint32_t>(float(s));
    return true;
  }
  const bool exact = s - a == b && s - b == a;
  if (!exact && !two_singles) return false;
  return Finish(s, exact, result, fpscr);
}

// The operands that add, subtract and multiply take as they are, in round
// to nearest: with FZ clear all of them (a denormal is exact in double and
// raises no flag; zeros keep IEEE 754's signs, which are the pseudocode's;
// infinities and NaNs give infinite or NaN results, which go to the integer
// path like every tiny or overflowing one), with FZ set all but denormals
// (flushed there, with IDC).
inline bool TakesOperands(std::uint32_t fpscr, std::uint32_t op1, std::uint32_t op2) {
  if ((fpscr & (fpscr_bits::kRModeMask | fpscr_bits::kFz)) == 0) return true;
  return RoundsToNearest(fpscr) && !IsDenormal(op1) && !IsDenormal(op2);
}

// IXC is cumulative: once it is set, an add, subtract or multiply whose
// result comes out normal needs no test of its exactness. In round to
// nearest with FZ clear the host's single-precision operation is then
// IEEE 754's, which is the pseudocode's, and no flag can change: an
// infinite or NaN operand or result, a zero, a tiny or an overflowing one
// all come out other than normal and take the general way. A sum or
// difference that is tiny is exact (so a normal result was not tiny before
// rounding); a product that is tiny before rounding can round up to
// 2^-126 exactly, which therefore takes the general way too.
inline bool Sticky(std::uint32_t fpscr) {
  return (fpscr & (fpscr_bits::kRModeMask | fpscr_bits::kFz | fpscr_bits::kIxc)) == fpscr_bits::kIxc;
}
inline float F(std::uint32_t v) { return std::bit_cast<float>(v); }

inline bool TryAdd(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr, std::uint32_t& result) {
  if (Sticky(fpscr)) {
    const std::uint32_t r = std::bit_cast<std::uint32_t>(F(op1) + F(op2));
    if (IsNormal(r)) {
      result = r;
      return true;
    }
  }
  return TakesOperands(fpscr, op1, op2) && Sum(D(op1), D(op2), true, result, fpscr);
}

inline bool TrySub(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr, std::uint32_t& result) {
  if (Sticky(fpscr)) {
    const std::uint32_t r = std::bit_cast<std::uint32_t>(F(op1) - F(op2));
    if (IsNormal(r)) {
      result = r;
      return true;
    }
  }
  return TakesOperands(fpscr, op1, op2) && Sum(D(op1), -D(op2), true, result, fpscr);
}

inline bool TryMul(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr, std::uint32_t& result) {
  if (Sticky(fpscr)) {
    const std::uint32_t r = std::bit_cast<std::uint32_t>(F(op1) * F(op2));
    if (IsNormal(r) && (r & 0x7FFFFFFFu) != 0x00800000u) {
      result = r;
      return true;
    }
  }
  if (!TakesOperands(fpscr, op1, op2)) return false;
  const double p = D(op1) * D(op2);  // exact
  return std::fabs(p) >= kMinNormal && Finish(p, true, result, fpscr);
}

inline bool TryDiv(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr, std::uint32_t& result) {
  if (!RoundsToNearest(fpscr) || !IsNormal(op1) || !IsNormal(op2)) return false;
  const double a = D(op1), b = D(op2);
  const double q = a / b;
  if (std::fabs(q) < 2 * kMinNormal) return false;
  const float r = float(q);
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(r);
  if ((bits & 0x7F800000u) == 0x7F800000u) return false;
  if (double(r) * b != a) fpscr |= fpscr_bits::kIxc;  // exact: 24 x 24 bits
  result = bits;
  return true;
}

inline bool TrySqrt(std::uint32_t op, std::uint32_t& fpscr, std::uint32_t& result) {
  if (!RoundsToNearest(fpscr) || !IsNormal(op) || (op >> 31)) return false;
  const double a = D(op);
  const float r = float(std::sqrt(a));  // normal, never overflows
  if (double(r) * double(r) != a) fpscr |= fpscr_bits::kIxc;
  result = std::bit_cast<std::uint32_t>(r);
  return true;
}

// addend + op1 * op2 with one rounding.
inline bool TryMulAdd(std::uint32_t addend, std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr,
                      std::uint32_t& result) {
  return RoundsToNearest(fpscr) && IsNormal(addend) && IsNormal(op1) && IsNormal(op2) &&
         Sum(D(addend), D(op1) * D(op2), false, result, fpscr);
}

// FPCompare's N, Z, C, V in bits 31:28; VCMP and VCMPE alike (no NaN here).
inline bool TryCompare(std::uint32_t op1, std::uint32_t op2, std::uint32_t fpscr, std::uint32_t& nzcv) {
  // Neither a NaN nor, under FZ, a denormal (flushed there, with IDC): no
  // flag can change, and the host orders the values as the pseudocode does
  // (both zeros equal).
  if ((fpscr & fpscr_bits::kFz) && (IsDenormal(op1) || IsDenormal(op2))) return false;
  const float a = std::bit_cast<float>(op1), b = std::bit_cast<float>(op2);
  if (std::isunordered(a, b)) return false;
  nzcv = a == b ? 0x60000000u : a < b ? 0x80000000u : 0x20000000u;
  return true;
}

// FPToFixed with round toward zero (VCVT to integer, VCVT to fixed point)
// of a normal number or a zero, into range.
inline bool TryToFixedRoundZero(std::uint32_t op, int m_bits, int fraction_bits, bool is_unsigned,
                                std::uint32_t& fpscr, std::uint32_t& result) {
  if (!IsNormal(op)) {
    if ((op & 0x7FFFFFFFu) != 0) return false;  // denormal, infinity, NaN
    result = 0;
    return true;
  }
  const double x = D(op) * double(std::uint64_t(1) << fraction_bits);  // exact
  // The open interval of the values whose truncation is in range.
  const double top = double(std::uint64_t(1) << (is_unsigned ? m_bits : m_bits - 1));
  const double bottom = is_unsigned ? -1.0 : -top - 1.0;
  if (!(x > bottom && x < top)) return false;
  const std::int64_t t = std::int64_t(x);  // toward zero
  if (double(t) != x) fpscr |= fpscr_bits::kIxc;
  result = std::uint32_t(t);  // sign- or zero-extended as VCVT writes it
  return true;
}

// FixedToFP in round to nearest (the caller checks the mode).
inline bool TryFixedToFP(std::uint32_t op, int m_bits, int fraction_bits, bool is_unsigned, std::uint32_t& fpscr,
                         std::uint32_t& result) {
  std::int64_t value;
  if (m_bits == 16) {
    value = is_unsigned ? std::int64_t(op & 0xFFFFu) : std::int64_t(std::int16_t(op & 0xFFFFu));
  } else {
    value = is_unsigned ? std::int64_t(op) : std::int64_t(std::int32_t(op));
  }
  // 2^-fraction_bits (0 to 32) built from its exponent.
  const double scale = std::bit_cast<double>(std::uint64_t(1023 - fraction_bits) << 52);
  const double x = double(value) * scale;  // exact
  const float r = float(x);
  if (double(r) != x) fpscr |= fpscr_bits::kIxc;
  result = std::bit_cast<std::uint32_t>(r);  // +0 for a zero
  return true;
}

}  // namespace host

}  // namespace vboard::cpu::fp
