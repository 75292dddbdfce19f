// The reference stepper against results worked out by hand from the
// Armv7-M pseudocode: one instruction each, flags, IT state, memory writes,
// special registers and how faults, SVC, BKPT and exception returns end.
#include <gtest/gtest.h>

#include <functional>

#include "vboard/cpu/reference_stepper.h"

namespace vboard::cpu {
namespace {

// Code and data get separate 4 KB mappings, so an address such as 0x30000000 is outside both.
constexpr std::uint32_t kCode = 0x08000000, kData = 0x20000000;
namespace xb = xpsr_bits;

// One instruction with its starting state and expected result. The code is given as halfwords in
// the order they are fetched, so a 32-bit instruction takes two entries.
struct StepCase {
  const char* name;
  std::vector<std::uint16_t> code;
  std::function<void(ArchState&)> setup;
  std::function<void(const StepResult&)> check;
};

class ReferenceStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(ReferenceStep, GivesThePseudocodeResult) {
  const StepCase& c = GetParam();
  ReferenceStepper stepper;
  stepper.map_ram(kCode, 4096);
  stepper.map_ram(kData, 4096);
  std::vector<std::uint8_t> bytes;
  // Halfwords are stored low byte first, as Thumb fetches them: 0x1888 becomes 88 18.
  for (std::uint16_t hw : c.code) bytes.insert(bytes.end(), {std::uint8_t(hw), std::uint8_t(hw >> 8)});
  // Valid instructions follow the tested one, so a step that ran too far would show up as a PC
  // beyond the expected address rather than as a fault.
  bytes.insert(bytes.end(), {0x00, 0xBF, 0x00, 0xBF});  // NOPs after
  ASSERT_TRUE(stepper.write_memory(kCode, bytes.data(), bytes.size()));
  ArchState s;
  // In Thread mode on the main stack r13 and msp are the same register, so both are set. A case
  // that uses the process stack overrides them in its setup, which runs after these defaults.
  s.r[13] = s.msp = kData + 0x800;
  s.r[15] = kCode;
  c.setup(s);
  c.check(stepper.step(s));
}

const StepCase kCases[] = {
    {"AddsSetsOverflow", {0x1888},  // adds r0, r1, r2
     [](ArchState& s) { s.r[1] = 0x7FFFFFFF, s.r[2] = 1; },
     [](const StepResult& r) {
       EXPECT_EQ(r.outcome, StepOutcome::kCompleted);
       EXPECT_EQ(r.state.r[0], 0x80000000u);
       // 0x7FFFFFFF + 1 gives 0x80000000: negative, and a signed overflow. There is no carry out
       // and the result is not zero, so C and Z stay clear.
       EXPECT_EQ(r.state.xpsr & 0xF0000000, xb::kN | xb::kV);
       EXPECT_EQ(r.state.r[15], kCode + 2);
     }},
    {"ItSetsTheItState", {0xBF08},  // it eq
     [](ArchState&) {},
     [](const StepResult& r) {
       EXPECT_EQ(r.state.r[15], kCode + 2);
       // ITSTATE for a lone EQ is 0x08. Its upper six bits sit at bit 10 of xPSR, so 0x08 >> 2 <<
       // 10 is 0x800, and its lower two bits, kept higher up, are zero.
       EXPECT_EQ(r.state.xpsr & (xb::kItLowMask | xb::kItHighMask), 0x08u >> 2 << 10) << std::hex << r.state.xpsr;
     }},
    {"InstructionSkippedByItAdvancesOne", {0x2005},  // movs r0, #5 under IT EQ with Z clear
     [](ArchState& s) { s.xpsr |= 0x08u >> 2 << 10; },
     [](const StepResult& r) {
       EXPECT_EQ(r.outcome, StepOutcome::kCompleted);
       EXPECT_EQ(r.state.r[0], 0u);
       EXPECT_EQ(r.state.r[15], kCode + 2) << "stops before the NOP after it";
       // A skipped instruction still advances ITSTATE. This was the last of the block, so the
       // state must be zero or the next instruction would be conditional as well.
       EXPECT_EQ(r.state.xpsr & (xb::kItLowMask | xb::kItHighMask), 0u);
     }},
    {"InstructionInItKeepsFlags", {0x2000},  // movs r0, #0 under IT EQ with Z set: MOV, not MOVS
     [](ArchState& s) { s.xpsr |= xb::kZ | (0x08u >> 2 << 10); s.r[0] = 7; },
     [](const StepResult& r) {
       // r0 started at 7, so zero shows the instruction was executed and not skipped.
       EXPECT_EQ(r.state.r[0], 0u);
       EXPECT_EQ(r.state.xpsr & 0xF0000000, xb::kZ);
     }},
    {"PushWritesInAscendingOrder", {0xB503},  // push {r0, r1, lr}
     [](ArchState& s) { s.r[0] = 10, s.r[1] = 11, s.r[14] = 0x0800'0041; },
     [](const StepResult& r) {
       // Three words move SP from 0x800 down to 0x7F4. The lowest-numbered register goes to the
       // lowest address, and LR is stored with its Thumb bit.
       const std::vector<MemoryWrite> expected = {
           {kData + 0x7F4, 4, 10}, {kData + 0x7F8, 4, 11}, {kData + 0x7FC, 4, 0x08000041}};
       EXPECT_EQ(r.writes, expected);
       EXPECT_EQ(r.state.r[13], kData + 0x7F4);
     }},
    {"StrbWritesOneByte", {0x7048},  // strb r0, [r1, #1]
     [](ArchState& s) { s.r[0] = 0x1234, s.r[1] = kData + 0x10; },
     [](const StepResult& r) {
       // The low byte of 0x1234 is stored, at 0x10 + 1.
       EXPECT_EQ(r.writes, (std::vector<MemoryWrite>{{kData + 0x11, 1, 0x34}}));
     }},
    {"VaddSingle", {0xEE30, 0x0A81},  // vadd.f32 s0, s1, s2
     [](ArchState& s) { s.s[1] = 0x3F800000, s.s[2] = 0x40000000; },
     [](const StepResult& r) { EXPECT_EQ(r.state.s[0], 0x40400000u); }},
    {"VcvtrFollowsRoundingMode", {0xEEBD, 0x0A60},  // vcvtr.s32.f32 s0, s1
     [](ArchState& s) { s.s[1] = 0x3FC00000, s.fpscr = 1u << fpscr_bits::kRModeShift; },  // 1.5, round up
     [](const StepResult& r) {
       // RMode 1 rounds towards plus infinity, so 1.5 becomes 2, where the truncating VCVT would
       // give 1. The result is inexact, hence IXC.
       EXPECT_EQ(r.state.s[0], 2u);
       EXPECT_EQ(r.state.fpscr & fpscr_bits::kIxc, fpscr_bits::kIxc);
     }},
    {"DefaultNanFromInvalidOperation", {0xEE30, 0x0A81},  // vadd.f32 s0, s1, s2: inf + -inf
     [](ArchState& s) { s.s[1] = 0x7F800000, s.s[2] = 0xFF800000; },
     [](const StepResult& r) {
       // Adding opposite infinities is an invalid operation: the result is the default quiet NaN
       // and IOC is raised.
       EXPECT_EQ(r.state.s[0], 0x7FC00000u);
       EXPECT_EQ(r.state.fpscr & fpscr_bits::kIoc, fpscr_bits::kIoc);
     }},
    {"FpInstructionInAnActiveFpContextKeepsFpscr", {0xEE30, 0x0A81},  // vadd.f32 s0, s1, s2
     [](ArchState& s) { s.control = 4, s.fpscr = 0xF3C00010; },  // CONTROL.FPCA; NZCV, AHP, DN, FZ, RZ, IXC
     [](const StepResult& r) {
       // With FPCA already set the instruction must not start a new FP context, which would
       // replace the mode bits in FPSCR with the defaults from FPDSCR.
       EXPECT_EQ(r.state.fpscr, 0xF3C00010u);
       EXPECT_EQ(r.state.control, 4u);
     }},
    {"PermanentlyUndefined", {0xDE00},
     [](ArchState&) {},
     [](const StepResult& r) { EXPECT_EQ(r.outcome, StepOutcome::kUndefined); }},
    {"SvcEndsPastTheInstruction", {0xDF05},
     [](ArchState&) {},
     [](const StepResult& r) {
       EXPECT_EQ(r.outcome, StepOutcome::kSupervisorCall);
       // The return address of an SVC is the following instruction, two bytes on.
       EXPECT_EQ(r.state.r[15], kCode + 2);
     }},
    {"BkptEndsAtTheInstruction", {0xBE00},
     [](ArchState&) {},
     [](const StepResult& r) {
       EXPECT_EQ(r.outcome, StepOutcome::kBreakpoint);
       // Unlike SVC, a breakpoint leaves the PC on the instruction itself.
       EXPECT_EQ(r.state.r[15], kCode);
     }},
    {"LoadOutsideTheMapIsABusFault", {0x6808},  // ldr r0, [r1]
     [](ArchState& s) { s.r[1] = 0x30000000; },
     [](const StepResult& r) {
       EXPECT_EQ(r.outcome, StepOutcome::kBusFault);
       EXPECT_EQ(r.fault_address, 0x30000000u);
     }},
    {"BranchOutOfTheMapCompletes", {0x4708},  // bx r1
     [](ArchState& s) { s.r[1] = 0x30000001; },
     [](const StepResult& r) {
       // BX completes whatever its target holds; a failing fetch belongs to the next step. Bit 0
       // of 0x30000001 selects Thumb state and is not part of the PC.
       EXPECT_EQ(r.outcome, StepOutcome::kCompleted);
       EXPECT_EQ(r.state.r[15], 0x30000000u);
     }},
    {"BxToAnEvenAddressClearsThumb", {0x4708},
     [](ArchState& s) { s.r[1] = kCode + 0x100; },
     [](const StepResult& r) {
       EXPECT_EQ(r.outcome, StepOutcome::kCompleted);
       EXPECT_EQ(r.state.r[15], kCode + 0x100);
       // Bit 0 of the target is copied to the T bit. The branch itself still completes, since the
       // invalid state matters when the next instruction executes.
       EXPECT_EQ(r.state.xpsr & xb::kThumb, 0u);
     }},
    {"MrsIpsrInHandlerMode", {0xF3EF, 0x8005},  // mrs r0, ipsr
     [](ArchState& s) { s.xpsr |= 11; },
     [](const StepResult& r) { EXPECT_EQ(r.state.r[0], 11u); }},
    {"ExceptionReturnFromHandlerMode", {0x4770},  // bx lr
     [](ArchState& s) { s.xpsr |= 15, s.r[14] = 0xFFFFFFF9; },
     [](const StepResult& r) {
       EXPECT_EQ(r.outcome, StepOutcome::kExceptionReturn);
       // In Handler mode 0xFFFFFFF9 is an EXC_RETURN value, so the step ends there without
       // unstacking a frame. The OR accepts a PC reported with or without bit 0.
       EXPECT_EQ(r.state.r[15] | 1, 0xFFFFFFF9u);
     }},
    {"ProcessStackInThreadMode", {0xF3EF, 0x8008},  // mrs r0, msp
     [](ArchState& s) { s.control = 2, s.psp = s.r[13] = kData + 0x400, s.msp = kData + 0x800; },
     [](const StepResult& r) {
       // CONTROL 2 selects the process stack, so r13 equals psp at 0x400 while MRS must still read
       // the banked msp at 0x800.
       EXPECT_EQ(r.state.r[0], kData + 0x800);
       EXPECT_EQ(r.state.r[13], kData + 0x400u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Unicorn, ReferenceStep, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReferenceStepper, DeviceReadsComeFromTheCallbackAndWritesAreRecorded) {
  ReferenceStepper stepper;
  stepper.map_ram(kCode, 4096);
  std::vector<std::uint32_t> asked;
  stepper.map_mmio(0x40000000, 1024, [&](std::uint32_t address, unsigned size) {
    asked.push_back(address);
    EXPECT_EQ(size, 4u);
    // The low address byte is part of the value, so a read from the wrong register would show in
    // r0: 0x40000014 gives 0xCAFE0014.
    return 0xCAFE0000u | (address & 0xFF);
  });
  const std::uint8_t code[] = {0x48, 0x68, 0x88, 0x60};  // ldr r0, [r1, #4]; str r0, [r1, #8]
  stepper.write_memory(kCode, code, sizeof code);
  ArchState s;
  s.r[1] = 0x40000010;
  s.r[15] = kCode;
  StepResult r = stepper.step(s);
  EXPECT_EQ(r.state.r[0], 0xCAFE0014u);
  EXPECT_EQ(asked, std::vector<std::uint32_t>{0x40000014});
  // Continuing from r.state carries over both the advanced PC and the loaded r0, which is then
  // stored at 0x40000010 + 8.
  r = stepper.step(r.state);
  EXPECT_EQ(r.writes, (std::vector<MemoryWrite>{{0x40000018, 4, 0xCAFE0014}}));
}

// The page the stepper runs its CLREX from lies in the external RAM region,
// which the STM32F411 leaves empty: to the guest it is unmapped like the rest
// of that region, also after the stepper has used it.
TEST(ReferenceStepper, ScratchPageIsOutsideTheGuestMap) {
  constexpr std::uint32_t kInScratch = ReferenceStepper::kScratch + 0x18D;
  struct Access {
    const char* what;
    std::uint8_t code[2];
    StepOutcome outcome;
  };
  const Access accesses[] = {
      {"strb r0, [r1]", {0x08, 0x70}, StepOutcome::kBusFault},
      {"ldrb r0, [r1]", {0x08, 0x78}, StepOutcome::kBusFault},
      {"bx r2, then the fetch there", {0x10, 0x47}, StepOutcome::kPrefetchAbort},
  };
  ReferenceStepper stepper;
  stepper.map_ram(kCode, 4096);
  std::uint8_t byte = 0;
  // The host-side accessors must refuse the page too, here before the stepper has run anything
  // from it.
  EXPECT_FALSE(stepper.read_memory(ReferenceStepper::kScratch, &byte, 1));
  EXPECT_FALSE(stepper.write_memory(ReferenceStepper::kScratch, &byte, 1));
  for (const Access& a : accesses) {
    SCOPED_TRACE(a.what);
    // This runs the CLREX, so the scratch page has been in use just before the guest access below.
    stepper.clear_exclusive();
    ASSERT_TRUE(stepper.write_memory(kCode, a.code, 2));
    ArchState s;
    s.r[0] = 0xFE;
    s.r[1] = kInScratch;
    // Bit 0 keeps Thumb state, so the BX completes and what fails is the fetch from the page.
    s.r[2] = ReferenceStepper::kScratch | 1;
    s.r[15] = kCode;
    StepResult r = stepper.step(s);
    // The abort comes one step after the branch: the first step lands on the page, the second
    // tries to fetch there.
    if (a.outcome == StepOutcome::kPrefetchAbort) {
      ASSERT_EQ(r.outcome, StepOutcome::kCompleted);
      ASSERT_EQ(r.state.r[15], ReferenceStepper::kScratch);
      r = stepper.step(r.state);
    } else {
      EXPECT_EQ(r.fault_address, kInScratch);
    }
    EXPECT_EQ(r.outcome, a.outcome);
    // 0xFE must survive in r0, so a faulting LDRB may not write its destination.
    EXPECT_EQ(r.state.r[0], 0xFEu);
  }
}

TEST(ReferenceStepper, ClearExclusiveOpensTheMonitor) {
  ReferenceStepper stepper;
  stepper.map_ram(kCode, 4096);
  stepper.map_ram(kData, 4096);
  const std::uint8_t ldrex[] = {0x51, 0xE8, 0x00, 0x0F}, strex[] = {0x41, 0xE8, 0x00, 0x23};
  ArchState s;
  s.r[1] = kData + 0x40;
  s.r[2] = 0x55;
  s.r[15] = kCode;
  ASSERT_TRUE(stepper.write_memory(kCode, ldrex, 4));  // ldrex r0, [r1]
  ASSERT_TRUE(stepper.write_memory(kCode + 4, strex, 4));  // strex r3, r2, [r1]
  StepResult r = stepper.step(s);
  ASSERT_EQ(r.outcome, StepOutcome::kCompleted);
  stepper.clear_exclusive();
  // STREX writes 0 for success or 1 for failure, so starting from 7 proves that the instruction
  // wrote the status.
  r.state.r[3] = 7;
  r = stepper.step(r.state);
  EXPECT_EQ(r.state.r[3], 1u) << "the store-exclusive fails once the monitor is open";
  // A failed store-exclusive must leave memory alone, so no write may be recorded.
  EXPECT_TRUE(r.writes.empty());
}

TEST(ReferenceStepper, RewrittenCodeIsDecodedAgain) {
  ReferenceStepper stepper;
  stepper.map_ram(kCode, 4096);
  const std::uint8_t first[] = {0x01, 0x20}, second[] = {0x02, 0x20};  // movs r0, #1 / #2
  ArchState s;
  s.r[15] = kCode;
  stepper.write_memory(kCode, first, 2);
  EXPECT_EQ(stepper.step(s).state.r[0], 1u);
  // Both steps start from the same state and PC, so a translation kept from the first run would
  // give 1 again. write_memory has to be enough by itself for the new bytes to take effect.
  stepper.write_memory(kCode, second, 2);
  EXPECT_EQ(stepper.step(s).state.r[0], 2u);
}

}  // namespace
}  // namespace vboard::cpu
