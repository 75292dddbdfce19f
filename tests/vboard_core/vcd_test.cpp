// The VCD shows what the board drives into the chip besides what the chip
// drives: the RX line's levels on PB3, bit by bit, and the analog inputs PA0
// and PA1 as `real` variables in volts. Read back with the telemetry tools'
// VCD reader (strict about the format).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <set>

#include "firmware_image.h"
#include "telemetry/vcd.h"
#include "vboard/vcd_writer.h"

namespace vboard::test {
namespace {

telemetry::VcdTrace run_trace(const std::string& args) {
  const auto path = std::filesystem::temp_directory_path() / ("vboard_vcd_" + std::to_string(getpid()) + ".vcd");
  const std::string command =
      std::string(VBOARD_EXE) + " " + FIRMWARE_ELF + " --quiet --vcd " + path.string() + " " + args;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  telemetry::VcdTrace t = telemetry::read_vcd(path.string());
  std::filesystem::remove(path);
  return t;
}

constexpr std::int64_t kNsPerUs = 1000;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The writer's exact text: times in ns that never go back, one line per
// change, a pin's drive before the level applied from outside, the analog
// values as printf's %.17g writes them.
TEST(VcdWriter, WritesEveryChangeOnceInTheFormatOfTheReader) {
  const auto path = std::filesystem::temp_directory_path() / ("vboard_vcd_writer_" + std::to_string(getpid()) + ".vcd");
  const double volts[] = {0.0, 1.65, -0.0, 0.1, 1e-300, 4.9406564584124654e-324, 3.3000000000000003, 123456789.0};
  {
    VcdWriter w(path.string(), {{'A', 8}, {'B', 3}}, {{'A', 0}});
    w.change({'A', 8}, PinDrive::kHigh, 1500);       // 1 ns
    w.change({'A', 8}, PinDrive::kHigh, 2500);       // no change: no line
    w.external({'B', 3}, true, 2999);                // same ns as nothing before: new stamp #2
    w.change({'B', 3}, PinDrive::kLow, 2999);        // the drive wins over the outside level
    w.change({'C', 13}, PinDrive::kHigh, 3000);      // not traced
    w.change({'A', 8}, PinDrive::kFloating, 1000);   // earlier than the last stamp: kept at #2
    Picoseconds t = 10'000;
    for (double v : volts) w.analog({'A', 0}, v, t += 1000);
    w.analog({'A', 0}, volts[std::size(volts) - 1], t += 1000);  // unchanged: no line
    // Time stamps of every length of digits.
    bool high = false;
    for (Picoseconds ns = 100; ns < 10'000'000'000'000'000ull; ns = ns * 10 + 7) {
      w.change({'A', 8}, (high = !high) ? PinDrive::kHigh : PinDrive::kLow, ns * kPsPerNs);
      t = ns * kPsPerNs;
    }
    w.finish(t + 5000);
  }
  std::string expected =
      "$date virtual board run $end\n$version vboard $end\n$timescale 1 ns $end\n$scope module board $end\n"
      "$var wire 1 ! PA8 $end\n$var wire 1 \" PB3 $end\n$var real 64 # PA0_volts $end\n"
      "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\nz!\nz\"\nr0 #\n$end\n"
      "#1\n1!\n#2\n1\"\n0\"\nz!\n";
  Picoseconds t = 10'000;
  for (double v : volts) {
    char line[64];
    std::snprintf(line, sizeof line, "#%llu\nr%.17g #\n", static_cast<unsigned long long>((t += 1000) / 1000), v);
    expected += line;
  }
  bool high = false;
  for (Picoseconds ns = 100; ns < 10'000'000'000'000'000ull; ns = ns * 10 + 7) {
    expected.append("#").append(std::to_string(ns)).append("\n").append((high = !high) ? "1!\n" : "0!\n");
    t = ns * kPsPerNs;
  }
  expected += "#" + std::to_string((t + 5000) / 1000) + "\n";
  EXPECT_EQ(read_file(path), expected);
  std::filesystem::remove(path);
}

TEST(VcdWriter, AFileThatCannotBeWrittenWholeIsAnError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  VcdWriter w("/dev/full", {{'A', 8}});
  for (Picoseconds t = 0; t < 100'000'000; t += 1000) w.change({'A', 8}, (t / 1000) % 2 ? PinDrive::kHigh : PinDrive::kLow, t);
  EXPECT_THROW(w.finish(100'000'000), std::runtime_error);
}

TEST(Vcd, ShowsTheRxLineBitByBitAndTheAnalogInputsInVolts) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  // 0x35 = 0b00110101, sent LSB first: start 0, then 1 0 1 0 1 1 0 0, stop 1.
  const telemetry::VcdTrace t = run_trace("--for 13ms --adc PA0=1.51 --adc PA1=0.25 --rx 35@12ms");
  const telemetry::VcdSignal* rx = t.find("PB3");
  ASSERT_NE(rx, nullptr);
  constexpr std::int64_t start = 12'000 * kNsPerUs, bit = 2 * kNsPerUs;  // 500000 baud
  EXPECT_EQ(rx->level_at(start - bit), '1') << "idle high";
  const char expected[] = {'0', '1', '0', '1', '0', '1', '1', '0', '0', '1'};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rx->level_at(start + i * bit + bit / 2), expected[i]) << "bit " << i;
  EXPECT_EQ(rx->level_at(start + 10 * bit + bit / 2), '1') << "idle again";

  for (const auto& [name, volts] : {std::pair{"PA0_volts", 1.51}, {"PA1_volts", 0.25}}) {
    const telemetry::VcdSignal* a = t.find(name);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_EQ(a->type, "real");
    ASSERT_FALSE(a->changes.empty());
    EXPECT_EQ(a->changes.back().value, volts) << name;
    EXPECT_LE(a->changes.size(), 3u) << name << ": a constant input changes once, at the first sample";
  }
}

TEST(Vcd, AnalogInputsFollowTheLoad) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const telemetry::VcdTrace t = run_trace("--for 30ms --load induction --poke uref=0.6@5ms --rx 01@10ms");
  const telemetry::VcdSignal* a = t.find("PA0_volts");
  ASSERT_NE(a, nullptr);
  std::set<double> distinct;
  for (const auto& c : a->changes) {
    EXPECT_GE(c.value, 0.0);
    EXPECT_LE(c.value, 3.3);
    distinct.insert(c.value);
  }
  // One sample per control step (20 kHz) from the first conversion on: the
  // phase current moves the sense voltage at nearly every one.
  EXPECT_GT(distinct.size(), 200u);
}

}  // namespace
}  // namespace vboard::test
