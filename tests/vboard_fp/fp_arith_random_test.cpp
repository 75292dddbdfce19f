// FPv4-SP arithmetic against the host's IEEE 754 arithmetic on seeded random
// operands biased to the edges (denormals, near overflow, ties, cancellation),
// in all four rounding modes. The host (SSE) agrees with the architecture
// wherever no NaN is involved and flush-to-zero is off, except for one
// point: it detects underflow after rounding, the architecture before. A
// result that rounded to the least normal number is therefore checked for
// UFC against the exact value instead. Flush-to-zero is checked by flushing
// the inputs and comparing the exact value (exact in double for add, subtract
// and multiply near the normal range) with 2^-126.
#include <cpuid.h>
#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "fp_arith.h"
#include "vboard/cpu/arch_state.h"

namespace {

using namespace vboard::cpu::fp;
namespace fb = vboard::cpu::fpscr_bits;

constexpr std::uint32_t kFlags = fb::kIoc | fb::kDzc | fb::kOfc | fb::kUfc | fb::kIxc | fb::kIdc;
constexpr int kHostModes[4] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
constexpr std::uint32_t kMinNormal = 0x00800000;

std::string Hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

bool IsNaN(std::uint32_t v) { return (v & 0x7F800000u) == 0x7F800000u && (v & 0x7FFFFFu); }
bool IsDenormal(std::uint32_t v) { return (v & 0x7F800000u) == 0 && (v & 0x7FFFFFu); }
float F(std::uint32_t v) { return std::bit_cast<float>(v); }
std::uint32_t B(float f) { return std::bit_cast<std::uint32_t>(f); }

// Operands from edge-heavy classes, never NaN.
std::uint32_t Operand(std::mt19937_64& g) {
  const std::uint32_t r = std::uint32_t(g());
  const std::uint32_t sign = std::uint32_t(g() & 1) << 31;
  const std::uint32_t frac = r & 0x7FFFFFu;
  std::uint32_t v;
  switch (g() % 9) {
    case 0: v = r & 0x7FFFFFFFu; break;                                    // anything
    case 1: v = ((120 + std::uint32_t(g() % 16)) << 23) | frac; break;     // near 1
    case 2: v = frac >> (g() % 23); break;                                 // denormal or zero
    case 3: v = ((1 + std::uint32_t(g() % 26)) << 23) | frac; break;       // small normal
    case 4: v = ((228 + std::uint32_t(g() % 27)) << 23) | frac; break;     // near overflow
    case 5: {
      const std::uint32_t special[] = {0, 1, 0x7FFFFF, kMinNormal, 0x7F7FFFFF, 0x7F800000, 0x3F800000,
                                       0x3F7FFFFF, 0x00800001};
      v = special[g() % 9];
      break;
    }
    case 6: v = (std::uint32_t(g() % 255) << 23) | (g() & 1 ? 0x7FFFFFu >> (g() % 24) : 1u << (g() % 23)); break;
    case 7: v = (std::uint32_t(g() % 255) << 23) | (frac & ~0xFFFu); break;  // short mantissas (exact results)
    default: v = ((100 + std::uint32_t(g() % 56)) << 23) | frac; break;
  }
  if ((v & 0x7F800000u) == 0x7F800000u) v &= 0xFF800000u;  // no NaN: infinity
  return v | sign;
}

std::uint32_t HostFlags() {
  std::uint32_t f = 0;
  if (std::fetestexcept(FE_INVALID)) f |= fb::kIoc;
  if (std::fetestexcept(FE_DIVBYZERO)) f |= fb::kDzc;
  if (std::fetestexcept(FE_OVERFLOW)) f |= fb::kOfc;
  if (std::fetestexcept(FE_UNDERFLOW)) f |= fb::kUfc;
  if (std::fetestexcept(FE_INEXACT)) f |= fb::kIxc;
  return f;
}

enum class Op { kAdd, kSub, kMul, kDiv, kSqrt, kFma };
const char* Name(Op op) {
  switch (op) {
    case Op::kAdd: return "FPAdd";
    case Op::kSub: return "FPSub";
    case Op::kMul: return "FPMul";
    case Op::kDiv: return "FPDiv";
    case Op::kSqrt: return "FPSqrt";
    case Op::kFma: return "FPMulAdd";
  }
  return "";
}

std::uint32_t Ours(Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& fpscr) {
  switch (op) {
    case Op::kAdd: return FPAdd(a, b, fpscr);
    case Op::kSub: return FPSub(a, b, fpscr);
    case Op::kMul: return FPMul(a, b, fpscr);
    case Op::kDiv: return FPDiv(a, b, fpscr);
    case Op::kSqrt: return FPSqrt(a, fpscr);
    case Op::kFma: return FPMulAdd(c, a, b, fpscr);
  }
  return 0;
}

// The host operation under rounding mode `mode`, its flags in FPSCR layout.
std::uint32_t Host(Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c, int mode, std::uint32_t& flags) {
  volatile float x = F(a), y = F(b), z = F(c);
  std::fesetround(mode);
  std::feclearexcept(FE_ALL_EXCEPT);
  float r = 0;
  switch (op) {
    case Op::kAdd: r = x + y; break;
    case Op::kSub: r = x - y; break;
    case Op::kMul: r = x * y; break;
    case Op::kDiv: r = x / y; break;
    case Op::kSqrt: r = std::sqrt(float(x)); break;
    case Op::kFma: r = std::fma(float(x), float(y), float(z)); break;
  }
  volatile float keep = r;
  flags = HostFlags();
  std::fesetround(FE_TONEAREST);
  return B(keep);
}

// Whether the exact result lies below 2^-126 in magnitude; false when it
// cannot be told from extended precision (fused multiply-add on the edge).
bool TinyBeforeRounding(Op op, std::uint32_t a, std::uint32_t b, std::uint32_t c, bool& known) {
  const long double x = F(a), y = F(b), z = F(c), min = std::ldexp(1.0L, -126);
  known = true;
  switch (op) {
    case Op::kAdd: return std::fabs(x + y) < min;  // exact: the sum is a multiple of 2^-149 below 2^-125
    case Op::kSub: return std::fabs(x - y) < min;
    case Op::kMul: return std::fabs(x * y) < min;  // exact: 48 bits
    case Op::kDiv: return std::fabs(x) < min * std::fabs(y);
    case Op::kSqrt: return false;
    case Op::kFma: {
      const long double s = std::fabs(z + x * y);
      known = s != min;
      return s < min;
    }
  }
  return false;
}

void CompareWithHost(Op op, int count, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  int failures = 0;
  for (int i = 0; i < count && failures < 10; ++i) {
    const std::uint32_t a = Operand(g), b = Operand(g), c = Operand(g);
    const int mode_index = int(g() % 4);
    std::uint32_t fpscr = std::uint32_t(mode_index) << fb::kRModeShift;
    const std::uint32_t ours = Ours(op, a, b, c, fpscr);
    std::uint32_t host_flags;
    const std::uint32_t host = Host(op, a, b, c, kHostModes[mode_index], host_flags);
    std::uint32_t expect = host;
    std::uint32_t expect_flags = host_flags;
    if (IsNaN(host)) expect = kDefaultNaN;  // the host's default NaN has the sign set
    if ((host & 0x7FFFFFFFu) == kMinNormal && (host_flags & fb::kIxc)) {
      bool known;
      const bool tiny = TinyBeforeRounding(op, a, b, c, known);
      if (!known) continue;
      expect_flags = (expect_flags & ~fb::kUfc) | (tiny ? fb::kUfc : 0u);
    }
    if (ours != expect || (fpscr & kFlags) != expect_flags) {
      ++failures;
      ADD_FAILURE() << Name(op) << " " << Hex(a) << ' ' << Hex(b) << ' ' << Hex(c) << " RMode " << mode_index
                    << ": got " << Hex(ours) << " flags " << Hex(fpscr & kFlags) << ", host " << Hex(expect)
                    << " flags " << Hex(expect_flags);
    }
  }
}

TEST(FpArithRandom, AddMatchesHost) { CompareWithHost(Op::kAdd, 400000, 1); }
TEST(FpArithRandom, SubMatchesHost) { CompareWithHost(Op::kSub, 400000, 2); }
TEST(FpArithRandom, MulMatchesHost) { CompareWithHost(Op::kMul, 400000, 3); }
TEST(FpArithRandom, DivMatchesHost) { CompareWithHost(Op::kDiv, 400000, 4); }
TEST(FpArithRandom, SqrtMatchesHost) { CompareWithHost(Op::kSqrt, 200000, 5); }
TEST(FpArithRandom, FusedMulAddMatchesHost) { CompareWithHost(Op::kFma, 400000, 6); }

// Flush-to-zero: inputs flushed to signed zeros with IDC, outputs whose exact
// value is below 2^-126 flushed to a signed zero with UFC only.
TEST(FpArithRandom, FlushToZeroAddSubMul) {
  std::mt19937_64 g(7);
  int failures = 0;
  const Op ops[] = {Op::kAdd, Op::kSub, Op::kMul};
  for (int i = 0; i < 300000 && failures < 10; ++i) {
    const Op op = ops[g() % 3];
    const std::uint32_t a = Operand(g), b = Operand(g);
    const int mode_index = int(g() % 4);
    std::uint32_t fpscr = fb::kFz | (std::uint32_t(mode_index) << fb::kRModeShift);
    const std::uint32_t ours = Ours(op, a, b, 0, fpscr);

    std::uint32_t idc = 0;
    auto flush = [&](std::uint32_t v) {
      if (!IsDenormal(v)) return v;
      idc = fb::kIdc;
      return v & 0x80000000u;
    };
    const std::uint32_t fa = flush(a), fb_ = flush(b);
    std::uint32_t flags;
    std::uint32_t expect = Host(op, fa, fb_, 0, kHostModes[mode_index], flags);
    if (IsNaN(expect)) expect = kDefaultNaN;
    const double x = F(fa), y = F(fb_);
    const double exact = op == Op::kAdd ? x + y : op == Op::kSub ? x - y : x * y;  // exact near 2^-126
    if (exact != 0 && std::fabs(exact) < 0x1p-126) {
      expect = exact < 0 ? 0x80000000u : 0u;
      flags = fb::kUfc;
    }
    flags |= idc;
    if (ours != expect || (fpscr & kFlags) != flags) {
      ++failures;
      ADD_FAILURE() << Name(op) << " FZ " << Hex(a) << ' ' << Hex(b) << " RMode " << mode_index << ": got "
                    << Hex(ours) << " flags " << Hex(fpscr & kFlags) << ", expected " << Hex(expect) << " flags "
                    << Hex(flags);
    }
  }
}

// Float to integer and fixed point against long double arithmetic: the
// scaled value is exact there, rintl rounds it under the host's mode.
TEST(FpArithRandom, ToFixedMatchesExtendedPrecision) {
  std::mt19937_64 g(8);
  int failures = 0;
  for (int i = 0; i < 300000 && failures < 10; ++i) {
    std::uint32_t op = Operand(g);
    if (g() % 4 == 0) op = B(std::ldexp(float(std::int32_t(g())), -int(g() % 40)));  // near integers
    const bool is_unsigned = g() & 1;
    const int m_bits = g() & 1 ? 32 : 16;
    const int fbits = int(g() % (m_bits + 1));
    const bool round_zero = g() & 1;
    const int mode_index = int(g() % 4);
    std::uint32_t fpscr = std::uint32_t(mode_index) << fb::kRModeShift;
    const std::uint32_t ours = FPToFixed(op, m_bits, fbits, is_unsigned, round_zero, fpscr);

    const long double x = std::ldexp(static_cast<long double>(F(op)), fbits);
    std::fesetround(kHostModes[round_zero ? 3 : mode_index]);
    const long double r = std::nearbyint(x);
    std::fesetround(FE_TONEAREST);
    const long double lo = is_unsigned ? 0.0L : -std::ldexp(1.0L, m_bits - 1);
    const long double hi = is_unsigned ? std::ldexp(1.0L, m_bits) - 1 : std::ldexp(1.0L, m_bits - 1) - 1;
    std::int64_t expect;
    std::uint32_t flags = 0;
    if (r < lo) {
      expect = std::int64_t(lo);
      flags = fb::kIoc;
    } else if (r > hi) {
      expect = std::int64_t(hi);
      flags = fb::kIoc;
    } else {
      expect = std::int64_t(r);
      if (r != x) flags = fb::kIxc;
    }
    if (ours != std::uint32_t(std::int32_t(expect)) || (fpscr & kFlags) != flags) {
      ++failures;
      ADD_FAILURE() << "FPToFixed " << Hex(op) << " M " << m_bits << " fbits " << fbits << " unsigned "
                    << is_unsigned << " rz " << round_zero << " RMode " << mode_index << ": got " << Hex(ours)
                    << " flags " << Hex(fpscr & kFlags) << ", expected " << Hex(std::uint32_t(expect)) << " flags "
                    << Hex(flags);
    }
  }
}

// Fixed point to float: the value is exact in double, the conversion to
// float is the one rounding.
TEST(FpArithRandom, FromFixedMatchesHost) {
  std::mt19937_64 g(9);
  int failures = 0;
  for (int i = 0; i < 300000 && failures < 10; ++i) {
    std::uint32_t op = std::uint32_t(g());
    if (g() & 1) op >>= g() % 32;
    const bool is_unsigned = g() & 1;
    const int m_bits = g() & 1 ? 32 : 16;
    const int fbits = int(g() % (m_bits + 1));
    const int mode_index = int(g() % 4);
    std::uint32_t fpscr = std::uint32_t(mode_index) << fb::kRModeShift;
    const std::uint32_t ours = FixedToFP(op, m_bits, fbits, is_unsigned, false, fpscr);

    double v;
    if (m_bits == 16) {
      v = is_unsigned ? double(op & 0xFFFFu) : double(std::int16_t(op & 0xFFFFu));
    } else {
      v = is_unsigned ? double(op) : double(std::int32_t(op));
    }
    volatile double scaled = std::ldexp(v, -fbits);
    std::fesetround(kHostModes[mode_index]);
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile float f = float(scaled);
    const std::uint32_t flags = HostFlags();
    std::fesetround(FE_TONEAREST);
    if (ours != B(f) || (fpscr & kFlags) != flags) {
      ++failures;
      ADD_FAILURE() << "FixedToFP " << Hex(op) << " M " << m_bits << " fbits " << fbits << " unsigned "
                    << is_unsigned << " RMode " << mode_index << ": got " << Hex(ours) << ", host " << Hex(B(f));
    }
  }
}

// Every half-precision value, IEEE and alternative format, converts exactly.
TEST(FpArithRandom, EveryHalfConvertsExactly) {
  for (const bool ahp : {false, true}) {
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
      const bool nan_or_inf = ((h >> 10) & 0x1F) == 0x1F && !ahp;
      if (nan_or_inf) continue;  // the case table covers them
      std::uint32_t fpscr = (ahp ? fb::kAhp : 0u) | fb::kFz;
      const std::uint32_t ours = FPHalfToSingle(std::uint16_t(h), fpscr);
      const int e = int((h >> 10) & 0x1F), frac = int(h & 0x3FF);
      const double mag = e == 0 ? std::ldexp(double(frac), -24) : std::ldexp(double(frac | 0x400), e - 25);
      const float expect = float((h & 0x8000) ? -mag : mag);
      ASSERT_EQ(Hex(ours), Hex(B(expect))) << "half " << h << " AHP " << ahp;
      ASSERT_EQ(fpscr & kFlags, 0u) << "half " << h;
    }
  }
}

// Single to IEEE half against the host's F16C conversion (which also detects
// underflow after rounding: a result of the least normal half is checked
// against the exact value).
__attribute__((target("f16c"))) std::uint16_t HostToHalf(float f, int mode_index, std::uint32_t& flags) {
  volatile float x = f;
  std::feclearexcept(FE_ALL_EXCEPT);
  __m128i r;
  switch (mode_index) {
    case 0: r = _mm_cvtps_ph(_mm_set_ss(x), _MM_FROUND_TO_NEAREST_INT); break;
    case 1: r = _mm_cvtps_ph(_mm_set_ss(x), _MM_FROUND_TO_POS_INF); break;
    case 2: r = _mm_cvtps_ph(_mm_set_ss(x), _MM_FROUND_TO_NEG_INF); break;
    default: r = _mm_cvtps_ph(_mm_set_ss(x), _MM_FROUND_TO_ZERO); break;
  }
  volatile std::uint16_t h = std::uint16_t(_mm_extract_epi16(r, 0));
  flags = HostFlags();
  return h;
}

TEST(FpArithRandom, SingleToHalfMatchesHost) {
  // CPUID leaf 1, ECX bit 29 (clang 14's __builtin_cpu_supports has no "f16c").
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_F16C)) GTEST_SKIP() << "host has no F16C";
  std::mt19937_64 g(10);
  int failures = 0;
  for (int i = 0; i < 300000 && failures < 10; ++i) {
    std::uint32_t op = Operand(g);
    if (g() & 1) op = (op & 0x80000000u) | ((97 + std::uint32_t(g() % 50)) << 23) | (op & 0x7FFFFFu);  // half range
    const int mode_index = int(g() % 4);
    std::uint32_t fpscr = std::uint32_t(mode_index) << fb::kRModeShift;
    const std::uint32_t ours = FPSingleToHalf(op, fpscr);
    std::uint32_t flags;
    const std::uint16_t host = HostToHalf(F(op), mode_index, flags);
    flags &= ~fb::kIdc;
    if ((host & 0x7FFFu) == 0x0400u && (flags & fb::kIxc)) {
      const bool tiny = std::fabs(double(F(op))) < 0x1p-14;
      flags = (flags & ~fb::kUfc) | (tiny ? fb::kUfc : 0u);
    }
    if (ours != host || (fpscr & kFlags) != flags) {
      ++failures;
      ADD_FAILURE() << "FPSingleToHalf " << Hex(op) << " RMode " << mode_index << ": got " << Hex(ours) << " flags "
                    << Hex(fpscr & kFlags) << ", host " << Hex(host) << " flags " << Hex(flags);
    }
  }
}

// Comparison against the host's ordered comparisons.
TEST(FpArithRandom, CompareMatchesHost) {
  std::mt19937_64 g(11);
  for (int i = 0; i < 200000; ++i) {
    const std::uint32_t a = Operand(g), b = g() % 8 == 0 ? Operand(g) ^ 0x80000000u : Operand(g);
    std::uint32_t fpscr = 0;
    const std::uint32_t nzcv = FPCompare(a, b, true, fpscr);
    const float x = F(a), y = F(b);
    const std::uint32_t expect = x == y ? 0x60000000u : x < y ? 0x80000000u : 0x20000000u;
    ASSERT_EQ(Hex(nzcv), Hex(expect)) << Hex(a) << ' ' << Hex(b);
    ASSERT_EQ(fpscr & kFlags, 0u);
  }
}

}  // namespace

namespace {

// The host-arithmetic paths against the integer paths they stand in for, on
// operands around every boundary of their conditions: cancellation, sums
// that are not exact in double, products and quotients at 2^-126 and at the
// overflow threshold, zeros, denormals, infinities and NaNs, in every FPSCR
// mode (RMode, FZ, DN, AHP).
TEST(FpArithRandom, FastPathsEqualTheIntegerPaths) {
  std::mt19937_64 g(12);
  auto near = [&](std::uint32_t v) { return v + std::uint32_t(g() % 5) - 2u; };
  int failures = 0;
  for (int i = 0; i < 600000 && failures < 10; ++i) {
    std::uint32_t a = Operand(g), b = Operand(g), c = Operand(g);
    if (g() % 16 == 0) (g() & 1 ? a : b) = 0x7F800000u | std::uint32_t(g() & 0x807FFFFFu) | 1u;  // a NaN
    switch (g() % 6) {
      case 0: b = near(a) ^ 0x80000000u; break;                          // cancellation
      case 1: b = (a & 0x807FFFFFu) | std::uint32_t(g() % 60) << 23; break;  // far apart
      case 2: a = ((63 + std::uint32_t(g() % 3)) << 23) | (a & 0x807FFFFFu); b = near(a); break;  // product near 2^-126
      case 3: a = ((191 + std::uint32_t(g() % 3)) << 23) | (a & 0x807FFFFFu); b = near(a); break;  // near overflow
      case 4: c = near(std::bit_cast<std::uint32_t>(-F(a) * F(b))); break;  // fused sum near zero
      default: break;
    }
    const std::uint32_t mode = std::uint32_t(g()) & (fb::kAhp | fb::kDn | fb::kFz | fb::kRModeMask | fb::kIxc | fb::kUfc);
    std::uint32_t f1 = mode, f2 = mode;
    const std::uint32_t fast[] = {FPAdd(a, b, f1), FPSub(a, b, f1), FPMul(a, b, f1), FPDiv(a, b, f1),
                                  FPSqrt(a, f1), FPMulAdd(c, a, b, f1)};
    const std::uint32_t slow[] = {soft::FPAdd(a, b, f2), soft::FPSub(a, b, f2), soft::FPMul(a, b, f2),
                                  soft::FPDiv(a, b, f2), soft::FPSqrt(a, f2), soft::FPMulAdd(c, a, b, f2)};
    bool same = f1 == f2;
    for (int k = 0; k < 6; ++k) same &= fast[k] == slow[k];
    if (!same) {
      ++failures;
      std::string diff;
      for (int k = 0; k < 6; ++k) {
        diff += ' ';
        diff += Hex(fast[k]);
        if (fast[k] != slow[k]) {
          diff += "!=";
          diff += Hex(slow[k]);
        }
      }
      ADD_FAILURE() << Hex(a) << ' ' << Hex(b) << ' ' << Hex(c) << " mode " << Hex(mode) << ":" << diff
                    << " flags " << Hex(f1) << " vs " << Hex(f2);
    }
  }
}

// The host paths of the comparison and the fixed-point conversions against
// the integer paths: NaNs (quiet and signalling), denormals, zeros and
// infinities among the operands, values around every saturation bound and
// around the integers for the conversions to fixed point, integers around
// the rounding boundaries of single precision for the conversions from it;
// every FPSCR mode, every destination size and signedness, every number of
// fraction bits.
TEST(FpArithRandom, CompareAndConversionFastPathsEqualTheIntegerPaths) {
  std::mt19937_64 g(13);
  auto operand = [&]() -> std::uint32_t {
    switch (g() % 8) {
      case 0: return 0x7F800000u | std::uint32_t(g() & 0x807FFFFFu) | 1u;  // NaN, quiet or signalling
      case 1: return std::uint32_t(g()) & 0x807FFFFFu;                      // denormal or zero
      default: return Operand(g);
    }
  };
  // A single near (bound + offset) * 2^-fraction_bits.
  auto near_bound = [&](int m_bits, int fraction_bits) {
    const double bounds[] = {0.0, 0.5, 1.0, 1.5, std::ldexp(1.0, m_bits - 1), std::ldexp(1.0, m_bits)};
    double x = bounds[g() % 6] * (g() & 1 ? -1.0 : 1.0) + double(int(g() % 5) - 2);
    const std::uint32_t v = B(float(std::ldexp(x, -fraction_bits)));
    return v + std::uint32_t(g() % 5) - 2u;
  };
  auto integer = [&]() -> std::uint32_t {
    switch (g() % 5) {
      case 0: {
        const std::uint32_t edges[] = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x8000u, 0x7FFFu, 0xFFFFu};
        return edges[g() % 8];
      }
      case 1: return (std::uint32_t(1) << (g() % 32)) + std::uint32_t(g() % 9) - 4u;  // powers of two
      case 2: return std::uint32_t(g()) & 0xFFFFu;
      default: return std::uint32_t(g()) >> (g() % 32);
    }
  };
  int failures = 0;
  for (int i = 0; i < 400000 && failures < 10; ++i) {
    const std::uint32_t mode = std::uint32_t(g()) & (fb::kAhp | fb::kDn | fb::kFz | fb::kRModeMask | 0x9Fu);
    const int m_bits = g() & 1 ? 32 : 16;
    const int fraction_bits = int(g() % std::uint64_t(m_bits + 1));
    const bool is_unsigned = g() & 1, flag = g() & 1;
    const std::uint32_t a = operand(), b = g() % 4 == 0 ? a ^ (std::uint32_t(g() % 2) << 31) : operand();
    const std::uint32_t fix = g() % 3 ? near_bound(m_bits, fraction_bits) : operand();
    const std::uint32_t n = integer();
    std::uint32_t f1[3] = {mode, mode, mode}, f2[3] = {mode, mode, mode};
    const std::uint32_t fast[3] = {FPCompare(a, b, flag, f1[0]),
                                   FPToFixed(fix, m_bits, fraction_bits, is_unsigned, flag, f1[1]),
                                   FixedToFP(n, m_bits, fraction_bits, is_unsigned, flag, f1[2])};
    const std::uint32_t slow[3] = {soft::FPCompare(a, b, flag, f2[0]),
                                   soft::FPToFixed(fix, m_bits, fraction_bits, is_unsigned, flag, f2[1]),
                                   soft::FixedToFP(n, m_bits, fraction_bits, is_unsigned, flag, f2[2])};
    const char* names[3] = {"FPCompare", "FPToFixed", "FixedToFP"};
    for (int k = 0; k < 3; ++k) {
      if (fast[k] == slow[k] && f1[k] == f2[k]) continue;
      ++failures;
      ADD_FAILURE() << names[k] << " " << Hex(a) << ' ' << Hex(b) << ' ' << Hex(fix) << ' ' << Hex(n) << " M "
                    << m_bits << " fbits " << fraction_bits << " unsigned " << is_unsigned << " flag " << flag
                    << " mode " << Hex(mode) << ": " << Hex(fast[k]) << " vs " << Hex(slow[k]) << " flags "
                    << Hex(f1[k]) << " vs " << Hex(f2[k]);
    }
  }
}

}  // namespace
