#pragma once
// An execution engine behind the board's seam (vboard/cpu/engine.h), seen by
// the differential harness one instruction at a time: run(host, 1) over the
// case's memory, mapped as flat RAM. Its memory writes are the bytes that
// changed (the seam does not report stores), so the harness compares their
// effect rather than the write list.
#include <memory>

#include "harness.h"
#include "vboard/cpu/engine.h"
#include "vboard/cycle_model.h"

namespace vboard::engine_diff {

// A host with nothing to do: every block runs, FP access is granted and no
// trap is enabled (as in Unicorn, the reference) unless a test asks for them.
class QuietHost : public cpu::EngineHost {
 public:
  const BlockInfo& block_start(std::uint32_t address, std::uint32_t size) override {
    info_.address = address;
    info_.size = size;
    return info_;
  }
  void retire(std::uint64_t, std::uint64_t) override {}
  bool fp_access_enabled() const override { return fp; }
  bool unaligned_trap() const override { return traps; }
  bool divide_by_zero_trap() const override { return traps; }
  bool fp = true, traps = false;

 private:
  BlockInfo info_;
};

std::unique_ptr<Engine> make_seam_engine(cpu::EngineKind kind);

}  // namespace vboard::engine_diff
