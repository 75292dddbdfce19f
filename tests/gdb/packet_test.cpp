// The framing layer: checksums, the reader's events for good, bad, long and
// interrupted packets, binary escapes and run-length encoding.
#include <gtest/gtest.h>

#include <random>

#include "vboard/gdb/packet.h"

namespace vboard::gdb::test {
namespace {

using Event = PacketReader::Event;

TEST(GdbPacket, FramesCarryTheModulo256SumAsTwoLowerCaseDigits) {
  EXPECT_EQ(frame(""), "$#00");
  EXPECT_EQ(frame("OK"), "$OK#9a");
  EXPECT_EQ(frame("g"), "$g#67");
  // 0xFF bytes wrap the sum: 4 x 0xFF = 0x3FC -> fc.
  EXPECT_EQ(frame(std::string(4, '\xff')), "$\xff\xff\xff\xff#fc");
}

struct StreamCase {
  const char* name;
  std::string bytes;
  std::vector<Event> events;  // events other than kNone, in order
  std::string last_payload;
};

class ReaderStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReaderStreams, YieldTheProtocolsEvents) {
  PacketReader r(16);
  std::vector<Event> got;
  std::string payload;
  for (char c : GetParam().bytes) {
    const Event e = r.feed(c);
    if (e == Event::kNone) continue;
    got.push_back(e);
    if (e == Event::kPacket) payload = r.payload();
  }
  EXPECT_EQ(got, GetParam().events);
  EXPECT_EQ(payload, GetParam().last_payload);
}

INSTANTIATE_TEST_SUITE_P(
    GdbPacket, ReaderStreams,
    ::testing::Values(
        StreamCase{"good", "$OK#9a", {Event::kPacket}, "OK"},
        StreamCase{"upper_case_checksum", "$OK#9A", {Event::kPacket}, "OK"},
        StreamCase{"wrong_checksum", "$OK#9b", {Event::kBadPacket}, ""},
        StreamCase{"non_hex_checksum", "$OK#zz", {Event::kBadPacket}, ""},
        StreamCase{"acks_interrupt_noise", "+-\x03x", {Event::kAck, Event::kNak, Event::kInterrupt, Event::kNoise}, ""},
        // 0x03 inside a packet is data (X packets carry raw bytes).
        StreamCase{"interrupt_byte_inside", std::string("$\x03#03", 5), {Event::kPacket}, "\x03"},
        // A '$' inside a packet restarts it.
        StreamCase{"restart", "$gar$OK#9a", {Event::kPacket}, "OK"},
        // 17 bytes with a limit of 16: read to its end, reported bad, then
        // the next packet is fine.
        StreamCase{"too_long", frame(std::string(17, 'a')) + "$OK#9a", {Event::kBadPacket, Event::kPacket}, "OK"},
        StreamCase{"exactly_the_limit", frame(std::string(16, 'a')), {Event::kPacket}, std::string(16, 'a')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GdbPacket, BinaryEscapesRoundTripEveryByteAndHideTheFourReservedOnes) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  const std::string esc = escape_binary(all);
  EXPECT_EQ(esc.size(), 256u + 4u);
  // None of the reserved characters stands alone in the escaped form.
  for (std::size_t i = 0; i < esc.size(); ++i) {
    if (esc[i] == '}') {
      ++i;
      continue;
    }
    EXPECT_TRUE(esc[i] != '#' && esc[i] != '$' && esc[i] != '*') << i;
  }
  EXPECT_EQ(unescape_binary(esc), all);
  EXPECT_EQ(unescape_binary("}\x03"), "#");
  EXPECT_EQ(unescape_binary("ab}"), std::nullopt);
}

TEST(GdbPacket, RunLengthEncodingRoundTripsAndNeverUsesReservedCounts) {
  EXPECT_EQ(rle_encode("0000"), "0* ");  // 3 repeats: count ' ' (29 + 3)
  EXPECT_EQ(rle_encode("000"), "000");   // no gain
  // 7 copies would need count '#' (6 repeats): the run is split instead.
  EXPECT_EQ(rle_decode(rle_encode(std::string(7, '0'))), std::string(7, '0'));
  std::mt19937 rng(12);
  for (int trial = 0; trial < 2000; ++trial) {
    std::string s;
    const int pieces = int(rng() % 8) + 1;
    for (int p = 0; p < pieces; ++p) s.append(rng() % 300, "0f}a "[rng() % 5]);
    const std::string e = rle_encode(s);
    ASSERT_LE(e.size(), s.size());
    ASSERT_EQ(rle_decode(e), s) << s;
    for (std::size_t i = 0; i + 1 < e.size(); ++i)
      if (e[i + 1] == '*' && i + 2 < e.size()) {
        const char count = e[i + 2];
        ASSERT_TRUE(count != '#' && count != '$' && count != '*' && count != '}' && count <= 126) << e;
        i += 2;
      }
  }
  EXPECT_EQ(rle_decode("*a"), std::nullopt);
  EXPECT_EQ(rle_decode("a*"), std::nullopt);
  EXPECT_EQ(rle_decode("a*\x10"), std::nullopt);
}

TEST(GdbPacket, HexRejectsOddLengthsAndNonDigits) {
  EXPECT_EQ(to_hex(std::string("\x00\xab\x7f", 3)), "00ab7f");
  EXPECT_EQ(from_hex("00AB7f"), std::string("\x00\xab\x7f", 3));
  EXPECT_EQ(from_hex("abc"), std::nullopt);
  EXPECT_EQ(from_hex("0g"), std::nullopt);
}

}  // namespace
}  // namespace vboard::gdb::test
