// The RX line from the command line and the library: a burst of any length
// arrives character by character at the programmed bit rate (across the
// chunks it is scheduled in), and --rx-file and --rx-fault reach the
// firmware as the documented characters.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "firmware_image.h"
#include "vboard/board.h"
#include "vboard/peripherals/gpio.h"
#include "vboard/peripherals/rcc.h"
#include "vboard/peripherals/usart.h"

namespace vboard::test {
namespace {

using periph::Gpio;
using periph::Rcc;
using periph::Usart1;

Peripheral& model(Board& b, const char* name) {
  for (Peripheral* p : b.peripherals().all())
    if (std::string(p->name()) == name) return *p;
  throw std::invalid_argument(name);
}

TEST(RxLine, LongBurstArrivesInOrderAtTheBitRate) {
  Board board;
  auto w = [&](const char* p, std::uint32_t off, std::uint32_t v) { model(board, p).write(off, v, 4); };
  auto r = [&](const char* p, std::uint32_t off) { return model(board, p).read(off, 4); };
  w("RCC", Rcc::kAHB1ENR, r("RCC", Rcc::kAHB1ENR) | (1u << Rcc::kGpioBEn));
  w("RCC", Rcc::kAPB2ENR, r("RCC", Rcc::kAPB2ENR) | (1u << Rcc::kUsart1En));
  w("GPIOB", Gpio::kMODER, (r("GPIOB", Gpio::kMODER) & ~(3u << 6)) | (2u << 6));
  w("GPIOB", Gpio::kAFRL, 7u << 12);  // PB3: USART1_RX
  w("USART1", Usart1::kBRR, 32);      // 500000 baud at 16 MHz
  w("USART1", Usart1::kCR1, Usart1::kUE | Usart1::kRE);
  const Picoseconds bit = board.uart_bit_time();
  ASSERT_EQ(bit, 2 * kPsPerUs);

  constexpr std::size_t kChars = 1000;  // many times the scheduling chunk
  std::vector<SerialChar> chars;
  for (std::size_t i = 0; i < kChars; ++i) chars.push_back(SerialChar{std::uint8_t(i * 13 + 5)});
  const Picoseconds t0 = 100 * kPsPerUs;
  board.uart_rx_burst(t0, chars);
  for (std::size_t i = 0; i < kChars; ++i) {
    // Taken at the middle of the stop bit, 9.5 bit times after its start bit.
    const Picoseconds taken = t0 + (10 * i + 9) * bit + bit / 2;
    board.scheduler().run_until(taken - bit / 4);
    ASSERT_FALSE(r("USART1", Usart1::kSR) & Usart1::kRXNE) << "character " << i << " early";
    board.scheduler().run_until(taken + bit / 4);
    ASSERT_TRUE(r("USART1", Usart1::kSR) & Usart1::kRXNE) << "character " << i << " missing";
    ASSERT_EQ(r("USART1", Usart1::kDR), chars[i].data) << "character " << i;
  }
  EXPECT_FALSE(r("USART1", Usart1::kSR) & Usart1::kORE);
  EXPECT_TRUE(board.guest_errors().empty());
}

nlohmann::json run_summary(const std::string& args) {
  const std::string command = std::string(VBOARD_EXE) + " " + FIRMWARE_ELF + " --quiet --summary-json - " + args;
  std::FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return nlohmann::json::parse(out);
}

// Each fault character as a command (0x01 sets the enable flag, anything
// else clears it; a byte with a framing error or noise is still a command, a
// break is 0x00), after a first command that sets the opposite state.
struct FaultCase {
  const char* name;
  const char* before;  // --rx at 12 ms
  const char* fault;   // --rx-fault at 14 ms
  unsigned enable_after;
};

class RxFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RxFaults, ReachTheFirmwareAsTheirCharacter) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const FaultCase& c = GetParam();
  const auto s = run_summary(std::string("--for 17ms --rx ") + c.before + "@12ms --rx-fault " + c.fault +
                             "@14ms --peek enable@13ms --peek enable@17ms");
  ASSERT_EQ(s["peeks"].size(), 2u);
  EXPECT_EQ(s["peeks"][0]["value"], 1 - c.enable_after) << "the first command took effect";
  EXPECT_EQ(s["peeks"][1]["value"], c.enable_after);
}

INSTANTIATE_TEST_SUITE_P(Cli, RxFaults,
                         ::testing::Values(FaultCase{"BreakClears", "01", "break", 0},
                                           FaultCase{"FramingError01Sets", "00", "framing=01", 1},
                                           FaultCase{"FramingError00Clears", "01", "framing", 0},
                                           FaultCase{"Noise01Sets", "00", "noise=01", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file longer than one argument could hold, back to back: every byte
// interrupts the firmware, and the last one (0x01) decides the flag.
TEST(RxFile, EveryByteArrivesBackToBack) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  constexpr std::size_t kBytes = 5000;  // 100 ms at 500000 baud
  const auto path = std::filesystem::temp_directory_path() / ("vboard_rx_" + std::to_string(getpid()) + ".bin");
  {
    std::ofstream f(path, std::ios::binary);
    for (std::size_t i = 0; i + 1 < kBytes; ++i) f.put(char(i % 2 ? 0x00 : 0x7E));
    f.put(0x01);
  }
  const auto s = run_summary("--for 125ms --rx-file " + path.string() + "@12ms --peek enable@111ms --peek enable@125ms");
  std::filesystem::remove(path);
  EXPECT_GE(s["interrupts"]["USART1"].get<std::uint64_t>(), kBytes);
  EXPECT_EQ(s["peeks"][0]["value"], 0) << "before the last byte";
  EXPECT_EQ(s["peeks"][1]["value"], 1) << "after it: 12 ms + 5000 x 20 us = 112 ms";
}

}  // namespace
}  // namespace vboard::test
