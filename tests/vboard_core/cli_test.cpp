// The `vboard` program: time spellings, argument errors (exit code 2 with a
// message naming the fault) and the keys of its JSON outputs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "firmware_image.h"

namespace vboard::test {
namespace {

// One time spelling and the exact picosecond count it must give. The comparison is on whole
// picoseconds with no tolerance, so a fraction has to come out exact: "0.25us" is 250,000 ps.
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

// The list covers a missing unit or number, signs, unknown units, spaces before or inside the
// text, and spelled-out non-finite values. "1e400s" is too large for a double, while "1e10s" fits
// a double but is 1e22 ps, more than a 64-bit integer holds. "1000001s" is one second past the
// limit.
TEST(Cli, BadTimesAreRefused) {
  for (const char* bad : {"5", "ms", "-1ms", "1.5x", "abcus", "1e400s", "2 ms", " 2ms", "nanms", "infs", "1e10s",
                          "1000001s"})
    EXPECT_THROW(cli::parse_duration(bad), cli::UsageError) << bad;
  // The limit is inclusive: 1,000,000 s is 1e18 ps, which still fits a signed 64-bit integer
  // (about 9.2e18).
  EXPECT_EQ(cli::parse_duration("1000000s"), 1'000'000 * kPsPerSecond) << "the documented limit itself";
}

// Parses a command line in-process, as the program does.
cli::Options parse_line(std::vector<std::string> args) {
  // Takes the place of the program name in argv[0], so callers pass just the arguments.
  args.insert(args.begin(), "vboard");
  std::vector<char*> argv;
  // The pointers lead into the strings held by args, so they are taken after the insert above,
  // which may move the strings. args has to stay alive and unchanged until parse returns.
  for (std::string& a : args) argv.push_back(a.data());
  return cli::parse(int(argv.size()), argv.data());
}

// Writes the bytes to a file in the temporary directory and returns its path; the caller removes
// it. The process id in the name keeps test processes running at the same time apart, but a second
// call with the same name in one process overwrites the first file.
std::string temp_file(const std::string& name, const std::string& bytes) {
  const auto path = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()));
  // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
  // and the file closed before the path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

TEST(Cli, EveryInputOptionReachesTheOptions) {
  // The length 4 is given because the second byte is zero: a string built from the bare literal
  // would end after 0x01. The last byte, 0x0A, would show any trimming of line ends.
  const std::string file = temp_file("vboard_rx_file", std::string("\x01\x00\xFF\n", 4));
  // The image stands between options, and --adc, --rx and --rx-fault are repeated, so this also
  // checks that position does not matter for the image and that repeated options add up instead of
  // replacing each other.
  const cli::Options o = parse_line({"--for", "20ms", "drive.elf", "--adc", "PA0=1.51", "--adc", "PA1=3.3", "--rx",
                                     "01@2ms", "--rx-file", file + "@3ms", "--rx", "A5ff@4ms", "--rx-fault",
                                     "break@12ms", "--rx-fault", "framing=01@13ms", "--rx-fault", "noise@14ms",
                                     "--poke", "uref=1@5ms", "--peek", "hadc1.Instance@1ms", "--dc-link", "48",
                                     "--load", "induction", "--dump-registers", "r.json@7ms", "--pty-queue", "64",
                                     "--quiet"});
  // The file can go before the checks because parse has already copied its content into the
  // options, as the check of rxs[2] confirms.
  std::filesystem::remove(file);
  EXPECT_EQ(o.image, "drive.elf");
  EXPECT_EQ(o.duration, 20 * kPsPerMs);
  ASSERT_EQ(o.adcs.size(), 2u);
  EXPECT_EQ(o.adcs[1].port, 'A');
  EXPECT_EQ(o.adcs[1].pin, 1u);
  EXPECT_EQ(o.adcs[1].volts, 3.3);
  // The order is not that of the command line: both --rx entries come first and the --rx-file
  // entry last, although it was given between them. Nor is it sorted by time, as the entry for 3
  // ms follows the one for 4 ms.
  ASSERT_EQ(o.rxs.size(), 3u);
  EXPECT_EQ(o.rxs[0].bytes, std::vector<std::uint8_t>{0x01});
  EXPECT_EQ(o.rxs[1].bytes, (std::vector<std::uint8_t>{0xA5, 0xFF}));
  EXPECT_EQ(o.rxs[2].bytes, (std::vector<std::uint8_t>{0x01, 0x00, 0xFF, 0x0A})) << "the file's bytes as they are";
  EXPECT_EQ(o.rxs[2].when, 3 * kPsPerMs);
  ASSERT_EQ(o.rx_faults.size(), 3u);
  EXPECT_EQ(o.rx_faults[0].kind, cli::RxFault::Kind::kBreak);
  EXPECT_EQ(o.rx_faults[1].kind, cli::RxFault::Kind::kFraming);
  EXPECT_EQ(o.rx_faults[1].data, 0x01);
  EXPECT_EQ(o.rx_faults[1].when, 13 * kPsPerMs);
  EXPECT_EQ(o.rx_faults[2].kind, cli::RxFault::Kind::kNoise);
  // A fault given without "=HEX" has the data byte 0.
  EXPECT_EQ(o.rx_faults[2].data, 0x00);
  ASSERT_EQ(o.pokes.size(), 1u);
  EXPECT_EQ(o.pokes[0].symbol, "uref");
  // The value stays text in the options. It is still checked while parsing: "half" is refused in
  // the ParseErrors cases below.
  EXPECT_EQ(o.pokes[0].value, "1");
  ASSERT_EQ(o.peeks.size(), 1u);
  EXPECT_EQ(o.peeks[0].symbol, "hadc1.Instance");
  EXPECT_EQ(o.dc_link, 48.0);
  EXPECT_EQ(o.load, "induction");
  EXPECT_EQ(o.dump_registers, "r.json");
  // The part after "@" is split off as the time and does not stay in the file name.
  EXPECT_EQ(o.dump_at, 7 * kPsPerMs);
  EXPECT_EQ(o.pty_queue_limit, 64u);
}

TEST(Cli, ARunOfZeroIsRefused) {
  // A try block instead of EXPECT_THROW, because the whole message is compared and not just the
  // exception type.
  try {
    parse_line({"drive.elf", "--for", "0ms"});
    FAIL() << "accepted";
  } catch (const cli::UsageError& e) {
    EXPECT_STREQ(e.what(), "--for: a run of '0ms' does nothing (longer than 0)");
  }
}

// The message is compared as a prefix, so a case may stop early, as "--adc: '3.31' V is outside"
// does. The name becomes part of the GoogleTest test name and so must be unique and made of
// letters and digits.
struct ParseErrorCase {
  const char* name;
  std::vector<std::string> args;  // after "drive.elf --for 1ms"
  const char* message;            // the whole message starts with the option's name
};

class ParseErrors : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseErrors, OneLineNamingTheArgument) {
  // A valid start for each case, so the error must come from the case's own arguments. Two cases
  // build on it: ForTwice needs the --for given here, and SecondImage needs drive.elf.
  std::vector<std::string> args = {"drive.elf", "--for", "1ms"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  try {
    parse_line(args);
    FAIL() << "accepted";
  } catch (const cli::UsageError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    // rfind with start position 0 can match just at the beginning, so this is a prefix test.
    EXPECT_EQ(what.rfind(GetParam().message, 0), 0u) << what;
  }
}

// Several cases sit close to a limit accepted elsewhere in these tests: 3.31 V is refused where
// 3.3 V passes above, and "2e6s" is twice the longest time. DurationOverflow goes through
// --crystal-fail, since a second --for would be refused as a repetition before its value could be
// the reason.
INSTANTIATE_TEST_SUITE_P(
    Cli, ParseErrors,
    ::testing::Values(
        ParseErrorCase{"AdcNotANumber", {"--adc", "PA0=abc"}, "--adc: 'abc' is not a number"},
        ParseErrorCase{"AdcNan", {"--adc", "PA0=nan"}, "--adc: 'nan' is not a finite number"},
        ParseErrorCase{"AdcAboveRange", {"--adc", "PA0=99"}, "--adc: '99' V is outside the analog input range"},
        ParseErrorCase{"AdcJustAboveRange", {"--adc", "PA1=3.31"}, "--adc: '3.31' V is outside"},
        ParseErrorCase{"AdcNegative", {"--adc", "PA0=-5"}, "--adc: '-5' V is outside the analog input range"},
        ParseErrorCase{"AdcTrailingText", {"--adc", "PA0=1.5V"}, "--adc: '1.5V' is not a number"},
        ParseErrorCase{"AdcNotAnalogPin", {"--adc", "PA5=1"}, "--adc: 'PA5' is not an analog input"},
        ParseErrorCase{"AdcNoPin", {"--adc", "=1"}, "--adc: '=1' is not PIN=VOLTS"},
        ParseErrorCase{"RxNegative", {"--rx", "-1@1ms"}, "--rx: bad RX bytes '-1'"},
        ParseErrorCase{"RxLeadingSpace", {"--rx", " 1@1ms"}, "--rx: bad RX bytes ' 1'"},
        ParseErrorCase{"RxOddDigits", {"--rx", "013@1ms"}, "--rx: bad RX bytes '013'"},
        ParseErrorCase{"RxNoTime", {"--rx", "01"}, "--rx: '01' is not HEXBYTES@TIME"},
        ParseErrorCase{"RxFileMissing", {"--rx-file", "/nonexistent/rx.bin@1ms"}, "--rx-file: cannot read"},
        ParseErrorCase{"RxFileDirectory", {"--rx-file", "/tmp@1ms"}, "--rx-file: '/tmp' is a directory"},
        ParseErrorCase{"RxFaultUnknown", {"--rx-fault", "glitch@1ms"}, "--rx-fault: unknown line fault 'glitch'"},
        ParseErrorCase{"RxFaultBreakWithData", {"--rx-fault", "break=01@1ms"}, "--rx-fault: a break carries no data"},
        ParseErrorCase{"RxFaultTwoBytes", {"--rx-fault", "noise=0102@1ms"}, "--rx-fault: one data byte"},
        ParseErrorCase{"DcLinkAboveLimit", {"--dc-link", "1e9"}, "--dc-link: '1e9' V is outside 0..60 V"},
        ParseErrorCase{"DcLinkNegative", {"--dc-link", "-1"}, "--dc-link: '-1' V is outside"},
        ParseErrorCase{"DurationOverflow", {"--crystal-fail", "1e10s"}, "--crystal-fail: time '1e10s' is longer"},
        ParseErrorCase{"ForTwice", {"--for", "2ms"}, "--for: given more than once"},
        ParseErrorCase{"PokeWithoutEquals", {"--poke", "uref0.5@1ms"}, "--poke: 'uref0.5@1ms' is not SYMBOL=VALUE@TIME"},
        ParseErrorCase{"PokeWithoutTime", {"--poke", "uref=0.5"}, "--poke: 'uref=0.5' is not SYMBOL=VALUE@TIME"},
        ParseErrorCase{"PokeBadValue", {"--poke", "uref=half@1ms"}, "--poke: bad value 'half' for uref"},
        ParseErrorCase{"PeekTimeOverflow", {"--peek", "uref@2e6s"}, "--peek: time '2e6s' is longer"},
        ParseErrorCase{"DumpBadTime", {"--dump-registers", "r.json@5"}, "--dump-registers: bad time '5'"},
        ParseErrorCase{"PtyQueueZero", {"--pty-queue", "0"}, "--pty-queue: '0' is outside"},
        ParseErrorCase{"EngineUnknown", {"--engine", "qemu"}, "--engine: unknown engine 'qemu' (native, unicorn or lockstep)"},
        ParseErrorCase{"UnknownLoad", {"--load", "dynamo"}, "--load: unknown load 'dynamo'"},
        ParseErrorCase{"UnknownOption", {"--turbo"}, "unknown option '--turbo'"},
        ParseErrorCase{"SecondImage", {"other.elf"}, "more than one image given"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Result {
  int status;
  std::string output;
};

// Runs the real program through the shell. args is pasted in unquoted, so the shell splits it at
// spaces and interprets special characters. Joining stderr to stdout lets a test look for a
// message without knowing which stream carries it.
Result run_vboard(const std::string& args) {
  const std::string command = std::string(VBOARD_EXE) + " " + args + " 2>&1";
  std::FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the end of the command and gives a wait status, which the macros below turn
  // into an exit code. The pipe is read to its end first, so the program cannot block on a full
  // pipe while this call waits for it.
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A std::string, so that the case tables can append options with +, which two string literals do
// not allow.
const std::string kImage = FIRMWARE_ELF;

struct ErrorCase {
  const char* name;
  std::string args;
  const char* message;
};

class ArgumentErrors : public ::testing::TestWithParam<ErrorCase> {};

// Unlike ParseErrors, this runs the whole program, so it also covers the exit code and faults that
// depend on files or on the image's symbols. The message may stand anywhere in the output.
TEST_P(ArgumentErrors, ExitWithCode2AndSayWhatIsWrong) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const Result r = run_vboard(GetParam().args);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
  // Both streams are joined, so exactly one newline means the error is the entire output, with no
  // usage text or second message after it.
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << "one line:\n" << r.output;
}

// NotAnElf passes this source file as the image: it exists and can be read, which separates the
// case from MissingImage, but its content is not ELF.
INSTANTIATE_TEST_SUITE_P(
    Cli, ArgumentErrors,
    ::testing::Values(ErrorCase{"NoImage", "--for 1ms", "no ELF image given"},
                      ErrorCase{"NoDuration", kImage, "--for DURATION is required"},
                      ErrorCase{"DurationWithoutUnit", kImage + " --for 5", "--for: bad time '5'"},
                      ErrorCase{"AdcNotAnalogPin", kImage + " --for 1ms --adc PA5=1", "--adc: 'PA5'"},
                      ErrorCase{"PokeUnknownSymbol", kImage + " --for 1ms --poke no_such_symbol=1@1ms",
                                "no symbol 'no_such_symbol'"},
                      ErrorCase{"PeekUnknownSymbol", kImage + " --for 1ms --peek no_such_symbol@1ms",
                                "no symbol 'no_such_symbol'"},
                      ErrorCase{"MissingImage", "/nonexistent/drive.elf --for 1ms", "/nonexistent/drive.elf"},
                      ErrorCase{"DirectoryAsImage", "/tmp --for 1ms", "/tmp: "},
                      ErrorCase{"SummaryNotWritable", kImage + " --for 1s --summary-json /nonexistent/s.json",
                                "--summary-json: cannot write '/nonexistent/s.json'"},
                      ErrorCase{"DumpIntoDirectory", kImage + " --for 1s --dump-registers /tmp",
                                "--dump-registers: '/tmp' is a directory"},
                      ErrorCase{"NotAnElf", std::string(__FILE__) + " --for 1ms", "not a usable ELF image"}),
    [](const auto& info) { return std::string(info.param.name); });

// Needs no firmware image and so is not skipped without one. Leaving out the image is an error
// with code 2 elsewhere; with --help the exit code is 0.
TEST(Cli, HelpListsTheOptionsAndExitsZero) {
  const Result r = run_vboard("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* opt : {"--for DURATION", "--rx-file FILE@TIME", "--rx-fault KIND[=HEX]@TIME", "--dc-link VOLTS"})
    EXPECT_NE(r.output.find(opt), std::string::npos) << opt << "\n" << r.output;
}

// A file that cannot be opened gives an empty string, which the JSON parser rejects with an
// exception, so a missing output file still fails the test.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Both JSON outputs go through a strict parser (nlohmann-json refuses NaN,
// bare infinities and trailing commas); peeks and pokes of infinities and
// NaN carry their raw bits.
TEST(Cli, SummaryAndRegisterDumpAreStrictJsonWithTheDocumentedKeys) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vboard_cli_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                    std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Pokes and peeks of uref alternate 1 ms apart: inf at 1 ms is read at 2 ms, -nan at 3 ms is
  // read at 4 ms, and 1 at 5 ms is read at 6 ms. Each peek shows the poke before it as long as the
  // firmware leaves uref alone in between.
  const Result r = run_vboard(kImage + " --for 10ms --quiet --summary-json " + (dir / "s.json").string() +
                              " --dump-registers " + (dir / "r.json").string() +
                              " --poke uref=inf@1ms --peek uref@2ms --poke uref=-nan@3ms --peek uref@4ms"
                              " --poke uref=1@5ms --peek uref@6ms --peek uwTick@6ms");
  ASSERT_EQ(r.status, 0) << r.output;
  const auto summary = nlohmann::json::parse(slurp(dir / "s.json"));
  for (const char* key : {"virtual_time_s", "cycles", "instructions", "interrupts", "guest_errors", "real_time_factor",
                          "instructions_per_second", "exception_cycles", "tx_bytes", "cpu", "peeks", "pokes", "plant"})
    EXPECT_TRUE(summary.contains(key)) << key << "\n" << summary.dump(2);
  EXPECT_NEAR(summary["virtual_time_s"].get<double>(), 0.01, 1e-6) << "the run ends at the first instruction after 10 ms";
  EXPECT_TRUE(summary["plant"].is_null()) << "no load";
  const auto& adc = summary["exception_cycles"]["ADC"];
  EXPECT_GT(adc["count"].get<int>(), 0);
  EXPECT_LE(adc["min"].get<double>(), adc["mean"].get<double>());
  EXPECT_LE(adc["mean"].get<double>(), adc["max"].get<double>());

  const auto& peeks = summary["peeks"];
  // Fatal on a mismatch, because indexing a constant JSON array past its end is undefined.
  ASSERT_EQ(peeks.size(), 4u) << peeks.dump(2);
  // JSON has no number for infinity or NaN, so the value is a string here and the bits carry the
  // exact float.
  EXPECT_EQ(peeks[0]["value"], "inf");
  EXPECT_EQ(peeks[0]["bits"], "0x7F800000");
  EXPECT_EQ(peeks[1]["value"], "nan");
  // The text "nan" has lost the minus sign of the poked "-nan"; the top bit of 0xFFC00000 still
  // shows it.
  EXPECT_EQ(peeks[1]["bits"], "0xFFC00000") << "the sign of the NaN is kept in the bits";
  EXPECT_EQ(peeks[2]["value"], 1.0) << "uref=1 is 1.0f";
  EXPECT_EQ(peeks[2]["bits"], "0x3F800000");
  EXPECT_EQ(peeks[2]["type"], "float");
  EXPECT_EQ(peeks[3]["symbol"], "uwTick");
  EXPECT_TRUE(peeks[3]["value"].is_number_unsigned()) << "uwTick is an integer";
  // Five ticks at 6 ms fit a counter that started within the first millisecond: started at 0.4 ms,
  // for example, it ticks at 1.4, 2.4, 3.4, 4.4 and 5.4 ms.
  EXPECT_EQ(peeks[3]["value"].get<unsigned>(), 5u) << "SysTick at 1 kHz, counting from the HAL's start";
  ASSERT_EQ(summary["pokes"].size(), 3u);
  EXPECT_EQ(summary["pokes"][0]["bits"], "0x7F800000");
  EXPECT_DOUBLE_EQ(summary["pokes"][2]["time_s"].get<double>(), 0.005);

  const auto dump = nlohmann::json::parse(slurp(dir / "r.json"));
  for (const char* p : {"RCC", "FLASH", "PWR", "GPIOA", "GPIOB", "GPIOC", "GPIOH", "TIM1", "ADC1", "ADC_COMMON",
                        "USART1", "NVIC", "SCB", "SysTick"})
    EXPECT_TRUE(dump.contains(p) && dump[p].is_object() && !dump[p].empty()) << p;
  // The first entry spells out std::pair to give the list its element type; the bare braces after
  // it convert to that type. regex_match must cover the whole string, so a register value has
  // exactly eight upper-case hex digits.
  for (const auto& [p, reg] : {std::pair{"RCC", "CR"}, {"RCC", "PLLCFGR"}, {"TIM1", "BDTR"}, {"ADC1", "JSQR"},
                                {"USART1", "BRR"}, {"GPIOA", "MODER"}})
    EXPECT_TRUE(std::regex_match(dump[p][reg].get<std::string>(), std::regex("0x[0-9A-F]{8}"))) << p << " " << reg;
  std::filesystem::remove_all(dir);
}

// --pty carries both directions: a byte written to the terminal side
// reaches the firmware as an RX character (its USART1 interrupt runs), and
// the firmware's TX bytes can be read there.
TEST(Cli, PseudoTerminalCarriesBothDirections) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const auto summary = std::filesystem::temp_directory_path() /
                       ("vboard_pty_" + std::to_string(getpid()) + ".json");
  // The order of steps matters from here on: read the terminal's name, open it, wait for firmware
  // output, send one byte, then drain the program's output until it ends.
  const std::string command = std::string(VBOARD_EXE) + " " + kImage + " --for 3s --pty --quiet --summary-json " +
                              summary.string() + " 2>&1";
  std::FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  // Blocks until the program has printed its first line, which must be the one naming the
  // terminal; another line before it would fail the search below.
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);  // "vboard: serial line on /dev/pts/N"
  // The match results point into the searched string, so it is kept in a variable that outlives m.
  // \S+ stops before the newline, which keeps it out of the path.
  const std::string first = line;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(on (/dev/\S+))"))) << first;
  // O_NOCTTY keeps the opened terminal from becoming the controlling terminal of the test process.
  const int fd = ::open(m[1].str().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << m[1].str();
  // Once the firmware sends (its USART is set up), answer with one byte.
  std::uint8_t tx[64];
  EXPECT_GT(::read(fd, tx, sizeof tx), 0);
  const std::uint8_t enable = 0x01;
  ASSERT_EQ(::write(fd, &enable, 1), 1);
  std::string rest;
  while (std::fgets(line, sizeof line, p)) rest += line;
  // pclose waits for the program to finish, so the summary file is complete when it is read below.
  // The terminal side stays open until then, so closing it cannot hang up the line during the run.
  EXPECT_EQ(pclose(p), 0) << rest;
  ::close(fd);
  std::ifstream in(summary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(summary);
  // Looks for a USART1 number that starts with a digit other than 0, that is, at least one
  // interrupt: 12 matches and 0 does not. The pattern works on the raw text and relies on one
  // space after the colon.
  EXPECT_TRUE(std::regex_search(ss.str(), std::regex(R"("USART1": [1-9])"))) << ss.str();
}

}  // namespace
}  // namespace vboard::test
