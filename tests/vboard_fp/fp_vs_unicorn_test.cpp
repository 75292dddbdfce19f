// The FPv4-SP decoder and executor, stepped one instruction at a time from
// the differential tests' generated states, against Unicorn with the
// harness's corrections (where Unicorn departs from the pseudocode).
#include <gtest/gtest.h>

#include <cstring>

#include "fp_insn.h"
#include "harness.h"
#include "seam_engine.h"

namespace vboard::engine_diff {
namespace {

using namespace vboard::cpu::fp;

constexpr std::uint32_t kFpcaBit = 1u << 2;
// Only the FP instructions: the FP decoder and executor over the case's
// memory, PC advanced by four.
class FpStepEngine : public Engine {
 public:
  std::string name() const override { return "fp_insn"; }
  void load(const std::vector<cpu::MemoryRegion>& memory) override { memory_ = memory; }

  cpu::StepResult step(const cpu::ArchState& in) override {
    cpu::ArchState state = in;
    state.control |= kFpcaBit;
    cpu::StepResult result;
    result.state = state;
    Core core{this, &result};
    std::uint32_t hw1 = 0, hw2 = 0;
    const std::uint32_t pc = state.r[15] & ~1u;
    if (!fetch16(pc, hw1) || !fetch16(pc + 2, hw2)) {
      result.outcome = cpu::StepOutcome::kPrefetchAbort;
      return result;
    }
    FpInsn insn;
    if (DecodeFp(std::uint16_t(hw1), std::uint16_t(hw2), insn) != FpDecode::kOk) {
      result.outcome = cpu::StepOutcome::kUndefined;
      return result;
    }
    std::uint32_t fault = 0;
    switch (ExecuteFp(insn, pc, core, fault)) {
      case FpResult::kOk: result.state.r[15] = pc + 4; break;
      case FpResult::kUnaligned:
        result.state = state;
        result.writes.clear();
        result.outcome = cpu::StepOutcome::kUnaligned;
        break;
      case FpResult::kBusFault:
        result.state = state;
        result.outcome = cpu::StepOutcome::kBusFault;
        result.fault_address = fault;
        break;
    }
    return result;
  }

 private:
  struct Core {
    FpStepEngine* e;
    cpu::StepResult* res;
    std::uint32_t& r(unsigned i) { return res->state.r[i]; }
    std::uint32_t* s() { return res->state.s; }
    std::uint32_t& fpscr() { return res->state.fpscr; }
    void set_apsr_nzcv(std::uint32_t f) { res->state.xpsr = (res->state.xpsr & 0x0FFFFFFFu) | (f << 28); }
    bool read32(std::uint32_t a, std::uint32_t& v) { return e->access(a, &v, false); }
    bool write32(std::uint32_t a, std::uint32_t v) {
      if (!e->access(a, &v, true)) return false;
      cpu::append_write(res->writes, a, 4, v);
      return true;
    }
  };

  bool fetch16(std::uint32_t a, std::uint32_t& hw) {
    std::uint16_t h = 0;
    for (const auto& m : memory_)
      if (a >= m.base && a - m.base + 2 <= m.bytes.size()) {
        std::memcpy(&h, m.bytes.data() + (a - m.base), 2);
        hw = h;
        return true;
      }
    return false;
  }
  bool access(std::uint32_t a, std::uint32_t* v, bool write) {
    for (auto& m : memory_)
      if (a >= m.base && a - m.base + 4 <= m.bytes.size()) {
        if (write) {
          std::memcpy(m.bytes.data() + (a - m.base), v, 4);
        } else {
          std::memcpy(v, m.bytes.data() + (a - m.base), 4);
        }
        return true;
      }
    return false;
  }

  std::vector<cpu::MemoryRegion> memory_;
};

// The cases start with an FP context active (CONTROL.FPCA set) on both
// sides: creating one is the engine's ExecuteFPCheck (tested on the native
// engine's seam), not the FP instruction's, and Unicorn replaces all of
// FPSCR from its FPDSCR there where the engine takes only the mode bits.
class FpContextReference : public Engine {
 public:
  FpContextReference() : inner_(make_reference_engine()) {}
  std::string name() const override { return "unicorn"; }
  void load(const std::vector<cpu::MemoryRegion>& memory) override { inner_->load(memory); }
  void new_case() override { inner_->new_case(); }
  cpu::StepResult step(const cpu::ArchState& state) override {
    cpu::ArchState s = state;
    s.control |= kFpcaBit;
    return inner_->step(s);
  }

 private:
  std::unique_ptr<Engine> inner_;
};

class FpAgainstUnicorn : public ::testing::TestWithParam<const char*> {};

TEST_P(FpAgainstUnicorn, FirstDivergence) {
  const InstructionClass* cls = find_class(GetParam());
  ASSERT_NE(cls, nullptr);
  FpContextReference reference;
  FpStepEngine tested;
  const ClassRun run = run_class(*cls, 20261220, 0, 10000, reference, tested);
  if (run.first) {
    ADD_FAILURE() << cls->name << " case " << run.first->index << ":\n" << run.first->report;
  }
  EXPECT_GT(run.steps, 0u);
}

// The same classes through the native engine's seam (its FP group, the
// CPACR check and ExecuteFPCheck included).
TEST_P(FpAgainstUnicorn, NativeEngineFirstDivergence) {
  const InstructionClass* cls = find_class(GetParam());
  ASSERT_NE(cls, nullptr);
  FpContextReference reference;
  auto tested = make_seam_engine(cpu::EngineKind::kNative);
  const ClassRun run = run_class(*cls, 20261221, 0, 5000, reference, *tested);
  if (run.first) {
    ADD_FAILURE() << cls->name << " case " << run.first->index << ":\n" << run.first->report;
  }
  EXPECT_GT(run.steps, 0u);
}

INSTANTIATE_TEST_SUITE_P(Classes, FpAgainstUnicorn,
                         ::testing::Values("vfp_arith", "vfp_other", "vfp_transfer", "vfp_load_store"));

}  // namespace
}  // namespace vboard::engine_diff
