// ELF loading: the guest image loads; damaged or foreign images are refused
// with a message that names the problem.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "core_bench.h"

namespace vboard {
namespace {

std::vector<std::uint8_t> guest_bytes() {
  std::ifstream in(CORE_GUEST_ELF, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ElfImage, GuestLoadsWithSymbolsAndBootsFromTheVectorTable) {
  test::CoreBench b;
  const auto reset = b.image.symbol("reset_handler");
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->is_function);
  ASSERT_TRUE(b.image.symbol("results"));
  EXPECT_EQ(b.image.symbol("results")->address & 0xFFF00000u, 0x20000000u);
  b.cpu.reset();
  EXPECT_EQ(b.cpu.state().pc, reset->address & ~1u);
  EXPECT_EQ(b.cpu.state().msp, 0x20020000u);
}

struct BadImage {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> damage;
  const char* message;
};

class ElfErrors : public ::testing::TestWithParam<BadImage> {};

TEST_P(ElfErrors, AreRefusedWithAClearMessage) {
  auto bytes = guest_bytes();
  GetParam().damage(bytes);
  try {
    ElfImage::from_bytes(bytes, "damaged.elf");
    FAIL() << "accepted";
  } catch (const ElfError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("damaged.elf"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Core, ElfErrors,
    ::testing::Values(BadImage{"NoMagic", [](auto& b) { b[1] = 'X'; }, "no ELF magic"},
                      BadImage{"SixtyFourBit", [](auto& b) { b[4] = 2; }, "32-bit"},
                      BadImage{"WrongMachine", [](auto& b) { b[18] = 62; }, "wrong machine 62"},
                      BadImage{"Truncated", [](auto& b) { b.resize(b.size() / 3); }, "truncated"},
                      BadImage{"Empty", [](auto& b) { b.clear(); }, "no ELF magic"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElfImage, MissingFileIsReported) {
  EXPECT_THROW(ElfImage::from_file("/nonexistent/image.elf"), ElfError);
}

TEST(ElfImage, SegmentOutsideFlashAndSramIsRefused) {
  auto bytes = guest_bytes();
  // First program header's p_paddr -> an address in the peripheral space.
  const std::uint32_t phoff = bytes[28] | bytes[29] << 8 | bytes[30] << 16 | std::uint32_t(bytes[31]) << 24;
  const std::uint32_t bad = 0x40000000;
  std::memcpy(&bytes[phoff + 12], &bad, 4);
  const ElfImage img = ElfImage::from_bytes(bytes, "moved.elf");
  Scheduler sched;
  GuestErrors errors;
  CortexM4 cpu(sched, errors);
  EXPECT_THROW(cpu.load_image(img), ElfError);
}

}  // namespace
}  // namespace vboard
