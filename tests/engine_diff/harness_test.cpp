// The generators and the harness: every class's cases are encodings the
// reference accepts and capstone decodes, the same seed gives the same
// cases, and a planted fault in an engine under test is reported as the
// first divergence with its disassembly and both states.
#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"
#include "seam_engine.h"

namespace vboard::engine_diff {
namespace {

TEST(Generators, EveryClassGivesEncodingsTheReferenceAccepts) {
  cpu::ReferenceStepper stepper;
  for (const InstructionClass& cls : instruction_classes()) {
    for (std::uint64_t i = 0; i < 300; ++i) {
      const Case c = make_case(cls, 7, i);
      stepper.load(c.memory);
      cpu::ArchState s = c.state;
      const std::string code = disassemble(c.memory, kCodeEntry, c.steps);
      ASSERT_EQ(code.find("no decoding"), std::string::npos) << cls.name << " case " << i << ":\n" << code;
      for (unsigned step = 0; step < c.steps; ++step) {
        cpu::StepResult r = stepper.step(s);
        cpu::correct_to_pseudocode(fetch_from(c.memory), s, r);
        ASSERT_NE(r.outcome, cpu::StepOutcome::kUndefined) << cls.name << " case " << i << ":\n" << code;
        if (r.outcome != cpu::StepOutcome::kCompleted) break;
        s = r.state;
      }
    }
  }
}

TEST(Generators, SameSeedSameCase) {
  for (const InstructionClass& cls : instruction_classes()) {
    const Case a = make_case(cls, 42, 5), b = make_case(cls, 42, 5), other = make_case(cls, 43, 5);
    EXPECT_EQ(a.memory[0].bytes, b.memory[0].bytes) << cls.name;
    EXPECT_EQ(std::memcmp(&a.state, &b.state, sizeof a.state), 0) << cls.name;
    EXPECT_NE(a.memory[1].bytes, other.memory[1].bytes) << cls.name;
  }
}

// Unicorn with one planted fault: the carry of ADC-family results is lost,
// or a stored word is written one byte off.
class PlantedFault : public Engine {
 public:
  enum Kind { kFlag, kWrite };
  explicit PlantedFault(Kind k) : kind_(k), inner_(make_reference_engine()) {}
  std::string name() const override { return "planted"; }
  void load(const std::vector<cpu::MemoryRegion>& memory) override { inner_->load(memory); }
  cpu::StepResult step(const cpu::ArchState& s) override {
    cpu::StepResult r = inner_->step(s);
    if (kind_ == kFlag && r.state.r[0] == 0) r.state.xpsr ^= cpu::xpsr_bits::kZ;
    if (kind_ == kWrite && !r.writes.empty() && r.writes[0].size == 4) r.writes[0].address += 1;
    return r;
  }

 private:
  Kind kind_;
  std::unique_ptr<Engine> inner_;
};

TEST(Harness, ReportsTheFirstDivergenceWithDisassemblyAndBothStates) {
  auto reference = make_reference_engine();
  PlantedFault flag(PlantedFault::kFlag);
  const ClassRun run = run_class(*find_class("dp16"), 1, 0, 2000, *reference, flag);
  ASSERT_TRUE(run.first.has_value());
  const std::string& report = run.first->report;
  EXPECT_NE(report.find("xpsr: reference"), std::string::npos) << report;
  EXPECT_NE(report.find("08001000:"), std::string::npos) << "the instruction, disassembled:\n" << report;
  EXPECT_NE(report.find("reference after"), std::string::npos);
  EXPECT_NE(report.find("tested after"), std::string::npos);
  // Replaying the reported case alone diverges at the same step.
  PlantedFault again(PlantedFault::kFlag);
  const ClassRun replay = run_class(*find_class("dp16"), 1, run.first->index, 1, *reference, again);
  ASSERT_TRUE(replay.first.has_value());
  EXPECT_EQ(replay.first->step, run.first->step);

  PlantedFault write(PlantedFault::kWrite);
  const ClassRun stores = run_class(*find_class("load_store_multiple"), 1, 0, 200, *reference, write);
  ASSERT_TRUE(stores.first.has_value());
  EXPECT_NE(stores.first->report.find("memory writes differ"), std::string::npos) << stores.first->report;
}

TEST(Harness, ReferenceAgreesWithItself) {
  auto a = make_reference_engine(), b = make_corrected_reference_engine();
  for (const InstructionClass& cls : instruction_classes()) {
    const ClassRun run = run_class(cls, 3, 0, 100, *a, *b);
    EXPECT_FALSE(run.first) << run.first->report;
  }
}

// The board's Unicorn engine behind the seam agrees with the reference on
// the classes where Unicorn has no known gap (a write of its XPSR register
// drops APSR.GE, which SEL and the parallel instructions read, so the engine
// writes the NZCVQG view).
TEST(SeamEngine, UnicornAgreesWithTheReference) {
  auto reference = make_reference_engine();
  auto seam = make_seam_engine(cpu::EngineKind::kUnicorn);
  for (const char* name : {"dp16", "dp32_reg", "multiply", "dsp", "vfp_arith", "vfp_other", "vfp_transfer"}) {
    const ClassRun run = run_class(*find_class(name), 11, 0, 300, *reference, *seam);
    EXPECT_FALSE(run.first) << run.first->report;
  }
}

// The native engine, one instruction at a time, against the reference
// (corrected to the pseudocode) on every class.
TEST(NativeEngine, AgreesWithTheReferenceOnEveryClass) {
  auto reference = make_reference_engine();
  auto native = make_seam_engine(cpu::EngineKind::kNative);
  for (const InstructionClass& cls : instruction_classes()) {
    const ClassRun run = run_class(cls, 5, 0, 1500, *reference, *native);
    EXPECT_FALSE(run.first) << run.first->report;
  }
}

}  // namespace
}  // namespace vboard::engine_diff
