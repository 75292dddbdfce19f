#include "debug_run.h"

#include <iostream>

#include "vboard/gdb/board_target.h"

namespace vboard::app {

void run_under_gdb(Board& board, std::uint16_t port, bool once, Picoseconds end,
                   const std::function<void()>& between_slices, std::optional<Picoseconds> mark) {
  gdb::Listener listener(port);
  gdb::BoardTarget target(board);
  gdb::ServerOptions options;
  options.once = once;
  // The line a script waits for before it starts the debugger.
  std::cerr << "vboard: gdb server listening on 127.0.0.1:" << listener.port() << " (target extended-remote :"
            << listener.port() << "); halted at the reset vector" << std::endl;
  gdb::Server server(listener, target, options, std::cerr);
  switch (server.run(end, between_slices, mark)) {
    case gdb::RunEnd::kEndOfRun: break;
    case gdb::RunEnd::kKilled: std::cerr << "vboard: run killed by the debugger" << std::endl; break;
    case gdb::RunEnd::kClientGone: std::cerr << "vboard: the debugger session ended (--gdb-once)" << std::endl; break;
  }
}

}  // namespace vboard::app
