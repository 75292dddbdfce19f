// The bus behaviour every peripheral model shares: which accesses it
// accepts, how narrow accesses select and merge byte lanes, and what it
// reports.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "vboard/peripherals/register_model.h"

namespace vboard::test {
namespace {

using periph::RegisterModel;

// Four plain 32-bit registers at 0x0..0xC; nothing else decodes.
class FourRegisters final : public RegisterModel {
 public:
  FourRegisters(std::uint8_t widths, Scheduler& s, GuestErrors& e) : RegisterModel("TEST", 0x40000000, 0x400, widths, s, e) {}
  void reset() override { regs.fill(0); }
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override { return {}; }
  std::array<std::uint32_t, 4> regs{0x44332211, 0x88776655, 0, 0};

 protected:
  RegisterValue read_register(std::uint32_t offset) override { return peek_register(offset); }
  RegisterValue peek_register(std::uint32_t offset) const override {
    if (offset >= 16) return std::nullopt;
    return regs[offset / 4];
  }
  bool write_register(std::uint32_t offset, std::uint32_t value) override {
    if (offset >= 16) return false;
    regs[offset / 4] = value;
    return true;
  }
};

TEST(RegisterModelBus, AcceptsExactlyTheDeclaredSizesAtNaturalAlignment) {
  // Every set of widths, every size the core could ask for (and nonsense
  // ones), at every alignment: accepted means no report and the lanes of
  // the register; refused means a report, 0, and no change.
  for (unsigned widths = 0; widths < 8; ++widths) {
    for (unsigned size = 0; size <= 8; ++size) {
      for (std::uint32_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE("widths " + std::to_string(widths) + " size " + std::to_string(size) + " offset " +
                     std::to_string(offset));
        Scheduler s;
        GuestErrors errors;
        FourRegisters dev(static_cast<std::uint8_t>(widths), s, errors);
        const bool accepted = (size == 1 || size == 2 || size == 4) && (widths & size) != 0 && offset % size == 0;
        const std::uint64_t all = 0x8877665544332211ULL;
        const std::uint32_t lanes =
            accepted ? static_cast<std::uint32_t>((all >> (8 * offset)) & ((std::uint64_t(1) << (8 * size)) - 1)) : 0;
        EXPECT_EQ(dev.read(offset, size), lanes);
        EXPECT_EQ(dev.peek(offset, size), accepted ? RegisterValue(lanes) : RegisterValue(std::nullopt));
        EXPECT_EQ(errors.count(), accepted ? 0u : 1u);
        dev.write(offset, 0xAB, size);
        EXPECT_EQ(errors.count(), accepted ? 0u : 2u);
        if (accepted) {
          EXPECT_EQ(dev.read(offset, size), 0xABu);
          // The other lanes of the register keep their bytes.
          const unsigned shift = 8 * (offset & 3U);
          const std::uint32_t mask = size == 4 ? 0xFFFFFFFFU : ((1U << (8 * size)) - 1U) << shift;
          const std::uint32_t before = offset < 4 ? 0x44332211U : 0x88776655U;
          EXPECT_EQ(dev.regs[offset / 4], (before & ~mask) | ((0xABU << shift) & mask));
        } else {
          EXPECT_EQ(dev.regs[0], 0x44332211U);
          EXPECT_EQ(dev.regs[1], 0x88776655U);
        }
      }
    }
  }
}

TEST(RegisterModelBus, UnknownOffsetsAndAClockThatIsOffAreReported) {
  Scheduler s;
  GuestErrors errors;
  FourRegisters dev(periph::kAnyWidth, s, errors);
  EXPECT_EQ(dev.read(0x10, 4), 0u);
  dev.write(0x12, 1, 2);  // narrow write: the lanes of an unknown register
  dev.write(0x14, 1, 4);
  EXPECT_EQ(dev.peek(0x10, 4), RegisterValue(std::nullopt));
  ASSERT_EQ(errors.entries().size(), 3u);
  EXPECT_EQ(errors.entries()[0].address, 0x40000010u);
  EXPECT_EQ(errors.entries()[0].what, "TEST: read of unknown register offset 0x00000010");
  EXPECT_EQ(errors.entries()[1].what, "TEST: write to unknown register offset 0x00000012");
  EXPECT_EQ(errors.entries()[2].address, 0x40000014u);

  // The clock's bit off in the RCC's word: reads give 0, writes are
  // reported and dropped. Other bits of the word do not clock it.
  std::uint32_t clocked = ~(1U << 3);
  dev.set_clock_gate(periph::ClockGate{&clocked, 1U << 3});
  EXPECT_EQ(dev.read(0, 4), 0u);
  EXPECT_EQ(dev.peek(0, 4), RegisterValue(0));
  dev.write(0, 7, 4);
  EXPECT_EQ(dev.regs[0], 0x44332211U);
  ASSERT_EQ(errors.entries().size(), 4u);
  EXPECT_EQ(errors.entries()[3].what, "TEST: write while the peripheral clock is off (RCC enable bit clear)");
  clocked = 1U << 3;
  EXPECT_EQ(dev.read(0, 4), 0x44332211U);
  EXPECT_EQ(errors.count(), 4u);
}

}  // namespace
}  // namespace vboard::test
