// Idle polling loops of several blocks are skipped to the block boundary
// before the next event: the loop leaves at the same time, with the same
// cycle and instruction counts, as when every pass is executed.
#include <gtest/gtest.h>

#include <functional>
#include <vector>


#include "vboard/cortex_m4.h"
#include "vboard/elf_image.h"

namespace vboard::test {
namespace {

// +0 reads the flag (set by a scheduled event); a write to +4 records the
// time the guest left its loop; writes to +8 are counted.
class FlagDevice : public Peripheral {
 public:
  const char* name() const override { return "FLAG"; }
  std::uint32_t base() const override { return 0x40000000; }
  std::uint32_t size() const override { return 12; }
  std::uint32_t read(std::uint32_t offset, unsigned) override { return offset == 0 ? flag : 0; }
  RegisterValue peek(std::uint32_t offset, unsigned) const override {
    if (!peekable) return std::nullopt;
    return offset == 0 ? flag : 0;
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned) override {
    if (offset == 4 && !left_at) {
      left_at = sched->now();
      left_value = value;
    }
    if (offset == 8) ++writes;
  }
  void reset() override {}
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override { return {{"FLAG", flag}}; }

  Scheduler* sched = nullptr;
  std::uint32_t flag = 0;
  bool peekable = false;
  std::uint64_t noise = 0;  // changed by events, never read by the guest
  std::optional<Picoseconds> left_at;
  std::uint32_t left_value = 0;
  std::uint64_t writes = 0;
};

struct Outcome {
  std::optional<Picoseconds> left_at;
  std::uint64_t cycles, instructions, writes, fast_forwarded, systicks;
  std::uint32_t ticks;
  std::uint64_t events = 0, fast_forwarded_instructions = 0;
  std::uint32_t left_value = 0;
  bool operator==(const Outcome&) const = default;
};

// `noise`: period of events that change device state the loop does not
// read (0: none); `peekable`: the device tells the core what a read would
// return, so that such events need not stop the skipping. With
// `clear_timeout` the event at `flag_at` does not set the flag: it writes 0
// into R5, the loop's time-out, as a debugger would, and the loop leaves
// through its time-out check.
// `gate` off: the engine calls the core at every block.
Outcome run(std::uint32_t mode, Picoseconds flag_at, bool fast_forward, Picoseconds noise = 0, bool peekable = false,
            bool clear_timeout = false, bool gate = true, bool in_run = true) {
  Scheduler sched;
  GuestErrors errors;
  CortexM4 cpu(sched, errors);
  FixedClockTree clocks(100'000'000);
  FlagDevice device;
  device.sched = &sched;
  device.peekable = peekable;
  cpu.attach_clock_tree(&clocks);
  cpu.map(device);
  const ElfImage image = ElfImage::from_file(POLL_GUEST_ELF);
  cpu.load_image(image);
  cpu.write_memory(image.symbol("mode")->address, &mode, 4);
  cpu.set_fast_forward(fast_forward);
  cpu.set_block_gate(gate);
  cpu.set_continue_in_run(in_run);
  cpu.reset();
  sched.at(flag_at, [&](Picoseconds) {
    if (clear_timeout)
      cpu.set_register(cpu::Reg::kR5, 0);
    else
      device.flag = 1;
  });
  std::function<void(Picoseconds)> tick = [&](Picoseconds t) {
    ++device.noise;
    sched.at(t + noise, tick);
  };
  if (noise) sched.at(noise, tick);
  cpu.run_until(flag_at + 50 * kPsPerUs);
  std::uint32_t ticks = 0;
  cpu.read_memory(image.symbol("ticks")->address, &ticks, 4);
  EXPECT_TRUE(errors.entries().empty());
  return {device.left_at,
          cpu.cycles(),
          cpu.instructions(),
          device.writes,
          cpu.fast_forwarded_cycles(),
          cpu.exceptions_taken(exception::kSysTick),
          ticks,
          cpu.events_run(),
          cpu.fast_forwarded_instructions(),
          device.left_value};
}

struct Case {
  const char* name;
  std::uint32_t mode;
  Picoseconds flag_at;
  bool skips;  // whether any pass may be skipped
  Picoseconds noise = 0;
  bool peekable = false;
};

class IdleLoop : public ::testing::TestWithParam<Case> {};

TEST_P(IdleLoop, SkippingGivesTheSameRunAsExecutingEveryPass) {
  const Case& c = GetParam();
  const Outcome executed = run(c.mode, c.flag_at, false, c.noise, c.peekable);
  const Outcome skipped = run(c.mode, c.flag_at, true, c.noise, c.peekable);
  ASSERT_TRUE(executed.left_at.has_value());
  EXPECT_EQ(skipped.left_at, executed.left_at);
  EXPECT_EQ(skipped.cycles, executed.cycles);
  EXPECT_EQ(skipped.instructions, executed.instructions);
  EXPECT_EQ(skipped.writes, executed.writes);
  EXPECT_EQ(skipped.systicks, executed.systicks);
  EXPECT_EQ(skipped.ticks, executed.ticks);
  EXPECT_EQ(skipped.left_value, executed.left_value);
  EXPECT_EQ(executed.fast_forwarded, 0u);
  if (c.skips) {
    // Between SysTick interrupts (10 us = 1000 cycles) almost every pass is skipped.
    EXPECT_GT(skipped.fast_forwarded, executed.cycles / 2);
    // The flag is seen in the first pass that starts after it was set (a
    // pass is about 20 cycles, a SysTick handler with entry and return
    // about 50).
    EXPECT_GE(*executed.left_at, c.flag_at);
    EXPECT_LT(*executed.left_at, c.flag_at + 80 * period_ps(100'000'000));
  } else {
    EXPECT_EQ(skipped.fast_forwarded, 0u);
  }
}

// The blocks the engine runs without calling the core (between events,
// inside a candidate loop's pass) change nothing: the core takes the same
// decisions as when it sees every block, down to each skipped pass.
TEST_P(IdleLoop, PassingBlocksGivesTheSameRunAsSeeingEveryBlock) {
  const Case& c = GetParam();
  for (const bool fast_forward : {true, false}) {
    SCOPED_TRACE(fast_forward);
    const Outcome every_block = run(c.mode, c.flag_at, fast_forward, c.noise, c.peekable, false, false);
    const Outcome gated = run(c.mode, c.flag_at, fast_forward, c.noise, c.peekable, false, true);
    ASSERT_TRUE(every_block.left_at.has_value());
    EXPECT_TRUE(gated == every_block);
    EXPECT_EQ(gated.fast_forwarded, every_block.fast_forwarded);
    EXPECT_EQ(gated.events, every_block.events);
  }
}

// A core resumed at a boundary inside a skipped pass (and the SysTick
// entered and left) inside the engine's run gives the run of an engine
// stopped and run again there.
TEST_P(IdleLoop, ResumingInsideTheRunGivesTheRunThroughStops) {
  const Case& c = GetParam();
  for (const Picoseconds flag_at : {c.flag_at, c.flag_at + 10 * kPsPerNs, c.flag_at + 50 * kPsPerNs}) {
    SCOPED_TRACE(flag_at);
    const Outcome in_run = run(c.mode, flag_at, true, c.noise, c.peekable);
    const Outcome stops = run(c.mode, flag_at, true, c.noise, c.peekable, false, true, false);
    ASSERT_TRUE(stops.left_at.has_value());
    EXPECT_TRUE(in_run == stops);
  }
}

// The flag set at each cycle of a pass in turn, between events that change
// nothing the loop reads: whichever block boundary the setting event meets,
// the skipped run leaves the loop when the executed one does.
TEST(IdleLoopQuietEvents, FlagAtEveryPhaseOfAPass) {
  constexpr Picoseconds kCycle = 10 * kPsPerNs;
  for (unsigned phase = 0; phase < 24; ++phase) {
    SCOPED_TRACE(phase);
    const Picoseconds flag_at = 250 * kPsPerUs + phase * kCycle;
    const Outcome executed = run(0, flag_at, false, 730 * kPsPerNs, true);
    const Outcome skipped = run(0, flag_at, true, 730 * kPsPerNs, true);
    ASSERT_TRUE(executed.left_at.has_value());
    EXPECT_EQ(skipped.left_at, executed.left_at);
    EXPECT_EQ(skipped.cycles, executed.cycles);
    EXPECT_EQ(skipped.instructions, executed.instructions);
    EXPECT_EQ(skipped.systicks, executed.systicks);
    EXPECT_GT(skipped.fast_forwarded, 0u);
  }
}

// A register the loop never writes (its time-out, R5) changed by the host
// while passes are being skipped: the skipped run sees it in the same pass
// as the executed one, at every phase of a pass, across quiet events.
TEST(IdleLoopHostRegisterWrite, EndsTheSkippingAtEveryPhaseOfAPass) {
  constexpr Picoseconds kCycle = 10 * kPsPerNs;
  for (unsigned phase = 0; phase < 24; ++phase) {
    SCOPED_TRACE(phase);
    const Picoseconds at = 253 * kPsPerUs + phase * kCycle;  // between SysTicks (every 10 us)
    const Outcome executed = run(0, at, false, 730 * kPsPerNs, true, true);
    const Outcome skipped = run(0, at, true, 730 * kPsPerNs, true, true);
    ASSERT_TRUE(executed.left_at.has_value());
    EXPECT_TRUE(run(0, at, true, 730 * kPsPerNs, true, true, false) == skipped) << "with the core seeing every block";
    EXPECT_LT(*executed.left_at, at + 80 * kCycle);
    EXPECT_EQ(skipped.left_at, executed.left_at);
    EXPECT_EQ(skipped.cycles, executed.cycles);
    EXPECT_EQ(skipped.instructions, executed.instructions);
    EXPECT_GT(skipped.fast_forwarded, 0u);
  }
}

// Loops whose first pass does not come back to where the next one does
// (a register or a flag carried from pass to pass, a register the pass may
// write before it sets it), the flag set at each cycle of a pass: skipping
// starts only once the passes repeat, and a core resumed inside a pass
// holds that pass's registers (mode 6 leaves with R7, which a conditional
// instruction sets early in the pass and an unconditional one at its end).
TEST(IdleLoopFirstPass, CarriedValuesAtEveryPhaseOfAPass) {
  constexpr Picoseconds kCycle = 10 * kPsPerNs;
  for (const std::uint32_t mode : {4u, 5u, 6u}) {
    for (unsigned phase = 0; phase < 30; ++phase) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " phase " << phase);
      const Picoseconds flag_at = 253 * kPsPerUs + phase * kCycle;  // between SysTicks (every 10 us)
      const Outcome executed = run(mode, flag_at, false, 730 * kPsPerNs, true);
      const Outcome skipped = run(mode, flag_at, true, 730 * kPsPerNs, true);
      ASSERT_TRUE(executed.left_at.has_value());
      EXPECT_EQ(skipped.left_at, executed.left_at);
      EXPECT_EQ(skipped.left_value, executed.left_value);
      EXPECT_EQ(skipped.cycles, executed.cycles);
      EXPECT_EQ(skipped.instructions, executed.instructions);
      EXPECT_EQ(skipped.systicks, executed.systicks);
      EXPECT_GT(skipped.fast_forwarded, 0u);
      EXPECT_TRUE(run(mode, flag_at, true, 730 * kPsPerNs, true, false, false) == skipped)
          << "with the core seeing every block";
    }
  }
}

// +0 bit 0: ready. A write to +8 (a word sent) clears it and sets it again
// `word_time` later; a write to +4 ends the send. A read of +0 arms the
// device (as a status read arms a flag-clearing sequence), a word disarms
// it, and a write to +12 notes whether it is armed. With `complete_after`
// non-zero, +0 bit 2 (complete) is cleared by a word too and set that long
// after it if no other word came.
class TxDevice : public Peripheral {
 public:
  const char* name() const override { return "TX"; }
  std::uint32_t base() const override { return 0x40000000; }
  std::uint32_t size() const override { return 16; }
  std::uint32_t read(std::uint32_t offset, unsigned) override {
    if (offset == 0) armed = true;
    return offset == 0 ? status() : 0;
  }
  RegisterValue peek(std::uint32_t offset, unsigned) const override { return offset == 0 ? status() : 0; }
  std::uint32_t status() const { return ready | other << 1 | complete << 2; }
  void write(std::uint32_t offset, std::uint32_t value, unsigned) override {
    if (offset == 12) armed_at_marks.push_back(armed);
    if (offset == 8) {
      sent.emplace_back(sched->now(), value);
      armed = false;
      ready = 0;
      sched->at(sched->now() + word_time, [this](Picoseconds) { ready = 1; });
      if (complete_after) {
        complete = 0;
        const std::size_t word = sent.size();
        sched->at(sched->now() + complete_after, [this, word](Picoseconds) { complete = sent.size() == word; });
      }
    }
    if (offset == 4) {
      done_at = sched->now();
      done_value = value;
    }
  }
  void reset() override {}
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override { return {{"READY", ready}}; }

  Scheduler* sched = nullptr;
  Picoseconds word_time = 0;
  std::uint32_t ready = 1;
  std::uint32_t other = 0;  // bit 1 of +0, which the guest does not test
  std::uint32_t complete = 1;
  Picoseconds complete_after = 0;
  bool armed = false;
  std::vector<bool> armed_at_marks;
  std::vector<std::pair<Picoseconds, std::uint32_t>> sent;
  std::optional<Picoseconds> done_at;
  std::uint32_t done_value = 0;
};

struct TxOutcome {
  std::vector<std::pair<Picoseconds, std::uint32_t>> sent;
  std::vector<bool> armed_at_marks;
  std::optional<Picoseconds> done_at;
  std::uint32_t done_value, frames, ticks;
  std::uint64_t cycles, instructions, events;
  bool operator==(const TxOutcome&) const = default;
};

// `noise`: period of events that change nothing the guest reads (0: none);
// with `toggle` they flip a bit of the register the guest polls that it
// does not test.
// `in_run` off: the core stops the engine for every exception entry and
// return and to resume inside a skipped pass. `frame` non-zero: the guest
// waits for the complete bit after every `frame` words (tx_frame_guest).
TxOutcome run_tx(Picoseconds word_time, bool fast_forward, bool gate, Picoseconds noise, bool toggle,
                 std::uint64_t* known_starts = nullptr, bool in_run = true, std::uint64_t* engine_runs = nullptr,
                 std::uint32_t frame = 0, Picoseconds complete_after = 0, std::uint64_t* remembered = nullptr,
                 std::uint64_t* executed = nullptr) {
  Scheduler sched;
  GuestErrors errors;
  CortexM4 cpu(sched, errors);
  FixedClockTree clocks(100'000'000);
  TxDevice device;
  device.sched = &sched;
  device.word_time = word_time;
  device.complete_after = complete_after;
  cpu.attach_clock_tree(&clocks);
  cpu.map(device);
  const ElfImage image = ElfImage::from_file(frame ? TX_FRAME_GUEST_ELF : TX_POLL_GUEST_ELF);
  cpu.load_image(image);
  const std::uint32_t count = 24;
  cpu.write_memory(image.symbol("count")->address, &count, 4);
  if (frame) cpu.write_memory(image.symbol("frame")->address, &frame, 4);
  cpu.set_fast_forward(fast_forward);
  cpu.set_block_gate(gate);
  cpu.set_continue_in_run(in_run);
  cpu.reset();
  std::uint64_t quiet = 0;
  std::function<void(Picoseconds)> tick = [&](Picoseconds t) {
    ++quiet;
    if (toggle) device.other ^= 1;
    sched.at(t + noise, tick);
  };
  if (noise) sched.at(noise, tick);
  cpu.run_until(count * (word_time + 2 * kPsPerUs));
  std::uint32_t frames = 0, ticks = 0;
  cpu.read_memory(image.symbol("frames")->address, &frames, 4);
  cpu.read_memory(image.symbol("ticks")->address, &ticks, 4);
  EXPECT_TRUE(errors.entries().empty());
  if (known_starts) *known_starts = cpu.known_pass_starts();
  if (remembered) *remembered = cpu.known_loops_remembered();
  if (engine_runs) *engine_runs = cpu.engine_runs();
  if (executed) *executed = cpu.instructions() - cpu.fast_forwarded_instructions();
  return {device.sent,  device.armed_at_marks, device.done_at,      device.done_value, frames,
          ticks,        cpu.cycles(),          cpu.instructions(), cpu.events_run()};
}

// A blocking send: the same wait loop is entered again after every word,
// from registers other than those it comes back to, and after every
// interrupt. Its pass is known from the first time it proved idle, so it is
// skipped from the arrival on (but not for the last word, whose time-out
// was changed), its read made there, and a core resumed inside a skipped
// pass goes on in the same engine run: the words go out at the same times,
// the reads' side effects are those of the executed run, the
// interrupts stack the same registers (inside skipped passes: those the
// executed pass holds there, including a flag the pass writes only later)
// and the counts agree, at every phase of the word time against the
// interrupts and the quiet events (or events that change a bit the loop
// reads but does not test: the known pass no longer starts, the loop is
// proven again with the new value), whether the core sees every block or
// not, and whether the engine stops to resume or not.
TEST(IdleLoopKnownPass, BlockingSendAtEveryPhase) {
  constexpr Picoseconds kCycle = 10 * kPsPerNs;
  struct Noise {
    Picoseconds period;
    bool toggle;
  };
  for (const Noise n : {Noise{0, false}, Noise{730 * kPsPerNs, false}, Noise{730 * kPsPerNs, true}}) {
    const Picoseconds noise = n.period;
    for (unsigned phase = 0; phase < 16; ++phase) {
      SCOPED_TRACE(testing::Message() << "noise " << noise << (n.toggle ? " toggling" : "") << " phase " << phase);
      const Picoseconds word_time = 1100 * kPsPerNs + phase * kCycle;
      const TxOutcome executed = run_tx(word_time, false, true, noise, n.toggle);
      std::uint64_t known_starts = 0, runs = 0, stopped_runs = 0;
      const TxOutcome skipped = run_tx(word_time, true, true, noise, n.toggle, &known_starts, true, &runs);
      ASSERT_TRUE(executed.done_at.has_value());
      ASSERT_EQ(executed.sent.size(), 23u);  // the last wait timed out
      EXPECT_GT(executed.ticks, 5u);
      EXPECT_EQ(skipped.sent, executed.sent);
      EXPECT_EQ(skipped.done_at, executed.done_at);
      EXPECT_EQ(skipped.done_value, executed.done_value);
      EXPECT_EQ(skipped.frames, executed.frames);
      EXPECT_EQ(skipped.armed_at_marks, executed.armed_at_marks);
      EXPECT_EQ(skipped.ticks, executed.ticks);
      EXPECT_EQ(skipped.cycles, executed.cycles);
      EXPECT_EQ(skipped.instructions, executed.instructions);
      // Skipped from the arrival after most words and interrupts (not on the
      // lockstep engine: it runs one instruction at a time, which proves no
      // pass by its first run).
      if (cpu::default_engine_kind() != cpu::EngineKind::kLockstep) {
        // (With the bit toggling fewer: a third of the waits or more.)
        EXPECT_GT(known_starts, n.toggle ? executed.sent.size() / 3 : executed.sent.size() / 2);
      }
      EXPECT_TRUE(run_tx(word_time, true, false, noise, n.toggle) == skipped) << "with the core seeing every block";
      EXPECT_TRUE(run_tx(word_time, true, true, noise, n.toggle, nullptr, false, &stopped_runs) == skipped)
          << "with the engine stopped for exceptions and resumptions";
      EXPECT_LE(runs, stopped_runs);
    }
  }
}

// A send in frames waits in two loops at two heads, TXE before each word
// and complete after every fourth, each entered again after the other and
// after interrupts: both are known, so neither is proven again by a run of
// its first pass after the other ran, and each skipped arrival gives what
// the executed run gives, at every phase of the word and complete times.
TEST(IdleLoopKnownPass, TwoWaitLoopsOfAFramedSendAtEveryPhase) {
  constexpr Picoseconds kCycle = 10 * kPsPerNs;
  for (unsigned phase = 0; phase < 16; ++phase) {
    SCOPED_TRACE(testing::Message() << "phase " << phase);
    const Picoseconds word_time = 1100 * kPsPerNs + phase * kCycle;
    const Picoseconds complete_after = word_time + 300 * kPsPerNs + phase * 3 * kCycle;
    const TxOutcome executed = run_tx(word_time, false, true, 0, false, nullptr, true, nullptr, 4, complete_after);
    std::uint64_t known_starts = 0, remembered = 0, ran = 0, ran_unframed = 0;
    const TxOutcome skipped = run_tx(word_time, true, true, 0, false, &known_starts, true, nullptr, 4, complete_after,
                                     &remembered, &ran);
    run_tx(word_time, true, true, 0, false, nullptr, true, nullptr, 0, 0, nullptr, &ran_unframed);
    ASSERT_TRUE(executed.done_at.has_value());
    ASSERT_EQ(executed.sent.size(), 23u);
    EXPECT_TRUE(skipped == executed);
    // Each loop remembered once (none on the lockstep engine, which proves
    // no pass by its first run), and most waits skipped from the arrival.
    // The complete wait is taken up at its first backward branch although
    // the TXE wait is the candidate loop then (it is known): the framed
    // send executes at most 6 instructions a word more than the unframed
    // one (its count and branch, and a complete wait's arrival pass every
    // fourth word; a complete wait run until the TXE wait's pass gives up
    // costs hundreds).
    if (cpu::default_engine_kind() != cpu::EngineKind::kLockstep) {
      EXPECT_EQ(remembered, 2u);
      EXPECT_GT(known_starts, executed.sent.size() / 2);
      EXPECT_LE(ran, ran_unframed + 6 * executed.sent.size());
    }
    EXPECT_TRUE(run_tx(word_time, true, false, 0, false, nullptr, true, nullptr, 4, complete_after) == skipped)
        << "with the core seeing every block";
    EXPECT_TRUE(run_tx(word_time, true, true, 0, false, nullptr, false, nullptr, 4, complete_after) == skipped)
        << "with the engine stopped for exceptions and resumptions";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Core, IdleLoop,
    ::testing::Values(Case{"FlagBetweenTicks", 0, 333 * kPsPerUs + 7 * kPsPerNs, true},
                      Case{"FlagOnAPassBoundaryGrid", 0, 200 * kPsPerUs + 40 * kPsPerNs, true},
                      Case{"FlagRightAfterATick", 0, 500 * kPsPerUs + 30 * kPsPerNs, true},
                      Case{"LoopWritingADevice", 1, 120 * kPsPerUs + 3 * kPsPerNs, false},
                      Case{"LoopReadingSysTickValue", 2, 120 * kPsPerUs, false},
                      // Events every 1.13 us that change nothing the loop reads: with a
                      // device that can be peeked the loop skips across them (and still
                      // takes each SysTick and sees the flag on time).
                      Case{"QuietEventsPeekableDevice", 0, 333 * kPsPerUs + 7 * kPsPerNs, true, 1130 * kPsPerNs, true},
                      Case{"QuietEventsOnAPassBoundaryGrid", 0, 200 * kPsPerUs + 40 * kPsPerNs, true, 1600 * kPsPerNs,
                           true},
                      Case{"QuietEventsOpaqueDevice", 0, 333 * kPsPerUs + 7 * kPsPerNs, true, 3130 * kPsPerNs, false},
                      // Registers that differ inside the pass from their values at its head:
                      // a core resumed inside a skipped pass (at a SysTick, at the flag)
                      // takes the pass's own values there.
                      Case{"RegistersInsideThePass", 3, 333 * kPsPerUs + 7 * kPsPerNs, true, 730 * kPsPerNs, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard::test
