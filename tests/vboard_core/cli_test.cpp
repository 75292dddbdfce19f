// The `vboard` program: time spellings, argument errors (exit code 2 with a
// message naming the fault) and the keys of its JSON outputs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "command_line.h"

namespace vboard::test {
namespace {

struct DurationCase {
  const char* text;
  Picoseconds ps;
};

class Durations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Durations, ParseToPicoseconds) { EXPECT_EQ(cli::parse_duration(GetParam().text), GetParam().ps); }

INSTANTIATE_TEST_SUITE_P(Cli, Durations,
                         ::testing::Values(DurationCase{"200us", 200 * kPsPerUs}, DurationCase{"50ms", 50 * kPsPerMs},
                                           DurationCase{"1.5s", 1500 * kPsPerMs},
                                           DurationCase{"3000ns", 3 * kPsPerUs}, DurationCase{"0.25us", 250'000}));

TEST(Cli, BadTimesAreRefused) {
  for (const char* bad : {"5", "ms", "-1ms", "1.5x", "abcus", "1e400s", "2 ms"})
    EXPECT_THROW(cli::parse_duration(bad), cli::UsageError) << bad;
}

struct Result {
  int status;
  std::string output;
};

Result run_vboard(const std::string& args) {
  const std::string command = std::string(VBOARD_EXE) + " " + args + " 2>&1";
  std::FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool have_image() { return std::filesystem::exists(FIRMWARE_ELF); }
const std::string kImage = FIRMWARE_ELF;

struct ErrorCase {
  const char* name;
  std::string args;
  const char* message;
};

class ArgumentErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ArgumentErrors, ExitWithCode2AndSayWhatIsWrong) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const Result r = run_vboard(GetParam().args);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, ArgumentErrors,
    ::testing::Values(ErrorCase{"NoImage", "--for 1ms", "no ELF image given"},
                      ErrorCase{"NoDuration", kImage, "--for DURATION is required"},
                      ErrorCase{"DurationWithoutUnit", kImage + " --for 5", "bad time '5'"},
                      ErrorCase{"DurationNotANumber", kImage + " --for fastms", "bad time 'fastms'"},
                      ErrorCase{"PokeWithoutEquals", kImage + " --for 1ms --poke uref0.5@1ms", "bad --poke"},
                      ErrorCase{"PokeWithoutTime", kImage + " --for 1ms --poke uref=0.5", "bad --poke"},
                      ErrorCase{"PokeBadValue", kImage + " --for 1ms --poke uref=half@1ms", "bad value 'half'"},
                      ErrorCase{"PokeUnknownSymbol", kImage + " --for 1ms --poke no_such_symbol=1@1ms",
                                "no symbol 'no_such_symbol'"},
                      ErrorCase{"PeekUnknownSymbol", kImage + " --for 1ms --peek no_such_symbol@1ms",
                                "no symbol 'no_such_symbol'"},
                      ErrorCase{"OddRxDigits", kImage + " --for 1ms --rx 013@1ms", "bad RX bytes"},
                      ErrorCase{"UnknownLoad", kImage + " --for 1ms --load dynamo", "unknown load 'dynamo'"},
                      ErrorCase{"UnknownOption", kImage + " --for 1ms --turbo", "unknown option '--turbo'"},
                      ErrorCase{"MissingImage", "/nonexistent/drive.elf --for 1ms", "/nonexistent/drive.elf"},
                      ErrorCase{"NotAnElf", std::string(__FILE__) + " --for 1ms", "not a usable ELF image"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Cli, SummaryAndRegisterDumpCarryTheDocumentedKeys) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vboard_cli_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                    std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const Result r = run_vboard(kImage + " --for 10ms --quiet --summary-json " + (dir / "s.json").string() +
                              " --dump-registers " + (dir / "r.json").string() + " --peek uref@1ms");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string summary = slurp(dir / "s.json");
  for (const char* key : {"virtual_time_s", "cycles", "instructions", "interrupts", "guest_errors",
                          "real_time_factor", "instructions_per_second", "exception_cycles", "peeks"})
    EXPECT_TRUE(std::regex_search(summary, std::regex(std::string("\"") + key + "\": "))) << key << "\n" << summary;
  EXPECT_TRUE(std::regex_search(summary, std::regex(R"("virtual_time_s": 0\.01(0\d*)?,)"))) << summary;
  // An ADC interrupt entry-to-return figure, as a benchmark prints it.
  EXPECT_TRUE(std::regex_search(
      summary, std::regex(R"("ADC": \{"count": [1-9]\d*, "min": \d+, "mean": [\d.]+, "max": \d+, "preempted": \d+\})")))
      << summary;

  const std::string dump = slurp(dir / "r.json");
  for (const char* p : {"RCC", "FLASH", "PWR", "GPIOA", "GPIOB", "GPIOC", "GPIOH", "TIM1", "ADC1", "ADC_COMMON",
                        "USART1", "NVIC", "SCB", "SysTick"})
    EXPECT_TRUE(std::regex_search(dump, std::regex(std::string("\"") + p + "\": \\{\""))) << p;
  for (const char* reg : {"CR", "PLLCFGR", "BDTR", "JSQR", "BRR", "MODER"})
    EXPECT_TRUE(std::regex_search(dump, std::regex(std::string("\"") + reg + "\": \"0x[0-9A-F]{8}\""))) << reg;
  std::filesystem::remove_all(dir);
}

// --pty carries both directions: a byte written to the terminal side
// reaches the firmware as an RX character (its USART1 interrupt runs), and
// the firmware's TX bytes can be read there.
TEST(Cli, PseudoTerminalCarriesBothDirections) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const auto summary = std::filesystem::temp_directory_path() /
                       ("vboard_pty_" + std::to_string(getpid()) + ".json");
  const std::string command = std::string(VBOARD_EXE) + " " + kImage + " --for 3s --pty --quiet --summary-json " +
                              summary.string() + " 2>&1";
  std::FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);  // "vboard: serial line on /dev/pts/N"
  const std::string first = line;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(on (/dev/\S+))"))) << first;
  const int fd = ::open(m[1].str().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << m[1].str();
  // Once the firmware sends (its USART is set up), answer with one byte.
  std::uint8_t tx[64];
  EXPECT_GT(::read(fd, tx, sizeof tx), 0);
  const std::uint8_t enable = 0x01;
  ASSERT_EQ(::write(fd, &enable, 1), 1);
  std::string rest;
  while (std::fgets(line, sizeof line, p)) rest += line;
  EXPECT_EQ(pclose(p), 0) << rest;
  ::close(fd);
  std::ifstream in(summary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(summary);
  EXPECT_TRUE(std::regex_search(ss.str(), std::regex(R"("USART1": [1-9])"))) << ss.str();
}

}  // namespace
}  // namespace vboard::test
