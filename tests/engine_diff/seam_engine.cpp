/*
 * Adapts an execution engine to the harness's step interface. Loading copies the case's memory
 * into buffers that the engine is mapped onto; a step then writes a full architectural state, runs
 * one instruction and reads the state back. The stop reason is translated into a step outcome, and
 * the buffers are compared with a snapshot taken just before the run to find what was stored.
 * Memory is loaded before the first step, and the start of a new case is what resets the exclusive
 * monitor.
 */
#include "seam_engine.h"

#include <cstring>

#include "vboard/cycle_model.h"
#include "vboard/system_control.h"

namespace vboard::engine_diff {
namespace {

using cpu::Reg;
using cpu::Stop;
using cpu::StepOutcome;

class SeamEngine : public Engine {
 public:
  explicit SeamEngine(cpu::EngineKind kind) : kind_(kind), engine_(cpu::make_engine(kind)) {}
  std::string name() const override { return std::string(cpu::engine_kind_name(kind_)) + " (seam)"; }
  bool exact_writes() const override { return false; }

  // Only the first load maps regions. Later ones copy new contents into the same buffers, so they
  // must bring the same regions in the same order. The engine has to drop code it holds for them
  // because the bytes change without its knowledge.
  void load(const std::vector<cpu::MemoryRegion>& memory) override {
    if (regions_.empty()) {
      for (const auto& r : memory) {
        regions_.push_back(std::make_unique<Region>(Region{r.base, r.bytes, {}}));
        engine_->map_memory(r.base, std::uint32_t(r.bytes.size()), regions_.back()->bytes.data(), true);
      }
    }
    for (std::size_t i = 0; i < memory.size() && i < regions_.size(); ++i) {
      Region& r = *regions_[i];
      std::memcpy(r.bytes.data(), memory[i].bytes.data(), std::min(r.bytes.size(), memory[i].bytes.size()));
      engine_->invalidate_code(r.base, r.base + std::uint32_t(r.bytes.size()));
    }
  }

  cpu::StepResult step(const cpu::ArchState& s) override {
    static constexpr Reg order[] = {Reg::kControl, Reg::kMsp, Reg::kPsp, Reg::kPrimask, Reg::kBasepri,
                                    Reg::kFaultmask, Reg::kXpsr};
    const std::uint32_t values[] = {s.control, s.msp, s.psp, s.primask, s.basepri, s.faultmask, s.xpsr};
    // CONTROL and both banked stack pointers go in before r0 to r15, since r13 is whichever stack
    // pointer CONTROL selects. The 7 must match the length of both arrays.
    engine_->write_regs(order, values, 7);
    for (unsigned i = 0; i < 16; ++i) engine_->set_reg(cpu::reg_r(i), s.r[i]);
    engine_->set_reg(Reg::kFpscr, s.fpscr);
    for (unsigned i = 0; i < 32; ++i) engine_->set_reg(cpu::reg_s(i), s.s[i]);
    // Done once per case, not per step, so that an exclusive load can still pair with an exclusive
    // store in a later step.
    if (first_step_) engine_->clear_exclusive();
    first_step_ = false;
    for (auto& r : regions_) r->before = r->bytes;

    const std::uint32_t pc = s.r[cpu::ArchState::kPc] & ~1u;
    const cpu::StopInfo stop = engine_->run(host_, 1);
    cpu::StepResult out;
    out.state = engine_->state();
    switch (stop.stop) {
      case Stop::kInstructionLimit:
      case Stop::kHost:
      case Stop::kWfi:
      case Stop::kBreakpoint:
      case Stop::kWatchpoint: out.outcome = StepOutcome::kCompleted; break;
      case Stop::kExceptionReturn:
        out.outcome = StepOutcome::kExceptionReturn;
        out.state.r[cpu::ArchState::kPc] = stop.value & ~1u;
        break;
      case Stop::kSvc: out.outcome = StepOutcome::kSupervisorCall; break;
      case Stop::kBkpt: out.outcome = StepOutcome::kBreakpoint; break;
      case Stop::kUsageFault:
        // For example, a BX at 0x08000100 to 0x08000200 stops with PC at 0x08000200, so the step
        // itself succeeded.
        if (out.state.r[cpu::ArchState::kPc] != pc) {
          // A branch to an even address completed (EPSR.T now clear); the
          // engine reports the next instruction's INVSTATE at once.
          out.outcome = StepOutcome::kCompleted;
          if (stop.value & fault_status::kInvState) out.state.xpsr &= ~cpu::xpsr_bits::kThumb;
          break;
        }
        out.outcome = stop.value & fault_status::kInvState    ? StepOutcome::kInvalidState
                      : stop.value & fault_status::kUnaligned ? StepOutcome::kUnaligned
                      : stop.value & fault_status::kDivByZero ? StepOutcome::kDivideByZero
                      : stop.value & fault_status::kNoCp      ? StepOutcome::kNoCoprocessor
                                                              : StepOutcome::kUndefined;
        break;
      case Stop::kBusFault:
        out.outcome = StepOutcome::kBusFault;
        out.fault_address = stop.address;
        break;
      case Stop::kFetchFault:
        // The instruction after a branch out of the map: the branch completed.
        out.outcome = stop.address == pc ? StepOutcome::kPrefetchAbort : StepOutcome::kCompleted;
        out.fault_address = stop.address;
        break;
      // Shares its outcome with a real undefined instruction; the message in out.error tells them
      // apart.
      case Stop::kError:
        out.outcome = StepOutcome::kUndefined;
        out.error = stop.message;
        break;
    }
    // A store of the value already there leaves no entry, and a word store of 0x00000001 over
    // zeros appears as a single one-byte write.
    for (const auto& r : regions_)
      for (std::size_t i = 0; i < r->bytes.size(); ++i)
        if (r->bytes[i] != r->before[i]) out.writes.push_back(cpu::MemoryWrite{r->base + std::uint32_t(i), 1, r->bytes[i]});
    return out;
  }

  void new_case() override { first_step_ = true; }

 private:
  struct Region {
    std::uint32_t base;
    std::vector<std::uint8_t> bytes, before;
  };
  cpu::EngineKind kind_;
  std::unique_ptr<cpu::ExecutionEngine> engine_;
  std::vector<std::unique_ptr<Region>> regions_;
  QuietHost host_;
  bool first_step_ = true;
};

}  // namespace

std::unique_ptr<Engine> make_seam_engine(cpu::EngineKind kind) { return std::make_unique<SeamEngine>(kind); }

}  // namespace vboard::engine_diff
