// The native engine's add and subtract with a fixed carry in (one host
// operation each) against the pseudocode's AddWithCarry, which the
// data-processing handlers used for them before: every pair of edge
// operands and a seeded random sweep, result, carry and overflow alike;
// the flag-setting forms, which write N, Z, C and V themselves, against
// the same; and its shifts of the immediate forms against Shift_C.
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

// The flag-setting forms against AddWithCarry: result and all four flags,
// whatever the flags held before (each written, none left over), and N and
// Z alone leave C and V as they were.
struct Flags {
  bool n, z, c, v;
};

TEST(NativeFlags, FlagSettingFormsMatchAddWithCarry) {
  using vboard::cpu::native::AdcSetFlags;
  using vboard::cpu::native::AddSetFlags;
  using vboard::cpu::native::SbcSetFlags;
  using vboard::cpu::native::SetNZ;
  using vboard::cpu::native::SubSetFlags;
  std::vector<std::uint32_t> operands = {0,          1,          2,          0x7FFFFFFE, 0x7FFFFFFF, 0x80000000,
                                         0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x40000000, 0xC0000000, 0x0000FFFF};
  std::mt19937 rng(1221);
  for (int i = 0; i < 150; ++i) operands.push_back(rng());
  const auto expect = [](const Flags& f, std::uint32_t result, const ResultCarryOverflow& ref, const char* what,
                         std::uint32_t x, std::uint32_t y, bool carry_in) {
    const Flags want{(ref.result >> 31) != 0, ref.result == 0, ref.carry, ref.overflow};
    EXPECT_TRUE(result == ref.result && f.n == want.n && f.z == want.z && f.c == want.c && f.v == want.v)
        << what << " x=" << std::hex << x << " y=" << y << " carry in " << carry_in << ": result " << result
        << " nzcv " << f.n << f.z << f.c << f.v << ", want " << ref.result << " " << want.n << want.z << want.c
        << want.v;
  };
  for (const bool before : {false, true}) {
    for (std::uint32_t x : operands) {
      for (std::uint32_t y : operands) {
        for (const bool carry : {false, true}) {
          Flags f{before, before, before, before};
          std::uint32_t r = AddSetFlags(x, y, f);
          expect(f, r, AddWithCarry(x, y, false), "add", x, y, false);
          f = {before, before, before, before};
          r = SubSetFlags(x, y, f);
          expect(f, r, AddWithCarry(x, ~y, true), "subtract", x, y, true);
          f = {before, before, before, before};
          r = AdcSetFlags(x, y, carry, f);
          expect(f, r, AddWithCarry(x, y, carry), "add with carry", x, y, carry);
          f = {before, before, before, before};
          r = SbcSetFlags(x, y, carry, f);
          expect(f, r, AddWithCarry(x, ~y, carry), "subtract with carry", x, y, carry);
        }
      }
      Flags f{before, before, before, before};
      SetNZ(x, f);
      EXPECT_TRUE(f.n == ((x >> 31) != 0) && f.z == (x == 0) && f.c == before && f.v == before) << std::hex << x;
    }
  }
}

// The shifts of the immediate forms, each type with every amount its
// encodings give (DecodeImmShift of imm5 1 to 31, and 0: LSR and ASR #32,
// RRX), against Shift_C: result and carry out, both carries in, also of
// the forms that write the carry out to C.
TEST(NativeFlags, ImmediateShiftsMatchShiftC) {
  using vboard::cpu::native::DecodeImmShift;
  using vboard::cpu::native::ResultCarry;
  using vboard::cpu::native::Shift_C;
  using vboard::cpu::native::ShiftImm_C;
  using vboard::cpu::native::ShiftImmSetC;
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
          if (t == SRType::kRrx) continue;
          // The form that writes the carry out itself: the same, into C
          // alone, whatever C held.
          Flags f{true, false, !ref.carry, true};
          std::uint32_t r = 0;
          switch (t) {
            case SRType::kLsl: r = ShiftImmSetC<SRType::kLsl>(v, n, f); break;
            case SRType::kLsr: r = ShiftImmSetC<SRType::kLsr>(v, n, f); break;
            case SRType::kAsr: r = ShiftImmSetC<SRType::kAsr>(v, n, f); break;
            default: r = ShiftImmSetC<SRType::kRor>(v, n, f); break;
          }
          EXPECT_TRUE(r == ref.result && f.c == ref.carry && f.n && !f.z && f.v)
              << "type " << type << " imm5 " << imm5 << " value " << std::hex << v << ": " << r << " carry " << f.c;
        }
      }
    }
  }
}

}  // namespace
