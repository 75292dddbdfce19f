// The core through the engine seam with short hand-assembled programs: the
// debugger's controls (single step, breakpoints that leave the image alone,
// watchpoints that stop right after the access, a halt request) on the
// engine VBOARD_ENGINE selects, and the faults and timings only the native
// engine models (CCR.UNALIGN_TRP and DIV_0_TRP, unaligned LDM, the local
// exclusive monitor cleared by exception entry, a skipped IT instruction's
// cycle).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "vboard/cortex_m4.h"

namespace vboard {
namespace {

constexpr std::uint32_t kFlash = memory_map::kFlashBase;
constexpr std::uint32_t kSram = memory_map::kSramBase;
constexpr std::uint32_t kCode = kFlash + 0x100;
constexpr std::uint32_t kPendSvHandler = kFlash + 0x200;  // bx lr
constexpr std::uint32_t kHardFaultHandler = kFlash + 0x300;  // b .
constexpr std::uint32_t kData = kSram + 0x800;
constexpr std::uint32_t kCcr = 0xD14;
constexpr std::uint32_t kCcrUnalignTrp = 1u << 3, kCcrDiv0Trp = 1u << 4;

struct Bench {
  explicit Bench(std::vector<std::uint16_t> code, cpu::EngineKind engine = cpu::default_engine_kind())
      : cpu(sched, errors, engine) {
    cpu.attach_clock_tree(&clocks);
    put32(kFlash, kSram + 0x1000);
    put32(kFlash + 4, kCode | 1);
    put32(kFlash + 4 * exception::kHardFault, kHardFaultHandler | 1);
    put32(kFlash + 4 * exception::kPendSv, kPendSvHandler | 1);
    put16(kPendSvHandler, 0x4770);
    put16(kHardFaultHandler, 0xE7FE);
    for (std::size_t i = 0; i < code.size(); ++i) put16(kCode + 2 * std::uint32_t(i), code[i]);
    cpu.reset();
  }
  void put16(std::uint32_t a, std::uint16_t v) { cpu.write_memory(a, &v, 2); }
  void put32(std::uint32_t a, std::uint32_t v) { cpu.write_memory(a, &v, 4); }
  std::uint32_t get32(std::uint32_t a) const {
    std::uint32_t v = 0;
    cpu.read_memory(a, &v, 4);
    return v;
  }
  std::uint32_t pc() const { return cpu.state().pc; }
  std::uint32_t r(unsigned i) const { return cpu.arch_state().r[i]; }
  void set(unsigned i, std::uint32_t v) { cpu.set_register(cpu::reg_r(i), v); }
  void run_us(std::uint64_t us) { cpu.run_until(sched.now() + us * kPsPerUs); }

  Scheduler sched;
  GuestErrors errors;
  CortexM4 cpu;
  FixedClockTree clocks{100'000'000};
};

// movs r1, #1; adds r1, #1; str r1, [r0]; adds r1, #1; b .
const std::vector<std::uint16_t> kCounting = {0x2101, 0x3101, 0x6001, 0x3101, 0xE7FE};

TEST(CoreDebug, StepExecutesOneInstructionAtATime) {
  Bench b(kCounting);
  b.set(0, kData);
  const std::uint64_t before = b.cpu.instructions();
  for (unsigned i = 1; i <= 4; ++i) {
    const auto h = b.cpu.step();
    EXPECT_EQ(h.why, CortexM4::Halt::kStep);
    EXPECT_EQ(b.pc(), kCode + 2 * i);
    EXPECT_EQ(b.cpu.instructions() - before, i);
  }
  EXPECT_EQ(b.r(1), 3u);
  EXPECT_EQ(b.get32(kData), 2u);
}

TEST(CoreDebug, BreakpointStopsBeforeItsInstructionAndLeavesTheImage) {
  Bench b(kCounting);
  b.set(0, kData);
  const std::uint32_t at = kCode + 6;  // the second adds
  b.cpu.set_breakpoints({at});
  b.run_us(10);
  EXPECT_EQ(b.cpu.halt().why, CortexM4::Halt::kBreakpoint);
  EXPECT_EQ(b.pc(), at);
  EXPECT_EQ(b.r(1), 2u) << "the instruction at the breakpoint has not run";
  std::uint16_t hw = 0;
  b.cpu.read_memory(at, &hw, 2);
  EXPECT_EQ(hw, 0x3101) << "the image is not modified";
  // Going on from the breakpoint runs its instruction first.
  b.run_us(10);
  EXPECT_EQ(b.cpu.halt().why, CortexM4::Halt::kNone);
  EXPECT_EQ(b.r(1), 3u);
  EXPECT_EQ(b.pc(), kCode + 8);
}

// A breakpoint where the core puts the PC (a handler's first instruction,
// an exception's return address) stops the run before that instruction
// whether the engine runs on through the exception or stops for it; going
// on from there runs the instruction.
struct ExceptionBreakpointCase {
  const char* name;
  std::uint32_t at;
  std::uint32_t ipsr;  // at the halt
  bool in_run;
};

class CoreDebugExceptionBreakpoint : public ::testing::TestWithParam<ExceptionBreakpointCase> {};

TEST_P(CoreDebugExceptionBreakpoint, HaltsWhereTheExceptionPutsThePc) {
  const ExceptionBreakpointCase& c = GetParam();
  // str r1, [r0] (ICSR.PENDSVSET); dsb; isb (PendSV is taken before the
  // next instruction); movs r2, #5; b .
  Bench b({0x6001, 0xF3BF, 0x8F4F, 0xF3BF, 0x8F6F, 0x2205, 0xE7FE});
  b.cpu.set_continue_in_run(c.in_run);
  b.set(0, 0xE000ED04);
  b.set(1, 1u << 28);
  b.cpu.set_breakpoints({c.at});
  b.run_us(10);
  EXPECT_EQ(b.cpu.halt().why, CortexM4::Halt::kBreakpoint);
  EXPECT_EQ(b.pc(), c.at);
  EXPECT_EQ(b.cpu.arch_state().xpsr & 0x1FFu, c.ipsr);
  EXPECT_EQ(b.cpu.exception_timing(exception::kPendSv).count, c.ipsr == 0 ? 1u : 0u);
  EXPECT_NE(b.r(2), 5u);
  b.run_us(10);
  EXPECT_EQ(b.cpu.halt().why, CortexM4::Halt::kNone);
  EXPECT_EQ(b.r(2), 5u);
  EXPECT_EQ(b.pc(), kCode + 12);
  EXPECT_EQ(b.cpu.exception_timing(exception::kPendSv).count, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Core, CoreDebugExceptionBreakpoint,
    ::testing::Values(ExceptionBreakpointCase{"HandlerEntryInRun", kPendSvHandler, exception::kPendSv, true},
                      ExceptionBreakpointCase{"HandlerEntryThroughStops", kPendSvHandler, exception::kPendSv, false},
                      ExceptionBreakpointCase{"ReturnAddressInRun", kCode + 10, 0, true},
                      ExceptionBreakpointCase{"ReturnAddressThroughStops", kCode + 10, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoreDebug, WatchpointStopsRightAfterTheAccess) {
  Bench b(kCounting);
  b.set(0, kData);
  b.cpu.set_watchpoints({cpu::Watchpoint{kData, 4, cpu::WatchKind::kWrite}});
  b.run_us(10);
  EXPECT_EQ(b.cpu.halt().why, CortexM4::Halt::kWatchpoint);
  EXPECT_EQ(b.cpu.halt().address, kData);
  EXPECT_TRUE(b.cpu.halt().write);
  EXPECT_EQ(b.pc(), kCode + 6) << "after the store, before the next instruction";
  EXPECT_EQ(b.get32(kData), 2u);
  EXPECT_EQ(b.r(1), 2u);
  b.cpu.set_watchpoints({});
  b.run_us(10);
  EXPECT_EQ(b.r(1), 3u);
}

TEST(CoreDebug, HaltRequestStopsTheRunInVirtualTime) {
  Bench b(kCounting);
  b.set(0, kData);
  b.cpu.request_halt();
  const Picoseconds before = b.sched.now();
  b.run_us(1000);
  EXPECT_EQ(b.cpu.halt().why, CortexM4::Halt::kRequested);
  EXPECT_EQ(b.sched.now(), before) << "virtual time stands still";
  b.run_us(10);
  EXPECT_EQ(b.cpu.halt().why, CortexM4::Halt::kNone);
  EXPECT_EQ(b.pc(), kCode + 8);
}

// Code in SRAM that stores over instructions of its own block ahead of the
// store, then synchronises (ISB, as the architecture requires for new code):
// `str r0, [r1]; nop; isb; adds r3, #1; b .` with r0 holding
// `adds r3, #2; b .` for the last two. The engine drops what it decoded and
// runs the new instructions.
TEST(CoreCode, AGuestStoreOverItsOwnCodeRunsTheNewCode) {
  Bench b({0xE7FE});
  constexpr std::uint32_t kRamCode = kSram + 0x100;
  b.put32(kRamCode, 0xBF006008);      // str r0, [r1]; nop
  b.put32(kRamCode + 4, 0x8F6FF3BF);  // isb
  b.put32(kRamCode + 8, 0xE7FE3301);  // adds r3, #1; b .
  b.set(0, 0xE7FE3302);               // adds r3, #2; b .
  b.set(1, kRamCode + 8);
  b.set(3, 0);
  b.cpu.set_register(cpu::Reg::kPc, kRamCode);
  b.run_us(10);
  EXPECT_EQ(b.r(3), 2u);
  EXPECT_EQ(b.pc(), kRamCode + 10);
  EXPECT_TRUE(b.errors.entries().empty());
}

// Faults the native engine raises as the silicon does (Unicorn has neither
// trap bit nor the alignment check of LDM): each escalates to HardFault
// with its CFSR cause, the stacked PC at the faulting instruction.
struct FaultCase {
  const char* name;
  std::vector<std::uint16_t> code;  // at kCode; r0 = address, r1 = divisor
  std::uint32_t r0, ccr;
  std::uint32_t cfsr;  // 0: no fault
  std::uint32_t at = 0;  // offset of the faulting instruction from kCode
};

class NativeFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(NativeFaults, RaiseTheUsageFaultOfTheCause) {
  const FaultCase& c = GetParam();
  Bench b(c.code, cpu::EngineKind::kNative);
  b.set(0, c.r0);
  b.set(1, 0);
  b.cpu.scs().write(kCcr, (1u << 9) | c.ccr, 4);
  b.put32(kData, 0x44332211);
  b.put32(kData + 4, 0x88776655);
  b.run_us(10);
  ASSERT_FALSE(b.cpu.locked_up()) << b.cpu.lockup_reason();
  if (!c.cfsr) {
    EXPECT_EQ(b.cpu.exceptions_taken(exception::kHardFault), 0u);
    EXPECT_EQ(b.cpu.scs().cfsr(), 0u);
    return;
  }
  EXPECT_EQ(b.cpu.exceptions_taken(exception::kHardFault), 1u);
  EXPECT_EQ(b.cpu.scs().cfsr(), c.cfsr);
  EXPECT_EQ(b.get32(kSram + 0x1000 - 8) & ~1u, kCode + c.at) << "stacked return address: the faulting instruction";
  EXPECT_EQ(b.pc(), kHardFaultHandler);
}

INSTANTIATE_TEST_SUITE_P(
    Core, NativeFaults,
    ::testing::Values(
        // ldmia r0!, {r1, r2}; b .
        FaultCase{"LdmUnaligned", {0xC806, 0xE7FE}, kData + 2, 0, fault_status::kUnaligned},
        FaultCase{"LdmAligned", {0xC806, 0xE7FE}, kData, 0, 0},
        // ldr r1, [r0]; b .
        FaultCase{"LdrUnalignedTrapped", {0x6801, 0xE7FE}, kData + 1, kCcrUnalignTrp, fault_status::kUnaligned},
        FaultCase{"LdrUnalignedAllowed", {0x6801, 0xE7FE}, kData + 1, 0, 0},
        // movs r2, #1; adds r2, #1; ldr r1, [r0]; b .   (the fault inside the
        // block, behind records that leave the PC alone)
        FaultCase{"LdrUnalignedBehindDataProcessing", {0x2201, 0x3201, 0x6801, 0xE7FE}, kData + 1, kCcrUnalignTrp,
                  fault_status::kUnaligned, 4},
        // movs r2, #1; adds r2, #1; vadd.f32 s0, s0, s0; b .   (CP10 not
        // granted: NOCP, behind records that leave the PC alone)
        FaultCase{"FpWithoutAccessBehindDataProcessing", {0x2201, 0x3201, 0xEE30, 0x0A00, 0xE7FE}, 0, 0,
                  fault_status::kNoCp, 4},
        // sdiv r2, r0, r1; b .
        FaultCase{"DivideByZeroTrapped", {0xFB90, 0xF2F1, 0xE7FE}, 7, kCcrDiv0Trp, fault_status::kDivByZero},
        FaultCase{"DivideByZeroGivesZero", {0xFB90, 0xF2F1, 0xE7FE}, 7, 0, 0},
        // ldrd r2, r3, [r0]; b .
        FaultCase{"LdrdUnaligned", {0xE9D0, 0x2300, 0xE7FE}, kData + 2, 0, fault_status::kUnaligned}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeFaultsData, UnalignedLoadReadsTheBytesAndDivideByZeroGivesZero) {
  Bench b({0x6801, 0xFB90, 0xF2F1, 0xE7FE}, cpu::EngineKind::kNative);  // ldr r1, [r0]; sdiv r2, r0, r1
  b.put32(kData, 0x44332211);
  b.put32(kData + 4, 0x88776655);
  b.set(0, kData + 1);
  b.run_us(10);
  EXPECT_EQ(b.r(1), 0x55443322u);
  EXPECT_EQ(b.r(2), (kData + 1) / 0x55443322u);
}

// ldrex r2, [r0]; nop; strex r3, r1, [r0]; b .  An exception between the
// two (PendSV, handler `bx lr`) clears the local monitor: the STREX fails
// and stores nothing.
TEST(NativeExclusives, ExceptionEntryClearsTheLocalMonitor) {
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "PendSV between LDREX and STREX" : "uninterrupted");
    Bench b({0xE850, 0x2F00, 0xBF00, 0xE840, 0x1300, 0xE7FE}, cpu::EngineKind::kNative);
    b.set(0, kData);
    b.set(1, 0xCAFE);
    b.put32(kData, 5);
    b.cpu.step();  // LDREX
    EXPECT_EQ(b.r(2), 5u);
    if (interrupted) b.cpu.scs().set_pending(exception::kPendSv);
    b.run_us(10);
    EXPECT_EQ(b.cpu.exceptions_taken(exception::kPendSv), interrupted ? 1u : 0u);
    EXPECT_EQ(b.r(3), interrupted ? 1u : 0u) << "STREX status";
    EXPECT_EQ(b.get32(kData), interrupted ? 5u : 0xCAFEu);
  }
}

// cmp r0, r0; it ne; ldrne r1, [r0]; b .  The skipped load costs the one
// cycle of a failed condition, not the two of a load; Unicorn's per-block
// accounting charges it in full.
TEST(NativeCycles, SkippedItInstructionCostsOneCycle) {
  for (const auto engine : {cpu::EngineKind::kNative, cpu::EngineKind::kUnicorn}) {
    SCOPED_TRACE(cpu::engine_kind_name(engine));
    Bench b({0x4280, 0xBF18, 0x6801, 0xE7FE}, engine);
    b.set(0, kData);
    const std::uint64_t before = b.cpu.cycles();
    b.cpu.set_breakpoints({kCode + 6});
    b.run_us(10);
    ASSERT_EQ(b.cpu.halt().why, CortexM4::Halt::kBreakpoint);
    const std::uint64_t load = engine == cpu::EngineKind::kNative ? cycle_costs::kConditionFailed : cycle_costs::kLoad;
    EXPECT_EQ(b.cpu.cycles() - before, 2 * cycle_costs::kAlu + load);
  }
}

// A block run whole and the same instructions stepped one at a time (each
// step a run that ends inside a block, with nothing carried from the
// instruction before) charge the same cycles and leave the same registers,
// flags and memory. No load or store follows another access, so the
// pipelining of a load behind another access, decided within a block, is
// not involved.
struct BlockCase {
  const char* name;
  std::vector<std::uint16_t> program;  // ends with b .
  std::uint64_t instructions, cycles;  // of the run up to the b .
  std::uint32_t r3, r6;                // results to check the runs against
};

class SteppedAndWholeBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(SteppedAndWholeBlocks, Agree) {
  const BlockCase& k = GetParam();
  const std::uint32_t end = kCode + 2 * std::uint32_t(k.program.size() - 1);
  struct Outcome {
    std::uint64_t cycles, instructions;
    cpu::ArchState state;
    std::uint32_t stored;
  };
  const auto outcome = [&](bool stepped) {
    Bench b(k.program, cpu::EngineKind::kNative);
    b.set(0, kData);
    b.set(5, 0x80000000u);
    b.put32(kData, 37);
    const std::uint64_t cycles = b.cpu.cycles(), instructions = b.cpu.instructions();
    if (stepped) {
      while (b.pc() != end) EXPECT_EQ(b.cpu.step().why, CortexM4::Halt::kStep);
    } else {
      b.cpu.set_breakpoints({end});
      b.run_us(10);
      EXPECT_EQ(b.cpu.halt().why, CortexM4::Halt::kBreakpoint);
    }
    return Outcome{b.cpu.cycles() - cycles, b.cpu.instructions() - instructions, b.cpu.arch_state(),
                   b.get32(kData + 4)};
  };
  const Outcome whole = outcome(false), stepped = outcome(true);
  EXPECT_EQ(whole.instructions, k.instructions);
  EXPECT_EQ(whole.cycles, k.cycles);
  EXPECT_EQ(whole.state.r[3], k.r3);
  EXPECT_EQ(whole.state.r[6], k.r6);
  EXPECT_EQ(stepped.instructions, whole.instructions);
  EXPECT_EQ(stepped.cycles, whole.cycles);
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(stepped.state.r[i], whole.state.r[i]) << "r" << i;
  EXPECT_EQ(stepped.state.xpsr, whole.state.xpsr);
  EXPECT_EQ(stepped.stored, whole.stored);
}

INSTANTIATE_TEST_SUITE_P(
    NativeCycles, SteppedAndWholeBlocks,
    ::testing::Values(
        // movs r1, #5; pld [r0]; ldr r2, [r0]; cmp r1, r1; it ne; addne r1, #1;
        // adds r3, r1, r2; str r1, [r0, #4]; b .   (movs, pld, cmp, it and adds
        // one cycle each, the failed addne one)
        BlockCase{"LoadHintAndFailedCondition",
                  {0x2105, 0xF890, 0xF000, 0x6802, 0x4289, 0xBF18, 0x3101, 0x188B, 0x6041, 0xE7FE},
                  8,
                  5 * cycle_costs::kAlu + cycle_costs::kLoad + cycle_costs::kConditionFailed + cycle_costs::kStore,
                  42,
                  0},
        // Each result the next one's operand, beside a register the one
        // before read: movs r1, #3; lsls r2, r1, #4; adds r3, r2, r1;
        // subs r7, r3, r2; cmp r3, #51; it eq; moveq r4, r3; lsrs r5, r4
        // (r5 = 0x80000000 >> 51); subs r6, r5, r3; eors r1, r6; b .
        BlockCase{"DependentDataProcessing",
                  {0x2103, 0x010A, 0x1853, 0x1A9F, 0x2B33, 0xBF08, 0x461C, 0x40E5, 0x1AEE, 0x4071, 0xE7FE},
                  10,
                  10 * cycle_costs::kAlu,
                  51,
                  0xFFFFFFCDu},
        // Addresses and stored values from the instruction before, a loaded
        // value into the next: movs r1, #4; adds r1, r0, r1; str r0, [r1];
        // adds r6, r1, #1; subs r6, r6, #1; ldr r3, [r6]; adds r3, r3, #1; b .
        BlockCase{"ForwardedAddressesAndLoads",
                  {0x2104, 0x1841, 0x6008, 0x1C4E, 0x1E76, 0x6833, 0x1C5B, 0xE7FE},
                  7,
                  5 * cycle_costs::kAlu + cycle_costs::kStore + cycle_costs::kLoad,
                  kData + 1,
                  kData + 4},
        // The PC as an operand behind records that do not read it, and in
        // an IT block: movs r1, #3; adds r1, #1; add r1, pc (PC = +8);
        // mov r3, r1; cmp r1, r1; it eq; moveq r6, pc (PC = +16); b .
        BlockCase{"PcOperandsInsideTheBlock",
                  {0x2103, 0x3101, 0x4479, 0x460B, 0x4289, 0xBF08, 0x467E, 0xE7FE},
                  7,
                  7 * cycle_costs::kAlu,
                  kCode + 12,
                  kCode + 16},
        // Loads into the PC (immediate and register offset) branch there:
        // movs r1, #3; adr r2, +0x10; adds r2, #1; str r2, [r0, #8];
        // ldr.w pc, [r0, #8]; (movs r1, #5; nop) mov r3, r1; adds r2, #16;
        // str r2, [r0, #8]; movs r4, #2; ldr.w pc, [r0, r4, lsl #2];
        // (movs r1, #7; nop) adds r6, r3, #1; b .
        BlockCase{"LoadsIntoThePc",
                  {0x2103, 0xA203, 0x3201, 0x6082, 0xF8D0, 0xF008, 0x2105, 0xBF00, 0x460B, 0x3210, 0x6082, 0x2402,
                   0xF850, 0xF024, 0x2107, 0xBF00, 0x1C5E, 0xE7FE},
                  11,
                  7 * cycle_costs::kAlu + 2 * cycle_costs::kStore + 2 * (cycle_costs::kLoad + cycle_costs::kPipelineRefill),
                  3,
                  4}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard

namespace vboard {
namespace {

// The register transfers of exception entry and return (read_regs,
// write_regs) and of the idle-loop detection (read_core_registers) give
// what one register at a time gives: every register written in one batch,
// in an order that switches the stack pointer in between, reads back as
// after the same writes one by one.
TEST(EngineRegisters, BatchTransfersMatchSingleRegisterAccess) {
  using cpu::Reg;
  std::vector<Reg> ids = {Reg::kControl, Reg::kMsp, Reg::kPsp};
  for (unsigned i = 0; i < 16; ++i) ids.push_back(cpu::reg_r(i));
  for (unsigned i = 0; i < 32; ++i) ids.push_back(cpu::reg_s(i));
  for (Reg r : {Reg::kPrimask, Reg::kBasepri, Reg::kFaultmask, Reg::kFpscr, Reg::kApsr, Reg::kIpsr, Reg::kControl,
                Reg::kSp, Reg::kXpsr, Reg::kPc})
    ids.push_back(r);
  std::vector<std::uint32_t> values;
  for (std::size_t i = 0; i < ids.size(); ++i) values.push_back(0x8F3C0A51u * std::uint32_t(i + 1) | 0x01000000u);
  values[0] = 2;                  // CONTROL.SPSEL: thread mode on PSP, so R13 is PSP
  values[ids.size() - 4] = 0;     // CONTROL again, back to MSP
  values[ids.size() - 3] ^= 1;    // an SP with bit 0 set (the engines align it)
  values[ids.size() - 1] |= 1;    // a PC with the Thumb bit
  for (const cpu::EngineKind kind : {cpu::EngineKind::kNative, cpu::EngineKind::kUnicorn}) {
    SCOPED_TRACE(cpu::engine_kind_name(kind));
    const auto single = cpu::make_engine(kind);
    const auto batch = cpu::make_engine(kind);
    for (std::size_t i = 0; i < ids.size(); ++i) single->set_reg(ids[i], values[i]);
    batch->write_regs(ids.data(), values.data(), unsigned(ids.size()));
    std::vector<std::uint32_t> read(ids.size());
    batch->read_regs(ids.data(), read.data(), unsigned(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(batch->reg(ids[i]), single->reg(ids[i]));
      EXPECT_EQ(read[i], single->reg(ids[i]));
    }
    std::uint32_t core[16];
    batch->read_core_registers(core);
    for (unsigned i = 0; i < 15; ++i) EXPECT_EQ(core[i], single->reg(cpu::reg_r(i))) << "R" << i;
    EXPECT_EQ(core[15], single->reg(Reg::kApsr));
  }
}

bool same_state(const cpu::ArchState& a, const cpu::ArchState& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Writing the loop registers of a mask in one transfer leaves the state
// that writing them one at a time leaves: only the registers of the mask
// change, R13 is the SP in use (here PSP), APSR takes its flags, Q and GE
// bits alone.
TEST(EngineRegisters, CoreRegisterWriteMatchesSingleRegisterWrites) {
  using cpu::Reg;
  static constexpr Reg kIds[16] = {Reg::kR0, Reg::kR1, Reg::kR2,  Reg::kR3,  Reg::kR4, Reg::kR5,
                                   Reg::kR6, Reg::kR7, Reg::kR8,  Reg::kR9,  Reg::kR10, Reg::kR11,
                                   Reg::kR12, Reg::kSp, Reg::kLr, Reg::kApsr};
  std::uint32_t values[16];
  for (unsigned i = 0; i < 16; ++i) values[i] = 0x9E3779B9u * (i + 3);
  values[15] = 0xFFFFFFFF;  // every bit of APSR, also those it does not have
  const auto start = [](cpu::ExecutionEngine& e) {
    for (unsigned i = 0; i < 15; ++i) e.set_reg(cpu::reg_r(i), 0x20000100u + 4 * i);
    e.set_reg(Reg::kMsp, 0x20007000);
    e.set_reg(Reg::kPsp, 0x20005000);
    e.set_reg(Reg::kControl, 2);  // Thread mode on PSP
    e.set_reg(Reg::kXpsr, 0x01000000);
  };
  for (const cpu::EngineKind kind : {cpu::EngineKind::kNative, cpu::EngineKind::kUnicorn})
    for (const std::uint16_t mask : {0x0000, 0x0001, 0x2000, 0x8000, 0x8005, 0x7FFF, 0xFFFF}) {
      SCOPED_TRACE(std::string(cpu::engine_kind_name(kind)) + " mask " + std::to_string(mask));
      const auto single = cpu::make_engine(kind);
      const auto batch = cpu::make_engine(kind);
      start(*single);
      start(*batch);
      for (unsigned i = 0; i < 16; ++i)
        if (mask & (1u << i)) single->set_reg(kIds[i], values[i]);
      batch->write_core_registers(mask, values);
      EXPECT_TRUE(same_state(batch->state(), single->state()));
      EXPECT_EQ(batch->reg(Reg::kMsp), 0x20007000u);
      EXPECT_EQ(batch->reg(Reg::kPsp), (mask & 0x2000) ? values[13] & ~3u : 0x20005000u);
    }
}

// The native engine's exception entry and return transfers leave the state
// the register calls leave (the seam's defaults, in their order), from
// every mode and stack (Thread on MSP or PSP, Handler, CONTROL.SPSEL set
// where a debugger put it), with and without an FP context, inside an IT
// block, and for every kind of return (basic or extended frame, to Thread
// on MSP or PSP, to Handler; stacked xPSR with the alignment bit, IT bits
// and an IPSR; an SP and PC with low bits set; FPSCR bits that do not
// exist).
TEST(EngineRegisters, ExceptionTransfersMatchTheRegisterCalls) {
  using cpu::Reg;
  const auto state_from = [](cpu::ExecutionEngine& e, std::uint32_t ipsr, std::uint32_t control, std::uint32_t it) {
    for (unsigned i = 0; i < 15; ++i) e.set_reg(cpu::reg_r(i), 0x1000u * (i + 1) + 0x20000000u);
    e.set_reg(Reg::kPc, 0x08000400);
    for (unsigned i = 0; i < 32; ++i) e.set_reg(cpu::reg_s(i), 0x3F800000u + i);
    e.set_reg(Reg::kFpscr, 0x03C00010);
    e.set_reg(Reg::kMsp, 0x20007000);
    e.set_reg(Reg::kPsp, 0x20005000);
    e.set_reg(Reg::kXpsr, 0xA90F0000u | it | ipsr);
    e.set_reg(Reg::kControl, control);
    e.set_reg(Reg::kPrimask, 1);
    e.set_reg(Reg::kBasepri, 0x40);
  };
  std::uint32_t frame[26];
  for (unsigned i = 0; i < 26; ++i) frame[i] = 0x55000000u + 0x10101u * i;
  frame[6] = 0x08000123;  // return address, bit 0 set
  frame[24] = 0xFFFFFFFF;  // FPSCR with every bit
  unsigned cases = 0;
  for (std::uint32_t ipsr : {0u, 3u, 21u})
    for (std::uint32_t control = 0; control < 8; ++control)
      for (std::uint32_t it : {0u, 0x0600FC00u}) {
        SCOPED_TRACE("IPSR " + std::to_string(ipsr) + " CONTROL " + std::to_string(control) + " IT " +
                     std::to_string(it));
        const auto fast = cpu::make_engine(cpu::EngineKind::kNative);
        const auto calls = cpu::make_engine(cpu::EngineKind::kNative);
        state_from(*fast, ipsr, control, it);
        state_from(*calls, ipsr, control, it);
        cpu::EntryState a{}, b{};
        fast->read_entry_state(a);
        calls->ExecutionEngine::read_entry_state(b);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        std::uint32_t m[3], n[3];
        fast->read_masks(m[0], m[1], m[2]);
        calls->ExecutionEngine::read_masks(n[0], n[1], n[2]);
        EXPECT_TRUE(std::equal(m, m + 3, n));

        const cpu::HandlerEntry entry{0x20003F06, 16 + 7, 0xFFFFFFED, 0x08000301};
        fast->enter_handler(entry);
        calls->ExecutionEngine::enter_handler(entry);
        EXPECT_TRUE(same_state(fast->state(), calls->state()));

        for (unsigned kind = 0; kind < 8; ++kind) {
          const bool to_thread = kind & 1, psp = (kind & 2) && to_thread, fp = kind & 4;
          for (std::uint32_t stacked : {0x01000000u, 0xF80F0215u, 0x0700FC10u}) {
            SCOPED_TRACE("return " + std::to_string(kind) + " xPSR " + std::to_string(stacked));
            state_from(*fast, ipsr, control, it);
            state_from(*calls, ipsr, control, it);
            frame[7] = stacked;
            const cpu::FrameReturn r{frame, 0x20006FFEu, to_thread, psp, fp};
            fast->return_from_exception(r);
            calls->ExecutionEngine::return_from_exception(r);
            EXPECT_TRUE(same_state(fast->state(), calls->state()));
            ++cases;
          }
        }
      }
  EXPECT_EQ(cases, 3u * 8 * 2 * 8 * 3);
}

// The IT query agrees with the EPSR.IT bits of xPSR, whichever half of the
// field is set, and with none set (Armv7-M B1.4.2: IT[1:0] in bits 26:25,
// IT[7:2] in bits 15:10).
TEST(EngineRegisters, ItBlockQueryMatchesTheItBitsOfXpsr) {
  using cpu::Reg;
  struct Case {
    std::uint32_t xpsr;
    bool in_it;
  };
  const Case cases[] = {{0x01000000u, false}, {0xF1000000u, false}, {0x01000400u, true}, {0x01001800u, true},
                        {0x0100FC00u, true},  {0x02000000u, true}, {0x05001C00u, true}, {0x090103FFu, false}};
  for (const cpu::EngineKind kind : {cpu::EngineKind::kNative, cpu::EngineKind::kUnicorn}) {
    SCOPED_TRACE(cpu::engine_kind_name(kind));
    const auto engine = cpu::make_engine(kind);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.xpsr);
      engine->set_reg(Reg::kXpsr, c.xpsr);
      const std::uint32_t it_bits = engine->reg(Reg::kXpsr) & (cpu::xpsr_bits::kItLowMask | cpu::xpsr_bits::kItHighMask);
      EXPECT_EQ(engine->in_it_block(), it_bits != 0);
      if (kind == cpu::EngineKind::kNative) {
        EXPECT_EQ(engine->in_it_block(), c.in_it);
      }
    }
  }
}

// Stepping through an IT block, the query holds at the instructions the
// block covers and nowhere else: cmp r1, r1; itt eq; moveq r2, #1;
// moveq r3, #2; movs r4, #3; b .
TEST(CoreDebug, ItBlockQueryFollowsTheRunThroughAnItBlock) {
  const std::vector<std::uint16_t> program = {0x4289, 0xBF04, 0x2201, 0x2302, 0x2403, 0xE7FE};
  Bench b(program, cpu::EngineKind::kNative);
  const std::uint32_t end = kCode + 2 * std::uint32_t(program.size() - 1);
  std::vector<bool> seen;
  seen.push_back(b.cpu.engine().in_it_block());
  while (b.pc() != end) {
    ASSERT_EQ(b.cpu.step().why, CortexM4::Halt::kStep);
    const bool it_bits = (b.cpu.engine().reg(cpu::Reg::kXpsr) & 0x0600FC00u) != 0;
    EXPECT_EQ(b.cpu.engine().in_it_block(), it_bits) << "at " << std::hex << b.pc();
    seen.push_back(b.cpu.engine().in_it_block());
  }
  // Before cmp, it, moveq, moveq, movs, and at the b .
  EXPECT_EQ(seen, (std::vector<bool>{false, false, true, true, false, false}));
}

}  // namespace
}  // namespace vboard
