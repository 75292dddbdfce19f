// Block costs from the Cortex-M4 TRM table, on hand-assembled Thumb code.
#include <gtest/gtest.h>

#include <vector>

#include "vboard/cycle_model.h"

namespace vboard {
namespace {

std::vector<std::uint8_t> little_endian(const std::vector<std::uint16_t>& halfwords) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t h : halfwords) {
    bytes.push_back(std::uint8_t(h));
    bytes.push_back(std::uint8_t(h >> 8));
  }
  return bytes;
}

struct CostCase {
  const char* name;
  std::vector<std::uint16_t> halfwords;
  std::uint32_t cycles;
  std::uint32_t taken_penalty;
  bool idempotent_self_loop;
};

class CycleTable : public ::testing::TestWithParam<CostCase> {};

TEST_P(CycleTable, BlockCostMatchesTheTimingTable) {
  const CostCase& c = GetParam();
  CycleModel model;
  const std::vector<std::uint8_t> bytes = little_endian(c.halfwords);
  constexpr std::uint32_t kAt = 0x08000100;
  const BlockInfo b = model.analyse(kAt, bytes.data(), std::uint32_t(bytes.size()));
  EXPECT_TRUE(b.decoded);
  EXPECT_EQ(b.cycles, c.cycles);
  EXPECT_EQ(b.taken_penalty, c.taken_penalty);
  EXPECT_EQ(b.idempotent_self_loop, c.idempotent_self_loop);
}

INSTANTIATE_TEST_SUITE_P(
    Core, CycleTable,
    ::testing::Values(
        CostCase{"AluOneEach", {0x3001, 0x1840, 0x4348}, 3, 0, false},          // adds, adds, muls
        CostCase{"LoadThenPipelinedLoad", {0x6808, 0x6849, 0x3001}, 2 + 1 + 1, 0, false},
        CostCase{"StoreOne", {0x6008}, 1, 0, false},
        CostCase{"MlaTwo", {0xFB01, 0x3002}, 2, 0, false},
        CostCase{"UmullOne", {0xFBA1, 0x0102}, 1, 0, false},
        CostCase{"DivideFixed", {0xFBB1, 0xF0F2}, cycle_costs::kDivide, 0, false},
        CostCase{"PushFiveRegisters", {0xB5F0}, 1 + 5, 0, false},                // push {r4-r7, lr}
        CostCase{"PopWithPc", {0xBD10}, 1 + 2, cycle_costs::kPipelineRefill, false},
        CostCase{"VaddOne", {0xEE30, 0x0A81}, 1, 0, false},
        CostCase{"VmlaThree", {0xEE00, 0x0A81}, 3, 0, false},
        CostCase{"VdivFourteen", {0xEE80, 0x0A81}, 14, 0, false},
        CostCase{"VsqrtFourteen", {0xEEB1, 0x0AC0}, 14, 0, false},
        CostCase{"VldrTwo", {0xED91, 0x0A00}, 2, 0, false},
        CostCase{"VldmFourWords", {0xEC91, 0x0A04}, 1 + 4, 0, false},            // vldmia r1, {s0-s3}
        CostCase{"BranchToSelfIsAnIdleLoop", {0xE7FE}, 1, cycle_costs::kPipelineRefill, true},
        // ldr r1,[r2]; lsls r1,r1,#31; beq start: polls a register, carries nothing
        CostCase{"PollingLoopIsIdempotent", {0x6811, 0x07C9, 0xD0FC}, 2 + 1 + 1, cycle_costs::kPipelineRefill, true},
        // subs r0,#1; bne start: the counter carries from one iteration to the next
        CostCase{"DelayLoopIsNot", {0x3801, 0xD1FD}, 2, cycle_costs::kPipelineRefill, false},
        // ldr r1,[r2]; str r1,[r3]; b start: stores, so not skippable
        CostCase{"CopyLoopIsNot", {0x6811, 0x6019, 0xE7FC}, 2 + 1 + 1, cycle_costs::kPipelineRefill, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Core registers a block may write (R0-R12 = bits 0-12, SP 13, LR 14, APSR
// 15): an idle loop's registers are compared only where its blocks write.
struct WritesCase {
  const char* name;
  std::vector<std::uint16_t> halfwords;
  std::uint16_t writes;
};

class CoreWrites : public ::testing::TestWithParam<WritesCase> {};

constexpr std::uint16_t r(unsigned n) { return std::uint16_t(1u << n); }
constexpr std::uint16_t kSp = 1u << 13, kLr = 1u << 14, kApsr = 1u << 15;

TEST_P(CoreWrites, MaskHoldsEveryRegisterTheBlockMayWrite) {
  const WritesCase& c = GetParam();
  CycleModel model;
  const std::vector<std::uint8_t> bytes = little_endian(c.halfwords);
  const BlockInfo b = model.analyse(0x08000100, bytes.data(), std::uint32_t(bytes.size()));
  EXPECT_EQ(b.core_writes, c.writes) << std::hex << b.core_writes;
}

INSTANTIATE_TEST_SUITE_P(
    Core, CoreWrites,
    ::testing::Values(
        // ldr r1,[r2]; lsls r1,r1,#31; beq start
        WritesCase{"PollingLoop", {0x6811, 0x07C9, 0xD0FC}, std::uint16_t(r(1) | kApsr)},
        WritesCase{"StoreWritesNoRegister", {0x6019}, kApsr},                    // str r1,[r3]
        WritesCase{"PushWritesOnlySp", {0xB5F0}, std::uint16_t(kSp | kApsr)},       // push {r4-r7, lr}
        WritesCase{"PopWritesItsListAndSp", {0xBD10}, std::uint16_t(r(4) | kSp | kApsr)},  // pop {r4, pc}
        WritesCase{"PostIndexedLoadWritesBase", {0xF851, 0x0B04}, std::uint16_t(r(0) | r(1) | kApsr)},  // ldr r0,[r1],#4
        WritesCase{"LoadMultipleWithWriteback", {0xC806}, std::uint16_t(r(0) | r(1) | r(2) | kApsr)},   // ldm r0!,{r1,r2}
        WritesCase{"BranchWithLinkWritesLr", {0xF000, 0xF800}, std::uint16_t(kLr | kApsr)},            // bl
        WritesCase{"FpArithmeticWritesNoCoreRegister", {0xEE30, 0x0A81}, kApsr},  // vadd.f32 s0,s1,s2
        WritesCase{"UndecodableWritesEverything", {0xF851}, std::uint16_t(0xFFFF)}),  // first half of a 32-bit op
    [](const auto& info) { return std::string(info.param.name); });

// What an idle loop's first pass may carry into the next: the locations
// (R0-R14, flags) a block reads before it has written them for certain,
// those it writes for certain, and those it may write before that.
struct LocationsCase {
  const char* name;
  std::vector<std::uint16_t> halfwords;
  std::uint32_t reads_first, sure, unsure_first;
};

class Locations : public ::testing::TestWithParam<LocationsCase> {};

TEST_P(Locations, MasksFollowTheInstructionsInOrder) {
  const LocationsCase& c = GetParam();
  CycleModel model;
  const std::vector<std::uint8_t> bytes = little_endian(c.halfwords);
  const BlockInfo b = model.analyse(0x08000100, bytes.data(), std::uint32_t(bytes.size()));
  EXPECT_EQ(b.reads_first, c.reads_first) << std::hex << b.reads_first;
  EXPECT_EQ(b.sure_writes, c.sure) << std::hex << b.sure_writes;
  EXPECT_EQ(b.unsure_writes_first, c.unsure_first) << std::hex << b.unsure_writes_first;
}

namespace lb = location_bits;
INSTANTIATE_TEST_SUITE_P(
    Core, Locations,
    ::testing::Values(
        // ldr r2,[r3]; lsls r0,r2,#24; bmi: N is tested after the shift set it
        LocationsCase{"PollThenTestSign", {0x681A, 0x0610, 0xD4FC}, r(3), r(0) | r(2) | lb::kN | lb::kZ | lb::kC, 0},
        // adds r2,r4,#1; beq
        LocationsCase{"AddThenBranch", {0x1C62, 0xD0FC}, r(4), r(2) | lb::kNzcv, 0},
        // movs r0,r1; bcs: MOVS leaves C, so the branch reads the C from before
        LocationsCase{"MoveLeavesCarry", {0x0008, 0xD2FC}, r(1) | lb::kC, r(0) | lb::kN | lb::kZ, lb::kC},
        // it eq; moveq r7,#2: R7 only maybe written
        LocationsCase{"ConditionalWrite", {0xBF08, 0x2702}, lb::kZ, 0, r(7)},
        // adcs r0,r1: reads the carry (capstone names the whole status register)
        LocationsCase{"AddWithCarryReadsCarry", {0x4148}, r(0) | r(1) | lb::kFlags, r(0) | lb::kNzcv, 0},
        // qadd r0,r1,r2: Q and the other flags are taken as unknown
        LocationsCase{"SaturatingAddIsUnknown", {0xFA82, 0xF081}, r(1) | r(2) | lb::kFlags, r(0), lb::kFlags},
        LocationsCase{"UndecodableIsUnknown", {0xF851}, 0xFFFFFFFF, 0, 0xFFFFFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

// The memory reads a block makes when every instruction executes: an idle
// loop whose recorded device reads are as many made no other read.
struct ReadsCase {
  const char* name;
  std::vector<std::uint16_t> halfwords;
  std::uint32_t load_accesses;
};

class MemoryReads : public ::testing::TestWithParam<ReadsCase> {};

TEST_P(MemoryReads, CountEveryAccessOrNone) {
  const ReadsCase& c = GetParam();
  CycleModel model;
  const std::vector<std::uint8_t> bytes = little_endian(c.halfwords);
  const BlockInfo b = model.analyse(0x08000100, bytes.data(), std::uint32_t(bytes.size()));
  EXPECT_EQ(b.load_accesses, c.load_accesses);
}

constexpr std::uint32_t kUnknown = BlockInfo::kUnknownLoads;
INSTANTIATE_TEST_SUITE_P(
    Core, MemoryReads,
    ::testing::Values(
        ReadsCase{"NoneInArithmeticAndStores", {0x3001, 0x6008}, 0},                // adds r0,#1; str r0,[r1]
        ReadsCase{"PollAndLiteral", {0x681A, 0x4801, 0x0610, 0xD4FC}, 2},         // ldr r2,[r3]; ldr r0,[pc,#4]
        ReadsCase{"DoubleLoadTwo", {0xE9D2, 0x0100}, 2},                          // ldrd r0,r1,[r2]
        ReadsCase{"PopOnePerRegister", {0xBD30}, 3},                              // pop {r4,r5,pc}
        ReadsCase{"LoadMultipleOnePerRegister", {0xC806}, 2},                     // ldmia r0!,{r1,r2}
        ReadsCase{"TableBranchOne", {0xE8D0, 0xF001}, 1},                         // tbb [r0,r1]
        ReadsCase{"FpLoadsPerWord", {0xED90, 0x0A00, 0xECBD, 0x8B02}, 3},         // vldr s0,[r0]; vpop {d8}
        ReadsCase{"ConditionalLoadIsUnknown", {0x681A, 0xBF08, 0x6808}, kUnknown},  // it eq; ldreq r0,[r1]
        ReadsCase{"SpecialRegisterReadIsUnknown", {0xF3EF, 0x8010}, kUnknown},    // mrs r0,primask
        ReadsCase{"UndecodableIsUnknown", {0xF851}, kUnknown}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CycleModelFp, FirstFloatingPointInstructionIsLocated) {
  CycleModel model;
  const std::uint8_t code[] = {0x01, 0x30, 0x30, 0xEE, 0x81, 0x0A};  // adds r0,#1; vadd.f32 s0,s1,s2
  const BlockInfo b = model.analyse(0x08000000, code, sizeof code);
  ASSERT_TRUE(b.first_fp_instruction);
  EXPECT_EQ(*b.first_fp_instruction, 0x08000002u);
}

}  // namespace
}  // namespace vboard
