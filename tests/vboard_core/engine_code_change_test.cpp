// Code rewritten by the host while the engine waits in a call to it at a
// block boundary (an event writing memory): the block about to run is run as
// it now reads, on either engine, and nothing decoded from the old bytes is
// used after it was dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vboard/cpu/engine.h"
#include "vboard/cycle_model.h"

namespace vboard::test {
namespace {

using cpu::Reg;
constexpr std::uint32_t kRam = 0x20000000;

class RewritingHost : public cpu::EngineHost {
 public:
  RewritingHost(cpu::ExecutionEngine& e, std::vector<std::uint8_t>& ram) : engine_(e), ram_(ram) {}
  const BlockInfo& block_start(std::uint32_t address, std::uint32_t size) override {
    if (address == kRam + 4 && !rewritten) {
      const std::uint16_t movs_r1_7 = 0x2107;
      std::memcpy(ram_.data() + 4, &movs_r1_7, 2);
      engine_.invalidate_code(kRam + 4, kRam + 6);
      rewritten = true;
    }
    info_.address = address;
    info_.size = size;
    return info_;
  }
  void retire(std::uint64_t, std::uint64_t) override {}
  bool fp_access_enabled() const override { return true; }
  bool unaligned_trap() const override { return false; }
  bool divide_by_zero_trap() const override { return false; }
  bool rewritten = false;

 private:
  cpu::ExecutionEngine& engine_;
  std::vector<std::uint8_t>& ram_;
  BlockInfo info_;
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

INSTANTIATE_TEST_SUITE_P(Engines, EngineCodeChange,
                         ::testing::Values(cpu::EngineKind::kNative, cpu::EngineKind::kUnicorn),
                         [](const auto& info) { return std::string(cpu::engine_kind_name(info.param)); });

}  // namespace
}  // namespace vboard::test
