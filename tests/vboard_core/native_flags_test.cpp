// The native engine's add and subtract with a fixed carry in (one host
// operation each) against the pseudocode's AddWithCarry, which the
// data-processing handlers used for them before: every pair of edge
// operands and a seeded random sweep, result, carry and overflow alike.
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

}  // namespace
