// The bus behaviour every peripheral model shares: which accesses it
// accepts, how narrow accesses select and merge byte lanes, and what it
// reports.
#include <gtest/gtest.h>

#include <array>
#include <type_traits>
#include <string>

#include "vboard/peripherals/register_model.h"

namespace vboard::test {
namespace {

using periph::RegisterModel;

// Four plain 32-bit registers at 0x0..0xC; nothing else decodes. On the
// generic base (a virtual call per register access) and on the direct one
// the hot models use: both must behave the same.
template <class Self, bool kDirect>
using FourBase = std::conditional_t<kDirect, periph::RegisterModelOf<Self>, RegisterModel>;

template <bool kDirect>
class FourRegisters final : public FourBase<FourRegisters<kDirect>, kDirect> {
  friend class periph::RegisterModel;
  using Base = FourBase<FourRegisters<kDirect>, kDirect>;

 public:
  FourRegisters(std::uint8_t widths, Scheduler& s, GuestErrors& e) : Base("TEST", 0x40000000, 0x400, widths, s, e) {}
  void reset() override { regs.fill(0); }
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override { return {}; }
  std::array<std::uint32_t, 4> regs{0x44332211, 0x88776655, 0, 0};
  unsigned reads = 0;  // read_register calls

 protected:
  RegisterValue read_register(std::uint32_t offset) override {
    ++reads;
    return peek_register(offset);
  }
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

template <class T>
class RegisterModelBus : public ::testing::Test {};
using Bases = ::testing::Types<FourRegisters<false>, FourRegisters<true>>;
TYPED_TEST_SUITE(RegisterModelBus, Bases);

TYPED_TEST(RegisterModelBus, AcceptsExactlyTheDeclaredSizesAtNaturalAlignment) {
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
        TypeParam dev(static_cast<std::uint8_t>(widths), s, errors);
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

TYPED_TEST(RegisterModelBus, UnknownOffsetsAndAClockThatIsOffAreReported) {
  Scheduler s;
  GuestErrors errors;
  TypeParam dev(periph::kAnyWidth, s, errors);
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
  // The register is read once per read, refused or not.
  dev.reads = 0;
  dev.read(0x10, 4);
  dev.read(0, 4);
  dev.read(1, 2);
  EXPECT_EQ(dev.reads, 2u);
}

TYPED_TEST(RegisterModelBus, EveryAccessSeesTheLazyEventsDueByNow) {
  // A lazy event changes register 0 at 100 ps; register 1 is the probe of
  // each access kind. Before 100 ps nothing has run; from 100 ps on, every
  // kind of access (read, peek, word and narrow write) runs it first; an
  // access inside an action runs nothing (the event's order is kept).
  struct Case {
    const char* what;
    int access;  // 0 read, 1 peek, 2 word write, 3 halfword write
  };
  for (const Case c : {Case{"read", 0}, Case{"peek", 1}, Case{"word write", 2}, Case{"halfword write", 3}}) {
    SCOPED_TRACE(c.what);
    Scheduler s;
    GuestErrors errors;
    TypeParam dev(periph::kAnyWidth, s, errors);
    s.at_lazy(100, [&dev](Picoseconds) { dev.regs[0] = 0xC0FFEE; });
    auto access = [&] {
      switch (c.access) {
        case 0: return dev.read(4, 4);
        case 1: return *dev.peek(4, 4);
        case 2: dev.write(4, 0x5, 4); return 0U;
        default: dev.write(6, 0x5, 2); return 0U;
      }
    };
    s.advance_to(99);
    access();
    EXPECT_EQ(dev.regs[0], 0x44332211U) << "not due yet";
    s.advance_to(100);
    access();
    EXPECT_EQ(dev.regs[0], 0xC0FFEEU) << "due: run before the access";
    // An event at 150 runs late (the core ran on to 300): its access must
    // not run the lazy event at 200, which follows it in the order.
    s.at_lazy(200, [&dev](Picoseconds) { dev.regs[0] = 0xD00D; });
    std::uint32_t seen_inside = 0;
    s.at(150, [&](Picoseconds) {
      access();
      seen_inside = dev.regs[0];
    });
    s.advance_to(300);
    s.run_due();
    EXPECT_EQ(seen_inside, 0xC0FFEEU) << "inside an action";
    access();
    EXPECT_EQ(dev.regs[0], 0xD00DU);
    EXPECT_EQ(errors.count(), 0u);
  }
}

}  // namespace
}  // namespace vboard::test
