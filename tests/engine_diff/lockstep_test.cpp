// The lockstep engine at the seam: a run where the engine under test agrees
// with Unicorn goes on; one wrong register or one wrong store stops it with
// the instruction disassembled and both states.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "seam_engine.h"
#include "vboard/cpu/engine.h"
#include "vboard/cycle_model.h"

namespace vboard::cpu {
namespace {

using engine_diff::QuietHost;

constexpr std::uint32_t kCode = 0x08000000, kRam = 0x20000000;

// The native engine with one planted fault: after its `at`-th instruction,
// r2 is off by one, or the word it stored last is.
class Planted : public ExecutionEngine {
 public:
  enum Kind { kNone, kRegister, kStore };
  Planted(Kind kind, unsigned at, std::uint8_t* ram) : kind_(kind), at_(at), ram_(ram), inner_(make_engine(EngineKind::kNative)) {}
  const char* name() const override { return "planted"; }
  bool exact_cycles() const override { return true; }
  void map_memory(std::uint32_t b, std::uint32_t s, std::uint8_t* d, bool w) override { inner_->map_memory(b, s, d, w); }
  void map_mmio(std::uint32_t b, std::uint32_t s, MmioHandler* h) override { inner_->map_mmio(b, s, h); }
  void invalidate_code(std::uint32_t b, std::uint32_t e) override { inner_->invalidate_code(b, e); }
  std::uint32_t reg(Reg r) const override { return inner_->reg(r); }
  void set_reg(Reg r, std::uint32_t v) override { inner_->set_reg(r, v); }
  void clear_exclusive() override { inner_->clear_exclusive(); }
  StopInfo run(EngineHost& host, std::uint64_t max) override {
    const StopInfo st = inner_->run(host, max);
    if (++count_ == at_ && kind_ == kRegister) inner_->set_reg(Reg::kR2, inner_->reg(Reg::kR2) + 1);
    if (count_ == at_ && kind_ == kStore) ram_[0xFC] ^= 0x80;  // the word the second STR wrote
    return st;
  }
  void request_stop() override { inner_->request_stop(); }
  void set_stop_address(std::uint32_t a) override { inner_->set_stop_address(a); }
  void set_breakpoints(const std::vector<std::uint32_t>& a) override { inner_->set_breakpoints(a); }
  void set_watchpoints(const std::vector<Watchpoint>& w) override { inner_->set_watchpoints(w); }

 private:
  Kind kind_;
  unsigned at_, count_ = 0;
  std::uint8_t* ram_;
  std::unique_ptr<ExecutionEngine> inner_;
};

struct LockstepCase {
  const char* name;
  Planted::Kind kind;
  unsigned at;           // the instruction the fault follows
  const char* expected;  // in the report
};

class LockstepReport : public ::testing::TestWithParam<LockstepCase> {};

TEST_P(LockstepReport, FirstDivergenceStopsTheRunWithBothStates) {
  // adds r2, #1 ; str r2, [r0] ; adds r0, #4 ; b back to the start (16 times round)
  const std::uint16_t program[] = {0x3201, 0x6002, 0x3004, 0x3901, 0xD1FA, 0xE7FE};
  std::vector<std::uint8_t> code(4096, 0), ram(4096, 0);
  std::memcpy(code.data(), program, sizeof program);
  auto engine = make_lockstep_engine(std::make_unique<Planted>(GetParam().kind, GetParam().at, ram.data()));
  engine->map_memory(kCode, 4096, code.data(), false);
  engine->map_memory(kRam, 4096, ram.data(), true);
  engine->set_reg(Reg::kR0, kRam + 0xF8);
  engine->set_reg(Reg::kR1, 16);
  engine->set_reg(Reg::kPc, kCode);
  QuietHost host;
  const StopInfo st = engine->run(host, 16 * 5);
  if (GetParam().kind == Planted::kNone) {
    EXPECT_EQ(st.stop, Stop::kInstructionLimit) << st.message;
    EXPECT_EQ(engine->reg(Reg::kR2), 16u);
    return;
  }
  ASSERT_EQ(st.stop, Stop::kError);
  EXPECT_NE(st.message.find("diverge at instruction " + std::to_string(GetParam().at)), std::string::npos)
      << st.message;
  EXPECT_NE(st.message.find(GetParam().expected), std::string::npos) << st.message;
  EXPECT_NE(st.message.find("reference after"), std::string::npos);
  EXPECT_NE(st.message.find("native after"), std::string::npos);
  // The run stays stopped.
  EXPECT_EQ(engine->run(host, 1).stop, Stop::kError);
}

INSTANTIATE_TEST_SUITE_P(
    Lockstep, LockstepReport,
    ::testing::Values(LockstepCase{"Agreeing", Planted::kNone, 0, ""},
                      LockstepCase{"WrongRegister", Planted::kRegister, 6, "08000000:  3201       adds r2, #1\n  r2: reference 00000002, tested 00000003"},
                      LockstepCase{"WrongStore", Planted::kStore, 7, "08000002:  6002       str r2, [r0]\n  memory writes differ"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard::cpu
