#pragma once
// Runs generated cases on the reference (Unicorn) and on an engine under
// test, one instruction at a time, and reports the first divergence with
// the disassembly of the instructions (capstone), the state before the
// step and both states and write lists after it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "generators.h"
#include "vboard/cpu/arch_state.h"
#include "vboard/cpu/reference_stepper.h"

namespace vboard::engine_diff {

// An engine seen one instruction at a time.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string name() const = 0;
  // The case's memory (whole regions, replacing what was there).
  virtual void load(const std::vector<cpu::MemoryRegion>& memory) = 0;
  virtual cpu::StepResult step(const cpu::ArchState& state) = 0;
  // A case starts: the exclusive monitor is open, as after reset.
  virtual void new_case() {}
  // False if the write list holds the bytes that changed rather than the
  // stores in order (compared by their effect on memory then).
  virtual bool exact_writes() const { return true; }
};

// Unicorn through the reference stepper; the corrected one applies
// correct_reference to each result.
std::unique_ptr<Engine> make_reference_engine();
std::unique_ptr<Engine> make_corrected_reference_engine();

// Where Unicorn 2.0.1 departs from the pseudocode, the pseudocode's answer:
// applied to the reference's result of the instruction at `state.r[15]`.
// Returns the name of the correction applied, or nullptr.
const char* correct_reference(const std::vector<cpu::MemoryRegion>& memory, const cpu::ArchState& before,
                              cpu::StepResult& result);

std::string disassemble(const std::vector<cpu::MemoryRegion>& memory, std::uint32_t address, unsigned count);
cpu::FetchHalfword fetch_from(const std::vector<cpu::MemoryRegion>& memory);
using cpu::compare_results;
using cpu::describe;

struct Divergence {
  std::string class_name;
  std::uint64_t seed = 0, index = 0;
  unsigned step = 0;
  std::string report;
};

struct ClassRun {
  std::uint64_t cases = 0, steps = 0;
  std::uint64_t outcomes[11] = {};  // reference outcomes, by StepOutcome
  std::uint64_t corrected = 0;  // steps where the reference's answer was corrected
  std::optional<Divergence> first;
  std::vector<std::string> fault_samples;  // the first few steps the reference ended with an exception
};

// Runs cases [first, first + count) of `cls` under `seed`, the reference's
// answers corrected by correct_reference; stops at the first divergence.
ClassRun run_class(const InstructionClass& cls, std::uint64_t seed, std::uint64_t first, std::uint64_t count,
                   Engine& reference, Engine& tested);

}  // namespace vboard::engine_diff
