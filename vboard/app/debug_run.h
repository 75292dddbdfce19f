#pragma once
// `vboard --gdb PORT`: the run under a GDB server.
#include <cstdint>
#include <functional>
#include <optional>

#include "vboard/board.h"

namespace vboard::app {

// Listens on 127.0.0.1:port, prints the readiness line (with the port) on
// stderr, and runs the board under the debugger until `end`, a kill, or
// (once) the end of the one session. `between_slices` runs after every
// slice the board ran, and a slice ends at `mark` too (if given). Throws
// std::runtime_error if the port cannot be had.
void run_under_gdb(Board& board, std::uint16_t port, bool once, Picoseconds end,
                   const std::function<void()>& between_slices, std::optional<Picoseconds> mark = std::nullopt);

}  // namespace vboard::app
