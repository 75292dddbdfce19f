// The Board: RX bursts at the programmed bit rate, pokes at their time, and
// runs of the firmware image that repeat byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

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

class BoardRegisters {
 public:
  explicit BoardRegisters(Board& b) : board_(b) {}
  Peripheral& at(const char* name) {
    for (Peripheral* p : board_.peripherals().all())
      if (std::string(p->name()) == name) return *p;
    throw std::invalid_argument(name);
  }
  void w(const char* name, std::uint32_t off, std::uint32_t v) { at(name).write(off, v, 4); }
  std::uint32_t r(const char* name, std::uint32_t off) { return at(name).read(off, 4); }

 private:
  Board& board_;
};

struct BurstCase {
  const char* name;
  std::uint32_t brr, cr1_extra;
  Picoseconds bit;  // at PCLK2 = 16 MHz (HSI after reset)
};

class RxBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(RxBurst, CharactersFollowBackToBackAtTheProgrammedBitRate) {
  const BurstCase& c = GetParam();
  Board board;
  BoardRegisters regs(board);
  regs.w("RCC", Rcc::kAHB1ENR, regs.r("RCC", Rcc::kAHB1ENR) | (1u << Rcc::kGpioBEn));
  regs.w("RCC", Rcc::kAPB2ENR, regs.r("RCC", Rcc::kAPB2ENR) | (1u << Rcc::kUsart1En));
  regs.w("GPIOB", Gpio::kMODER, (regs.r("GPIOB", Gpio::kMODER) & ~(3u << 6)) | (2u << 6));
  regs.w("GPIOB", Gpio::kAFRL, 7u << 12);  // PB3: USART1_RX
  regs.w("USART1", Usart1::kBRR, c.brr);
  regs.w("USART1", Usart1::kCR1, Usart1::kUE | Usart1::kRE | c.cr1_extra);
  EXPECT_EQ(board.uart_bit_time(), c.bit);

  Scheduler& sched = board.scheduler();
  const Picoseconds t0 = 100 * kPsPerUs;
  board.uart_rx_burst(t0, {SerialChar{0x01}, SerialChar{0x30}});
  // Each character is complete after 10 bit times; the second starts right
  // after the first one's stop bit.
  sched.run_until(t0 + 10 * c.bit + c.bit / 2);
  ASSERT_TRUE(regs.r("USART1", Usart1::kSR) & Usart1::kRXNE);
  EXPECT_EQ(regs.r("USART1", Usart1::kDR), 0x01u);
  sched.run_until(t0 + 15 * c.bit);
  EXPECT_FALSE(regs.r("USART1", Usart1::kSR) & Usart1::kRXNE) << "second character still on the line";
  sched.run_until(t0 + 20 * c.bit + c.bit / 2);
  ASSERT_TRUE(regs.r("USART1", Usart1::kSR) & Usart1::kRXNE);
  EXPECT_EQ(regs.r("USART1", Usart1::kDR), 0x30u);
  EXPECT_TRUE(board.guest_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Board, RxBurst,
    ::testing::Values(BurstCase{"Baud500000", 32, 0, 2 * kPsPerUs},
                      BurstCase{"Baud250000", 64, 0, 4 * kPsPerUs},
                      BurstCase{"Over8Baud500000", 0x40, Usart1::kOVER8, 2 * kPsPerUs},
                      // 16 MHz / 115200 = 138.9: BRR 139 gives 8.6875 us per bit
                      BurstCase{"Baud115200", 139, 0, 8'687'500}),
    [](const auto& info) { return std::string(info.param.name); });

struct Trace {
  std::vector<std::tuple<std::uint8_t, Picoseconds, Picoseconds>> tx;
  std::vector<std::tuple<std::string, PinDrive, Picoseconds>> pins;
  std::uint64_t cycles = 0, instructions = 0;
  bool operator==(const Trace&) const = default;
};

struct CoreCounts {
  std::uint64_t executed = 0, fast_forwarded = 0, events = 0, adc_cycles = 0, adc_taken = 0;
  bool operator==(const CoreCounts&) const = default;
};

// `gate` off: the engine calls the core at every block. `in_run` off: the
// engine stops for every exception entry and return and to resume inside a
// skipped idle loop's pass.
Trace run_image(bool fast_forward, Picoseconds duration, bool keep_tx_log = true, bool gate = true,
                CoreCounts* counts = nullptr, bool in_run = true, std::uint64_t* engine_runs = nullptr) {
  BoardOptions options;
  options.plant.load = "induction";
  options.keep_tx_log = keep_tx_log;
  Board board(options);
  board.cpu().set_fast_forward(fast_forward);
  board.cpu().set_block_gate(gate);
  board.cpu().set_continue_in_run(in_run);
  board.load_elf(FIRMWARE_ELF);
  Trace t;
  board.on_pin_change([&](PinId p, PinDrive d, Picoseconds when) { t.pins.emplace_back(p.name(), d, when); });
  std::vector<std::tuple<std::uint8_t, Picoseconds, Picoseconds>> heard;
  board.on_tx([&](const TxByte& b) { heard.emplace_back(b.value, b.start, b.end); });
  board.run_for(duration);
  for (const TxByte& b : board.tx()) t.tx.emplace_back(b.value, b.start, b.end);
  EXPECT_EQ(board.tx_count(), heard.size());
  if (keep_tx_log) {
    EXPECT_EQ(t.tx, heard) << "the listener heard other bytes than the log holds";
  } else {
    EXPECT_TRUE(t.tx.empty()) << "TX log kept although not asked for";
    t.tx = heard;
  }
  t.cycles = board.cpu().cycles();
  t.instructions = board.cpu().instructions();
  if (counts) {
    const CortexM4& cpu = board.cpu();
    *counts = CoreCounts{cpu.instructions() - cpu.fast_forwarded_instructions(), cpu.fast_forwarded_cycles(),
                         cpu.events_run(), cpu.exception_timing(exception::kFirstIrq + 18).total,  // ADC: IRQ 18
                         cpu.exceptions_taken(exception::kFirstIrq + 18)};
  }
  if (engine_runs) *engine_runs = board.cpu().engine_runs();
  EXPECT_FALSE(board.cpu().locked_up()) << board.cpu().lockup_reason();
  return t;
}

TEST(BoardImage, RunsRepeatByteForByteWithAndWithoutSkippingIdleLoops) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const Picoseconds duration = 20 * kPsPerMs;
  const Trace first = run_image(true, duration);
  const Trace second = run_image(true, duration);
  const Trace executed = run_image(false, duration);
  EXPECT_FALSE(first.tx.empty());
  EXPECT_FALSE(first.pins.empty());
  EXPECT_TRUE(first == second);
  EXPECT_TRUE(first == executed) << "skipping idle loops changed the run";
  // Without the log the listeners hear the same bytes at the same times.
  EXPECT_TRUE(first == run_image(true, duration, false));
}

// The engine passing the blocks the core need not see gives the run of a
// core that sees every block, down to the passes it skips and the events it
// runs.
TEST(BoardImage, PassingBlocksGivesTheSameRunAsSeeingEveryBlock) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const Picoseconds duration = 20 * kPsPerMs;
  CoreCounts gated, every_block;
  const Trace a = run_image(true, duration, true, true, &gated);
  const Trace b = run_image(true, duration, true, false, &every_block);
  EXPECT_FALSE(a.tx.empty());
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(gated == every_block);
  EXPECT_GT(gated.fast_forwarded, 0u);
  EXPECT_GT(gated.adc_cycles, 0u);
}

// Exceptions entered and left, and skipped loops resumed, inside the
// engine's run give the run of an engine stopped for each, down to the ADC
// handler's cycles; the native engine then runs once for many interrupts.
TEST(BoardImage, ExceptionsInsideTheRunGiveTheRunThroughStops) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const Picoseconds duration = 20 * kPsPerMs;
  CoreCounts in_run, stops;
  std::uint64_t runs_in_run = 0, runs_stops = 0;
  const Trace a = run_image(true, duration, true, true, &in_run, true, &runs_in_run);
  const Trace b = run_image(true, duration, true, true, &stops, false, &runs_stops);
  EXPECT_FALSE(a.tx.empty());
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(in_run == stops);
  EXPECT_GT(in_run.adc_cycles, 0u);
  Board probe;
  if (std::string(probe.cpu().engine_name()) == "native") {
    // Through stops, each ADC interrupt costs a run for its entry and one
    // for its return.
    EXPECT_GT(in_run.adc_taken, 100u);
    EXPECT_GE(runs_stops, runs_in_run + in_run.adc_taken);
  }
}

TEST(BoardImage, PokeLandsAtItsTime) {
  if (!have_image()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  Board board;
  board.load_elf(FIRMWARE_ELF);
  const auto uref = board.symbol("uref");
  ASSERT_TRUE(uref.has_value());
  const Picoseconds when = 3 * kPsPerMs + 123 * kPsPerNs;
  board.peek_at(when - kPsPerUs, "uref", true);
  board.poke_at(when, "uref", 0.375, true);
  board.peek_at(when, "uref", true);
  board.run_until(when + kPsPerUs);
  ASSERT_EQ(board.peeks().size(), 2u);
  EXPECT_NE(board.peeks()[0].value, 0.375);
  EXPECT_EQ(board.peeks()[1].when, when);
  EXPECT_EQ(board.peeks()[1].value, 0.375);
  EXPECT_THROW(board.poke_at(when, "no_such_symbol", 1, false), std::invalid_argument);
}

}  // namespace
}  // namespace vboard::test
