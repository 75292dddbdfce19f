// The board's side of the GDB server on the firmware image, without a
// socket: device registers read without side effects, breakpoints that
// leave the image as it was, time that stands still while halted, and
// hostile packets against the real memory map.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "vboard/board.h"
#include "vboard/elf_image.h"
#include "vboard/gdb/board_target.h"
#include "vboard/gdb/session.h"

namespace vboard::gdb::test {
namespace {

std::string image() {
  if (const char* e = std::getenv("SYSTEM_TEST_IMAGE")) return e;
  return FIRMWARE_ELF;
}

class BoardUnderGdb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(image())) GTEST_FAIL() << "needs " << image() << " (firmware preset)";
    board.load_elf(image());
  }
  std::string ask(const std::string& payload) {
    std::string bytes(1, '+');
    bytes += frame(payload);
    session.receive(bytes);
    return last_packet(session.take_output());
  }
  static std::string last_packet(const std::string& out) {
    PacketReader r(1 << 20);
    std::string last = "<none>";
    for (char c : out)
      if (r.feed(c) == PacketReader::Event::kPacket) last = *rle_decode(r.payload());
    return last;
  }
  // Resumes and runs the board until it stops (at most `limit` of virtual time).
  std::string cont(const std::string& packet, Picoseconds limit = 100 * kPsPerMs) {
    std::string bytes(1, '+');
    bytes += frame(packet);
    session.receive(bytes);
    (void)session.take_output();
    const Picoseconds end = board.now() + limit;
    while (session.running() && board.now() < end)
      if (const auto stop = target.run(std::min(end, board.now() + kPsPerMs))) session.stopped(*stop);
    return last_packet(session.take_output());
  }
  std::uint32_t word(const std::string& hex_le) {
    const auto raw = from_hex(hex_le);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && raw && i < raw->size(); ++i) v |= std::uint32_t(std::uint8_t((*raw)[i])) << (8 * i);
    return v;
  }

  Board board;
  BoardTarget target{board};
  Session session{target};
};

TEST_F(BoardUnderGdb, UsartDataReadByTheDebuggerKeepsRxneSet) {
  // At the reset vector: the debugger routes PB3 to USART1_RX (GPIOB clock,
  // MODER alternate function, AFRL AF7), clocks and enables USART1's
  // receiver (RCC_APB2ENR.USART1EN, BRR for 500000 baud at 16 MHz, CR1
  // UE|RE), a character arrives, and the core runs only its reset path
  // meanwhile.
  EXPECT_EQ(ask("M40023830,4:02000000"), "OK");
  EXPECT_EQ(ask("M40020400,4:80020000"), "OK");
  EXPECT_EQ(ask("M40020420,4:00700000"), "OK");
  EXPECT_EQ(ask("M40023844,4:10000000"), "OK");
  EXPECT_EQ(ask("M40011008,4:20000000"), "OK");
  EXPECT_EQ(ask("M4001100c,4:04200000"), "OK");
  board.uart_rx_burst(board.now() + kPsPerUs, {SerialChar{0x5A}});
  board.run_for(40 * kPsPerUs);
  constexpr std::uint32_t kRxne = 1u << 5;
  for (int look = 0; look < 3; ++look) {
    EXPECT_TRUE(word(ask("m40011000,4")) & kRxne) << look;
    EXPECT_EQ(word(ask("m40011004,4")), 0x5Au) << look;
  }
  EXPECT_TRUE(board.guest_errors().empty());
  // A bus read (the firmware's) does clear it: the debugger's view was not
  // a model that never clears.
  Peripheral* u = nullptr;
  for (Peripheral* p : board.peripherals().all())
    if (std::string(p->name()) == "USART1") u = p;
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->read(0x04, 4), 0x5Au);
  EXPECT_FALSE(word(ask("m40011000,4")) & kRxne);
}

TEST_F(BoardUnderGdb, BreakpointsLeaveTheImageAsItWasAndHaltedTimeStandsStill) {
  const auto callback = board.symbol("HAL_ADCEx_InjectedConvCpltCallback");
  ASSERT_TRUE(callback);
  const std::uint32_t at = callback->address & ~1u;
  char z[64];
  std::snprintf(z, sizeof z, "Z0,%x,2", at);
  EXPECT_EQ(ask(z), "OK");
  EXPECT_EQ(cont("c").substr(0, 12), "T05swbreak:;");
  EXPECT_EQ(board.cpu().get_register(cpu::Reg::kPc), at);
  // Flash holds the image's bytes, through the debugger and in the core.
  const ElfImage elf = ElfImage::from_file(image());
  for (const ElfSegment& seg : elf.segments()) {
    if (seg.load_address >= 0x20000000 || seg.bytes.empty()) continue;
    std::vector<std::uint8_t> now(seg.bytes.size());
    ASSERT_TRUE(board.read_memory(seg.load_address, now.data(), now.size()));
    EXPECT_EQ(now, seg.bytes) << std::hex << seg.load_address;
  }
  char m[64];
  std::snprintf(m, sizeof m, "m%x,4", at);
  std::uint8_t code[4];
  ASSERT_TRUE(board.read_memory(at, code, 4));
  EXPECT_EQ(ask(m), to_hex(std::string(reinterpret_cast<char*>(code), 4)));
  // While halted, nothing the debugger does moves time.
  const Picoseconds t = board.now();
  for (int i = 0; i < 200; ++i) {
    ask("g");
    ask("m40010000,60");
    ask("qRcmd," + to_hex("registers TIM1"));
  }
  EXPECT_EQ(board.now(), t);
  // The next stop is the next control step, 49.95 us later.
  // The next stop is the next control step, one trigger period (49.95 us)
  // later, give or take the interrupt latency of the instruction it lands on.
  EXPECT_EQ(cont("c").substr(0, 3), "T05");
  EXPECT_NEAR(double(board.now() - t), 49'950.0 * kPsPerNs, 100.0 * kPsPerNs);
}

TEST_F(BoardUnderGdb, WatchpointStopsRightAfterTheStore) {
  const auto angle = board.symbol("angle");
  ASSERT_TRUE(angle);
  char z[64];
  std::snprintf(z, sizeof z, "Z2,%x,4", angle->address);
  EXPECT_EQ(ask(z), "OK");
  char want[64];
  std::snprintf(want, sizeof want, "T05watch:%x;", angle->address);
  // The reset path's zeroing of .bss stores to it first (a value GDB's
  // `watch` does not show, as it has not changed); then the first step.
  float a = 0;
  int stops = 0;
  while (a == 0.0f && stops < 10) {
    ASSERT_EQ(cont("c").substr(0, std::strlen(want)), want);
    ASSERT_TRUE(board.read_memory(angle->address, &a, 4));
    ++stops;
  }
  EXPECT_EQ(a, 0.015707964f);
  EXPECT_GE(stops, 2);
  // Stopped inside the control step, right after the store.
  const auto step = board.symbol("HAL_ADCEx_InjectedConvCpltCallback");
  const std::uint32_t pc = board.cpu().get_register(cpu::Reg::kPc);
  EXPECT_GT(pc, step->address & ~1u);
  EXPECT_LT(pc, (step->address & ~1u) + step->size);
}

TEST_F(BoardUnderGdb, HostilePacketsAgainstTheRealMemoryMap) {
  struct Case {
    const char* packet;
    const char* reply;  // nullptr: anything but a crash
  };
  const Case cases[] = {
      {"m1fff0000,4", "E01"},        // system memory: not modelled
      {"m40000000,4", "E01"},        // TIM2: not on this board
      {"m40010034,c", nullptr},      // TIM1 CCR1-3
      {"m0807fffc,8", nullptr},      // the end of flash: the readable part
      {"m2001fffc,10", nullptr},     // the end of SRAM
      {"me000ed00,4", "41c20f41"},   // CPUID (r0p1 Cortex-M4), little-endian
      {"me00ffffc,8", "E01"},
      {"mffffffff,1", "E01"},
      {"m0,ffffffff", nullptr},
      {"M40010000,4:zzzzzzzz", "E01"},
      {"M1fff0000,1:00", "E01"},
      {"X40000000,1:\x01", "E01"},
      {"Z1,8000001,2", "E01"},       // odd address
      {"Z2,20000000,0", "E01"},      // empty range
      {"Z3,fffffff0,100", "E01"},    // past the top
      {"P27=ffffffff", "OK"},        // FPSCR
      {"P99=0", "E01"},
      {"qRcmd," "7265676973746572732054494d3939", "E01"},  // registers TIM99
  };
  for (const Case& c : cases) {
    const std::string r = ask(c.packet);
    if (c.reply) {
      EXPECT_EQ(r, c.reply) << c.packet;
    }
    EXPECT_NE(r, "<none>") << c.packet;
  }
  // Random packets (nothing that resumes or ends the session): the session
  // and the board survive, and reads report no guest errors.
  std::mt19937 rng(3);
  const std::string letters = "gGpPmMXZzqQHT?";
  for (int i = 0; i < 5000; ++i) {
    std::string p(1, letters[rng() % letters.size()]);
    if (p[0] == 'm' || p[0] == 'M' || p[0] == 'Z' || p[0] == 'z') {
      char a[40];
      static const std::uint32_t bases[] = {0, 0x08000000, 0x20000000, 0x40000000, 0x40010000, 0x40011000, 0xE000E000};
      std::snprintf(a, sizeof a, "%x,%x", bases[rng() % 7] + std::uint32_t(rng() % 0x2000), unsigned(rng() % 64));
      if (p[0] == 'Z' || p[0] == 'z') {
        p += char('0' + rng() % 5);
        p += ',';
      }
      p += a;
      if (p[0] == 'M') {
        p += ':';
        p.append(2 * (rng() % 8), '0');
      }
    }
    const std::size_t errors = board.guest_errors().size();
    ask(p);
    if (p[0] == 'm' || p[0] == 'g' || p[0] == 'p') {
      ASSERT_EQ(board.guest_errors().size(), errors) << p;
    }
  }
  EXPECT_EQ(ask("qC"), "QC1");
}

}  // namespace
}  // namespace vboard::gdb::test
