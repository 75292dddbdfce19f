// FPv4-SP arithmetic against cases worked from the Armv7-M pseudocode
// (FPUnpack, FPProcessNaNs, FPRound and the operation functions): signed
// zeros, denormals with and without flush-to-zero, overflow in each rounding
// mode, underflow detected before rounding, NaN propagation order with
// payloads, default NaN, and the order of negations of the multiply-accumulate
// instructions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fp_arith.h"
#include "vboard/cpu/arch_state.h"

namespace {

using namespace vboard::cpu::fp;
namespace fb = vboard::cpu::fpscr_bits;

// Feeds raw 32-bit patterns to the floating-point functions and compares result and exception
// flags bit for bit, so the sign of a zero and the payload of a NaN count too. A row holds
// operands, a starting FPSCR and the expected outcome. Each test copies that FPSCR and passes the
// copy to the function, which reads its modes from it and adds flags to it; afterwards the copy is
// masked with kFlags to compare the flags. Three tables, for arithmetic, integer and fixed-point
// conversions, and half precision, are walked by one loop each, and a failure reports the row
// counted from zero. Comparison, flag accumulation and the pure bit operations have small tests of
// their own.
constexpr std::uint32_t RN = 0u << fb::kRModeShift, RP = 1u << fb::kRModeShift,
                        RM = 2u << fb::kRModeShift, RZ = 3u << fb::kRModeShift;
// Mode bits that rows combine with a rounding mode: flush-to-zero, default NaN and the alternative
// half-precision format. RN is zero, so RN | kFZ has the same value as kFZ and only spells the
// rounding mode out.
constexpr std::uint32_t kFZ = fb::kFz, kDN = fb::kDn, kAHP = fb::kAhp;
// The cumulative exception flags: invalid operation, division by zero, overflow, underflow,
// inexact and input denormal. The short names keep the table rows on one line.
constexpr std::uint32_t IOC = fb::kIoc, DZC = fb::kDzc, OFC = fb::kOfc, UFC = fb::kUfc,
                        IXC = fb::kIxc, IDC = fb::kIdc;
// Splits an FPSCR value into flags and everything else. Table rows must start with all of these
// bits clear, because the loops expect the part outside the mask to equal the row's whole starting
// value.
constexpr std::uint32_t kFlags = IOC | DZC | OFC | UFC | IXC | IDC;

// Comparing these strings instead of the numbers makes a failure print bit patterns, where sign,
// exponent and fraction can be read off, rather than decimal integers.
std::string Hex(std::uint32_t v) {
  // The text takes ten characters and the terminator, so 16 is enough for any 32-bit value.
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// kFma selects the plain fused operation FPMulAdd. The names starting with kV select functions for
// whole instructions, which add their own negations and, for kVmla, kVmls, kVnmla and kVnmls, a
// separate rounding of the product.
enum class Op { kAdd, kSub, kMul, kDiv, kSqrt, kFma, kVmla, kVmls, kVnmla, kVnmls, kVnmul,
                kVfma, kVfms, kVfnma, kVfnms };

// Rows are filled by position, so the order of these fields must not change. An operand the
// operation does not take is written as zero and never read: kSqrt uses only a, the two-operand
// operations a and b. The flags field is the complete expected set, so a flag raised in excess
// fails a row just like a missing one.
struct ArithCase {
  Op op;
  std::uint32_t a, b, c, fpscr, result, flags;
};

// a, b, c are the operands in the order of the function (for the
// multiply-accumulates: d, n, m).
const ArithCase kArith[] = {
    {Op::kAdd, 0x3F800000, 0x3F800000, 0x00000000, RN, 0x40000000, 0},  // exact
    {Op::kAdd, 0x3F800000, 0x3F800000, 0x00000000, RP, 0x40000000, 0},  // exact
    {Op::kAdd, 0x3F800000, 0x3F800000, 0x00000000, RM, 0x40000000, 0},  // exact
    {Op::kAdd, 0x3F800000, 0x3F800000, 0x00000000, RZ, 0x40000000, 0},  // exact
    {Op::kAdd, 0x00000000, 0x80000000, 0x00000000, RN, 0x00000000, 0},  // opposite zeros: sign from RMode
    {Op::kAdd, 0x00000000, 0x80000000, 0x00000000, RP, 0x00000000, 0},  // opposite zeros: sign from RMode
    {Op::kAdd, 0x00000000, 0x80000000, 0x00000000, RM, 0x80000000, 0},  // opposite zeros: sign from RMode
    {Op::kAdd, 0x00000000, 0x80000000, 0x00000000, RZ, 0x00000000, 0},  // opposite zeros: sign from RMode
    {Op::kAdd, 0x3F800000, 0xBF800000, 0x00000000, RN, 0x00000000, 0},  // exact cancellation
    {Op::kAdd, 0x3F800000, 0xBF800000, 0x00000000, RP, 0x00000000, 0},  // exact cancellation
    {Op::kAdd, 0x3F800000, 0xBF800000, 0x00000000, RM, 0x80000000, 0},  // exact cancellation
    {Op::kAdd, 0x3F800000, 0xBF800000, 0x00000000, RZ, 0x00000000, 0},  // exact cancellation
    {Op::kAdd, 0x80000000, 0x80000000, 0x00000000, RN, 0x80000000, 0},  // same-signed zeros
    {Op::kAdd, 0x7F800000, 0xFF800000, 0x00000000, RN, 0x7FC00000, IOC},  // inf - inf
    {Op::kAdd, 0xFF800000, 0x3F800000, 0x00000000, RN, 0xFF800000, 0},
    {Op::kSub, 0x7F800000, 0x7F800000, 0x00000000, RN, 0x7FC00000, IOC},  // inf - inf
    {Op::kSub, 0x7F800000, 0xFF800000, 0x00000000, RN, 0x7F800000, 0},
    {Op::kSub, 0x00000000, 0x00000000, 0x00000000, RM, 0x80000000, 0},  // x - x is -0 in RM
    {Op::kSub, 0x00000000, 0x80000000, 0x00000000, RN, 0x00000000, 0},
    {Op::kAdd, 0x7FC00011, 0xFF812345, 0x00000000, RN, 0xFFC12345, IOC},  // signalling NaN first
    {Op::kAdd, 0x7FC00011, 0xFF812345, 0x00000000, RN | kDN, 0x7FC00000, IOC},
    {Op::kAdd, 0xFFC00123, 0x3F800000, 0x00000000, RN, 0xFFC00123, 0},  // quiet NaN kept
    {Op::kAdd, 0x3F800000, 0xFFC00123, 0x00000000, RN | kDN, 0x7FC00000, 0},
    {Op::kAdd, 0x7FC00011, 0xFFC00123, 0x00000000, RN, 0x7FC00011, 0},  // first quiet NaN
    {Op::kAdd, 0x7F800022, 0xFF812345, 0x00000000, RN, 0x7FC00022, IOC},  // first signalling NaN
    {Op::kAdd, 0x7F800000, 0x7F800022, 0x00000000, RN, 0x7FC00022, IOC},
    {Op::kAdd, 0x7F7FFFFF, 0x7F7FFFFF, 0x00000000, RN, 0x7F800000, OFC | IXC},  // overflow
    {Op::kAdd, 0x7F7FFFFF, 0x7F7FFFFF, 0x00000000, RP, 0x7F800000, OFC | IXC},  // overflow
    {Op::kAdd, 0x7F7FFFFF, 0x7F7FFFFF, 0x00000000, RM, 0x7F7FFFFF, OFC | IXC},  // overflow
    {Op::kAdd, 0x7F7FFFFF, 0x7F7FFFFF, 0x00000000, RZ, 0x7F7FFFFF, OFC | IXC},  // overflow
    {Op::kAdd, 0xFF7FFFFF, 0xFF7FFFFF, 0x00000000, RN, 0xFF800000, OFC | IXC},  // overflow
    {Op::kAdd, 0xFF7FFFFF, 0xFF7FFFFF, 0x00000000, RP, 0xFF7FFFFF, OFC | IXC},  // overflow
    {Op::kAdd, 0xFF7FFFFF, 0xFF7FFFFF, 0x00000000, RM, 0xFF800000, OFC | IXC},  // overflow
    {Op::kAdd, 0xFF7FFFFF, 0xFF7FFFFF, 0x00000000, RZ, 0xFF7FFFFF, OFC | IXC},  // overflow
    {Op::kAdd, 0x7F7FFFFF, 0x73000000, 0x00000000, RN, 0x7F800000, OFC | IXC},  // half ulp above max: ties to even overflows
    {Op::kAdd, 0x7F7FFFFF, 0x72FFFFFF, 0x00000000, RN, 0x7F7FFFFF, IXC},  // just under half ulp
    {Op::kAdd, 0x7F7FFFFF, 0x72FFFFFF, 0x00000000, RP, 0x7F800000, OFC | IXC},
    {Op::kAdd, 0x00000001, 0x00000001, 0x00000000, RN, 0x00000002, 0},  // denormals add exactly: no UFC
    {Op::kAdd, 0x00000001, 0x00000001, 0x00000000, RN | kFZ, 0x00000000, IDC},  // inputs flushed
    {Op::kAdd, 0x80000001, 0x80000001, 0x00000000, RN | kFZ, 0x80000000, IDC},  // flushed to -0
    {Op::kSub, 0x00800001, 0x00800000, 0x00000000, RN, 0x00000001, 0},  // denormal result, exact
    {Op::kSub, 0x00800001, 0x00800000, 0x00000000, RN | kFZ, 0x00000000, UFC},  // output flushed: UFC without IXC
    {Op::kAdd, 0x3F800000, 0x00000001, 0x00000000, RN | kFZ, 0x3F800000, IDC},  // flushed input: IDC only
    {Op::kAdd, 0x3F800000, 0x00000001, 0x00000000, RN, 0x3F800000, IXC},
    {Op::kAdd, 0x3F800000, 0x00000001, 0x00000000, RP, 0x3F800001, IXC},
    {Op::kAdd, 0xBF800000, 0x00000001, 0x00000000, RM, 0xBF800000, IXC},
    {Op::kAdd, 0x4B000000, 0x3F000000, 0x00000000, RN, 0x4B000000, IXC},  // 2^23 + 0.5: tie to even
    {Op::kAdd, 0x4B000001, 0x3F000000, 0x00000000, RN, 0x4B000002, IXC},  // tie to even (up)
    {Op::kMul, 0x3F7FFFFF, 0x00800000, 0x00000000, RN, 0x00800000, UFC | IXC},  // tiny before rounding
    {Op::kMul, 0x3F7FFFFF, 0x00800000, 0x00000000, RP, 0x00800000, UFC | IXC},  // tiny before rounding
    {Op::kMul, 0x3F7FFFFF, 0x00800000, 0x00000000, RM, 0x007FFFFF, UFC | IXC},  // tiny before rounding
    {Op::kMul, 0x3F7FFFFF, 0x00800000, 0x00000000, RZ, 0x007FFFFF, UFC | IXC},  // tiny before rounding
    {Op::kMul, 0x3F7FFFFF, 0x00800000, 0x00000000, RN | kFZ, 0x00000000, UFC},  // flushed although it rounds to min normal
    {Op::kMul, 0x00000001, 0x3F000000, 0x00000000, RN, 0x00000000, UFC | IXC},  // half the least denormal
    {Op::kMul, 0x00000001, 0x3F000000, 0x00000000, RP, 0x00000001, UFC | IXC},  // half the least denormal
    {Op::kMul, 0x00000001, 0x3F000000, 0x00000000, RM, 0x00000000, UFC | IXC},  // half the least denormal
    {Op::kMul, 0x00000001, 0x3F000000, 0x00000000, RZ, 0x00000000, UFC | IXC},  // half the least denormal
    {Op::kMul, 0x80000001, 0x3F000000, 0x00000000, RN, 0x80000000, UFC | IXC},
    {Op::kMul, 0x80000001, 0x3F000000, 0x00000000, RP, 0x80000000, UFC | IXC},
    {Op::kMul, 0x80000001, 0x3F000000, 0x00000000, RM, 0x80000001, UFC | IXC},
    {Op::kMul, 0x80000001, 0x3F000000, 0x00000000, RZ, 0x80000000, UFC | IXC},
    {Op::kMul, 0x00000001, 0x3FC00000, 0x00000000, RN, 0x00000002, UFC | IXC},  // denormal tie to even
    {Op::kMul, 0x00000001, 0x3F800000, 0x00000000, RN, 0x00000001, 0},  // exact denormal: no UFC
    {Op::kMul, 0x80000001, 0x3F800000, 0x00000000, RN | kFZ, 0x80000000, IDC},
    {Op::kMul, 0x0D800000, 0x0D800000, 0x00000000, RN, 0x00000000, UFC | IXC},  // 2^-100 squared underflows
    {Op::kMul, 0x0D800000, 0x0D800000, 0x00000000, RP, 0x00000001, UFC | IXC},  // 2^-100 squared underflows
    {Op::kMul, 0x0D800000, 0x0D800000, 0x00000000, RM, 0x00000000, UFC | IXC},  // 2^-100 squared underflows
    {Op::kMul, 0x0D800000, 0x0D800000, 0x00000000, RZ, 0x00000000, UFC | IXC},  // 2^-100 squared underflows
    {Op::kMul, 0x00000000, 0x7F800000, 0x00000000, RN, 0x7FC00000, IOC},  // 0 * inf
    {Op::kMul, 0x80000000, 0x40A00000, 0x00000000, RN, 0x80000000, 0},
    {Op::kMul, 0xFF800000, 0xC0000000, 0x00000000, RN, 0x7F800000, 0},
    {Op::kMul, 0x00000001, 0x7F800000, 0x00000000, RN | kFZ, 0x7FC00000, IOC | IDC},  // flushed denormal * inf
    {Op::kMul, 0x7F7FFFFF, 0x40000000, 0x00000000, RZ, 0x7F7FFFFF, OFC | IXC},
    {Op::kMul, 0x3F800001, 0x3F800001, 0x00000000, RN, 0x3F800002, IXC},
    {Op::kMul, 0xFF812345, 0x7FC00011, 0x00000000, RN | kDN, 0x7FC00000, IOC},
    {Op::kDiv, 0x3F800000, 0x00000000, 0x00000000, RN, 0x7F800000, DZC},  // division by zero
    {Op::kDiv, 0xBF800000, 0x00000000, 0x00000000, RN, 0xFF800000, DZC},
    {Op::kDiv, 0x3F800000, 0x80000000, 0x00000000, RN, 0xFF800000, DZC},
    {Op::kDiv, 0x00000000, 0x00000000, 0x00000000, RN, 0x7FC00000, IOC},
    {Op::kDiv, 0x7F800000, 0xFF800000, 0x00000000, RN, 0x7FC00000, IOC},
    {Op::kDiv, 0x7F800000, 0x00000000, 0x00000000, RN, 0x7F800000, 0},  // inf / 0: no DZC
    {Op::kDiv, 0x00000000, 0xFF800000, 0x00000000, RN, 0x80000000, 0},
    {Op::kDiv, 0x3F800000, 0x40400000, 0x00000000, RN, 0x3EAAAAAB, IXC},  // 1/3
    {Op::kDiv, 0x3F800000, 0x40400000, 0x00000000, RP, 0x3EAAAAAB, IXC},  // 1/3
    {Op::kDiv, 0x3F800000, 0x40400000, 0x00000000, RM, 0x3EAAAAAA, IXC},  // 1/3
    {Op::kDiv, 0x3F800000, 0x40400000, 0x00000000, RZ, 0x3EAAAAAA, IXC},  // 1/3
    {Op::kDiv, 0xBF800000, 0x40400000, 0x00000000, RN, 0xBEAAAAAB, IXC},  // -1/3
    {Op::kDiv, 0xBF800000, 0x40400000, 0x00000000, RP, 0xBEAAAAAA, IXC},  // -1/3
    {Op::kDiv, 0xBF800000, 0x40400000, 0x00000000, RM, 0xBEAAAAAB, IXC},  // -1/3
    {Op::kDiv, 0xBF800000, 0x40400000, 0x00000000, RZ, 0xBEAAAAAA, IXC},  // -1/3
    {Op::kDiv, 0x3F800000, 0x00000001, 0x00000000, RN | kFZ, 0x7F800000, DZC | IDC},  // flushed divisor
    {Op::kDiv, 0x3F800000, 0x00000001, 0x00000000, RN, 0x7F800000, OFC | IXC},  // overflow
    {Op::kDiv, 0x00800000, 0x4B000000, 0x00000000, RN, 0x00000001, 0},  // exact denormal quotient
    {Op::kDiv, 0x00800000, 0x4B400000, 0x00000000, RN, 0x00000001, UFC | IXC},  // inexact denormal quotient
    {Op::kDiv, 0x00800000, 0x4B400000, 0x00000000, RN | kFZ, 0x00000000, UFC},
    {Op::kDiv, 0x7FC00011, 0x00000000, 0x00000000, RN, 0x7FC00011, 0},
    {Op::kSqrt, 0x80000000, 0x00000000, 0x00000000, RN, 0x80000000, 0},
    {Op::kSqrt, 0xBF800000, 0x00000000, 0x00000000, RN, 0x7FC00000, IOC},
    {Op::kSqrt, 0x7F800000, 0x00000000, 0x00000000, RN, 0x7F800000, 0},
    {Op::kSqrt, 0xFF800000, 0x00000000, 0x00000000, RN, 0x7FC00000, IOC},
    {Op::kSqrt, 0x40000000, 0x00000000, 0x00000000, RN, 0x3FB504F3, IXC},  // sqrt 2
    {Op::kSqrt, 0x40000000, 0x00000000, 0x00000000, RP, 0x3FB504F4, IXC},  // sqrt 2
    {Op::kSqrt, 0x40000000, 0x00000000, 0x00000000, RM, 0x3FB504F3, IXC},  // sqrt 2
    {Op::kSqrt, 0x40000000, 0x00000000, 0x00000000, RZ, 0x3FB504F3, IXC},  // sqrt 2
    {Op::kSqrt, 0x40800000, 0x00000000, 0x00000000, RN, 0x40000000, 0},  // exact
    {Op::kSqrt, 0x00000001, 0x00000000, 0x00000000, RN, 0x1A3504F3, IXC},
    {Op::kSqrt, 0x00000001, 0x00000000, 0x00000000, RN | kFZ, 0x00000000, IDC},
    {Op::kSqrt, 0x80000001, 0x00000000, 0x00000000, RN | kFZ, 0x80000000, IDC},
    {Op::kSqrt, 0x80000001, 0x00000000, 0x00000000, RN, 0x7FC00000, IOC},
    {Op::kSqrt, 0x7F800022, 0x00000000, 0x00000000, RN, 0x7FC00022, IOC},
    {Op::kSqrt, 0xFFC00123, 0x00000000, 0x00000000, RN | kDN, 0x7FC00000, 0},
    {Op::kSqrt, 0x7F7FFFFF, 0x00000000, 0x00000000, RN, 0x5F7FFFFF, IXC},
    {Op::kFma, 0x7FC00011, 0x00000000, 0x7F800000, RN, 0x7FC00000, IOC},  // quiet NaN addend with 0 * inf
    {Op::kFma, 0x7F800022, 0x00000000, 0x7F800000, RN, 0x7FC00022, IOC},
    {Op::kFma, 0x3F800000, 0x00000000, 0x7F800000, RN, 0x7FC00000, IOC},
    {Op::kFma, 0x3F800000, 0x7F800022, 0xFFC00123, RN, 0x7FC00022, IOC},
    {Op::kFma, 0xFFC00123, 0x7F800022, 0x3F800000, RN, 0x7FC00022, IOC},  // signalling multiplicand before quiet addend
    {Op::kFma, 0x7F800000, 0xFF800000, 0x3F800000, RN, 0x7FC00000, IOC},  // inf - inf
    {Op::kFma, 0xFF800000, 0x3F800000, 0x3F800000, RN, 0xFF800000, 0},
    {Op::kFma, 0x00000000, 0x80000000, 0x3F800000, RN, 0x00000000, 0},  // +0 + -0
    {Op::kFma, 0x00000000, 0x80000000, 0x3F800000, RM, 0x80000000, 0},
    {Op::kFma, 0x80000000, 0x80000000, 0x3F800000, RN, 0x80000000, 0},
    {Op::kFma, 0xBF800000, 0x3F800001, 0x3F800001, RN, 0x34800000, IXC},  // one rounding
    {Op::kVmla, 0xBF800000, 0x3F800001, 0x3F800001, RN, 0x34800000, IXC},  // two roundings
    {Op::kFma, 0xBF800000, 0x3F800003, 0x3F800003, RN, 0x35400002, IXC},
    {Op::kVmla, 0xBF800000, 0x3F800003, 0x3F800003, RN, 0x35400000, IXC},
    {Op::kFma, 0xB3800000, 0x3F800000, 0x33800000, RN, 0x00000000, 0},  // exact zero sum
    {Op::kFma, 0xB3800000, 0x3F800000, 0x33800000, RM, 0x80000000, 0},
    {Op::kFma, 0x00000001, 0x00800000, 0x00800000, RN, 0x00000001, UFC | IXC},  // tiny product plus denormal
    {Op::kFma, 0x00000001, 0x00800000, 0x00800000, RN | kFZ, 0x00000000, UFC | IDC},
    {Op::kFma, 0x7F7FFFFF, 0x7F7FFFFF, 0x40000000, RN, 0x7F800000, OFC | IXC},
    {Op::kFma, 0x7F7FFFFF, 0x7F7FFFFF, 0xBF800000, RN, 0x00000000, 0},
    {Op::kFma, 0x3F800000, 0x00000003, 0x3E800000, RN, 0x3F800000, IXC},  // denormal product below 2^-149
    {Op::kFma, 0x4B800000, 0x3F800001, 0x3F7FFFFF, RZ, 0x4B800000, IXC},
    {Op::kVmla, 0x3F800000, 0x40000000, 0x40400000, RN, 0x40E00000, 0},
    {Op::kVmla, 0x7FC00011, 0x40000000, 0x40400000, RN, 0x7FC00011, 0},  // accumulator NaN
    {Op::kVmla, 0x3F800000, 0xFF812345, 0x40400000, RN, 0xFFC12345, IOC},  // operand NaN
    {Op::kVmls, 0x3F800000, 0x40000000, 0x40400000, RN, 0xC0A00000, 0},
    {Op::kVmls, 0x7FC00011, 0x40000000, 0x40400000, RN, 0x7FC00011, 0},  // accumulator NaN
    {Op::kVmls, 0x3F800000, 0xFF812345, 0x40400000, RN, 0x7FC12345, IOC},  // operand NaN
    {Op::kVnmla, 0x3F800000, 0x40000000, 0x40400000, RN, 0xC0E00000, 0},
    {Op::kVnmla, 0x7FC00011, 0x40000000, 0x40400000, RN, 0xFFC00011, 0},  // accumulator NaN
    {Op::kVnmla, 0x3F800000, 0xFF812345, 0x40400000, RN, 0x7FC12345, IOC},  // operand NaN
    {Op::kVnmls, 0x3F800000, 0x40000000, 0x40400000, RN, 0x40A00000, 0},
    {Op::kVnmls, 0x7FC00011, 0x40000000, 0x40400000, RN, 0xFFC00011, 0},  // accumulator NaN
    {Op::kVnmls, 0x3F800000, 0xFF812345, 0x40400000, RN, 0xFFC12345, IOC},  // operand NaN
    {Op::kVfma, 0x3F800000, 0x40000000, 0x40400000, RN, 0x40E00000, 0},
    {Op::kVfma, 0x7FC00011, 0x40000000, 0x40400000, RN, 0x7FC00011, 0},  // accumulator NaN
    {Op::kVfma, 0x3F800000, 0xFF812345, 0x40400000, RN, 0xFFC12345, IOC},  // operand NaN
    {Op::kVfms, 0x3F800000, 0x40000000, 0x40400000, RN, 0xC0A00000, 0},
    {Op::kVfms, 0x7FC00011, 0x40000000, 0x40400000, RN, 0x7FC00011, 0},  // accumulator NaN
    {Op::kVfms, 0x3F800000, 0xFF812345, 0x40400000, RN, 0x7FC12345, IOC},  // operand NaN
    {Op::kVfnma, 0x3F800000, 0x40000000, 0x40400000, RN, 0xC0E00000, 0},
    {Op::kVfnma, 0x7FC00011, 0x40000000, 0x40400000, RN, 0xFFC00011, 0},  // accumulator NaN
    {Op::kVfnma, 0x3F800000, 0xFF812345, 0x40400000, RN, 0x7FC12345, IOC},  // operand NaN
    {Op::kVfnms, 0x3F800000, 0x40000000, 0x40400000, RN, 0x40A00000, 0},
    {Op::kVfnms, 0x7FC00011, 0x40000000, 0x40400000, RN, 0xFFC00011, 0},  // accumulator NaN
    {Op::kVfnms, 0x3F800000, 0xFF812345, 0x40400000, RN, 0xFFC12345, IOC},  // operand NaN
    {Op::kVnmul, 0x40000000, 0x40400000, 0x00000000, RN, 0xC0C00000, 0},
    {Op::kVnmul, 0x7FC00011, 0x40400000, 0x00000000, RN, 0xFFC00011, 0},  // NaN sign flipped
    {Op::kVnmul, 0x00000000, 0x40400000, 0x00000000, RN, 0x80000000, 0},
    {Op::kVmls, 0x00000000, 0x00000000, 0x3F800000, RN, 0x00000000, 0},
    {Op::kVnmla, 0x00000000, 0x00000000, 0x3F800000, RN, 0x80000000, 0},
    {Op::kVnmls, 0x00000000, 0x00000000, 0x3F800000, RN, 0x00000000, 0},
    {Op::kVnmls, 0x00000000, 0x00000000, 0x3F800000, RM, 0x80000000, 0},
    {Op::kVmla, 0x00000001, 0x00800000, 0x3F000000, RN | kFZ, 0x00000000, UFC | IDC},
    {Op::kVmla, 0x7F800000, 0x00000000, 0x7F800000, RN, 0x7FC00000, IOC},
};

// Calls the function that belongs to the row's operation and passes fpscr on by reference, so that
// the caller sees the flags it raised. The multiply-accumulate rows with 1, 2 and 3 show the sign
// patterns: d + n x m is 7, d - n x m is -5, -d - n x m is -7 and -d + n x m is 5. Rows with a NaN
// show where a negation is applied, because it flips the sign of the NaN too.
std::uint32_t Evaluate(const ArithCase& t, std::uint32_t& fpscr) {
  switch (t.op) {
    // Two NaN operands are ranked: a signalling one wins over a quiet one even when it comes
    // second, and otherwise the first wins. A signalling NaN is made quiet by setting bit 22, so
    // 0xFF812345 comes out as 0xFFC12345.
    case Op::kAdd: return FPAdd(t.a, t.b, fpscr);
    // An exact zero difference is +0, except when rounding toward minus infinity, where it is -0.
    case Op::kSub: return FPSub(t.a, t.b, fpscr);
    // Underflow is judged before rounding. The product of 0x3F7FFFFF and the least normal number
    // 0x00800000 lies just below that number; to nearest it rounds back up to 0x00800000 and still
    // raises UFC. With flush-to-zero the result is zero, with UFC but without IXC.
    case Op::kMul: return FPMul(t.a, t.b, fpscr);
    // DZC needs a finite nonzero dividend: 1 / 0 raises it, infinity / 0 does not, and 0 / 0 is an
    // invalid operation. A denormal divisor counts as zero only under flush-to-zero; otherwise 1 /
    // 0x00000001 is an overflow.
    case Op::kDiv: return FPDiv(t.a, t.b, fpscr);
    // The root of -0 is -0, while any other negative number gives the default NaN with IOC.
    // Flushing comes first: 0x80000001 under flush-to-zero becomes -0 and raises only IDC.
    case Op::kSqrt: return FPSqrt(t.a, fpscr);
    // The addend comes first and the sum is rounded once. With a = -1 and b = c = 1 + 3 x 2^-23,
    // the exact sum is 6 x 2^-23 + 9 x 2^-46; the small term is 2.25 units in the last place, so
    // the result is 0x35400002.
    case Op::kFma: return FPMulAdd(t.a, t.b, t.c, fpscr);
    // The product is rounded before the addition. For the same operands as in the fused example
    // the term 9 x 2^-46 is lost in that first step and the result is 0x35400000. IXC comes from
    // the product, as the addition is exact, so the flags of both steps must be kept.
    case Op::kVmla: return Vmla(t.a, t.b, t.c, fpscr);
    // The rounded product is negated, then added to d. A NaN in n therefore comes out with its
    // sign flipped, 0x7FC12345 from 0xFF812345, while a NaN in d keeps its sign.
    case Op::kVmls: return Vmls(t.a, t.b, t.c, fpscr);
    // Both the accumulator and the product are negated before the addition, so a NaN from either
    // side changes sign. With zeros this is -0 + -0 = -0; negating the finished sum would give the
    // same here but +0 in other rounding cases is what tells the two forms apart.
    case Op::kVnmla: return Vnmla(t.a, t.b, t.c, fpscr);
    // Only the accumulator is negated. With zeros that is -0 + 0, which is +0 to nearest and -0
    // toward minus infinity; negating the result of d - n x m instead would give -0 to nearest.
    case Op::kVnmls: return Vnmls(t.a, t.b, t.c, fpscr);
    // The finished product is negated, whatever it is: 0 x 3 gives -0, and a quiet NaN comes out
    // with the opposite sign.
    case Op::kVnmul: return Vnmul(t.a, t.b, fpscr);
    // Same signs as Vmla, but with the single rounding of the fused operation.
    case Op::kVfma: return Vfma(t.a, t.b, t.c, fpscr);
    // The product side is negated, so a NaN in n changes sign and a NaN in the accumulator does
    // not.
    case Op::kVfms: return Vfms(t.a, t.b, t.c, fpscr);
    // Both sides are negated going into the fused sum; a NaN from d or from n changes sign.
    case Op::kVfnma: return Vfnma(t.a, t.b, t.c, fpscr);
    // Only the accumulator is negated: a NaN in d changes sign, one in n is just made quiet.
    case Op::kVfnms: return Vfnms(t.a, t.b, t.c, fpscr);
  }
  // Each enumerator returns above. With no default label, compilers that check switches over an
  // enum can warn when a new operation has no case.
  return 0;
}

// Walks the whole table even after a mismatch, since the expectations are not fatal; one run shows
// every wrong row.
TEST(FpArith, OperationsFollowThePseudocode) {
  int row = 0;
  for (const ArithCase& t : kArith) {
    // A fresh copy for each row, because flags accumulate in it and would otherwise leak into the
    // next row.
    std::uint32_t fpscr = t.fpscr;
    const std::uint32_t r = Evaluate(t, fpscr);
    EXPECT_EQ(Hex(r), Hex(t.result)) << "row " << row << ": " << Hex(t.a) << ' ' << Hex(t.b) << ' '
                                     << Hex(t.c) << " fpscr " << Hex(t.fpscr);
    // Compared exactly, so an extra IXC on an exact result is caught as well.
    EXPECT_EQ(Hex(fpscr & kFlags), Hex(t.flags)) << "flags, row " << row;
    // Rounding mode, flush-to-zero and default NaN must come back as they went in.
    EXPECT_EQ(fpscr & ~kFlags, t.fpscr) << "mode bits changed, row " << row;
    ++row;
  }
}

// The table rows begin with clear flags, so they cannot show whether an operation erases older
// ones; this test starts with two flags set.
TEST(FpArith, FlagsAreCumulative) {
  // Neither operation below would raise DZC or IDC itself, so finding them later proves that they
  // were kept.
  std::uint32_t fpscr = RN | DZC | IDC;
  EXPECT_EQ(FPAdd(0x3F800000, 0x3F800000, fpscr), 0x40000000u);
  // 1 + 1 is exact: nothing is added and nothing cleared.
  EXPECT_EQ(fpscr, RN | DZC | IDC);
  // 1 / 3 is inexact. Only its effect on the flags matters here; the quotient is covered by the
  // table.
  FPDiv(0x3F800000, 0x40400000, fpscr);
  // The new flag joins the old ones instead of replacing them.
  EXPECT_EQ(fpscr, RN | DZC | IDC | IXC);
}

// The two integer kinds differ in where the rounding comes from: kToIntFpscr obeys the mode in the
// FPSCR, kToIntZero cuts off the fraction whatever that mode is.
enum class Cvt { kToIntFpscr, kToIntZero, kToFixed, kFromFixed };

// One conversion in either direction. For kFromFixed op is an integer pattern and result a float;
// for the other kinds it is the reverse.
struct CvtCase {
  Cvt kind;
  std::uint32_t op;
  // The width of the fixed-point number, 16 or 32, and how many of its bits lie behind the point.
  // The integer kinds do not pass them on, so their rows carry 32 and 0.
  int m_bits, fraction_bits;
  bool is_unsigned;
  std::uint32_t fpscr, result, flags;
};

// The first rows take halves and quarters through all four modes: 2.5 gives 2 to nearest (tie to
// even) and 3 toward plus infinity. A value out of range saturates and raises IOC alone, without
// IXC: 1.0 with 15 fraction bits would be 32768, so it becomes 32767. Whether it is out of range
// is decided after rounding, which is why -0.25 to unsigned is only inexact to nearest but invalid
// toward minus infinity.
const CvtCase kConversions[] = {
    {Cvt::kToIntFpscr, 0x3FC00000, 32, 0, false, RN, 0x00000002, IXC},
    {Cvt::kToIntFpscr, 0x3FC00000, 32, 0, false, RP, 0x00000002, IXC},
    {Cvt::kToIntFpscr, 0x3FC00000, 32, 0, false, RM, 0x00000001, IXC},
    {Cvt::kToIntFpscr, 0x3FC00000, 32, 0, false, RZ, 0x00000001, IXC},
    {Cvt::kToIntFpscr, 0x40200000, 32, 0, false, RN, 0x00000002, IXC},
    {Cvt::kToIntFpscr, 0x40200000, 32, 0, false, RP, 0x00000003, IXC},
    {Cvt::kToIntFpscr, 0x40200000, 32, 0, false, RM, 0x00000002, IXC},
    {Cvt::kToIntFpscr, 0x40200000, 32, 0, false, RZ, 0x00000002, IXC},
    {Cvt::kToIntFpscr, 0xBFC00000, 32, 0, false, RN, 0xFFFFFFFE, IXC},
    {Cvt::kToIntFpscr, 0xBFC00000, 32, 0, false, RP, 0xFFFFFFFF, IXC},
    {Cvt::kToIntFpscr, 0xBFC00000, 32, 0, false, RM, 0xFFFFFFFE, IXC},
    {Cvt::kToIntFpscr, 0xBFC00000, 32, 0, false, RZ, 0xFFFFFFFF, IXC},
    {Cvt::kToIntFpscr, 0xC0200000, 32, 0, false, RN, 0xFFFFFFFE, IXC},
    {Cvt::kToIntFpscr, 0xC0200000, 32, 0, false, RP, 0xFFFFFFFE, IXC},
    {Cvt::kToIntFpscr, 0xC0200000, 32, 0, false, RM, 0xFFFFFFFD, IXC},
    {Cvt::kToIntFpscr, 0xC0200000, 32, 0, false, RZ, 0xFFFFFFFE, IXC},
    {Cvt::kToIntFpscr, 0x3F000000, 32, 0, false, RN, 0x00000000, IXC},
    {Cvt::kToIntFpscr, 0x3F000000, 32, 0, false, RP, 0x00000001, IXC},
    {Cvt::kToIntFpscr, 0x3F000000, 32, 0, false, RM, 0x00000000, IXC},
    {Cvt::kToIntFpscr, 0x3F000000, 32, 0, false, RZ, 0x00000000, IXC},
    {Cvt::kToIntFpscr, 0xBF000000, 32, 0, false, RN, 0x00000000, IXC},
    {Cvt::kToIntFpscr, 0xBF000000, 32, 0, false, RP, 0x00000000, IXC},
    {Cvt::kToIntFpscr, 0xBF000000, 32, 0, false, RM, 0xFFFFFFFF, IXC},
    {Cvt::kToIntFpscr, 0xBF000000, 32, 0, false, RZ, 0x00000000, IXC},
    {Cvt::kToIntFpscr, 0x3F400000, 32, 0, false, RN, 0x00000001, IXC},
    {Cvt::kToIntFpscr, 0x3F400000, 32, 0, false, RP, 0x00000001, IXC},
    {Cvt::kToIntFpscr, 0x3F400000, 32, 0, false, RM, 0x00000000, IXC},
    {Cvt::kToIntFpscr, 0x3F400000, 32, 0, false, RZ, 0x00000000, IXC},
    {Cvt::kToIntFpscr, 0xBE800000, 32, 0, false, RN, 0x00000000, IXC},
    {Cvt::kToIntFpscr, 0xBE800000, 32, 0, false, RP, 0x00000000, IXC},
    {Cvt::kToIntFpscr, 0xBE800000, 32, 0, false, RM, 0xFFFFFFFF, IXC},
    {Cvt::kToIntFpscr, 0xBE800000, 32, 0, false, RZ, 0x00000000, IXC},
    {Cvt::kToIntFpscr, 0xBF400000, 32, 0, true, RN, 0x00000000, IOC},  // -0.75 to unsigned rounds to -1: saturates
    {Cvt::kToIntFpscr, 0xBE800000, 32, 0, true, RN, 0x00000000, IXC},  // -0.25 to unsigned rounds to 0: inexact only
    {Cvt::kToIntFpscr, 0xBE800000, 32, 0, true, RM, 0x00000000, IOC},
    {Cvt::kToIntZero, 0xBF7FFFFF, 32, 0, true, RN, 0x00000000, IXC},
    {Cvt::kToIntZero, 0x4F000000, 32, 0, false, RN, 0x7FFFFFFF, IOC},  // 2^31 saturates
    {Cvt::kToIntZero, 0xCF000000, 32, 0, false, RN, 0x80000000, 0},  // -2^31 fits
    {Cvt::kToIntZero, 0xCF000001, 32, 0, false, RN, 0x80000000, IOC},
    {Cvt::kToIntZero, 0x4F800000, 32, 0, true, RN, 0xFFFFFFFF, IOC},  // 2^32 saturates
    {Cvt::kToIntZero, 0x4F7FFFFF, 32, 0, true, RN, 0xFFFFFF00, 0},
    {Cvt::kToIntZero, 0x7F800000, 32, 0, false, RN, 0x7FFFFFFF, IOC},
    {Cvt::kToIntZero, 0xFF800000, 32, 0, false, RN, 0x80000000, IOC},
    {Cvt::kToIntZero, 0xFF800000, 32, 0, true, RN, 0x00000000, IOC},
    {Cvt::kToIntZero, 0x7FC00011, 32, 0, false, RN, 0x00000000, IOC},  // NaN converts to 0
    {Cvt::kToIntZero, 0xFF800001, 32, 0, true, RN, 0x00000000, IOC},
    {Cvt::kToIntZero, 0x00000001, 32, 0, false, RN, 0x00000000, IXC},
    {Cvt::kToIntZero, 0x00000001, 32, 0, false, RN | kFZ, 0x00000000, IDC},  // flushed denormal: no IXC
    {Cvt::kToIntFpscr, 0x00000001, 32, 0, false, RP, 0x00000001, IXC},  // denormal rounds up to 1
    {Cvt::kToIntFpscr, 0x80000001, 32, 0, false, RM, 0xFFFFFFFF, IXC},
    {Cvt::kToIntFpscr, 0x80000001, 32, 0, false, RP | kFZ, 0x00000000, IDC},
    {Cvt::kToIntFpscr, 0x4EFFFFFF, 32, 0, false, RN, 0x7FFFFF80, 0},
    {Cvt::kToFixed, 0x3F800000, 16, 15, false, RN, 0x00007FFF, IOC},  // 1.0 in s1.15 saturates
    {Cvt::kToFixed, 0xBF800000, 16, 15, false, RN, 0xFFFF8000, 0},  // -1.0 in s1.15 fits (sign-extended)
    {Cvt::kToFixed, 0x3F7FFFFF, 16, 15, false, RN, 0x00007FFF, IXC},
    {Cvt::kToFixed, 0x3F800000, 16, 16, true, RN, 0x0000FFFF, IOC},
    {Cvt::kToFixed, 0x3F7FFFFF, 16, 16, true, RN, 0x0000FFFF, IXC},
    {Cvt::kToFixed, 0xBF800000, 16, 16, true, RN, 0x00000000, IOC},
    {Cvt::kToFixed, 0x3FC00000, 32, 32, true, RN, 0xFFFFFFFF, IOC},
    {Cvt::kToFixed, 0x3F400000, 32, 32, true, RN, 0xC0000000, 0},
    {Cvt::kToFixed, 0x3F400000, 32, 31, false, RN, 0x60000000, 0},
    {Cvt::kToFixed, 0x40490FDB, 32, 16, false, RN, 0x0003243F, IXC},  // pi in s15.16
    {Cvt::kToFixed, 0xC0490FDB, 32, 16, false, RN, 0xFFFCDBC1, IXC},
    {Cvt::kToFixed, 0x40490FDB, 16, 8, false, RN, 0x00000324, IXC},
    {Cvt::kToFixed, 0x47000000, 16, 1, false, RN, 0x00007FFF, IOC},
    {Cvt::kToFixed, 0x7FC00000, 16, 1, true, RN, 0x00000000, IOC},
    {Cvt::kFromFixed, 0x7FFFFFFF, 32, 0, false, RN, 0x4F000000, IXC},  // 2^31 - 1 rounds
    {Cvt::kFromFixed, 0x7FFFFFFF, 32, 0, false, RP, 0x4F000000, IXC},  // 2^31 - 1 rounds
    {Cvt::kFromFixed, 0x7FFFFFFF, 32, 0, false, RM, 0x4EFFFFFF, IXC},  // 2^31 - 1 rounds
    {Cvt::kFromFixed, 0x7FFFFFFF, 32, 0, false, RZ, 0x4EFFFFFF, IXC},  // 2^31 - 1 rounds
    {Cvt::kFromFixed, 0x80000001, 32, 0, false, RN, 0xCF000000, IXC},
    {Cvt::kFromFixed, 0x80000001, 32, 0, false, RP, 0xCEFFFFFF, IXC},
    {Cvt::kFromFixed, 0x80000001, 32, 0, false, RM, 0xCF000000, IXC},
    {Cvt::kFromFixed, 0x80000001, 32, 0, false, RZ, 0xCEFFFFFF, IXC},
    {Cvt::kFromFixed, 0xFFFFFFFF, 32, 0, true, RN, 0x4F800000, IXC},
    {Cvt::kFromFixed, 0xFFFFFFFF, 32, 0, true, RP, 0x4F800000, IXC},
    {Cvt::kFromFixed, 0xFFFFFFFF, 32, 0, true, RM, 0x4F7FFFFF, IXC},
    {Cvt::kFromFixed, 0xFFFFFFFF, 32, 0, true, RZ, 0x4F7FFFFF, IXC},
    {Cvt::kFromFixed, 0xFFFFFFFF, 32, 0, false, RN, 0xBF800000, 0},
    {Cvt::kFromFixed, 0x00000000, 32, 0, false, RM, 0x00000000, 0},  // zero is +0 in every mode
    {Cvt::kFromFixed, 0x00000001, 32, 32, true, RN, 0x2F800000, 0},
    {Cvt::kFromFixed, 0x80000000, 32, 32, false, RN, 0xBF000000, 0},
    {Cvt::kFromFixed, 0x12348000, 16, 15, false, RN, 0xBF800000, 0},  // only the low half counts
    {Cvt::kFromFixed, 0x0000FFFF, 16, 15, false, RN, 0xB8000000, 0},
    {Cvt::kFromFixed, 0x0000FFFF, 16, 16, true, RN, 0x3F7FFF00, 0},
    {Cvt::kFromFixed, 0x01000001, 32, 1, false, RN, 0x4B000000, IXC},
    {Cvt::kFromFixed, 0x01000001, 32, 1, false, RP, 0x4B000001, IXC},
};

TEST(FpArith, FixedPointAndIntegerConversions) {
  int row = 0;
  for (const CvtCase& t : kConversions) {
    std::uint32_t fpscr = t.fpscr;
    // Set to zero so that it is defined even if a kind has no case in the switch.
    std::uint32_t r = 0;
    switch (t.kind) {
      // The false argument leaves the rounding to the FPSCR.
      case Cvt::kToIntFpscr: r = FPToInt(t.op, t.is_unsigned, false, fpscr); break;
      // The true argument truncates: the largest float above -1 becomes 0 with IXC, also for an
      // unsigned target, and not an invalid -1.
      case Cvt::kToIntZero: r = FPToInt(t.op, t.is_unsigned, true, fpscr); break;
      case Cvt::kToFixed:
        // Scales by two to the number of fraction bits, then truncates. Pi with 16 fraction bits
        // is about 205887.4 and becomes 205887, or 0x0003243F; minus pi becomes -205887, not
        // -205888. A signed 16-bit result is sign-extended to 32 bits.
        r = FPToFixed(t.op, t.m_bits, t.fraction_bits, t.is_unsigned, true, fpscr);
        break;
      case Cvt::kFromFixed:
        // With false here the FPSCR's mode applies: 0x7FFFFFFF has more bits than a float can hold
        // and gives 0x4F000000 to nearest but 0x4EFFFFFF toward minus infinity. For a width of 16
        // the upper half of the operand is ignored, so 0x12348000 with 15 fraction bits is -32768
        // / 32768 = -1.
        r = FixedToFP(t.op, t.m_bits, t.fraction_bits, t.is_unsigned, false, fpscr);
        break;
    }
    EXPECT_EQ(Hex(r), Hex(t.result)) << "row " << row << ": " << Hex(t.op);
    EXPECT_EQ(Hex(fpscr & kFlags), Hex(t.flags)) << "flags, row " << row;
    // Conversions, too, may only add flags.
    EXPECT_EQ(fpscr & ~kFlags, t.fpscr) << "mode bits changed, row " << row;
    ++row;
  }
}

// One table serves both directions, and from_half picks the function. A half-precision value sits
// in the low 16 bits of op or result, with the upper bits zero.
struct HalfCase {
  bool from_half;
  std::uint32_t op, fpscr, result, flags;
};

// In the alternative format the top exponent holds ordinary numbers, so 0x7C00 is 65536 instead of
// infinity and 0x7FFF is 131008, the largest value. With no infinity or NaN to return, a larger
// input gives 0x7FFF and a NaN a signed zero, both with IOC. In the IEEE format a NaN keeps the
// top of its payload: 0xFF812345 becomes 0xFE09. 65520 overflows only if rounding carries it up;
// cut down to 65504 it is merely inexact.
const HalfCase kHalf[] = {
    {true, 0x00003C00, RN, 0x3F800000, 0},
    {true, 0x00000001, RN, 0x33800000, 0},
    {true, 0x000083FF, RN, 0xB87FC000, 0},
    {true, 0x00000400, RN, 0x38800000, 0},
    {true, 0x00007BFF, RN, 0x477FE000, 0},
    {true, 0x00007C00, RN, 0x7F800000, 0},
    {true, 0x0000FC00, RN, 0xFF800000, 0},
    {true, 0x00007E01, RN, 0x7FC02000, 0},
    {true, 0x00007C01, RN, 0x7FC02000, IOC},
    {true, 0x0000FD55, RN, 0xFFEAA000, IOC},
    {true, 0x00003C00, RN | kAHP, 0x3F800000, 0},
    {true, 0x00000001, RN | kAHP, 0x33800000, 0},
    {true, 0x000083FF, RN | kAHP, 0xB87FC000, 0},
    {true, 0x00000400, RN | kAHP, 0x38800000, 0},
    {true, 0x00007BFF, RN | kAHP, 0x477FE000, 0},
    {true, 0x00007C00, RN | kAHP, 0x47800000, 0},
    {true, 0x0000FC00, RN | kAHP, 0xC7800000, 0},
    {true, 0x00007E01, RN | kAHP, 0x47C02000, 0},
    {true, 0x00007C01, RN | kAHP, 0x47802000, 0},
    {true, 0x0000FD55, RN | kAHP, 0xC7AAA000, 0},
    {true, 0x00007C01, RN | kDN, 0x7FC00000, IOC},
    {true, 0x00000001, RN | kFZ, 0x33800000, 0},  // half denormals are not flushed
    {false, 0x7FC00011, RN, 0x00007E00, 0},
    {false, 0xFF812345, RN, 0x0000FE09, IOC},
    {false, 0x7F800000, RN, 0x00007C00, 0},
    {false, 0xFF800000, RN, 0x0000FC00, 0},
    {false, 0x7FC00011, RN | kAHP, 0x00000000, IOC},
    {false, 0xFF812345, RN | kAHP, 0x00008000, IOC},  // AHP: a zero of the NaN's sign
    {false, 0x7F800000, RN | kAHP, 0x00007FFF, IOC},
    {false, 0xFF800000, RN | kAHP, 0x0000FFFF, IOC},
    {false, 0x7FC00011, RN | kDN, 0x00007E00, 0},
    {false, 0xFF812345, RN | kDN, 0x00007E00, IOC},
    {false, 0x7F800000, RN | kDN, 0x00007C00, 0},
    {false, 0xFF800000, RN | kDN, 0x0000FC00, 0},
    {false, 0x7FC00011, RN | kDN | kAHP, 0x00000000, IOC},
    {false, 0xFF812345, RN | kDN | kAHP, 0x00008000, IOC},
    {false, 0x7F800000, RN | kDN | kAHP, 0x00007FFF, IOC},
    {false, 0xFF800000, RN | kDN | kAHP, 0x0000FFFF, IOC},
    {false, 0x477FF000, RN, 0x00007C00, OFC | IXC},  // 65520: overflows IEEE half in RN
    {false, 0x477FE000, RN, 0x00007BFF, 0},  // 65504: max half
    {false, 0x33000000, RN, 0x00000000, UFC | IXC},  // 2^-25: half the least half denormal
    {false, 0x3F801000, RN, 0x00003C00, IXC},  // 1 + 2^-11: tie
    {false, 0x477FF000, RP, 0x00007C00, OFC | IXC},  // 65520: overflows IEEE half in RN
    {false, 0x477FE000, RP, 0x00007BFF, 0},  // 65504: max half
    {false, 0x33000000, RP, 0x00000001, UFC | IXC},  // 2^-25: half the least half denormal
    {false, 0x3F801000, RP, 0x00003C01, IXC},  // 1 + 2^-11: tie
    {false, 0x477FF000, RM, 0x00007BFF, IXC},  // 65520: overflows IEEE half in RN
    {false, 0x477FE000, RM, 0x00007BFF, 0},  // 65504: max half
    {false, 0x33000000, RM, 0x00000000, UFC | IXC},  // 2^-25: half the least half denormal
    {false, 0x3F801000, RM, 0x00003C00, IXC},  // 1 + 2^-11: tie
    {false, 0x477FF000, RZ, 0x00007BFF, IXC},  // 65520: overflows IEEE half in RN
    {false, 0x477FE000, RZ, 0x00007BFF, 0},  // 65504: max half
    {false, 0x33000000, RZ, 0x00000000, UFC | IXC},  // 2^-25: half the least half denormal
    {false, 0x3F801000, RZ, 0x00003C00, IXC},  // 1 + 2^-11: tie
    {false, 0x477FF000, RN | kAHP, 0x00007C00, IXC},
    {false, 0x47FFF000, RN | kAHP, 0x00007FFF, IOC},
    {false, 0x47FFE000, RN | kAHP, 0x00007FFF, 0},
    {false, 0x48000000, RN | kAHP, 0x00007FFF, IOC},
    {false, 0xC8000000, RN | kAHP, 0x0000FFFF, IOC},
    {false, 0x477FF000, RZ | kAHP, 0x00007BFF, IXC},
    {false, 0x47FFF000, RZ | kAHP, 0x00007FFF, IXC},
    {false, 0x47FFE000, RZ | kAHP, 0x00007FFF, 0},
    {false, 0x48000000, RZ | kAHP, 0x00007FFF, IOC},
    {false, 0xC8000000, RZ | kAHP, 0x0000FFFF, IOC},
    {false, 0x387FE000, RN, 0x00000400, UFC | IXC},  // rounds from half denormal up to min normal: UFC
    {false, 0x387FE000, RN | kFZ, 0x00000400, UFC | IXC},  // no flush to half
    {false, 0x00000001, RN, 0x00000000, UFC | IXC},  // single denormal
    {false, 0x00000001, RN | kFZ, 0x00000000, IDC},  // flushed single input
    {false, 0x3E2AAAAB, RN, 0x00003155, IXC},
    {false, 0x80000000, RN, 0x00008000, 0},
};

TEST(FpArith, HalfPrecisionConversions) {
  int row = 0;
  for (const HalfCase& t : kHalf) {
    std::uint32_t fpscr = t.fpscr;
    // The cast fits the operand to the 16-bit parameter; rows for this direction hold nothing
    // above bit 15.
    const std::uint32_t r = t.from_half ? FPHalfToSingle(std::uint16_t(t.op), fpscr)
                                        : FPSingleToHalf(t.op, fpscr);
    EXPECT_EQ(Hex(r), Hex(t.result)) << "row " << row << ": " << Hex(t.op);
    // Flush-to-zero acts on a single-precision input, which raises IDC, but neither on a
    // half-precision input nor on a half-precision result.
    EXPECT_EQ(Hex(fpscr & kFlags), Hex(t.flags)) << "flags, row " << row;
    ++row;
  }
}

// Checks the returned condition bits and the exception flags separately. A failure is identified
// by its operands, as these rows are not numbered.
TEST(FpArith, CompareSetsNzcvAndInvalidOperation) {
  struct Case {
    std::uint32_t a, b;
    // False lets a quiet NaN pass without IOC, true makes it raise IOC. The returned bits are the
    // same either way.
    bool quiet_nan_exc;
    // The condition bits sit in the top four positions in the order N, Z, C, V, so 0x60000000 is Z
    // with C (equal) and 0x30000000 is C with V (unordered).
    std::uint32_t fpscr, nzcv, flags;
  } const cases[] = {
      {0x3F800000, 0x40000000, false, RN, 0x80000000, 0},    // less: N
      {0x40000000, 0x3F800000, false, RN, 0x20000000, 0},    // greater: C
      {0x00000000, 0x80000000, false, RN, 0x60000000, 0},    // +0 == -0: Z C
      {0xFF800000, 0xFF7FFFFF, false, RN, 0x80000000, 0},    // -inf < -max
      {0x7F800000, 0x7F800000, false, RN, 0x60000000, 0},
      {0x00000001, 0x80000000, false, RN, 0x20000000, 0},    // denormal > -0
      {0x00000001, 0x80000000, false, RN | kFZ, 0x60000000, IDC},  // flushed: equal
      {0x80000002, 0x80000001, false, RN, 0x80000000, 0},
      {0x7FC00000, 0x3F800000, false, RN, 0x30000000, 0},    // unordered: C V
      {0x7FC00000, 0x3F800000, true, RN, 0x30000000, IOC},   // VCMPE: quiet NaN signals
      {0x3F800000, 0x7F800001, false, RN, 0x30000000, IOC},  // signalling NaN always signals
  };
  for (const Case& t : cases) {
    std::uint32_t fpscr = t.fpscr;
    // Zeros of either sign are equal, and negative numbers order opposite to their bit patterns:
    // 0x80000002 is less than 0x80000001.
    EXPECT_EQ(Hex(FPCompare(t.a, t.b, t.quiet_nan_exc, fpscr)), Hex(t.nzcv)) << Hex(t.a) << ' ' << Hex(t.b);
    EXPECT_EQ(Hex(fpscr & kFlags), Hex(t.flags)) << Hex(t.a) << ' ' << Hex(t.b);
  }
}

// FPAbs and FPNeg take no FPSCR, so they can neither raise a flag nor depend on a mode; they
// change bit 31 and nothing else, also for NaNs.
TEST(FpArith, AbsNegAndImmediateTouchOnlyBits) {
  EXPECT_EQ(FPAbs(0xFF812345), 0x7F812345u);  // a signalling NaN stays signalling
  EXPECT_EQ(FPNeg(0x7FC00000), 0xFFC00000u);
  EXPECT_EQ(FPNeg(0x00000001), 0x80000001u);  // denormal kept even under FZ
  // The 8-bit immediate holds a sign, three exponent bits and four fraction bits. The first
  // exponent bit is inverted for the top of the float's exponent and repeated below it: 0x70 has
  // 111, which expands to 01111111, or 127, and thus 1.0.
  EXPECT_EQ(VFPExpandImm(0x70), 0x3F800000u);  // 1.0
  // All bits zero does not mean 0.0: exponent bits 000 expand to 10000000, or 128, which is 2.0.
  // Zero has no immediate form.
  EXPECT_EQ(VFPExpandImm(0x00), 0x40000000u);  // 2.0
  EXPECT_EQ(VFPExpandImm(0xF0), 0xBF800000u);  // -1.0
  // The four fraction bits count sixteenths: 1 + 15/16.
  EXPECT_EQ(VFPExpandImm(0x7F), 0x3FF80000u);  // 1.9375
  // Exponent bits 011 expand to 10000011, or 131, and 2^(131-127) is 16.
  EXPECT_EQ(VFPExpandImm(0x30), 0x41800000u);  // 16.0
  // The smallest magnitude: exponent bits 100 expand to 01111100, or 124, and 2^-3 is 0.125.
  EXPECT_EQ(VFPExpandImm(0x40), 0x3E000000u);  // 0.125
  // The largest magnitude: 16 x 1.9375.
  EXPECT_EQ(VFPExpandImm(0x3F), 0x41F80000u);  // 31.0
}

}  // namespace
