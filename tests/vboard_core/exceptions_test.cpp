// Exception model of the core: NVIC priorities, masking, tail-chaining,
// the FP frame, faults and their stacking, SysTick, WFI and guest errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core_bench.h"

namespace vboard::test {
namespace {

enum Scenario : std::uint32_t {
  kNvic = 0, kFpContext = 1, kBusFault = 2, kUndefined = 3, kFpDisabled = 4, kSysTick = 5, kUnmodelled = 6
};

// cfg layout of the guest (core_guest.S)
constexpr std::uint32_t kCfgScenario = 0, kCfgPrio = 4, kCfgPrigroup = 8, kCfgPrimask = 12, kCfgBasepri = 16,
                        kCfgInitial = 20, kCfgTrigger = 24;
constexpr std::uint8_t kMainBeforeUnmask = 0xA0, kMainAfterUnmask = 0xA1;
constexpr std::uint8_t kExit = 0x80;

struct NvicCase {
  const char* name;
  std::uint8_t prio[4];
  std::uint32_t prigroup, primask, basepri, initial;
  std::uint32_t trigger[4];
  std::vector<std::uint8_t> expected;
};

class NvicOrdering : public ::testing::TestWithParam<NvicCase> {};

void configure_nvic(CoreBench& b, const NvicCase& c);

TEST_P(NvicOrdering, HandlersRunInArchitecturalOrder) {
  const NvicCase& c = GetParam();
  CoreBench b;
  configure_nvic(b, c);
  b.cpu.reset();
  b.run_for(100 * kPsPerUs);

  std::vector<std::uint8_t> log(b.peek("event_log"));
  ASSERT_LE(log.size(), 64u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    std::uint8_t v = 0;
    b.cpu.read_memory(b.symbol("event_log") + 4 + std::uint32_t(i), &v, 1);
    log[i] = v;
  }
  EXPECT_EQ(log, c.expected);
  EXPECT_TRUE(b.errors.entries().empty()) << b.errors.entries().front().what;
  EXPECT_TRUE(b.cpu.sleeping());
  EXPECT_EQ(b.cpu.state().ipsr(), 0u);
  EXPECT_EQ(b.cpu.state().msp, 0x20020000u) << "every frame popped";
}

const NvicCase kNvicCases[] = {
        NvicCase{"HigherGroupPreempts", {0x40, 0x20}, 0, 0, 0, 0b1, {0b10}, {0, 1, 1 | kExit, 0 | kExit, 0xA0, 0xA1}},
        NvicCase{"EqualPriorityTailChains", {0x40, 0x40}, 0, 0, 0, 0b1, {0b10},
                 {0, 0 | kExit, 1, 1 | kExit, 0xA0, 0xA1}},
        NvicCase{"LowerPriorityWaits", {0x20, 0x40}, 0, 0, 0, 0b1, {0b10}, {0, 0 | kExit, 1, 1 | kExit, 0xA0, 0xA1}},
        // PRIGROUP 5: group priority is bits 7:6, so 0x60 and 0x40 share a group.
        NvicCase{"SubpriorityDoesNotPreempt", {0x60, 0x40}, 5, 0, 0, 0b1, {0b10},
                 {0, 0 | kExit, 1, 1 | kExit, 0xA0, 0xA1}},
        NvicCase{"SamePriorityPendingTakesLowerNumber", {0x40, 0x40, 0x40}, 0, 0, 0, 0b110, {},
                 {1, 1 | kExit, 2, 2 | kExit, 0xA0, 0xA1}},
        NvicCase{"HigherPriorityPendingFirst", {0x40, 0x40, 0x20}, 0, 0, 0, 0b110, {},
                 {2, 2 | kExit, 1, 1 | kExit, 0xA0, 0xA1}},
        NvicCase{"PrimaskHoldsEverything", {0x40}, 0, 1, 0, 0b1, {}, {kMainBeforeUnmask, 0, 0 | kExit, 0xA1}},
        NvicCase{"BasepriMasksEqualAndLower", {0x40, 0x20}, 0, 0, 0x40, 0b11, {},
                 {1, 1 | kExit, kMainBeforeUnmask, 0, 0 | kExit, kMainAfterUnmask}}};

void configure_nvic(CoreBench& b, const NvicCase& c) {
  b.poke("cfg", kCfgScenario, kNvic);
  for (unsigned i = 0; i < 4; ++i) b.poke_byte("cfg", kCfgPrio + i, c.prio[i]);
  b.poke("cfg", kCfgPrigroup, c.prigroup);
  b.poke("cfg", kCfgPrimask, c.primask);
  b.poke("cfg", kCfgBasepri, c.basepri);
  b.poke("cfg", kCfgInitial, c.initial);
  for (unsigned i = 0; i < 4; ++i) b.poke("cfg", kCfgTrigger + 4 * i, c.trigger[i]);
}

INSTANTIATE_TEST_SUITE_P(Core, NvicOrdering, ::testing::ValuesIn(kNvicCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The exception to take follows every change of what decides it, each
// right after a question that found another answer: a line pended, an
// enable, a priority, PRIGROUP, an activation and its return, the masks.
TEST(CoreExceptions, ExceptionToTakeFollowsEveryChange) {
  Scheduler sched;
  GuestErrors errors;
  SystemControlSpace scs(sched, errors);
  constexpr unsigned kIrq3 = exception::kFirstIrq + 3, kIrq5 = exception::kFirstIrq + 5;
  constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIpr = 0x400, kAircr = 0xD0C;
  const auto take = [&](PriorityMasks m = {}) { return scs.exception_to_take(m); };
  EXPECT_EQ(take(), std::nullopt);
  scs.set_irq_level(3, true);
  EXPECT_EQ(take(), std::nullopt) << "pending but not enabled";
  scs.write(kIser, (1u << 3) | (1u << 5), 4);
  EXPECT_EQ(take(), kIrq3);
  scs.set_irq_level(5, true);
  EXPECT_EQ(take(), kIrq3) << "equal priority: the lower number";
  scs.write(kIpr + 3, 0x80, 1);
  EXPECT_EQ(take(), kIrq5);
  EXPECT_EQ(take(PriorityMasks{true, false, 0}), std::nullopt) << "PRIMASK";
  EXPECT_EQ(take(PriorityMasks{false, false, 0x80}), kIrq5) << "BASEPRI above both";
  scs.activate(kIrq5);
  EXPECT_EQ(take(), std::nullopt) << "IRQ 3 (0x80) does not pre-empt IRQ 5 (0x00)";
  EXPECT_EQ(scs.execution_priority(PriorityMasks{}), 0);
  scs.write(kIpr + 5, 0xC0, 1);
  EXPECT_EQ(take(), kIrq3) << "the active IRQ 5 now at 0xC0";
  scs.write(kAircr, 0x05FA0000u | (7u << 8), 4);
  EXPECT_EQ(take(), std::nullopt) << "PRIGROUP 7: one group, no pre-emption";
  scs.write(kAircr, 0x05FA0000u, 4);
  EXPECT_EQ(take(), kIrq3);
  scs.set_irq_level(5, false);
  scs.deactivate(kIrq5);
  EXPECT_EQ(take(), kIrq3);
  scs.write(kIcer, 1u << 3, 4);
  EXPECT_EQ(take(), std::nullopt) << "IRQ 3 disabled";
  scs.set_irq_level(5, true);
  EXPECT_EQ(take(), kIrq5);
  EXPECT_TRUE(errors.entries().empty());
}

TEST(CoreExceptions, TailChainEntersSecondHandlerWithoutUnstacking) {
  CoreBench b;
  b.poke("cfg", kCfgScenario, kNvic);
  b.poke("cfg", kCfgPrio, 0x4040);
  b.poke("cfg", kCfgInitial, 0b1);
  b.poke("cfg", kCfgTrigger, 0b10);
  b.cpu.reset();
  std::vector<std::pair<unsigned, Picoseconds>> entries;
  b.cpu.on_exception_entry([&](unsigned exc, Picoseconds t) { entries.emplace_back(exc, t); });
  b.run_for(50 * kPsPerUs);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, exception::kFirstIrq + 0);
  EXPECT_EQ(entries[1].first, exception::kFirstIrq + 1);
  EXPECT_EQ(b.cpu.exceptions_taken(exception::kFirstIrq + 1), 1u);
}

TEST(CoreExceptions, FpContextAndCoreRegistersSurviveAnInterrupt) {
  CoreBench b;
  b.poke("cfg", kCfgScenario, kFpContext);
  b.cpu.reset();
  b.run_for(50 * kPsPerUs);
  ASSERT_TRUE(b.errors.entries().empty()) << b.errors.entries().front().what;
  constexpr std::uint32_t kThreadMspFpFrame = 0xFFFFFFE9;
  EXPECT_EQ(b.peek("results", 4), kThreadMspFpFrame) << "extended frame while FP context active";
  EXPECT_EQ(b.peek("results", 8), 0x11111111u);
  EXPECT_EQ(b.peek("results", 12), 0x22222222u);
  EXPECT_EQ(b.peek("results", 16), 0x33333333u);
  EXPECT_EQ(b.peek("results", 20), 0x44444444u);
  EXPECT_EQ(b.peek("results", 24), 0x55555555u);
  EXPECT_EQ(b.peek("results", 28) & 0xF0000000u, 0xF0000000u) << "NZCV restored";
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(b.peek_float("results", 32 + 4 * i), float(i + 1)) << "S" << i;
  EXPECT_EQ(b.cpu.state().msp, 0x20020000u);
}

struct FaultCase {
  const char* name;
  Scenario scenario;
  const char* faulting_symbol;
  std::uint32_t cfsr;
  std::uint32_t stacked_r1;
  std::optional<std::uint32_t> bfar;
};

class CoreFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CoreFaults, EscalateToHardFaultWithPreciseStacking) {
  const FaultCase& c = GetParam();
  CoreBench b;
  b.poke("cfg", kCfgScenario, c.scenario);
  b.cpu.reset();
  b.run_for(20 * kPsPerUs);
  EXPECT_FALSE(b.cpu.locked_up()) << b.cpu.lockup_reason();
  EXPECT_EQ(b.peek("results", 0), b.symbol(c.faulting_symbol)) << "stacked PC is the faulting instruction";
  EXPECT_EQ(b.peek("results", 4) & (1u << 24), 1u << 24) << "stacked xPSR has the Thumb bit";
  EXPECT_EQ(b.peek("results", 8), c.stacked_r1);
  EXPECT_EQ(b.peek("results", 12), 0xFFFFFFF9u) << "return to thread mode, main stack, basic frame";
  EXPECT_EQ(b.peek("results", 16), c.cfsr);
  EXPECT_EQ(b.peek("results", 20), fault_status::kHfsrForced);
  if (c.bfar) {
    EXPECT_EQ(b.peek("results", 24), *c.bfar);
  }
  EXPECT_EQ(b.peek("results", 28), exception::kHardFault);
  EXPECT_EQ(b.peek("results", 32) % 8, 0u) << "frame 8-byte aligned";
  EXPECT_EQ(b.cpu.exceptions_taken(exception::kHardFault), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Core, CoreFaults,
    ::testing::Values(
        FaultCase{"BusFaultOnUnmappedRead", kBusFault, "fault_load",
                  fault_status::kPreciseErr | fault_status::kBfarValid, 7, 0x30000004},
        FaultCase{"UndefinedInstruction", kUndefined, "fault_undefined", fault_status::kUndefInstr, 7, {}},
        FaultCase{"FpInstructionWithoutCpacr", kFpDisabled, "fault_fp", fault_status::kNoCp, 8, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An interrupt taken with the main stack pointer outside RAM: the stacking
// fault is a derived BusFault (STKERR), escalated to HardFault (FORCED) and
// taken in place of the interrupt, which stays pending. The core locks up
// only when the HardFault handler itself touches the stack (this guest's
// handler reads the frame).
TEST(CoreExceptions, StackingFaultEntersHardFaultInsteadOfLockingUp) {
  CoreBench b;
  b.poke("cfg", kCfgScenario, kNvic);
  b.poke_byte("cfg", kCfgPrio, 0x40);
  b.cpu.reset();
  b.run_for(20 * kPsPerUs);
  ASSERT_TRUE(b.cpu.sleeping());
  constexpr std::uint32_t kOutsideRam = 0x30000000;
  b.cpu.set_register(cpu::Reg::kMsp, kOutsideRam);
  b.cpu.interrupts().set_irq_level(0, true);
  b.run_for(20 * kPsPerUs);
  EXPECT_EQ(b.cpu.exceptions_taken(exception::kHardFault), 1u);
  EXPECT_EQ(b.cpu.exceptions_taken(exception::kFirstIrq), 0u) << "the interrupt's handler never ran";
  EXPECT_TRUE(b.cpu.scs().is_pending(exception::kFirstIrq)) << "the interrupt stays pending";
  EXPECT_NE(b.cpu.scs().cfsr() & fault_status::kStkErr, 0u);
  EXPECT_NE(b.cpu.scs().hfsr() & fault_status::kHfsrForced, 0u);
  ASSERT_TRUE(b.cpu.locked_up());
  EXPECT_EQ(b.cpu.lockup_reason().find("stacking"), std::string::npos)
      << "lockup comes from the handler's own stack read: " << b.cpu.lockup_reason();
}

struct SysTickCase {
  const char* name;
  std::uint64_t hclk;
  std::uint32_t load, ctrl;
  Picoseconds run;
  std::uint32_t expected_ticks;
};

class CoreSysTick : public ::testing::TestWithParam<SysTickCase> {};

TEST_P(CoreSysTick, PeriodFollowsLoadAndClockSource) {
  const SysTickCase& c = GetParam();
  CoreBench b(c.hclk);
  b.poke("cfg", kCfgScenario, kSysTick);
  b.poke("cfg", kCfgInitial, c.load);
  b.poke("cfg", kCfgTrigger, c.ctrl);
  b.cpu.reset();
  b.run_for(c.run);
  EXPECT_EQ(b.peek("results", 0), c.expected_ticks);
  EXPECT_EQ(b.cpu.exceptions_taken(exception::kSysTick), c.expected_ticks);
  // Between ticks the core sleeps in WFI: the run skips to each event.
  EXPECT_GT(b.cpu.sleep_cycles() * 10, b.cpu.cycles() * 9);
  EXPECT_LT(b.cpu.instructions(), 100u + 20u * c.expected_ticks);
}

constexpr std::uint32_t kTickCore = 0x7, kTickExternal = 0x3;  // ENABLE|TICKINT [|CLKSOURCE]
INSTANTIATE_TEST_SUITE_P(
    Core, CoreSysTick,
    ::testing::Values(SysTickCase{"CoreClock100MHz1ms", 100'000'000, 99'999, kTickCore, 10'500 * kPsPerUs, 10},
                      SysTickCase{"CoreClock16MHz1ms", 16'000'000, 15'999, kTickCore, 5'500 * kPsPerUs, 5},
                      SysTickCase{"ExternalHclkDiv8", 100'000'000, 12'499, kTickExternal, 10'500 * kPsPerUs, 10},
                      SysTickCase{"JustBeforeTheTick", 100'000'000, 99'999, kTickCore, 2'999 * kPsPerUs, 2},
                      SysTickCase{"NoInterruptWithoutTickint", 100'000'000, 99'999, 0x5, 3'500 * kPsPerUs, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoreMemoryMap, UnmodelledPeripheralAddressIsAGuestErrorAndReadsZero) {
  CoreBench b;
  b.poke("cfg", kCfgScenario, kUnmodelled);
  b.poke("results", 0, 0xFFFFFFFF);
  b.cpu.reset();
  b.run_for(10 * kPsPerUs);
  ASSERT_EQ(b.errors.entries().size(), 1u);
  const auto& e = b.errors.entries().front();
  EXPECT_EQ(e.address, 0x40007000u);
  // The PC is the start of the translated block that made the access.
  EXPECT_LE(e.pc, b.symbol("unmodelled_load"));
  EXPECT_GE(e.pc, b.symbol("reset_handler"));
  EXPECT_EQ(b.peek("results", 0), 0u);
  EXPECT_FALSE(b.cpu.locked_up());
}

TEST(CoreMemoryMap, SystemControlRegistersReadBackAsTheArchitectureDefines) {
  CoreBench b;
  b.cpu.reset();
  SystemControlSpace& scs = b.cpu.scs();
  EXPECT_EQ(scs.read(0xD00, 4), 0x410FC241u) << "CPUID";
  EXPECT_EQ(scs.read(0xD14, 4), 1u << 9) << "CCR.STKALIGN at reset";
  EXPECT_EQ(scs.read(0xF34, 4), 0xC0000000u) << "FPCCR ASPEN|LSPEN";
  scs.write(0xD0C, 0x00000300, 4);  // no key: ignored and reported
  EXPECT_EQ(scs.read(0xD0C, 4), 0xFA050000u);
  EXPECT_EQ(b.errors.entries().size(), 1u);
  scs.write(0xD0C, 0x05FA0300, 4);
  EXPECT_EQ(scs.read(0xD0C, 4), 0xFA050300u);
  scs.write(0x403, 0xFF, 1);  // IRQ3 priority: 4 bits implemented
  EXPECT_EQ(scs.read(0x400, 4), 0xF0000000u);
  scs.read(0xFD0, 4);  // peripheral ID: not modelled
  EXPECT_EQ(b.errors.entries().size(), 2u);
}

// ---------------------------------------------------------------- exceptions inside a run

// What a run of the core guest leaves that can be seen from outside: every
// exception entry and its time, the counts, the registers, all of SRAM, the
// fault status, the guest errors and the handlers' timing.
struct CoreRun {
  std::vector<std::pair<unsigned, Picoseconds>> entries;
  std::uint64_t cycles = 0, instructions = 0, sleep_cycles = 0, events = 0;
  std::vector<std::uint32_t> registers;
  std::vector<std::uint8_t> sram;
  std::uint32_t cfsr = 0, hfsr = 0;
  std::vector<std::tuple<Picoseconds, std::uint32_t, std::uint32_t, std::string>> errors;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> timing;
  std::vector<bool> pending;
  bool sleeping = false, locked_up = false;
  std::string lockup_reason;
  bool operator==(const CoreRun&) const = default;
};

enum class EntryWay { kInRun, kThroughStops, kInRunEveryBlock };

struct WayRun {
  CoreRun outcome;
  std::uint64_t engine_runs = 0;
};

// `setup` configures the guest (before reset) and may schedule events on
// the bench; the run lasts `duration`.
WayRun run_way(EntryWay way, const std::function<void(CoreBench&)>& setup, Picoseconds duration) {
  CoreBench b;
  b.cpu.set_continue_in_run(way != EntryWay::kThroughStops);
  b.cpu.set_block_gate(way != EntryWay::kInRunEveryBlock);
  CoreRun o;
  b.cpu.on_exception_entry([&](unsigned exc, Picoseconds t) { o.entries.emplace_back(exc, t); });
  setup(b);
  b.cpu.reset();
  b.run_for(duration);
  o.cycles = b.cpu.cycles();
  o.instructions = b.cpu.instructions();
  o.sleep_cycles = b.cpu.sleep_cycles();
  o.events = b.cpu.events_run();
  const cpu::ArchState a = b.cpu.arch_state();
  o.registers.assign(std::begin(a.r), std::end(a.r));
  o.registers.insert(o.registers.end(), {a.xpsr, a.msp, a.psp, a.primask, a.basepri, a.faultmask, a.control, a.fpscr});
  o.registers.insert(o.registers.end(), std::begin(a.s), std::end(a.s));
  o.sram.resize(memory_map::kSramSize);
  b.cpu.read_memory(memory_map::kSramBase, o.sram.data(), o.sram.size());
  o.cfsr = b.cpu.scs().cfsr();
  o.hfsr = b.cpu.scs().hfsr();
  for (const auto& e : b.errors.entries()) o.errors.emplace_back(e.when, e.address, e.pc, e.what);
  for (unsigned exc = 0; exc < exception::kCount; ++exc) {
    const auto& t = b.cpu.exception_timing(exc);
    o.timing.emplace_back(t.count, t.min, t.max, t.total, t.preempted_cycles);
    o.pending.push_back(b.cpu.scs().is_pending(exc));
  }
  o.sleeping = b.cpu.sleeping();
  o.locked_up = b.cpu.locked_up();
  o.lockup_reason = b.cpu.lockup_reason();
  return {o, b.cpu.engine_runs()};
}

bool native_engine() {
  Scheduler sched;
  GuestErrors errors;
  return std::string(CortexM4(sched, errors).engine_name()) == "native";
}

// Taking exceptions inside the engine's run (entry at the block boundary
// where one becomes ready, return at the EXC_RETURN branch) gives the run
// of a core that stops the engine for each, also when the engine calls the
// core at every block; the native engine then stops less often.
void expect_same_run_every_way(const std::function<void(CoreBench&)>& setup, Picoseconds duration,
                               std::uint64_t& runs_in_run, std::uint64_t& runs_through_stops) {
  const WayRun in_run = run_way(EntryWay::kInRun, setup, duration);
  const WayRun stops = run_way(EntryWay::kThroughStops, setup, duration);
  const WayRun every_block = run_way(EntryWay::kInRunEveryBlock, setup, duration);
  EXPECT_FALSE(stops.outcome.entries.empty());
  EXPECT_EQ(in_run.outcome.entries, stops.outcome.entries);
  EXPECT_TRUE(in_run.outcome == stops.outcome);
  EXPECT_TRUE(every_block.outcome == stops.outcome);
  EXPECT_LE(in_run.engine_runs, stops.engine_runs);
  runs_in_run += in_run.engine_runs;
  runs_through_stops += stops.engine_runs;
}

TEST(CoreExceptionsInRun, ScenariosRunAsThroughStops) {
  std::vector<std::pair<std::string, std::function<void(CoreBench&)>>> cases;
  for (const NvicCase& c : kNvicCases) cases.emplace_back(c.name, [&c](CoreBench& b) { configure_nvic(b, c); });
  for (Scenario s : {kFpContext, kBusFault, kUndefined, kFpDisabled})
    cases.emplace_back("scenario " + std::to_string(s), [s](CoreBench& b) { b.poke("cfg", kCfgScenario, s); });
  cases.emplace_back("SysTick", [](CoreBench& b) {
    b.poke("cfg", kCfgScenario, kSysTick);
    b.poke("cfg", kCfgInitial, 999);
    b.poke("cfg", kCfgTrigger, kTickCore);
  });
  std::uint64_t in_run = 0, stops = 0;
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    expect_same_run_every_way(setup, 60 * kPsPerUs, in_run, stops);
  }
  if (native_engine()) {
    EXPECT_LT(in_run, stops);
  }
}

// An interrupt raised by an event at each moment of the NVIC scenario's
// first microseconds (in the foreground, in either handler, during a
// stacking or a tail chain, while a block chain runs, asleep): pre-empting
// (priority above both), equal to the running ones (tail-chained or
// waiting), and with the main stack moved outside SRAM (a stacking fault,
// HardFault, then lockup). The event's line is lowered by its handler.
struct LateCase {
  const char* name;
  std::uint8_t prio;
  bool bad_stack;
};

class CoreExceptionsInRunLate : public ::testing::TestWithParam<LateCase> {};

TEST_P(CoreExceptionsInRunLate, InterruptAtEveryMomentRunsAsThroughStops) {
  const LateCase& c = GetParam();
  const NvicCase& base = kNvicCases[0];  // IRQ 1 pre-empts IRQ 0
  std::uint64_t in_run = 0, stops = 0;
  for (Picoseconds at = 0; at < 4 * kPsPerUs; at += 37 * kPsPerNs) {
    SCOPED_TRACE("event at " + std::to_string(at) + " ps");
    expect_same_run_every_way(
        [&](CoreBench& b) {
          configure_nvic(b, base);
          b.poke_byte("cfg", kCfgPrio + 2, c.prio);
          b.sched.at(at, [&b, &c](Picoseconds) {
            if (c.bad_stack) b.cpu.set_register(cpu::Reg::kMsp, 0x30000000);
            b.cpu.interrupts().set_irq_level(2, true);
          });
        },
        20 * kPsPerUs, in_run, stops);
  }
  if (native_engine()) {
    EXPECT_LT(in_run, stops);
  }
}

INSTANTIATE_TEST_SUITE_P(Core, CoreExceptionsInRunLate,
                         ::testing::Values(LateCase{"PreemptsBoth", 0x10, false}, LateCase{"EqualToFirst", 0x40, false},
                                           LateCase{"StackingFault", 0x10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard::test
