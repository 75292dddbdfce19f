// ELF loading: the guest image loads; damaged or foreign images are refused
// with a message that names the problem.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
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
  // The mask keeps the top 12 bits, so this asks only that the variable lies in the first 1 MiB
  // from 0x20000000.
  EXPECT_EQ(b.image.symbol("results")->address & 0xFFF00000u, 0x20000000u);
  b.cpu.reset();
  // Bit 0 of a Thumb function's symbol address marks the instruction set and is not part of the
  // pc.
  EXPECT_EQ(b.cpu.state().pc, reset->address & ~1u);
  EXPECT_EQ(b.cpu.state().msp, 0x20020000u);
}

struct BadImage {
  const char* name;
  // Edits a fresh copy of the guest image in place, so cases cannot affect each other.
  std::function<void(std::vector<std::uint8_t>&)> damage;
  const char* message;
};

class ElfErrors : public ::testing::TestWithParam<BadImage> {};

TEST_P(ElfErrors, AreRefusedWithAClearMessage) {
  auto bytes = guest_bytes();
  GetParam().damage(bytes);
  try {
    ElfImage::from_bytes(bytes, "damaged.elf");
    // Reached only when from_bytes did not throw, which would otherwise let the case pass
    // unnoticed.
    FAIL() << "accepted";
  } catch (const ElfError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("damaged.elf"), std::string::npos);
  }
}

// The bytes changed are ELF header fields: 1 is in the magic, 4 is the class (2 means 64-bit) and
// 18 is the low byte of the machine number. An empty file has to be reported as lacking the magic.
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

// A file is read in pieces of 1 MiB. The guest image with its section
// header table moved behind 2.5 MiB of padding (e_shoff pointing there)
// needs every piece: without the last one it has no symbols.
TEST(ElfImage, LargeFileLoadsWhole) {
  const auto bytes = guest_bytes();
  // Reads an n-byte little-endian field, so the bytes 34 12 give 0x1234.
  auto get = [&](std::size_t at, unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= std::uint32_t(bytes[at + i]) << (8 * i);
    return v;
  };
  // e_shoff, e_shentsize and e_shnum of the 32-bit ELF header; entry size times count is the
  // table's length.
  const std::uint32_t shoff = get(32, 4), shentsize = get(46, 2), shnum = get(48, 2);
  ASSERT_LE(std::size_t(shoff) + shentsize * shnum, bytes.size());
  std::vector<std::uint8_t> moved = bytes;
  // 5 << 19 is 2,621,440 bytes, the 2.5 MiB. The original bytes stay where they were, so the file
  // offsets inside the section headers remain valid.
  moved.resize(bytes.size() + (5u << 19) + 4u, 0);
  // Taken after the padding and before the insert, so it is exactly where the copied table begins.
  const std::uint32_t new_shoff = std::uint32_t(moved.size());
  moved.insert(moved.end(), bytes.begin() + shoff, bytes.begin() + shoff + shentsize * shnum);
  std::memcpy(&moved[32], &new_shoff, 4);
  // Each test binary its own file: the engines' suites run side by side.
  const std::string path = ::testing::TempDir() + "large_guest_" + std::to_string(::getpid()) + ".elf";
  {
    // The inner scope closes the stream, which flushes it, before the file is read back.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(moved.data()), std::streamsize(moved.size()));
    ASSERT_TRUE(out.good());
  }
  const ElfImage large = ElfImage::from_file(path);
  // Removed before the assertions, since a failing ASSERT returns from the test at once.
  std::remove(path.c_str());
  const ElfImage image = ElfImage::from_bytes(bytes, "guest.elf");
  ASSERT_TRUE(large.symbol("reset_handler"));
  EXPECT_EQ(large.symbol("reset_handler")->address, image.symbol("reset_handler")->address);
  ASSERT_EQ(large.segments().size(), image.segments().size());
  for (std::size_t i = 0; i < image.segments().size(); ++i) {
    EXPECT_EQ(large.segments()[i].load_address, image.segments()[i].load_address);
    EXPECT_EQ(large.segments()[i].bytes, image.segments()[i].bytes);
  }
}

TEST(ElfImage, SegmentOutsideFlashAndSramIsRefused) {
  auto bytes = guest_bytes();
  // First program header's p_paddr -> an address in the peripheral space.
  const std::uint32_t phoff = bytes[28] | bytes[29] << 8 | bytes[30] << 16 | std::uint32_t(bytes[31]) << 24;
  const std::uint32_t bad = 0x40000000;
  // p_paddr lies 12 bytes into a 32-bit program header, and phoff is the offset of the first one.
  std::memcpy(&bytes[phoff + 12], &bad, 4);
  // Parsing accepts the moved segment; the refusal is expected from load_image, which knows the
  // core's memory.
  const ElfImage img = ElfImage::from_bytes(bytes, "moved.elf");
  Scheduler sched;
  GuestErrors errors;
  // A bare core rather than a CoreBench, whose constructor would already have loaded the intact
  // image.
  CortexM4 cpu(sched, errors);
  EXPECT_THROW(cpu.load_image(img), ElfError);
}

}  // namespace
}  // namespace vboard
