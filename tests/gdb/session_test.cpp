// The command layer over a fake target: acknowledgments and retransmission,
// no-ack mode, registers, memory (binary writes included), breakpoints,
// the target description and memory map, resuming and stop replies,
// extended mode, monitor commands, unknown and hostile packets.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "fake_target.h"
#include "vboard/gdb/session.h"

namespace vboard::gdb::test {
namespace {

// A client's view of a session: sends packets, splits what comes back.
class SessionTest : public ::testing::Test {
 protected:
  FakeTarget target;
  Session session{target};

  // Sends one packet (acknowledging the previous reply) and returns the
  // payloads of the packets that came back, checking their checksums.
  std::vector<std::string> exchange(const std::string& payload) {
    std::string bytes(1, '+');
    bytes += frame(payload);
    session.receive(bytes);
    return packets(session.take_output());
  }
  std::string ask(const std::string& payload) {
    const auto r = exchange(payload);
    EXPECT_EQ(r.size(), 1u) << payload;
    return r.empty() ? "<none>" : r.back();
  }
  static std::vector<std::string> packets(const std::string& out) {
    std::vector<std::string> r;
    PacketReader reader(1 << 20);
    for (char c : out) {
      const auto e = reader.feed(c);
      EXPECT_NE(e, PacketReader::Event::kBadPacket) << out;
      if (e == PacketReader::Event::kPacket) r.push_back(*rle_decode(reader.payload()));
    }
    return r;
  }
  std::string xfer(const std::string& object, const std::string& annex, std::size_t chunk) {
    std::string doc;
    for (;;) {
      char args[64];
      std::snprintf(args, sizeof args, "%zx,%zx", doc.size(), chunk);
      const std::string r = ask("qXfer:" + object + ":read:" + annex + ":" + args);
      EXPECT_FALSE(r.empty());
      if (r.empty() || (r[0] != 'm' && r[0] != 'l')) return "<" + r + ">";
      doc += *unescape_binary(r.substr(1));
      if (r[0] == 'l') return doc;
    }
  }
};

TEST_F(SessionTest, AcknowledgesRetransmitsOnNakAndNaksBadChecksums) {
  session.receive(frame("qSupported:swbreak+"));
  std::string out = session.take_output();
  ASSERT_EQ(out[0], '+');
  const std::string reply = out.substr(1);
  EXPECT_NE(reply.find("PacketSize=4000"), std::string::npos);
  EXPECT_NE(reply.find("qXfer:features:read+"), std::string::npos);
  // A NAK brings the same reply again; after the ACK a NAK has nothing to resend.
  session.receive("-");
  EXPECT_EQ(session.take_output(), reply);
  session.receive("+-");
  EXPECT_EQ(session.take_output(), "");
  session.receive("$g#00");
  EXPECT_EQ(session.take_output(), "-");
  EXPECT_EQ(session.bad_packets(), 1u);
  EXPECT_EQ(session.retransmissions(), 1u);
}

TEST_F(SessionTest, NoAckModeStartsAfterItsOwnAcknowledgedReply) {
  session.receive(frame("QStartNoAckMode"));
  EXPECT_EQ(session.take_output(), "+" + frame("OK"));
  session.receive(frame("qC"));
  EXPECT_EQ(session.take_output(), frame("QC1"));
  // Nothing is acknowledged, a bad packet is dropped and a NAK resends nothing.
  session.receive("$qC#00-");
  EXPECT_EQ(session.take_output(), "");
}

TEST_F(SessionTest, RegistersInTheDescriptionsOrderAndWidths) {
  const std::string g = ask("g");
  ASSERT_EQ(g.size(), (23u * 4 + 16u * 8 + 4u) * 2);
  EXPECT_EQ(g.substr(2 * 4, 8), "11111111");  // R1, little-endian
  target.regs[regno::kPc] = 0x08000195;
  EXPECT_EQ(ask("pf"), "95010008");
  // D0 is 64 bits: S1:S0.
  EXPECT_EQ(ask("P17=0000803f00000040"), "OK");
  EXPECT_EQ(target.regs[regno::kD0], 0x400000003f800000ULL);
  EXPECT_EQ(ask("P17=0000803f"), "E01");  // short value
  EXPECT_EQ(ask("p28"), "E01");           // beyond FPSCR (39)
  EXPECT_EQ(ask("p"), "E01");
  // G writes every register; 'x' fields keep theirs.
  std::string all = g;
  all.replace(0, 8, "78563412");
  all.replace(8, 8, "xxxxxxxx");
  target.regs[1] = 0xABCD;
  EXPECT_EQ(ask("G" + all), "OK");
  EXPECT_EQ(target.regs[0], 0x12345678u);
  EXPECT_EQ(target.regs[1], 0xABCDu);
  EXPECT_EQ(ask("G" + all.substr(0, 10)), "E01");  // a register cut in half
}

TEST_F(SessionTest, MemoryReadsWritesAndBinaryWrites) {
  for (unsigned i = 0; i < 8; ++i) target.ram[i] = std::uint8_t(0xA0 + i);
  EXPECT_EQ(ask("m20000000,4"), "a0a1a2a3");
  // A read that runs off the end of RAM returns the readable part.
  EXPECT_EQ(ask("m200000fe,8"), "0000");
  EXPECT_EQ(ask("m30000000,4"), "E01");
  EXPECT_EQ(ask("m20000000"), "E01");
  EXPECT_EQ(ask("mffffffff,ffffffff"), "E01");  // no wrap past the top of the address space
  EXPECT_EQ(ask("M20000010,2:beef"), "OK");
  EXPECT_EQ(target.ram[0x10], 0xBE);
  EXPECT_EQ(ask("M20000010,3:beef"), "E01");  // length and data disagree
  EXPECT_EQ(ask("M20000010,1:zz"), "E01");
  // X: raw bytes, the four reserved ones escaped.
  const std::string data("#$}*\x00\x03", 6);
  EXPECT_EQ(ask("X20000020,6:" + escape_binary(data)), "OK");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&target.ram[0x20]), 6), data);
  EXPECT_EQ(ask("X20000020,0:"), "OK");  // GDB's probe
  EXPECT_EQ(ask("X20000020,2:}"), "E01");
  EXPECT_EQ(ask("X30000000,1:a"), "E01");
  // A huge read is cut to what one reply holds.
  const std::string big = ask("m08000000,ffff");
  EXPECT_EQ(big.size(), 2u * FakeTarget::kRegionSize);
}

TEST_F(SessionTest, BreakpointsAndWatchpointsReachTheTarget) {
  EXPECT_EQ(ask("Z0,8000194,2"), "OK");
  EXPECT_EQ(ask("Z1,8000198,2"), "OK");
  EXPECT_EQ(ask("Z2,20000004,4"), "OK");
  EXPECT_EQ(ask("Z4,20000008,4;X2,abcd"), "OK");  // conditions after ';' are GDB's business
  EXPECT_EQ(target.breaks.size(), 4u);
  EXPECT_EQ((target.breaks.at({2, 0x20000004})), 4u);
  EXPECT_EQ(ask("Z3,20000004,40"), "E01");  // the target refuses
  EXPECT_EQ(ask("z0,8000194,2"), "OK");
  EXPECT_EQ(ask("z0,8000194,2"), "E01");  // not inserted
  EXPECT_EQ(ask("Z5,8000194,2"), "");     // unknown type: unsupported
  EXPECT_EQ(ask("Z0,zz,2"), "E01");
}

TEST_F(SessionTest, TargetDescriptionAndMemoryMapReadInChunks) {
  const std::string xml = xfer("features", "target.xml", 100);
  EXPECT_EQ(xml, target_xml());
  for (const char* needle : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp", "name=\"xpsr\"", "name=\"d15\"",
                             "name=\"fpscr\" bitsize=\"32\" type=\"int\" regnum=\"39\"", "name=\"msp\""})
    EXPECT_NE(xml.find(needle), std::string::npos) << needle;
  EXPECT_EQ(xfer("memory-map", "", 7), target.memory_map_xml());
  EXPECT_EQ(ask("qXfer:features:read:other.xml:0,100"), "E00");
  EXPECT_EQ(ask("qXfer:features:read:target.xml:ffff,100"), "l");
  EXPECT_EQ(ask("qXfer:auxv:read::0,100"), "");
}

TEST_F(SessionTest, ResumeStepAndStopReplies) {
  target.regs[regno::kPc] = 0x08000100;
  EXPECT_TRUE(exchange("c").empty());
  EXPECT_TRUE(session.running());
  EXPECT_FALSE(target.step);
  // Ctrl-C while running asks the target to halt; the stop reply follows.
  session.receive("\x03");
  EXPECT_TRUE(target.halt);
  session.stopped(StopReason{StopReason::Kind::kInterrupted});
  EXPECT_EQ(packets(session.take_output()), std::vector<std::string>{"T020f:00010008;thread:1;"});
  EXPECT_FALSE(session.running());
  EXPECT_EQ(ask("?"), "T020f:00010008;thread:1;");

  EXPECT_TRUE(exchange("s8000200").empty());  // step from an address
  EXPECT_TRUE(target.step);
  EXPECT_EQ(target.regs[regno::kPc], 0x08000200u);
  StopReason w{StopReason::Kind::kWatchpoint};
  w.watch = BreakKind::kAccess;
  w.address = 0x20000004;
  session.stopped(w);
  EXPECT_EQ(packets(session.take_output()), std::vector<std::string>{"T05awatch:20000004;0f:00020008;thread:1;"});

  struct { const char* packet; bool step; } conts[] = {{"vCont;c", false}, {"vCont;s:1;c", true}, {"C05", false},
                                                      {"S05;8000300", true}};
  for (const auto& c : conts) {
    EXPECT_TRUE(exchange(c.packet).empty()) << c.packet;
    EXPECT_EQ(target.step, c.step) << c.packet;
    StopReason b{StopReason::Kind::kBreakpoint};
    b.software = false;
    session.stopped(b);
    EXPECT_EQ(packets(session.take_output()).at(0).substr(0, 12), "T05hwbreak:;") << c.packet;
  }
  EXPECT_EQ(target.regs[regno::kPc], 0x08000300u);
  EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S;t");
  EXPECT_EQ(ask("vCont;x"), "E01");
  // Interrupts while halted mean nothing.
  target.halt = false;
  session.receive("\x03");
  EXPECT_FALSE(target.halt);
}

TEST_F(SessionTest, KillDetachAndExtendedRestart) {
  {
    Session plain(target);
    plain.receive(frame("k"));
    EXPECT_TRUE(plain.end_requested());
  }
  EXPECT_EQ(ask("!"), "OK");
  EXPECT_EQ(ask("vKill;1"), "OK");
  EXPECT_TRUE(session.killed());
  EXPECT_FALSE(session.end_requested());  // extended: the client may run it again
  EXPECT_EQ(ask("?"), "W00");
  target.now_ = 1234;
  EXPECT_EQ(ask("vRun;"), "T050f:00000000;thread:1;");
  EXPECT_EQ(target.restarts, 1);
  EXPECT_EQ(target.now_, 0u);
  EXPECT_FALSE(session.killed());
  EXPECT_TRUE(exchange("R00").empty());
  EXPECT_EQ(target.restarts, 2);
  EXPECT_EQ(ask("Z0,8000194,2"), "OK");
  EXPECT_EQ(ask("D"), "OK");
  EXPECT_TRUE(session.detached());
  EXPECT_TRUE(target.breaks.empty());
}

TEST_F(SessionTest, FlashProgrammingForGdbsLoad) {
  EXPECT_EQ(ask("vFlashErase:08000000,100"), "OK");
  EXPECT_EQ(target.erased.size(), 1u);
  EXPECT_EQ(ask("vFlashErase:08000000,1000"), "E01");  // the target refuses
  EXPECT_EQ(ask("vFlashErase:zz,1"), "E01");
  const std::string data("\x10}#\x00", 4);
  EXPECT_EQ(ask("vFlashWrite:08000010:" + escape_binary(data)), "OK");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&target.flash[0x10]), 4), data);
  EXPECT_EQ(ask("vFlashWrite:08000010"), "E01");
  EXPECT_EQ(ask("vFlashWrite:ffffffff:ab"), "E01");
  EXPECT_EQ(ask("vFlashDone"), "OK");
}

TEST_F(SessionTest, MonitorOutputComesAsConsolePackets) {
  target.now_ = 42;
  const auto r = exchange("qRcmd," + to_hex("time"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "O" + to_hex("virtual time 42 ps\n"));
  EXPECT_EQ(r[1], "OK");
  const auto bad = exchange("qRcmd," + to_hex("frobnicate"));
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[1], "E01");
  EXPECT_EQ(ask("qRcmd,zz"), "E01");
}

TEST_F(SessionTest, UnknownPacketsGetTheEmptyReply) {
  for (const char* p : {"qFoo", "vFlashErase", "J", "QNonStop:1", "qTStatus", "vMustReplyEmpty", "b9600", ""})
    EXPECT_EQ(ask(p), "") << p;
  EXPECT_EQ(ask("qAttached"), "1");
  EXPECT_EQ(ask("qfThreadInfo"), "m1");
  EXPECT_EQ(ask("qsThreadInfo"), "l");
}

TEST_F(SessionTest, HostileStreamsNeverBreakTheSession) {
  // Random bytes, random framed packets built from command letters, and
  // pathological numbers: the session answers or NAKs, and keeps working.
  std::mt19937 rng(7);
  const std::string letters = "?!gGpPmMXZzcsCSvqQHTkRD";
  for (int i = 0; i < 20000; ++i) {
    std::string p(1, letters[rng() % letters.size()]);
    const int n = int(rng() % 24);
    static constexpr char kPayloadBytes[] = "0123456789abcdefx,:;=#$}*\x03" "ff";  // and its NUL
    for (int k = 0; k < n; ++k) p += kPayloadBytes[rng() % sizeof kPayloadBytes];
    if (p[0] == 'k' || p[0] == 'D' || p[0] == 'c' || p[0] == 's' || p[0] == 'C' || p[0] == 'S' || p[0] == 'v') continue;
    session.receive(rng() % 4 ? frame(p) : p);
    (void)session.take_output();
  }
  std::string noise(100000, '\0');
  for (char& c : noise) c = char(rng());
  session.receive(noise);
  (void)session.take_output();
  // Still in step: a fresh request gets its answer.
  session.receive("#00");  // close whatever packet the noise left open
  (void)session.take_output();
  EXPECT_EQ(ask("qC"), "QC1");
}

}  // namespace
}  // namespace vboard::gdb::test
