// Block costs from the Cortex-M4 TRM table, on hand-assembled Thumb code.
#include <gtest/gtest.h>

#include <vector>

#include "vboard/cycle_model.h"

namespace vboard {
namespace {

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
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t h : c.halfwords) {
    bytes.push_back(std::uint8_t(h));
    bytes.push_back(std::uint8_t(h >> 8));
  }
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

TEST(CycleModelFp, FirstFloatingPointInstructionIsLocated) {
  CycleModel model;
  const std::uint8_t code[] = {0x01, 0x30, 0x30, 0xEE, 0x81, 0x0A};  // adds r0,#1; vadd.f32 s0,s1,s2
  const BlockInfo b = model.analyse(0x08000000, code, sizeof code);
  ASSERT_TRUE(b.first_fp_instruction);
  EXPECT_EQ(*b.first_fp_instruction, 0x08000002u);
}

}  // namespace
}  // namespace vboard
