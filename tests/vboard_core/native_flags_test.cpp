// The native engine's add and subtract with a fixed carry in (one host
// operation each) against the pseudocode's AddWithCarry, which the
// data-processing handlers used for them before: every pair of edge
// operands and a seeded random sweep, result, carry and overflow alike;
// and its shifts of the immediate forms against Shift_C.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "native.h"

namespace {

using vboard::cpu::native::AddWithCarry;
using vboard::cpu::native::AddWithCarry0;
using vboard::cpu::native::ResultCarryOverflow;
using vboard::cpu::native::SubtractWithCarry1;

void expect_same(const ResultCarryOverflow& fast, const ResultCarryOverflow& ref, std::uint32_t x, std::uint32_t y,
                 const char* what) {
  EXPECT_EQ(fast.result, ref.result) << what << " x=" << std::hex << x << " y=" << y;
  EXPECT_EQ(fast.carry, ref.carry) << what << " x=" << std::hex << x << " y=" << y;
  EXPECT_EQ(fast.overflow, ref.overflow) << what << " x=" << std::hex << x << " y=" << y;
}

TEST(NativeFlags, FixedCarryFormsMatchAddWithCarry) {
  std::vector<std::uint32_t> operands = {0,          1,          2,          0x7FFFFFFE, 0x7FFFFFFF, 0x80000000,
                                         0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x55555555, 0xAAAAAAAA, 0x0000FFFF,
                                         0xFFFF0000, 0x40000000, 0xC0000000};
  std::mt19937 rng(20261221);
  for (int i = 0; i < 400; ++i) operands.push_back(rng());
  for (std::uint32_t x : operands) {
    for (std::uint32_t y : operands) {
      expect_same(AddWithCarry0(x, y), AddWithCarry(x, y, false), x, y, "add");
      expect_same(SubtractWithCarry1(x, y), AddWithCarry(x, ~y, true), x, y, "subtract");
    }
  }
}

// The shifts of the immediate forms, each type with every amount its
// encodings give (DecodeImmShift of imm5 1 to 31, and 0: LSR and ASR #32,
// RRX), against Shift_C: result and carry out, both carries in.
TEST(NativeFlags, ImmediateShiftsMatchShiftC) {
  using vboard::cpu::native::DecodeImmShift;
  using vboard::cpu::native::ResultCarry;
  using vboard::cpu::native::Shift_C;
  using vboard::cpu::native::ShiftImm_C;
  using vboard::cpu::native::SRType;
  std::vector<std::uint32_t> values = {0, 1, 0x80000000, 0xFFFFFFFF, 0x7FFFFFFF, 0x55555555, 0xAAAAAAAA, 0x00010000};
  std::mt19937 rng(1221);
  for (int i = 0; i < 200; ++i) values.push_back(rng());
  for (unsigned type = 0; type < 4; ++type) {
    for (unsigned imm5 = 0; imm5 < 32; ++imm5) {
      SRType t;
      std::uint8_t n;
      DecodeImmShift(type, imm5, t, n);
      if (t == SRType::kLsl && n == 0) continue;  // no shift: the register form
      for (std::uint32_t v : values) {
        for (const bool carry : {false, true}) {
          ResultCarry fast{};
          switch (t) {
            case SRType::kLsl: fast = ShiftImm_C<SRType::kLsl>(v, n, carry); break;
            case SRType::kLsr: fast = ShiftImm_C<SRType::kLsr>(v, n, carry); break;
            case SRType::kAsr: fast = ShiftImm_C<SRType::kAsr>(v, n, carry); break;
            case SRType::kRor: fast = ShiftImm_C<SRType::kRor>(v, n, carry); break;
            default: fast = ShiftImm_C<SRType::kRrx>(v, n, carry); break;
          }
          const ResultCarry ref = Shift_C(v, t, n, carry);
          EXPECT_EQ(fast.result, ref.result) << "type " << type << " imm5 " << imm5 << " value " << std::hex << v;
          EXPECT_EQ(fast.carry, ref.carry) << "type " << type << " imm5 " << imm5 << " value " << std::hex << v;
        }
      }
    }
  }
}

}  // namespace
