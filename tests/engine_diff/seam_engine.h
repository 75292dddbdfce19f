#pragma once
// An execution engine behind the board's seam (vboard/cpu/engine.h), seen by
// the differential harness one instruction at a time: run(host, 1) over the
// case's memory, mapped as flat RAM. Its memory writes are the bytes that
// changed (the seam does not report stores), so the harness compares their
// effect rather than the write list.
#include <memory>

#include "harness.h"
#include "vboard/cpu/engine.h"

namespace vboard::engine_diff {

std::unique_ptr<Engine> make_seam_engine(cpu::EngineKind kind);

}  // namespace vboard::engine_diff
