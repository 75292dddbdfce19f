// Code rewritten by the host while the engine waits in a call to it at a
// block boundary (an event writing memory): the block about to run is run as
// it now reads, on either engine, and nothing decoded from the old bytes is
// used after it was dropped. A stop address set after the code ran (decoded
// blocks linked to one another) stops there all the same.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vboard/cpu/engine.h"
#include "vboard/cycle_model.h"

namespace vboard::test {
namespace {

using cpu::Reg;
constexpr std::uint32_t kRam = 0x20000000;

// A host with nothing to do at block starts.
class PlainHost : public cpu::EngineHost {
 public:
  const BlockInfo& block_start(std::uint32_t address, std::uint32_t size) override {
    info_.address = address;
    info_.size = size;
    return info_;
  }
  void retire(std::uint64_t instructions, std::uint64_t) override { retired += instructions; }
  bool fp_access_enabled() const override { return true; }
  bool unaligned_trap() const override { return false; }
  bool divide_by_zero_trap() const override { return false; }
  std::uint64_t retired = 0;

 private:
  BlockInfo info_;
};

// On a block start at kRam + 4 (once) it writes `movs r1, #7` there and
// tells the engine, as an event writing memory would.
class RewritingHost : public PlainHost {
 public:
  RewritingHost(cpu::ExecutionEngine& e, std::vector<std::uint8_t>& ram) : engine_(e), ram_(ram) {}
  const BlockInfo& block_start(std::uint32_t address, std::uint32_t size) override {
    if (address == kRam + 4 && !rewritten) {
      const std::uint16_t movs_r1_7 = 0x2107;
      std::memcpy(ram_.data() + 4, &movs_r1_7, 2);
      engine_.invalidate_code(kRam + 4, kRam + 6);
      rewritten = true;
    }
    return PlainHost::block_start(address, size);
  }
  bool rewritten = false;

 private:
  cpu::ExecutionEngine& engine_;
  std::vector<std::uint8_t>& ram_;
};

class EngineCodeChange : public ::testing::TestWithParam<cpu::EngineKind> {};

TEST_P(EngineCodeChange, ABlockRewrittenAtItsBoundaryRunsItsNewCode) {
  // movs r0, #1; b.n next | next: movs r1, #5 (rewritten to #7); b.n .
  const std::uint16_t program[] = {0x2001, 0xE7FF, 0x2105, 0xE7FE};
  std::vector<std::uint8_t> ram(0x1000, 0);
  std::memcpy(ram.data(), program, sizeof program);
  auto engine = cpu::make_engine(GetParam());
  engine->map_memory(kRam, std::uint32_t(ram.size()), ram.data(), true);
  engine->set_reg(Reg::kXpsr, 1u << 24);
  engine->set_reg(Reg::kSp, kRam + 0x800);
  engine->set_reg(Reg::kPc, kRam);
  RewritingHost host(*engine, ram);
  // Twice over: the first run decodes both blocks, the second finds them cached.
  for (unsigned round = 0; round < 2; ++round) {
    host.rewritten = false;
    std::memcpy(ram.data(), program, sizeof program);
    engine->invalidate_code(kRam, kRam + sizeof program);
    engine->set_reg(Reg::kPc, kRam);
    engine->set_reg(Reg::kR1, 0);
    engine->run(host, 3);
    ASSERT_TRUE(host.rewritten);
    EXPECT_EQ(engine->reg(Reg::kR0), 1u) << "round " << round;
    EXPECT_EQ(engine->reg(Reg::kR1), 7u) << "round " << round;
  }
}


struct StopCase {
  const char* name;
  std::uint32_t stop;          // offset of the stop address in the program
  std::uint32_t r0;            // r0 there
  std::uint64_t instructions;  // executed before it
};

class NativeStopAddress : public ::testing::TestWithParam<StopCase> {};

// The stop address set after the code has run once (its blocks decoded,
// cached and linked to one another) still stops the next run right before
// its instruction: inside blocks decoded before, and at the block that
// follows the loop, which the loop's last pass reached through its link.
TEST_P(NativeStopAddress, StopsBeforeItsInstructionInCodeThatRanBefore) {
  const StopCase& c = GetParam();
  // movs r0, #0 | loop: adds r0, #1; adds r0, #1; cmp r0, #20; blt loop | adds r0, #5; b .
  const std::uint16_t program[] = {0x2000, 0x3001, 0x3001, 0x2814, 0xDBFB, 0x3005, 0xE7FE};
  std::vector<std::uint8_t> ram(0x1000, 0);
  std::memcpy(ram.data(), program, sizeof program);
  auto engine = cpu::make_engine(cpu::EngineKind::kNative);
  engine->map_memory(kRam, std::uint32_t(ram.size()), ram.data(), true);
  engine->set_reg(Reg::kXpsr, 1u << 24);
  engine->set_reg(Reg::kSp, kRam + 0x800);
  PlainHost host;
  for (unsigned round = 0; round < 2; ++round) {
    // Round 0: to the final branch; round 1: to the case's stop.
    const std::uint32_t stop = round == 0 ? 12 : c.stop;
    engine->set_reg(Reg::kPc, kRam);
    engine->set_stop_address(kRam + stop);
    host.retired = 0;
    const cpu::StopInfo st = engine->run(host, 1000);  // the limit only if it never stops
    EXPECT_EQ(st.stop, cpu::Stop::kHost) << "round " << round;
    EXPECT_EQ(engine->reg(Reg::kPc), kRam + stop) << "round " << round;
    EXPECT_EQ(engine->reg(Reg::kR0), round == 0 ? 25u : c.r0) << "round " << round;
    EXPECT_EQ(host.retired, round == 0 ? 1u + 4 * 10 + 1 : c.instructions) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NativeStopAddress,
                         ::testing::Values(StopCase{"LoopHead", 2, 0, 1}, StopCase{"InsideTheLoop", 4, 1, 2},
                                           StopCase{"LoopCompare", 6, 2, 3}, StopCase{"AfterTheLoop", 10, 20, 41}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Engines, EngineCodeChange,
                         ::testing::Values(cpu::EngineKind::kNative, cpu::EngineKind::kUnicorn),
                         [](const auto& info) { return std::string(cpu::engine_kind_name(info.param)); });

}  // namespace
}  // namespace vboard::test
