// USART1: bit timing on the TX pin, TXE/TC, reception flags and clearing.

#include <gtest/gtest.h>

#include "test_support.h"
#include "vboard/peripherals/gpio.h"
#include "vboard/peripherals/usart.h"

namespace vboard::test {
namespace {

using periph::Gpio;
using periph::Usart1;

// BRR counts clocks per bit here: 200 clocks of 10 ns are 2 us. An 8N1 frame of start, 8 data and
// stop bits therefore lasts 20 us.
constexpr Picoseconds kBit = 2 * kPsPerUs;  // BRR 200 at 100 MHz
constexpr Picoseconds kFrame = 10 * kBit;
constexpr PinId kTx{'A', 15};

// Wires a USART to a real GPIO port and logs both ends: pin changes go to log, and each
// transmitted byte with its start and end goes to sent. It is separate from the gtest fixture so
// that table-driven tests can build a fresh bench, with its clock back at zero, for each row.
struct UsartBench {
  UsartBench() : irq(sched), a('A', sched, errors, signals), usart(sched, errors, irq, clocks, signals) {
    a.on_change([this](PinId p, PinDrive d, Picoseconds t) { log.record(p, d, t); });
    // Each pin has four bits in AFRH, which starts at pin 8, so pin 15 sits at (15 - 8) * 4 = 28.
    a.write(Gpio::kAFRH, 7U << 28, 4);  // PA15 AF7
    usart.on_transmit([this](std::uint8_t b, Picoseconds s, Picoseconds e) { sent.push_back({b, s, e}); });
  }
  void set(std::uint32_t off, std::uint32_t v) { usart.write(off, v, 4); }
  // Reads have side effects: an SR read is the first half of the sequence that clears flags and a
  // DR read is the second. A reg() inside an expectation is thus a step of the test, and adding or
  // moving one can change later results.
  std::uint32_t reg(std::uint32_t off) { return usart.read(off, 4); }
  // 500000 baud 8N1 with both directions, the idle preamble already sent.
  void enable(std::uint32_t cr1_extra = 0) {
    set(Usart1::kBRR, 200);
    set(Usart1::kCR1, Usart1::kUE | Usart1::kTE | Usart1::kRE | cr1_extra);
    // Leaves now() one frame later, at 20 us on a new bench, so a byte written next need not wait
    // for the preamble.
    sched.run_until(sched.now() + kFrame);
  }
  // An 8N1 character from the other end of the line.
  void line_char(Picoseconds start, std::uint8_t data, bool framing_error = false, bool noise = false,
                 bool line_break = false, Picoseconds bit = kBit) {
    // Levels are listed in line order, data LSB first: 0x41 becomes 0, 1 0 0 0 0 0 1 0, 1. A
    // framing error only turns the stop bit low, while a break holds all ten bits low whatever the
    // data.
    Usart1::LineFrame f;
    f.start = start;
    f.bit_time = bit;
    f.noise = noise;
    f.bits.push_back(false);
    for (unsigned i = 0; i < 8; ++i) f.bits.push_back(!line_break && ((data >> i) & 1U));
    f.bits.push_back(!line_break && !framing_error);
    // The frame is captured by value because the event runs after this function has returned. The
    // start is an absolute time, not an offset from now().
    sched.at(start, [this, f](Picoseconds) { usart.receive(f); });
  }
  struct Sent {
    std::uint8_t byte;
    Picoseconds start, end;
  };
  // Members are constructed in declaration order, so the scheduler, errors, interrupt, clocks and
  // signals must stay above the port and the USART that receive them. The callbacks may use log
  // and sent, declared last, because they are registered in the constructor body, when every
  // member exists.
  Scheduler sched;
  GuestErrors errors;
  FakeIrq irq;
  FakeClocks clocks;
  periph::SignalBus signals;
  Gpio a;
  Usart1 usart;
  PinLog log;
  std::vector<Sent> sent;
};

struct UsartFixture : ::testing::Test, UsartBench {};

TEST_F(UsartFixture, ByteTakes20usAtBrr200) {
  set(Usart1::kBRR, 200);
  set(Usart1::kCR1, Usart1::kUE | Usart1::kTE);
  const std::uint32_t moder = a.read(Gpio::kMODER, 4);  // PA15 already in AF mode after reset
  EXPECT_EQ((moder >> 30) & 3U, Gpio::kModeAlternate);
  EXPECT_EQ(a.drive(15), PinDrive::kHigh) << "idle line high";
  // Written during the idle frame that TE sends first: waits for it.
  sched.run_until(1 * kPsPerUs);
  set(Usart1::kDR, 0xA5);
  sched.run_until(100 * kPsPerUs);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].byte, 0xA5);
  // TE was set at time 0, so the idle frame fills 0 to 20 us and the byte written at 1 us starts
  // at 20 us.
  EXPECT_EQ(sent[0].start, kFrame);
  EXPECT_EQ(sent[0].end - sent[0].start, 20 * kPsPerUs);
  // 0xA5 LSB first: 1 0 1 0 0 1 0 1, between start bit (low) and stop bit (high).
  const Picoseconds t = kFrame;
  EXPECT_EQ(log.edges(kTx, PinDrive::kLow), (std::vector<Picoseconds>{t, t + 2 * kBit, t + 4 * kBit, t + 7 * kBit}));
  // The search starts at 1 ps, so a change to the idle level logged at time 0 is not counted as a
  // data edge. Equal neighbouring bits make no edge: bits 3 and 4 are both 0, so the line stays
  // low from bit time 4 to 6.
  EXPECT_EQ(log.edges(kTx, PinDrive::kHigh, 1),
            (std::vector<Picoseconds>{t + 1 * kBit, t + 3 * kBit, t + 6 * kBit, t + 8 * kBit}));
}

TEST_F(UsartFixture, TransmitDataRegisterAndCompleteTiming) {
  enable();
  set(Usart1::kCR1, reg(Usart1::kCR1) | Usart1::kTXEIE);
  const Picoseconds t = sched.now();
  // The value is dropped on purpose; the read only arms the clearing of TC by the DR write that
  // follows.
  reg(Usart1::kSR);
  set(Usart1::kDR, 0x11);  // SR read then DR write clears TC
  EXPECT_TRUE(reg(Usart1::kSR) & Usart1::kTXE) << "moved into the idle shift register at once";
  EXPECT_FALSE(reg(Usart1::kSR) & Usart1::kTC);
  set(Usart1::kDR, 0x22);
  // The second byte has to wait in DR while the first is shifted out, so TXE stays low for the
  // whole first frame and the interrupt line with it. Checks one picosecond before and exactly at
  // each frame end pin down the moment of change.
  EXPECT_FALSE(reg(Usart1::kSR) & Usart1::kTXE);
  EXPECT_FALSE(irq.level(Usart1::kIrq));
  sched.run_until(t + kFrame - 1);
  EXPECT_FALSE(reg(Usart1::kSR) & Usart1::kTXE);
  sched.run_until(t + kFrame);
  EXPECT_TRUE(reg(Usart1::kSR) & Usart1::kTXE);
  EXPECT_TRUE(irq.level(Usart1::kIrq));
  EXPECT_FALSE(reg(Usart1::kSR) & Usart1::kTC) << "TC waits for the last stop bit";
  sched.run_until(t + 2 * kFrame - 1);
  EXPECT_FALSE(reg(Usart1::kSR) & Usart1::kTC);
  sched.run_until(t + 2 * kFrame);
  EXPECT_TRUE(reg(Usart1::kSR) & Usart1::kTC);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].start, sent[0].end) << "back to back";
  // TC clears by writing 0 to it.
  set(Usart1::kSR, ~Usart1::kTC);
  EXPECT_FALSE(reg(Usart1::kSR) & Usart1::kTC);
  EXPECT_TRUE(reg(Usart1::kSR) & Usart1::kTXE) << "TXE is read-only";
}

TEST_F(UsartFixture, BitTimeFromBrrAndClock) {
  struct Case {
    std::uint32_t brr;
    bool over8;
    std::uint64_t pclk2;
    Picoseconds bit;
  };
  // With OVER8 clear the BRR value is the number of clocks per bit: 0x364 is 868 clocks, or 8680
  // ns at 100 MHz. At 16 MHz a clock lasts 62.5 ns, so 200 clocks take 12500 ns.
  const Case cases[] = {
      {200, false, 100'000'000, 2 * kPsPerUs},
      {0x364, false, 100'000'000, 8680 * kPsPerNs},  // 54.25: 115207 baud
      {0x0C4, true, 100'000'000, 1 * kPsPerUs},     // 8 x 12 + 4 clocks
      {200, false, 16'000'000, 12500 * kPsPerNs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("BRR " + std::to_string(c.brr));
    UsartBench f;
    f.clocks.pclk2 = c.pclk2;
    f.set(Usart1::kBRR, c.brr);
    f.set(Usart1::kCR1, Usart1::kUE | Usart1::kTE | (c.over8 ? Usart1::kOVER8 : 0));
    EXPECT_EQ(f.usart.bit_time(), c.bit);
    f.set(Usart1::kDR, 0x00);
    f.sched.run_until(30 * c.bit);
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].start, 10 * c.bit) << "after the idle frame";
    EXPECT_EQ(f.sent[0].end - f.sent[0].start, 10 * c.bit);
  }
  // One USART through changes of one setting at a time (the bit time is
  // kept between frames): each answer follows its BRR, OVER8 and clock.
  const Case steps[] = {
      {200, false, 100'000'000, 2 * kPsPerUs},  {200, false, 16'000'000, 12500 * kPsPerNs},
      {0x0C4, false, 16'000'000, 12250 * kPsPerNs}, {0x0C4, true, 16'000'000, 6250 * kPsPerNs},
      {0x0C4, true, 100'000'000, 1 * kPsPerUs}, {0x00F, true, 100'000'000, 0},
      {0x0C4, true, 0, 0},                      {0x0C4, true, 100'000'000, 1 * kPsPerUs},
  };
  // UE stays clear in this loop, so only the calculation is tested and no frame is sent. 0x0C4 is
  // 196 clocks, or 12250 ns at 16 MHz, and with OVER8 it is 100 clocks, or 6250 ns. A BRR with a
  // zero integer part and a stopped clock both give 0, and the last row checks recovery from that.
  UsartBench f;
  for (const auto& c : steps) {
    SCOPED_TRACE("BRR " + std::to_string(c.brr) + " pclk2 " + std::to_string(c.pclk2));
    f.clocks.pclk2 = c.pclk2;
    f.set(Usart1::kBRR, c.brr);
    f.set(Usart1::kCR1, c.over8 ? Usart1::kOVER8 : 0);
    EXPECT_EQ(f.usart.bit_time(), c.bit);
  }
}

TEST_F(UsartFixture, FrameFormatOnTheLine) {
  // Frame length in bit times and the level of the last data/parity bit.
  struct Case {
    std::uint32_t cr1;
    unsigned stop;  // CR2 STOP field
    std::uint32_t data;
    Picoseconds length;
    std::vector<Picoseconds> rises;  // rising edges, relative to the start bit
  };
  // Slot 0 is the start bit. With parity on and M clear, data fills slots 1 to 7 and parity takes
  // slot 8: 0x01 has one set bit, so even parity is 1 and the line rises at 1 and 8. For 0x03
  // parity is 0, so the second rise is the stop bit at 9.
  const Case cases[] = {
      {0, 0b00, 0x80, 10 * kBit, {8 * kBit}},                  // 8N1: bit 7 high from 8
      {0, 0b10, 0x80, 11 * kBit, {8 * kBit}},                  // two stop bits
      {0, 0b11, 0x00, 10 * kBit + kBit / 2, {9 * kBit}},       // 1.5 stop bits
      {Usart1::kM, 0b00, 0x100, 11 * kBit, {9 * kBit}},        // 9 data bits, bit 8 high
      {Usart1::kPCE, 0b00, 0x01, 10 * kBit, {1 * kBit, 8 * kBit}},  // even parity: 7 bits + 1
      {Usart1::kPCE, 0b00, 0x03, 10 * kBit, {1 * kBit, 9 * kBit}},  // parity bit 0
      {Usart1::kPCE | Usart1::kPS, 0b00, 0x00, 10 * kBit, {8 * kBit}},  // odd parity of 0: 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("CR1 " + std::to_string(c.cr1) + " STOP " + std::to_string(c.stop));
    UsartBench f;
    f.set(Usart1::kCR2, c.stop << Usart1::kStopShift);
    f.enable(c.cr1);
    const Picoseconds t = f.sched.now();
    f.set(Usart1::kDR, c.data);
    f.sched.run_until(t + 20 * kBit);
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].end - f.sent[0].start, c.length);
    std::vector<Picoseconds> rises;
    // Edges before the DR write are skipped, and the rest are measured from the frame's real
    // start, so the table does not depend on when the transmitter begins.
    for (Picoseconds r : f.log.edges(kTx, PinDrive::kHigh, t)) rises.push_back(r - f.sent[0].start);
    EXPECT_EQ(rises, c.rises);
  }
}

TEST_F(UsartFixture, ReceptionOverrunAndTheSrThenDrSequence) {
  enable();
  const Picoseconds t = 100 * kPsPerUs;
  line_char(t, 0x41);
  line_char(t + kFrame, 0x42);
  // The stop bit is sampled at 9.5 bit times, which is 19 us after the start edge.
  sched.run_until(t + 19 * kPsPerUs - 1);
  EXPECT_FALSE(reg(Usart1::kSR) & Usart1::kRXNE);
  sched.run_until(t + 19 * kPsPerUs);  // middle of the stop bit
  EXPECT_TRUE(reg(Usart1::kSR) & Usart1::kRXNE);
  // DR has not been read since the first character, so the second one finds RXNE still set: it
  // raises ORE and 0x42 is lost.
  sched.run_until(t + kFrame + 19 * kPsPerUs);
  const std::uint32_t sr = reg(Usart1::kSR);
  EXPECT_EQ(sr & (Usart1::kRXNE | Usart1::kORE), Usart1::kRXNE | Usart1::kORE);
  EXPECT_EQ(reg(Usart1::kDR), 0x41u) << "DR keeps the older byte";
  EXPECT_EQ(reg(Usart1::kSR) & (Usart1::kRXNE | Usart1::kORE), 0u) << "SR then DR cleared ORE";
  // A DR read without the SR read before it leaves the error flags.
  line_char(t + 100 * kPsPerUs, 0x43, true);
  sched.run_until(t + 130 * kPsPerUs);
  // The last SR read came before this character arrived, so it does not count towards clearing FE.
  // The SR read in the next check does, and the DR read after it completes the sequence.
  usart.read(Usart1::kDR, 4);
  EXPECT_TRUE(reg(Usart1::kSR) & Usart1::kFE);
  EXPECT_EQ(reg(Usart1::kDR), 0x43u);
  EXPECT_FALSE(reg(Usart1::kSR) & Usart1::kFE);
}

TEST_F(UsartFixture, ReceiveErrorsPerCharacter) {
  struct Case {
    std::uint8_t data;
    bool fe, noise, brk;
    Picoseconds sender_bit;
    std::uint32_t dr, flags;
  };
  // In the slow row the receiver samples at 1, 3, 5 and so on up to 19 us, while sender bits last
  // 2.3 us. The samples at 7 and 9 us both fall in data bit 2 (6.9 to 9.2 us), and the one at 19
  // us falls in bit 7, which is 0. The eight data samples are all 1, hence 0xFF with FE.
  const Case cases[] = {
      {0x5A, false, false, false, kBit, 0x5A, 0},
      {0x5A, true, false, false, kBit, 0x5A, Usart1::kFE},
      {0x5A, false, true, false, kBit, 0x5A, Usart1::kNF},
      {0x5A, false, false, true, kBit, 0x00, Usart1::kFE},
      // Sender 15 % slow: the receiver samples bit 2 twice and takes bit 7
      // as its stop bit.
      {0x7F, false, false, false, 2300 * kPsPerNs, 0xFF, Usart1::kFE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("data " + std::to_string(c.data));
    UsartBench f;
    f.enable();
    f.line_char(50 * kPsPerUs, c.data, c.fe, c.noise, c.brk, c.sender_bit);
    f.sched.run_until(80 * kPsPerUs);
    const std::uint32_t sr = f.reg(Usart1::kSR);
    EXPECT_EQ(sr & (Usart1::kFE | Usart1::kNF | Usart1::kPE | Usart1::kORE), c.flags);
    // A character with errors is still delivered.
    EXPECT_TRUE(sr & Usart1::kRXNE);
    EXPECT_EQ(f.reg(Usart1::kDR), c.dr);
  }
}

TEST_F(UsartFixture, IdleLineAfterACharacter) {
  enable();
  const Picoseconds t = 100 * kPsPerUs;
  line_char(t, 0x01);
  // The character ends at t + 20 us, and IDLE needs one more full frame of high line, so it is due
  // at t + 40 us.
  sched.run_until(t + 2 * kFrame - 1);
  EXPECT_FALSE(reg(Usart1::kSR) & Usart1::kIDLE);
  sched.run_until(t + 2 * kFrame);
  EXPECT_TRUE(reg(Usart1::kSR) & Usart1::kIDLE);
  reg(Usart1::kDR);
  EXPECT_FALSE(reg(Usart1::kSR) & Usart1::kIDLE);
  sched.run_until(t + 10 * kFrame);
  EXPECT_FALSE(reg(Usart1::kSR) & Usart1::kIDLE) << "not again until a new character";
  // A character that follows at once cancels the idle detection.
  line_char(t + 20 * kFrame, 0x02);
  line_char(t + 21 * kFrame, 0x03);
  // The third character ends at t + 440 us, just when the idle detection of the second would have
  // fired. Stopping at t + 450 us catches an uncancelled one, yet is too early for the third
  // character's own.
  sched.run_until(t + 22 * kFrame + 5 * kBit);
  EXPECT_FALSE(reg(Usart1::kSR) & Usart1::kIDLE);
}

TEST_F(UsartFixture, EveryInterruptEnableDrivesTheLine) {
  struct Case {
    const char* name;
    std::uint32_t cr1, cr3;
    std::uint8_t data;
    bool fe;
    bool read_dr;  // read DR after the character (clears RXNE only)
    bool expected;
  };
  const Case cases[] = {
      {"TXEIE", Usart1::kTXEIE, 0, 0, false, false, true},
      {"TCIE", Usart1::kTCIE, 0, 0, false, false, true},
      {"RXNEIE", Usart1::kRXNEIE, 0, 0x10, false, false, true},
      {"RXNEIE after DR read", Usart1::kRXNEIE, 0, 0x10, false, true, false},
      {"IDLEIE", Usart1::kIDLEIE, 0, 0x10, false, true, true},
      {"PEIE", Usart1::kPEIE | Usart1::kPCE, 0, 0x01, false, true, true},  // even parity broken
      {"EIE with DMAR", 0, Usart1::kEIE | Usart1::kDMAR, 0x10, true, false, true},
      {"EIE without DMAR", 0, Usart1::kEIE, 0x10, true, false, false},
      {"none", 0, 0, 0x10, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsartBench f;
    f.enable(c.cr1);
    f.set(Usart1::kCR3, c.cr3);
    // The TXEIE and TCIE rows send no character, since TXE and TC are already set once the
    // preamble is over.
    if (c.data || c.fe) {
      f.line_char(50 * kPsPerUs, c.data, c.fe);
      f.sched.run_until(70 * kPsPerUs);
      // No SR read comes first, so this clears RXNE but leaves PE set for the PEIE row. It also
      // runs at 70 us, before IDLE rises at 90 us, so the IDLEIE row still sees its flag.
      if (c.read_dr) f.usart.read(Usart1::kDR, 4);
      f.sched.run_until(120 * kPsPerUs);
    }
    EXPECT_EQ(f.irq.level(Usart1::kIrq), c.expected);
  }
}

TEST_F(UsartFixture, ReceiverOffIgnoresTheLine) {
  set(Usart1::kBRR, 200);
  set(Usart1::kCR1, Usart1::kUE | Usart1::kTE);
  line_char(50 * kPsPerUs, 0x33);
  sched.run_until(100 * kPsPerUs);
  EXPECT_FALSE(reg(Usart1::kSR) & Usart1::kRXNE);
  set(Usart1::kCR1, 0);
  EXPECT_EQ(a.drive(15), PinDrive::kFloating) << "UE = 0: TX not driven";
}

}  // namespace
}  // namespace vboard::test
