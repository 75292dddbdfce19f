/*
 * Steps generated cases through two engines side by side and stops at the first step whose results
 * differ. run_class loads both engines with the same memory, then hands both the same state before
 * a step; the next state comes from the corrected reference result, so a tested engine's own
 * result is never fed back to it. A local copy of memory follows the reference's writes, because
 * correction, disassembly and the comparison by effect need the bytes as they stood before the
 * step. The reference engines wrap the Unicorn stepper, and the corrected one keeps its own memory
 * copy for the same purpose.
 */
#include "harness.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace vboard::engine_diff {
namespace {

using cpu::ArchState;
using cpu::MemoryRegion;
using cpu::StepOutcome;
using cpu::StepResult;


class ReferenceEngine : public Engine {
 public:
  std::string name() const override { return "unicorn"; }
  void load(const std::vector<MemoryRegion>& memory) override { stepper_->load(memory); }
  StepResult step(const ArchState& s) override {
    StepResult r = stepper_->step(s);
    // Thread mode is IPSR zero, and bit 0 of CONTROL makes it unprivileged. With IPSR 11 and
    // CONTROL 1 the core is in Handler mode, which is privileged, so that state does not count.
    const auto unprivileged_thread = [](const ArchState& a) {
      return (a.xpsr & cpu::xpsr_bits::kIpsrMask) == 0 && (a.control & 1);
    };
    // The state after the step is tested too, since the instruction itself may drop privilege. The
    // flag stays set until the next new_case.
    tainted_ |= unprivileged_thread(s) || unprivileged_thread(r.state);
    return r;
  }
  void new_case() override {
    // After unprivileged Thread mode Unicorn can keep stale privilege in
    // its translation state (a CPS in a later privileged case had no
    // effect): such a case gets a fresh instance.
    if (tainted_) stepper_ = std::make_unique<cpu::ReferenceStepper>();
    // A replaced stepper starts with no case memory, so new_case has to come before load, as in
    // run_class.
    tainted_ = false;
    stepper_->clear_exclusive();
  }

 protected:
  std::unique_ptr<cpu::ReferenceStepper> stepper_ = std::make_unique<cpu::ReferenceStepper>();
  bool tainted_ = false;
};

class CorrectedReferenceEngine : public ReferenceEngine {
 public:
  std::string name() const override { return "unicorn-corrected"; }
  void load(const std::vector<MemoryRegion>& memory) override {
    memory_ = memory;
    ReferenceEngine::load(memory);
  }
  StepResult step(const ArchState& s) override {
    StepResult r = ReferenceEngine::step(s);
    // The correction fetches the instruction from memory_, so it runs before this step's writes
    // are copied in; a store over its own code would otherwise change what is decoded.
    correct_reference(memory_, s, r);
    // Keep the copy of memory current for the next instruction's fetch.
    for (const auto& w : r.writes)
      for (MemoryRegion& m : memory_)
        if (w.address >= m.base && w.address - m.base + w.size <= m.bytes.size())
          for (unsigned i = 0; i < w.size; ++i) m.bytes[w.address - m.base + i] = std::uint8_t(w.value >> (8 * i));
    return r;
  }

 private:
  std::vector<MemoryRegion> memory_;
};

// Succeeds when the whole range lies in one region; a range across two adjacent regions fails.
// Comparing n with the bytes left avoids address overflow: in a 0x2000-byte region, two bytes at
// offset 0x1FFF fail because one is left.
bool read_bytes(const std::vector<MemoryRegion>& memory, std::uint32_t address, std::uint8_t* out, std::size_t n) {
  for (const MemoryRegion& r : memory)
    if (address >= r.base && address - r.base <= r.bytes.size() && n <= r.bytes.size() - (address - r.base)) {
      std::memcpy(out, r.bytes.data() + (address - r.base), n);
      return true;
    }
  return false;
}




}  // namespace

std::unique_ptr<Engine> make_reference_engine() { return std::make_unique<ReferenceEngine>(); }
std::unique_ptr<Engine> make_corrected_reference_engine() { return std::make_unique<CorrectedReferenceEngine>(); }

cpu::FetchHalfword fetch_from(const std::vector<MemoryRegion>& memory) {
  // The returned function holds a reference to memory, so the vector must outlive it. Halfwords
  // are little-endian: bytes 88 18 read as 0x1888.
  return [&memory](std::uint32_t address, std::uint16_t& hw) {
    std::uint8_t b[2];
    if (!read_bytes(memory, address, b, 2)) return false;
    hw = std::uint16_t(b[0] | (b[1] << 8));
    return true;
  };
}

const char* correct_reference(const std::vector<MemoryRegion>& memory, const ArchState& before, StepResult& result) {
  return cpu::correct_to_pseudocode(fetch_from(memory), before, result);
}

std::string disassemble(const std::vector<MemoryRegion>& memory, std::uint32_t address, unsigned count) {
  return cpu::disassemble(fetch_from(memory), address, count);
}



// The bytes a write list changes in `memory`, as one-byte writes in address order.
std::vector<cpu::MemoryWrite> write_effect(const std::vector<MemoryRegion>& memory,
                                           const std::vector<cpu::MemoryWrite>& writes) {
  // Working on a copy folds overlapping stores into their final bytes and drops stores that change
  // nothing. Storing the word 0x00000102 over zeros at 0x20000010 yields two writes, 02 there and
  // 01 at 0x20000011.
  std::vector<MemoryRegion> after = memory;
  for (const auto& w : writes)
    for (MemoryRegion& r : after)
      if (w.address >= r.base && w.address - r.base + w.size <= r.bytes.size())
        for (unsigned i = 0; i < w.size; ++i) r.bytes[w.address - r.base + i] = std::uint8_t(w.value >> (8 * i));
  std::vector<cpu::MemoryWrite> out;
  for (std::size_t k = 0; k < after.size(); ++k)
    for (std::size_t i = 0; i < after[k].bytes.size(); ++i)
      if (after[k].bytes[i] != memory[k].bytes[i])
        out.push_back(cpu::MemoryWrite{after[k].base + std::uint32_t(i), 1, after[k].bytes[i]});
  return out;
}


ClassRun run_class(const InstructionClass& cls, std::uint64_t seed, std::uint64_t first, std::uint64_t count,
                   Engine& reference, Engine& tested) {
  ClassRun run;
  for (std::uint64_t index = first; index < first + count; ++index) {
    const Case c = make_case(cls, seed, index);
    reference.new_case();
    tested.new_case();
    reference.load(c.memory);
    tested.load(c.memory);
    ++run.cases;
    ArchState state = c.state;
    std::vector<MemoryRegion> memory = c.memory;  // follows the reference's writes
    for (unsigned step = 0; step < c.steps; ++step) {
      StepResult ref = reference.step(state);
      // Correction comes before the comparison and sees memory from before this step's writes.
      if (correct_reference(memory, state, ref)) ++run.corrected;
      const StepResult got = tested.step(state);
      ++run.steps;
      ++run.outcomes[unsigned(ref.outcome)];
      std::string diff;
      if (tested.exact_writes()) {
        diff = compare_results(ref, got);
      } else {
        // The tested engine lists changed bytes, so the reference's stores are reduced to the same
        // form. The reduction goes into a copy because ref.writes is still needed for the report
        // and for updating memory.
        StepResult by_effect = ref;
        by_effect.writes = write_effect(memory, ref.writes);
        diff = compare_results(by_effect, got);
      }
      // An engine error counts as a divergence even when the compared results match.
      if (!got.error.empty()) diff += "  tested engine: " + got.error + "\n";
      if (!diff.empty()) {
        std::ostringstream o;
        o << "first divergence: class " << cls.name << ", seed " << seed << ", case " << index << ", step " << step
          << " (" << reference.name() << " against " << tested.name() << ")\n"
          << disassemble(memory, state.r[ArchState::kPc], 1) << diff << " state before:\n"
          << describe(state) << " reference after (" << cpu::to_string(ref.outcome) << "):\n"
          << describe(ref.state) << "  writes:\n" << describe_writes(ref.writes) << " tested after ("
          << cpu::to_string(got.outcome) << "):\n" << describe(got.state) << "  writes:\n"
          << describe_writes(got.writes) << " the case's code:\n"
          << disassemble(memory, kCodeEntry, c.steps);
        // Class, seed and index are enough to replay: run_class with first set to this index and
        // count 1 builds the same case again.
        run.first = Divergence{cls.name, seed, index, step, o.str()};
        return run;
      }
      // An exception ends the case, even inside an IT block, as the remaining steps assume the
      // instruction completed.
      if (ref.outcome != StepOutcome::kCompleted) {
        if (run.fault_samples.size() < 8)
          run.fault_samples.push_back("case " + std::to_string(index) + " step " + std::to_string(step) + ": " +
                                      cpu::to_string(ref.outcome) + "\n" +
                                      disassemble(memory, state.r[ArchState::kPc], 1));
        break;
      }
      // Applied after the comparison, since write_effect needs the bytes from before the step.
      for (const auto& w : ref.writes)
        for (MemoryRegion& r : memory)
          if (w.address >= r.base && w.address - r.base + w.size <= r.bytes.size())
            for (unsigned i = 0; i < w.size; ++i) r.bytes[w.address - r.base + i] = std::uint8_t(w.value >> (8 * i));
      state = ref.state;
    }
  }
  return run;
}

}  // namespace vboard::engine_diff
