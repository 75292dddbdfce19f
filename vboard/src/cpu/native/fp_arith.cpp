/*
 * Computes single-precision add, subtract, multiply, divide, square root, fused multiply-add,
 * compare and the fixed-point and half-precision conversions, with results and status flags formed
 * as the FPSCR value asks. Operands travel as raw bit patterns: they are unpacked to an integer
 * mantissa and exponent, special cases are settled, an exact or sticky-marked intermediate is
 * formed, and one shared routine rounds and packs it. The public arithmetic, compare and
 * fixed-point functions first offer the work to a host path and fall back to the integer path when
 * that declines. The caller's fpscr is the only state: its control bits are read, and exception
 * flags are ORed in and never cleared here. The order of steps matters, because unpacking may
 * already record a flushed input before NaNs and infinities are examined.
 */
#include "fp_arith.h"

#include <bit>
#include <cmath>
#include <utility>

#include "vboard/cpu/arch_state.h"

namespace vboard::cpu::fp {
namespace {

namespace fb = vboard::cpu::fpscr_bits;
using u128 = unsigned __int128;

constexpr unsigned RMode(std::uint32_t fpscr) { return (fpscr >> fb::kRModeShift) & 3u; }
// The values follow the two-bit field returned by RMode, so the switches below can treat kRZ as
// their default case.
constexpr unsigned kRN = 0, kRP = 1, kRM = 2, kRZ = 3;

// The flags that FixedToFP copies back from its private FPSCR value; control bits must stay out of
// this mask.
constexpr std::uint32_t kCumulativeFlags =
    fb::kIdc | fb::kIxc | fb::kUfc | fb::kOfc | fb::kDzc | fb::kIoc;

constexpr std::uint32_t FPZero(bool sign) { return sign ? 0x80000000u : 0u; }
constexpr std::uint32_t FPInfinity(bool sign) { return FPZero(sign) | 0x7F800000u; }
constexpr std::uint32_t FPMaxNormal(bool sign) { return FPZero(sign) | 0x7F7FFFFFu; }

// Format parameters of FPRound: minimum exponent, exponent and fraction bits.
struct Format {
  int min_exp;
  int e_bits;
  int f_bits;
  // Selects the half-only behaviour in Round: no flush-to-zero of the result, and the alternative
  // format when AHP is set.
  bool half;
};
constexpr Format kSingle{-126, 8, 23, false};
constexpr Format kHalf{-14, 5, 10, true};

// The pseudocode's FPRound on an exact value given as mant * 2^exp plus a
// sticky fraction below mant's bit 0.
std::uint32_t Round(const Format& f, bool sign, std::uint64_t mant, int exp, bool sticky,
                    std::uint32_t& fpscr) {
  // Normalise so that the mantissa's top bit is bit 63: the pseudocode's
  // exponent (1.0 <= mantissa < 2.0) is then exp + 63. The sticky fraction
  // stays below every bit that the rounding looks at (bit 39 and up).
  const int lz = std::countl_zero(mant);
  // mant must be nonzero: a zero would give a shift by 64, which is undefined. Callers settle
  // zeros beforehand. For 1.0, held as 0x800000 * 2^-23, lz is 40 and the exponent becomes -23 -
  // 40 + 63 = 0.
  mant <<= lz;
  const int exponent = exp - lz + 63;
  const std::uint32_t sign_bit = std::uint32_t(sign) << (f.half ? 15 : 31);

  // The test uses the exponent before rounding, so a value just under the smallest normal is
  // flushed even if rounding would have lifted it to that normal.
  if ((fpscr & fb::kFz) && !f.half && exponent < f.min_exp) {
    fpscr |= fb::kUfc;  // flush-to-zero: UFC, no IXC
    return sign_bit;
  }

  // The smallest normal exponent maps to 1, leaving 0 for denormals. For a single 1.0 this is 0 +
  // 126 + 1 = 127.
  int biased_exp = exponent - f.min_exp + 1;
  // Bits of the normalised mantissa below the result's last place.
  int shift = 63 - f.f_bits;
  // A denormal has a fixed exponent, so the mantissa moves right instead. For 2^-127 as a single,
  // biased_exp is 0 and shift grows from 40 to 41, leaving 2^22, which is the fraction 0x400000.
  if (biased_exp <= 0) {
    shift += 1 - biased_exp;
    biased_exp = 0;
  }
  std::uint64_t int_mant;
  bool round_bit, rest;
  if (shift < 64) {
    int_mant = mant >> shift;
    round_bit = (mant >> (shift - 1)) & 1u;
    rest = (mant & ((std::uint64_t(1) << (shift - 1)) - 1)) != 0 || sticky;
  } else if (shift == 64) {
    int_mant = 0;
    round_bit = (mant >> 63) != 0;
    rest = (mant << 1) != 0 || sticky;
  } else {
    // The value is less than half of the smallest denormal but not zero, so it is inexact with a
    // clear rounding bit. Only RP and RM can still turn it into the smallest denormal.
    int_mant = 0;
    round_bit = false;
    rest = true;
  }
  bool inexact = round_bit || rest;

  // Underflow is detected before rounding, and only when inexact (UFE is
  // not implemented on the Cortex-M4).
  if (biased_exp == 0 && inexact) fpscr |= fb::kUfc;

  bool round_up, overflow_to_inf;
  switch (RMode(fpscr)) {
    case kRN:
      // Ties go to the even neighbour: with rest clear, only an odd int_mant is rounded up.
      round_up = round_bit && (rest || (int_mant & 1u));
      overflow_to_inf = true;
      break;
    case kRP:
      round_up = inexact && !sign;
      overflow_to_inf = !sign;
      break;
    case kRM:
      round_up = inexact && sign;
      overflow_to_inf = sign;
      break;
    default:
      round_up = false;
      overflow_to_inf = false;
      break;
  }
  if (round_up) {
    ++int_mant;
    // Only a denormal can land exactly on the implicit bit here, since a normal mantissa starts at
    // or above that value and has just grown by one.
    if (int_mant == (std::uint64_t(1) << f.f_bits)) biased_exp = 1;  // denormal to normal
    // An all-ones mantissa has carried over: for singles 0xFFFFFF + 1 = 0x1000000, which becomes
    // 0x800000 with the exponent one higher. This may push the exponent into overflow, so the
    // overflow checks have to come afterwards.
    if (int_mant == (std::uint64_t(1) << (f.f_bits + 1))) {          // next binade
      ++biased_exp;
      int_mant >>= 1;
    }
  }

  const std::uint64_t frac_mask = (std::uint64_t(1) << f.f_bits) - 1;
  std::uint32_t result;
  // In the alternative half format the top exponent encodes ordinary numbers. 65536 has biased_exp
  // 31: the standard format overflows to infinity with OFC and IXC, while the alternative format
  // stores 0x7C00 as a plain number with no flag.
  if (!f.half || !(fpscr & fb::kAhp)) {
    if (biased_exp >= (1 << f.e_bits) - 1) {
      if (f.half) {
        result = sign_bit | (overflow_to_inf ? 0x7C00u : 0x7BFFu);
      } else {
        result = overflow_to_inf ? FPInfinity(sign) : FPMaxNormal(sign);
      }
      fpscr |= fb::kOfc;
      inexact = true;
    } else {
      result = sign_bit | (std::uint32_t(biased_exp) << f.f_bits) | std::uint32_t(int_mant & frac_mask);
    }
  } else {
    if (biased_exp >= (1 << f.e_bits)) {
      result = sign_bit | 0x7FFFu;
      fpscr |= fb::kIoc;
      // Alternative-format overflow reports IOC alone, so an IXC earned by the rounding above is
      // dropped.
      inexact = false;
    } else {
      result = sign_bit | (std::uint32_t(biased_exp) << f.f_bits) | std::uint32_t(int_mant & frac_mask);
    }
  }
  if (inexact) fpscr |= fb::kIxc;
  return result;
}

// An exact intermediate value: (-1)^sign * (mant + d) * 2^exp as in Round.
struct Exact {
  bool sign;
  std::uint64_t mant;
  int exp;
  // True when a nonzero fraction d, below one unit of mant, has been left out; its size is lost
  // but it still decides ties and inexactness.
  bool sticky;
};

// Narrows a 128-bit mantissa to 64 bits, keeping the dropped bits as sticky.
Exact Narrow(bool sign, u128 mant, int exp, bool sticky) {
  const std::uint64_t hi = std::uint64_t(mant >> 64);
  if (hi == 0) return {sign, std::uint64_t(mant), exp, sticky};
  // drop is the number of significant bits in the high half, so the kept mantissa ends with its
  // top bit at bit 63. With hi = 1, drop is 1 and a single bit is folded into sticky.
  const int drop = 64 - std::countl_zero(hi);
  const bool lost = (mant & ((u128(1) << drop) - 1)) != 0;
  return {sign, std::uint64_t(mant >> drop), exp + drop, sticky || lost};
}

// Exact sum of two signed values m1 * 2^e1 and m2 * 2^e2 (m below 2^49, not
// both zero). Returns false for an exact zero sum.
bool SumExact(bool s1, std::uint64_t m1, int e1, bool s2, std::uint64_t m2, int e2, Exact& out) {
  // Afterwards the first term is nonzero, if either is, and has the larger exponent when both are
  // nonzero. The exponent of a zero term carries no meaning, so it is not compared.
  if (m1 == 0 || (m2 != 0 && e1 < e2)) {
    std::swap(s1, s2);
    std::swap(m1, m2);
    std::swap(e1, e2);
  }
  if (m1 == 0) return false;  // both zero
  if (m2 == 0) {
    out = {s1, m1, e1, false};
    return true;
  }
  const int diff = e1 - e2;
  // Both terms are expressed in units of 2^e2, so nothing is lost and cancellation is exact. The
  // signs are kept apart and the smaller magnitude is taken from the larger, because u128 cannot
  // go negative.
  if (diff <= 64) {
    // Exact in 128 bits: m1 << 64 is below 2^113.
    const u128 big = u128(m1) << diff;
    const u128 small = m2;
    if (s1 == s2) {
      out = Narrow(s1, big + small, e2, false);
    } else if (big > small) {
      out = Narrow(s1, big - small, e2, false);
    } else if (small > big) {
      out = Narrow(s2, small - big, e2, false);
    } else {
      return false;
    }
    return true;
  }
  // The smaller term lies entirely below the 64 bits kept of the larger one:
  // the larger is at least 2^64 units, the smaller under 2^49.
  const int k = diff - 64;
  const std::uint64_t small = k >= 64 ? 0 : m2 >> k;
  // m2 is nonzero at this point, so shifting it out completely always loses something. The split
  // at 64 also avoids an undefined shift.
  const bool lost = k >= 64 ? true : (m2 & ((std::uint64_t(1) << k) - 1)) != 0;
  const u128 big = u128(m1) << 64;
  const int e = e1 - 64;
  if (s1 == s2) {
    out = Narrow(s1, big + small, e, lost);
  } else {
    // big - (small + d) = (big - small - 1) + (1 - d)
    out = Narrow(s1, big - small - (lost ? 1 : 0), e, lost);
  }
  return true;
}

// Normalises a nonzero single mantissa so that its top bit is bit 23.
void Normalise24(std::uint32_t& mant, int& exp) {
  const int s = std::countl_zero(mant) - 8;
  mant <<= s;
  exp -= s;
}

constexpr bool IsNaN(FPType t) { return t == FPType::kQNaN || t == FPType::kSNaN; }

std::uint32_t RoundSumOrZero(bool ok, const Exact& x, std::uint32_t& fpscr) {
  // x is not filled in when ok is false, so it must not be read on this path. The zero is negative
  // in RM and positive in the other modes.
  if (!ok) return FPZero(RMode(fpscr) == kRM);  // exact zero: sign from the rounding mode
  return Round(kSingle, x.sign, x.mant, x.exp, x.sticky, fpscr);
}

std::uint32_t AddOrSub(std::uint32_t op1, std::uint32_t op2, bool subtract, std::uint32_t& fpscr) {
  // Both operands are unpacked before any early return, so a flushed denormal sets IDC even when
  // the other operand is a NaN.
  const Unpacked a = FPUnpack(op1, fpscr);
  const Unpacked b = FPUnpack(op2, fpscr);
  std::uint32_t result;
  if (FPProcessNaNs(a.type, b.type, op1, op2, fpscr, result)) return result;
  const bool inf1 = a.type == FPType::kInfinity, inf2 = b.type == FPType::kInfinity;
  const bool zero1 = a.type == FPType::kZero, zero2 = b.type == FPType::kZero;
  // The second operand with its effective sign.
  const bool sign2 = b.sign != subtract;
  if (inf1 && inf2 && a.sign != sign2) {
    fpscr |= fb::kIoc;
    return kDefaultNaN;
  }
  if ((inf1 && !a.sign) || (inf2 && !sign2)) return FPInfinity(false);
  if ((inf1 && a.sign) || (inf2 && sign2)) return FPInfinity(true);
  // Zeros of opposite effective sign are left to SumExact, which reports an exact zero whose sign
  // then depends on the rounding mode.
  if (zero1 && zero2 && a.sign == sign2) return FPZero(a.sign);
  Exact x;
  const bool ok = SumExact(a.sign, a.mant, a.exp, sign2, b.mant, b.exp, x);
  return RoundSumOrZero(ok, x, fpscr);
}

// Magnitude of a fixed-point conversion before saturation; values from 2^40
// up are reported as kHuge (every destination saturates on them).
constexpr std::uint64_t kHuge = std::uint64_t(1) << 40;

}  // namespace

// Splits a single so that a finite value equals mant * 2^exp with an integer mant; 1.0 yields
// 0x800000 and 127 - 150 = -23. Zeros, infinities and NaNs carry a zero mant and exp, so callers
// must look at the type before using them.
Unpacked FPUnpack(std::uint32_t value, std::uint32_t& fpscr) {
  const bool sign = (value >> 31) != 0;
  const std::uint32_t exp = (value >> 23) & 0xFFu;
  const std::uint32_t frac = value & 0x7FFFFFu;
  if (exp == 0) {
    if (frac == 0 || (fpscr & fb::kFz)) {
      if (frac != 0) fpscr |= fb::kIdc;  // denormal input flushed to zero
      return {FPType::kZero, sign, 0, 0};
    }
    return {FPType::kNonzero, sign, frac, -149};
  }
  if (exp == 0xFF) {
    if (frac == 0) return {FPType::kInfinity, sign, 0, 0};
    return {(frac >> 22) ? FPType::kQNaN : FPType::kSNaN, sign, 0, 0};
  }
  return {FPType::kNonzero, sign, frac | 0x800000u, int(exp) - 150};
}

// fpscr comes by value because nothing is recorded here: half denormals are kept even with FZ set.
// 1.0 is 0x3C00 and yields 0x400 with exponent 15 - 25 = -10.
Unpacked FPUnpackHalf(std::uint16_t value, std::uint32_t fpscr) {
  const bool sign = (value >> 15) != 0;
  const std::uint32_t exp = (value >> 10) & 0x1Fu;
  const std::uint32_t frac = value & 0x3FFu;
  if (exp == 0) {
    if (frac == 0) return {FPType::kZero, sign, 0, 0};
    return {FPType::kNonzero, sign, frac, -24};
  }
  if (exp == 0x1F && !(fpscr & fb::kAhp)) {
    if (frac == 0) return {FPType::kInfinity, sign, 0, 0};
    return {(frac >> 9) ? FPType::kQNaN : FPType::kSNaN, sign, 0, 0};
  }
  return {FPType::kNonzero, sign, frac | 0x400u, int(exp) - 25};
}

// Quiets a signalling NaN by setting its top fraction bit, so 0x7F800001 becomes 0x7FC00001. IOC
// is raised even when DN then replaces the result with the default NaN.
std::uint32_t FPProcessNaN(FPType type, std::uint32_t op, std::uint32_t& fpscr) {
  std::uint32_t result = op;
  if (type == FPType::kSNaN) {
    result |= 1u << 22;
    fpscr |= fb::kIoc;
  }
  if (fpscr & fb::kDn) result = kDefaultNaN;
  return result;
}

// Signalling NaNs win over quiet ones, and the first operand wins within each kind. Returns false
// with result untouched when neither operand is a NaN.
bool FPProcessNaNs(FPType type1, FPType type2, std::uint32_t op1, std::uint32_t op2,
                   std::uint32_t& fpscr, std::uint32_t& result) {
  if (type1 == FPType::kSNaN) {
    result = FPProcessNaN(type1, op1, fpscr);
  } else if (type2 == FPType::kSNaN) {
    result = FPProcessNaN(type2, op2, fpscr);
  } else if (type1 == FPType::kQNaN) {
    result = FPProcessNaN(type1, op1, fpscr);
  } else if (type2 == FPType::kQNaN) {
    result = FPProcessNaN(type2, op2, fpscr);
  } else {
    return false;
  }
  return true;
}

// The same priority over three operands. The argument order decides which NaN survives, and
// FPMulAdd puts the addend first.
bool FPProcessNaNs3(FPType type1, FPType type2, FPType type3, std::uint32_t op1,
                    std::uint32_t op2, std::uint32_t op3, std::uint32_t& fpscr,
                    std::uint32_t& result) {
  if (type1 == FPType::kSNaN) {
    result = FPProcessNaN(type1, op1, fpscr);
  } else if (type2 == FPType::kSNaN) {
    result = FPProcessNaN(type2, op2, fpscr);
  } else if (type3 == FPType::kSNaN) {
    result = FPProcessNaN(type3, op3, fpscr);
  } else if (type1 == FPType::kQNaN) {
    result = FPProcessNaN(type1, op1, fpscr);
  } else if (type2 == FPType::kQNaN) {
    result = FPProcessNaN(type2, op2, fpscr);
  } else if (type3 == FPType::kQNaN) {
    result = FPProcessNaN(type3, op3, fpscr);
  } else {
    return false;
  }
  return true;
}

// mant must be nonzero. If sticky is set, mant needs at least 25 significant bits, so that the
// missing fraction lies below the rounding bit.
std::uint32_t FPRound(bool sign, std::uint64_t mant, int exp, bool sticky, std::uint32_t& fpscr) {
  return Round(kSingle, sign, mant, exp, sticky, fpscr);
}

std::uint16_t FPRoundHalf(bool sign, std::uint64_t mant, int exp, bool sticky,
                          std::uint32_t& fpscr) {
  return std::uint16_t(Round(kHalf, sign, mant, exp, sticky, fpscr));
}

namespace soft {

std::uint32_t FPAdd(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr) {
  return AddOrSub(op1, op2, false, fpscr);
}

std::uint32_t FPSub(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr) {
  return AddOrSub(op1, op2, true, fpscr);
}

std::uint32_t FPMul(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr) {
  const Unpacked a = FPUnpack(op1, fpscr);
  const Unpacked b = FPUnpack(op2, fpscr);
  std::uint32_t result;
  if (FPProcessNaNs(a.type, b.type, op1, op2, fpscr, result)) return result;
  const bool inf1 = a.type == FPType::kInfinity, inf2 = b.type == FPType::kInfinity;
  const bool zero1 = a.type == FPType::kZero, zero2 = b.type == FPType::kZero;
  const bool sign = a.sign != b.sign;
  if ((inf1 && zero2) || (zero1 && inf2)) {
    fpscr |= fb::kIoc;
    return kDefaultNaN;
  }
  if (inf1 || inf2) return FPInfinity(sign);
  if (zero1 || zero2) return FPZero(sign);
  // Two 24-bit mantissas multiply to at most 48 bits, so the product is exact and is rounded once.
  return Round(kSingle, sign, std::uint64_t(a.mant) * b.mant, a.exp + b.exp, false, fpscr);
}

std::uint32_t FPDiv(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr) {
  Unpacked a = FPUnpack(op1, fpscr);
  Unpacked b = FPUnpack(op2, fpscr);
  std::uint32_t result;
  if (FPProcessNaNs(a.type, b.type, op1, op2, fpscr, result)) return result;
  const bool inf1 = a.type == FPType::kInfinity, inf2 = b.type == FPType::kInfinity;
  const bool zero1 = a.type == FPType::kZero, zero2 = b.type == FPType::kZero;
  const bool sign = a.sign != b.sign;
  if ((inf1 && inf2) || (zero1 && zero2)) {
    fpscr |= fb::kIoc;
    return kDefaultNaN;
  }
  if (inf1 || zero2) {
    // Infinity divided by zero is an exact infinity; only a finite nonzero dividend raises DZC.
    if (!inf1) fpscr |= fb::kDzc;
    return FPInfinity(sign);
  }
  if (zero1 || inf2) return FPZero(sign);
  Normalise24(a.mant, a.exp);
  Normalise24(b.mant, b.exp);
  // 2^63 <= m1 << 40 < 2^64; the quotient has 40 or 41 bits.
  const std::uint64_t num = std::uint64_t(a.mant) << 40;
  const std::uint64_t q = num / b.mant;
  const bool sticky = num % b.mant != 0;
  // The exponent undoes the 40-bit scaling. For 1.0 / 2.0, q is 2^63 / 2^23 = 2^40 and the
  // exponent is -23 + 22 - 40 = -41, giving 2^-1. A nonzero remainder becomes sticky so that an
  // inexact quotient is not taken for a tie.
  return Round(kSingle, sign, q, a.exp - b.exp - 40, sticky, fpscr);
}

std::uint32_t FPSqrt(std::uint32_t op, std::uint32_t& fpscr) {
  Unpacked a = FPUnpack(op, fpscr);
  if (IsNaN(a.type)) return FPProcessNaN(a.type, op, fpscr);
  // This precedes the sign test because the root of -0 is -0, not an invalid operation.
  if (a.type == FPType::kZero) return FPZero(a.sign);
  if (a.type == FPType::kInfinity && !a.sign) return FPInfinity(false);
  if (a.sign) {
    fpscr |= fb::kIoc;
    return kDefaultNaN;
  }
  Normalise24(a.mant, a.exp);
  // Radicand m << s with an even exponent, 2^60 <= m << s < 2^62.
  const int s = (a.exp & 1) ? 37 : 38;
  const std::uint64_t radicand = std::uint64_t(a.mant) << s;
  // Integer square root by bits (31 result bits).
  std::uint64_t root = 0, rem = radicand;
  // Each pass tries one result bit, from the highest down; at the end rem is the radicand minus
  // root squared, and is zero only for a perfect square.
  for (std::uint64_t bit = std::uint64_t(1) << 62; bit != 0; bit >>= 2) {
    if (rem >= root + bit) {
      rem -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
  }
  return Round(kSingle, false, root, (a.exp - s) / 2, rem != 0, fpscr);
}

std::uint32_t FPMulAdd(std::uint32_t addend, std::uint32_t op1, std::uint32_t op2,
                       std::uint32_t& fpscr) {
  const Unpacked c = FPUnpack(addend, fpscr);
  const Unpacked a = FPUnpack(op1, fpscr);
  const Unpacked b = FPUnpack(op2, fpscr);
  const bool inf1 = a.type == FPType::kInfinity, inf2 = b.type == FPType::kInfinity;
  const bool zero1 = a.type == FPType::kZero, zero2 = b.type == FPType::kZero;
  std::uint32_t result = 0;
  const bool done = FPProcessNaNs3(c.type, a.type, b.type, addend, op1, op2, fpscr, result);
  // A quiet NaN addend does not hide the invalid 0 * inf product.
  if (c.type == FPType::kQNaN && ((inf1 && zero2) || (zero1 && inf2))) {
    result = kDefaultNaN;
    fpscr |= fb::kIoc;
  }
  if (done) return result;
  const bool infA = c.type == FPType::kInfinity, zeroA = c.type == FPType::kZero;
  const bool signP = a.sign != b.sign;
  const bool infP = inf1 || inf2;
  const bool zeroP = zero1 || zero2;
  if ((inf1 && zero2) || (zero1 && inf2) || (infA && infP && c.sign != signP)) {
    fpscr |= fb::kIoc;
    return kDefaultNaN;
  }
  if ((infA && !c.sign) || (infP && !signP)) return FPInfinity(false);
  if ((infA && c.sign) || (infP && signP)) return FPInfinity(true);
  if (zeroA && zeroP && c.sign == signP) return FPZero(c.sign);
  Exact x;
  // The product stays unrounded, below 2^48 and so within SumExact's limit; only the final sum is
  // rounded. A zero product's exponent is ignored there.
  const std::uint64_t pm = zeroP ? 0 : std::uint64_t(a.mant) * b.mant;
  const bool ok = SumExact(c.sign, c.mant, c.exp, signP, pm, a.exp + b.exp, x);
  return RoundSumOrZero(ok, x, fpscr);
}

}  // namespace soft

// The public operations: the host path of fp_arith.h where it applies,
// the integer path otherwise.
std::uint32_t FPAdd(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr) {
  std::uint32_t r;
  // When the host path declines, the integer path starts again from the same operands and fpscr,
  // so a declined attempt must not leave flags behind. The same holds for the wrappers below.
  if (host::TryAdd(op1, op2, fpscr, r)) return r;
  return soft::FPAdd(op1, op2, fpscr);
}

std::uint32_t FPSub(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr) {
  std::uint32_t r;
  if (host::TrySub(op1, op2, fpscr, r)) return r;
  return soft::FPSub(op1, op2, fpscr);
}

std::uint32_t FPMul(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr) {
  std::uint32_t r;
  if (host::TryMul(op1, op2, fpscr, r)) return r;
  return soft::FPMul(op1, op2, fpscr);
}

std::uint32_t FPDiv(std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr) {
  std::uint32_t r;
  if (host::TryDiv(op1, op2, fpscr, r)) return r;
  return soft::FPDiv(op1, op2, fpscr);
}

std::uint32_t FPSqrt(std::uint32_t op, std::uint32_t& fpscr) {
  std::uint32_t r;
  if (host::TrySqrt(op, fpscr, r)) return r;
  return soft::FPSqrt(op, fpscr);
}

std::uint32_t FPMulAdd(std::uint32_t addend, std::uint32_t op1, std::uint32_t op2, std::uint32_t& fpscr) {
  std::uint32_t r;
  if (host::TryMulAdd(addend, op1, op2, fpscr, r)) return r;
  return soft::FPMulAdd(addend, op1, op2, fpscr);
}

std::uint32_t FPCompare(std::uint32_t op1, std::uint32_t op2, bool quiet_nan_exc, std::uint32_t& fpscr) {
  std::uint32_t nzcv;
  // The host path is not given quiet_nan_exc, so quiet NaNs have to reach the integer path, where
  // that argument decides about IOC.
  if (host::TryCompare(op1, op2, fpscr, nzcv)) return nzcv;
  return soft::FPCompare(op1, op2, quiet_nan_exc, fpscr);
}

std::uint32_t FPToFixed(std::uint32_t op, int m_bits, int fraction_bits, bool is_unsigned, bool round_zero,
                        std::uint32_t& fpscr) {
  std::uint32_t r;
  // Only truncating conversions are offered to the host; those using the FPSCR rounding mode go
  // straight to the integer path.
  if (round_zero && host::TryToFixedRoundZero(op, m_bits, fraction_bits, is_unsigned, fpscr, r)) return r;
  return soft::FPToFixed(op, m_bits, fraction_bits, is_unsigned, round_zero, fpscr);
}

std::uint32_t FixedToFP(std::uint32_t op, int m_bits, int fraction_bits, bool is_unsigned, bool round_to_nearest,
                        std::uint32_t& fpscr) {
  std::uint32_t r;
  // The host conversion receives no mode override, so it is tried only if the rounding is to
  // nearest either way.
  if ((round_to_nearest || host::RoundsToNearest(fpscr)) &&
      host::TryFixedToFP(op, m_bits, fraction_bits, is_unsigned, fpscr, r))
    return r;
  return soft::FixedToFP(op, m_bits, fraction_bits, is_unsigned, round_to_nearest, fpscr);
}

namespace soft {

std::uint32_t FPCompare(std::uint32_t op1, std::uint32_t op2, bool quiet_nan_exc,
                        std::uint32_t& fpscr) {
  const Unpacked a = FPUnpack(op1, fpscr);
  const Unpacked b = FPUnpack(op2, fpscr);
  if (IsNaN(a.type) || IsNaN(b.type)) {
    if (a.type == FPType::kSNaN || b.type == FPType::kSNaN || quiet_nan_exc) fpscr |= fb::kIoc;
    return 0x30000000u;  // C, V: unordered
  }
  // Ordered by sign and magnitude bits; a flushed denormal is a zero.
  auto key = [](const Unpacked& u, std::uint32_t bits) -> std::int64_t {
    const std::int64_t mag = u.type == FPType::kZero ? 0 : std::int64_t(bits & 0x7FFFFFFFu);
    return u.sign ? -mag : mag;
  };
  const std::int64_t k1 = key(a, op1), k2 = key(b, op2);
  if (k1 == k2) return 0x60000000u;  // Z, C
  if (k1 < k2) return 0x80000000u;   // N
  return 0x20000000u;                // C
}

std::uint32_t FPToFixed(std::uint32_t op, int m_bits, int fraction_bits, bool is_unsigned,
                        bool round_zero, std::uint32_t& fpscr) {
  const unsigned rmode = round_zero ? kRZ : RMode(fpscr);
  const Unpacked a = FPUnpack(op, fpscr);
  // A NaN keeps a zero magnitude and so converts to 0 with IOC alone.
  if (IsNaN(a.type)) fpscr |= fb::kIoc;
  // Magnitude of value * 2^fraction_bits split into its integer part, the
  // bit below it and whether anything lies below that.
  std::uint64_t int_mag = 0;
  bool round_bit = false, rest = false;
  if (a.type == FPType::kInfinity) {
    int_mag = kHuge;
  } else if (a.type == FPType::kNonzero) {
    const int e = a.exp + fraction_bits;
    if (e >= 0) {
      // A normal mantissa is at least 2^23, so from e = 17 the value reaches 2^40; at e = 16 it
      // still fits below kHuge.
      int_mag = e >= 17 ? kHuge : std::uint64_t(a.mant) << e;
    } else if (-e <= 32) {
      const int r = -e;
      const std::uint64_t m = a.mant;
      // 1.5 with no fraction bits has mant 0xC00000 and r = 23: the integer part is 1, round_bit
      // is set and rest is clear. RN sees a tie on an odd number and gives 2, while RZ gives 1.
      int_mag = m >> r;
      round_bit = (m >> (r - 1)) & 1u;
      rest = (m & ((std::uint64_t(1) << (r - 1)) - 1)) != 0;
    } else {
      rest = true;  // below one half
    }
  }
  const bool inexact = round_bit || rest;
  // The pseudocode rounds the signed value; on the magnitude that is
  // symmetric for RN and RZ, and up or down by the sign for RP and RM.
  bool round_up;
  switch (rmode) {
    case kRN: round_up = round_bit && (rest || (int_mag & 1u)); break;
    case kRP: round_up = inexact && !a.sign; break;
    case kRM: round_up = inexact && a.sign; break;
    default: round_up = false; break;
  }
  if (round_up && int_mag < kHuge) ++int_mag;
  const std::int64_t value = a.sign ? -std::int64_t(int_mag) : std::int64_t(int_mag);
  // SatQ to M bits.
  std::int64_t lo, hi;
  if (is_unsigned) {
    lo = 0;
    hi = (std::int64_t(1) << m_bits) - 1;
  } else {
    lo = -(std::int64_t(1) << (m_bits - 1));
    hi = (std::int64_t(1) << (m_bits - 1)) - 1;
  }
  std::int64_t sat = value;
  bool overflow = false;
  // The range check applies to the rounded value. For an unsigned target, -0.5 truncates to 0 and
  // is merely inexact, whereas -1.0 is out of range and saturates to 0 with IOC.
  if (value < lo) {
    sat = lo;
    overflow = true;
  } else if (value > hi) {
    sat = hi;
    overflow = true;
  }
  // Saturation reports IOC in place of IXC, never both.
  if (overflow) {
    fpscr |= fb::kIoc;
  } else if (inexact) {
    fpscr |= fb::kIxc;
  }
  // Sign- or zero-extended to 32 bits.
  return std::uint32_t(std::int32_t(sat));
}

std::uint32_t FixedToFP(std::uint32_t op, int m_bits, int fraction_bits, bool is_unsigned,
                        bool round_to_nearest, std::uint32_t& fpscr) {
  // Rounding works on a copy so that forcing round-to-nearest does not alter the caller's mode
  // bits; only flags are merged back.
  std::uint32_t mode = fpscr;
  if (round_to_nearest) mode &= ~fb::kRModeMask;
  std::int64_t value;
  if (m_bits == 16) {
    value = is_unsigned ? std::int64_t(op & 0xFFFFu) : std::int64_t(std::int16_t(op & 0xFFFFu));
  } else {
    value = is_unsigned ? std::int64_t(op) : std::int64_t(std::int32_t(op));
  }
  // Zero has to leave here, because Round needs a nonzero mantissa.
  if (value == 0) return FPZero(false);
  const bool sign = value < 0;
  const std::uint64_t mag = sign ? std::uint64_t(-value) : std::uint64_t(value);
  // The fixed-point scale goes in as the exponent: 0x0180 with 8 fraction bits is 384 * 2^-8 =
  // 1.5.
  const std::uint32_t result = Round(kSingle, sign, mag, -fraction_bits, false, mode);
  fpscr |= mode & kCumulativeFlags;
  return result;
}

}  // namespace soft

std::uint32_t FPHalfToSingle(std::uint16_t op, std::uint32_t& fpscr) {
  const Unpacked a = FPUnpackHalf(op, fpscr);
  switch (a.type) {
    case FPType::kSNaN:
    case FPType::kQNaN: {
      std::uint32_t result;
      if (fpscr & fb::kDn) {
        result = kDefaultNaN;
      } else {
        // The quiet bit is forced by the constant and the nine payload bits below it move up by
        // 13, so half 0x7E01 becomes 0x7FC02000.
        result = FPZero(a.sign) | 0x7FC00000u | (std::uint32_t(op & 0x1FFu) << 13);
      }
      if (a.type == FPType::kSNaN) fpscr |= fb::kIoc;
      return result;
    }
    case FPType::kInfinity: return FPInfinity(a.sign);
    case FPType::kZero: return FPZero(a.sign);
    default: return Round(kSingle, a.sign, a.mant, a.exp, false, fpscr);  // exact
  }
}

std::uint16_t FPSingleToHalf(std::uint32_t op, std::uint32_t& fpscr) {
  const Unpacked a = FPUnpack(op, fpscr);
  const std::uint16_t sign = a.sign ? 0x8000u : 0u;
  switch (a.type) {
    case FPType::kSNaN:
    case FPType::kQNaN: {
      std::uint16_t result;
      // AHP is tested before DN, since the alternative format cannot encode even the default NaN.
      if (fpscr & fb::kAhp) {  // no NaN in the alternative format: a zero of the NaN's sign
        result = sign;
        fpscr |= fb::kIoc;
      } else if (fpscr & fb::kDn) {
        result = 0x7E00u;
      } else {
        // Keeps the upper nine payload bits under the quiet bit; the lower 13 are dropped.
        result = std::uint16_t(sign | 0x7E00u | ((op >> 13) & 0x1FFu));
      }
      if (a.type == FPType::kSNaN) fpscr |= fb::kIoc;
      return result;
    }
    case FPType::kInfinity:
      if (fpscr & fb::kAhp) {
        fpscr |= fb::kIoc;
        return std::uint16_t(sign | 0x7FFFu);
      }
      return std::uint16_t(sign | 0x7C00u);
    case FPType::kZero: return sign;
    default: return std::uint16_t(Round(kHalf, a.sign, a.mant, a.exp, false, fpscr));
  }
}

// The product is rounded before the addition, so there are two roundings, and the result can
// differ from Vfma on the same operands.
std::uint32_t Vmla(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
  return FPAdd(d, FPMul(n, m, fpscr), fpscr);
}

std::uint32_t Vmls(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
  // The rounded product is negated, not an operand: in RP and RM, rounding n * m and then negating
  // differs from rounding (-n) * m.
  return FPAdd(d, FPNeg(FPMul(n, m, fpscr)), fpscr);
}

std::uint32_t Vnmla(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
  const std::uint32_t product = FPMul(n, m, fpscr);
  return FPAdd(FPNeg(d), FPNeg(product), fpscr);
}

std::uint32_t Vnmls(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
  const std::uint32_t product = FPMul(n, m, fpscr);
  return FPAdd(FPNeg(d), product, fpscr);
}

std::uint32_t Vnmul(std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
  // Negation follows rounding, so the directed modes act on the sign of n * m.
  return FPNeg(FPMul(n, m, fpscr));
}

std::uint32_t Vfma(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
  return FPMulAdd(d, n, m, fpscr);
}

std::uint32_t Vfms(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
  // The product is exact inside FPMulAdd, so negating n negates it without a rounding effect. It
  // does happen before the NaN checks, so a NaN in n is propagated in its negated form.
  return FPMulAdd(d, FPNeg(n), m, fpscr);
}

std::uint32_t Vfnma(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
  return FPMulAdd(FPNeg(d), FPNeg(n), m, fpscr);
}

std::uint32_t Vfnms(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr) {
  return FPMulAdd(FPNeg(d), n, m, fpscr);
}

}  // namespace vboard::cpu::fp
