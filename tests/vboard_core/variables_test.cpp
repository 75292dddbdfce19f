// Variables by their declared types: paths resolved from the image's DWARF
// to the right address, size and kind (checked against the symbol table and
// against values the running firmware holds), values converted with a clear
// error when they do not fit, and the symbol table's size rules for an
// image without debug information.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "firmware_image.h"
#include "vboard/board.h"
#include "vboard/variables.h"

namespace vboard::test {
namespace {

// Checks how a variable path becomes an address, size, kind and type name, and how value text
// becomes bits. find_variable does the first against an ELF image; encode_value, decode_value and
// format_value do the second, and one test joins both by poking and peeking a running board. The
// firmware tests share one image, parsed on the first call here and kept until the process ends,
// so they ask have_image() first and skip without it. The conversion rows use hand-made variables
// and need no image.
const ElfImage& firmware() {
  static const ElfImage image = ElfImage::from_file(FIRMWARE_ELF);
  return image;
}

// The expected address is a root symbol plus a byte offset, so rows stay valid when the linker
// moves a variable. For an element the offset is index times element size: sin_table[90] with
// 4-byte floats is at 90 x 4 = 360.
struct PathCase {
  const char* path;
  const char* root;
  std::uint32_t offset;  // from the root symbol's address
  std::uint32_t size;
  ValueKind kind;
  const char* type;
};

class TypedPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(TypedPaths, ResolveToAddressSizeAndKind) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const PathCase& c = GetParam();
  // Fatal, because without debug information the typed expectations below could not hold.
  ASSERT_NE(firmware().debug_info(), nullptr) << "the firmware is built with debug information";
  const Variable v = find_variable(firmware(), c.path);
  EXPECT_TRUE(v.typed);
  EXPECT_EQ(v.address, firmware().symbol(c.root)->address + c.offset);
  EXPECT_EQ(v.size, c.size);
  EXPECT_EQ(v.kind, c.kind);
  // The name is the one in the declaration: a typedef such as uint32_t is expected as written, not
  // the integer type behind it.
  EXPECT_EQ(v.type, c.type);
}

// The index 0x167 is 359, the last of 360 elements, so that row covers both a hexadecimal index
// and the upper bound. A pointer counts as a 4-byte unsigned value.
INSTANTIATE_TEST_SUITE_P(
    Firmware, TypedPaths,
    ::testing::Values(PathCase{"uwTick", "uwTick", 0, 4, ValueKind::kUnsigned, "uint32_t"},
                      PathCase{"uref", "uref", 0, 4, ValueKind::kFloat, "float"},
                      PathCase{"enable", "enable", 0, 1, ValueKind::kUnsigned, "uint8_t"},
                      PathCase{"hadc1.Instance", "hadc1", 0, 4, ValueKind::kUnsigned, "ADC_TypeDef *"},
                      PathCase{"RxBuffer[0]", "RxBuffer", 0, 1, ValueKind::kUnsigned, "uint8_t"},
                      PathCase{"sin_table[0]", "sin_table", 0, 4, ValueKind::kFloat, "float"},
                      PathCase{"sin_table[90]", "sin_table", 360, 4, ValueKind::kFloat, "float"},
                      PathCase{"sin_table[0x167]", "sin_table", 359 * 4, 4, ValueKind::kFloat, "float"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so sin_table[90] becomes
      // sin_table_90_. Paths that differ only in punctuation would get the same name, which the
      // framework refuses.
      std::string n;
      for (char ch : std::string(info.param.path)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// The values the running firmware holds, read through the paths: the
// handle's register-block pointer is ADC1's base address (RM0383 2.3), and
// the table holds sin(90 deg) = 1 at index 90.
TEST(TypedPaths, ReadWhatTheRunningFirmwareHolds) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  Board board;
  board.load_image(firmware());
  const Picoseconds t = 10 * kPsPerMs;
  // The order of this list fixes the indexes p[0] to p[4] used below.
  for (const char* path : {"hadc1.Instance", "sin_table[90]", "sin_table[0]", "uwTick", "uref"})
    board.peek_at(t, find_variable(firmware(), path));
  const Variable uref = find_variable(firmware(), "uref");
  // The poke is due at 9 ms, one millisecond before the peeks, so p[4] sees the new value.
  board.poke_at(t - kPsPerMs, uref, encode_value(uref, "1"));
  // Runs 1 us past the peeks, so that what is due at exactly 10 ms has happened.
  board.run_until(t + kPsPerUs);
  const auto& p = board.peeks();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].bits, 0x40012000u);
  EXPECT_EQ(p[1].value, 1.0);
  EXPECT_EQ(p[2].value, 0.0);
  EXPECT_EQ(p[3].value, 9.0) << "uwTick counts SysTick's 1 ms interrupts";
  EXPECT_EQ(p[4].bits, 0x3F800000u) << "uref=1 writes 1.0f";
  ASSERT_EQ(board.pokes().size(), 1u);
  EXPECT_EQ(board.pokes()[0].when, t - kPsPerMs);
}

// The message is a fragment looked for anywhere in the error text, not the whole text.
struct BadPath {
  const char* path;
  const char* message;
};

class BadPaths : public ::testing::TestWithParam<BadPath> {};

TEST_P(BadPaths, AreRefusedNamingTheProblem) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  try {
    find_variable(firmware(), GetParam().path);
    // Reached only when nothing was thrown. The handler takes VariableError alone, so an exception
    // of another type fails the case as well.
    FAIL() << "accepted";
  } catch (const VariableError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Covers unknown names, whole aggregates, bad indexes and bad syntax. Index 360 is the first one
// past the end of 360 elements. Some fragments contain element counts of the firmware's arrays, so
// resizing an array there means changing its rows here.
INSTANTIATE_TEST_SUITE_P(
    Firmware, BadPaths,
    ::testing::Values(BadPath{"no_such_variable", "no symbol 'no_such_variable'"},
                      BadPath{"hadc1", "name a field (Instance"},
                      BadPath{"hadc1.Nothing", "has no field 'Nothing'"},
                      BadPath{"sin_table", "is an array of 360 float"},
                      BadPath{"sin_table[360]", "index 360 out of range for sin_table (360 elements)"},
                      BadPath{"RxBuffer[1]", "index 1 out of range for RxBuffer (1 element)"},
                      BadPath{"uref[0]", "uref is not an array"},
                      BadPath{"uref.x", "uref has no fields"},
                      BadPath{"hadc1..Instance", "bad variable path"},
                      BadPath{"sin_table[-1]", "is not a count"},
                      BadPath{"sin_table[1", "no closing ]"}));

// Sets just the fields the conversions are tested on; no symbol or address is involved. Only the
// two's complement row passes false for typed.
Variable scalar(ValueKind kind, std::uint32_t size, bool typed = true) {
  Variable v;
  v.path = "x";
  v.size = size;
  v.kind = kind;
  v.typed = typed;
  return v;
}

// A null error marks a row that must convert to bits. With an error set, bits is not looked at.
struct Conversion {
  const char* name;
  Variable v;
  const char* text;
  std::uint64_t bits;  // expected, when `error` is null
  const char* error;
};

class Conversions : public ::testing::TestWithParam<Conversion> {};

TEST_P(Conversions, GiveTheTypesBitsOrSayWhyNot) {
  const Conversion& c = GetParam();
  if (c.error) {
    try {
      encode_value(c.v, c.text);
      FAIL() << "accepted";
    } catch (const VariableError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      // The message must also quote the refused text in single quotes.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + c.text + "'"), std::string::npos) << e.what();
    }
    return;
  }
  const std::uint64_t bits = encode_value(c.v, c.text);
  // All 64 bits are compared, so a narrow value must leave the upper ones clear: -32768 in two
  // bytes is 0x8000, without sign extension.
  EXPECT_EQ(bits, c.bits) << std::hex << bits;
  // Infinities and NaN are left out of the round trip; finite floats must print with enough digits
  // to come back to the same bits.
  if (c.v.kind != ValueKind::kFloat || std::isfinite(decode_value(c.v, bits))) {
    EXPECT_EQ(encode_value(c.v, format_value(c.v, bits)), bits) << "text form round-trips: " << format_value(c.v, bits);
  }
}

// Integer rows sit on both sides of a limit, such as 255 and 256 for one byte. Text for a float
// may be a hexadecimal integer: 0x10 is 16.0, or 0x41800000. A leading space is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, Conversions,
    ::testing::Values(
        Conversion{"FloatFromInteger", scalar(ValueKind::kFloat, 4), "1", 0x3F800000, nullptr},
        Conversion{"FloatFromHexInteger", scalar(ValueKind::kFloat, 4), "0x10", 0x41800000, nullptr},
        Conversion{"FloatNegative", scalar(ValueKind::kFloat, 4), "-0.5", 0xBF000000, nullptr},
        Conversion{"FloatInfinity", scalar(ValueKind::kFloat, 4), "-inf", 0xFF800000, nullptr},
        Conversion{"FloatNan", scalar(ValueKind::kFloat, 4), "nan", 0x7FC00000, nullptr},
        Conversion{"FloatLargest", scalar(ValueKind::kFloat, 4), "3.4028234e38", 0x7F7FFFFF, nullptr},
        Conversion{"FloatTooLarge", scalar(ValueKind::kFloat, 4), "1e39", 0, "beyond the largest float"},
        Conversion{"FloatNotANumber", scalar(ValueKind::kFloat, 4), "half", 0, "not a number"},
        Conversion{"DoubleOne", scalar(ValueKind::kFloat, 8), "1", 0x3FF0000000000000, nullptr},
        Conversion{"ByteMax", scalar(ValueKind::kUnsigned, 1), "255", 0xFF, nullptr},
        Conversion{"ByteHex", scalar(ValueKind::kUnsigned, 1), "0x7f", 0x7F, nullptr},
        Conversion{"ByteOverflow", scalar(ValueKind::kUnsigned, 1), "256", 0, "outside 0..255"},
        Conversion{"UnsignedNegative", scalar(ValueKind::kUnsigned, 4), "-1", 0, "outside 0..4294967295"},
        Conversion{"UnsignedFraction", scalar(ValueKind::kUnsigned, 4), "1.5", 0, "not an integer"},
        Conversion{"Unsigned64Max", scalar(ValueKind::kUnsigned, 8), "18446744073709551615", ~0ull, nullptr},
        Conversion{"Unsigned64Overflow", scalar(ValueKind::kUnsigned, 8), "18446744073709551616", 0, "outside"},
        Conversion{"SignedMin", scalar(ValueKind::kSigned, 2), "-32768", 0x8000, nullptr},
        Conversion{"SignedOverflow", scalar(ValueKind::kSigned, 2), "32768", 0, "outside -32768..32767"},
        Conversion{"BoolTrue", scalar(ValueKind::kBool, 1), "1", 1, nullptr},
        Conversion{"BoolTwo", scalar(ValueKind::kBool, 1), "2", 0, "0 or 1"},
        // Without debug information a negative integer is two's complement.
        Conversion{"UntypedNegative", scalar(ValueKind::kUnsigned, 4, false), "-1", 0xFFFFFFFF, nullptr},
        Conversion{"Spaces", scalar(ValueKind::kUnsigned, 4), " 1", 0, "not a number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Untyped, ImageWithoutDebugInformationGivesPlainSymbolsBySize) {
  const ElfImage guest = ElfImage::from_file(CORE_GUEST_ELF);
  // The premise of the test: with debug information present the symbol would be typed.
  ASSERT_EQ(guest.debug_info(), nullptr);
  const auto sym = guest.symbol("results");
  ASSERT_TRUE(sym);
  const Variable v = find_variable(guest, "results");
  EXPECT_FALSE(v.typed);
  EXPECT_EQ(v.address, sym->address);
  EXPECT_THROW(find_variable(guest, "results[0]"), VariableError) << "a path needs the debug information";
}

// Standard error is merged into the returned text, so one string holds both the warning and the
// JSON summary. The exit status is not passed on; callers judge by the text.
std::string run(const std::string& command) {
  std::FILE* p = popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The program with a stripped copy of the image: a warning, then the size
// rules (a 4-byte symbol peeks as a float, an integer pokes as an integer).
TEST(Untyped, ProgramWarnsAndKeepsTheSizeRules) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const auto stripped = std::filesystem::temp_directory_path() / ("vboard_stripped_" + std::to_string(getpid()) + ".elf");
  // Stripping only the debug sections keeps the symbol table, so uwTick can still be found by
  // name.
  ASSERT_EQ(std::system((std::string(ARM_OBJCOPY) + " --strip-debug " + FIRMWARE_ELF + " " + stripped.string()).c_str()),
            0);
  const std::string out =
      run(std::string(VBOARD_EXE) + " " + stripped.string() +
          " --for 3ms --quiet --poke uwTick=999@1ms --peek uwTick@1ms --summary-json -");
  // Removed before the checks, so a failed expectation leaves no file behind.
  std::filesystem::remove(stripped);
  EXPECT_NE(out.find("warning: " + stripped.string() + " has no debug information"), std::string::npos) << out;
  // 999 is 0x3E7; as a float it would have been other bits.
  EXPECT_NE(out.find("\"bits\": \"0x000003E7\""), std::string::npos) << "999 written as an integer\n" << out;
  EXPECT_NE(out.find("\"kind\": \"float\""), std::string::npos) << "and read back as a float\n" << out;
}

}  // namespace
}  // namespace vboard::test
