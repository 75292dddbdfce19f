#include "debug_run.h"

#include <csignal>
#include <iostream>

#include "vboard/gdb/board_target.h"

namespace vboard::app {
namespace {
volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_stop_signal(int) { g_stop = 1; }
}  // namespace

void run_under_gdb(Board& board, std::uint16_t port, bool once, Picoseconds end,
                   const std::function<void()>& between_slices, std::optional<Picoseconds> mark) {
  gdb::Listener listener(port);
  gdb::BoardTarget target(board);
  gdb::ServerOptions options;
  options.once = once;
  // Ctrl-C or a termination request in vboard's own terminal (the board
  // may wait for a debugger for ever) ends the run with its outputs written.
  g_stop = 0;
  options.stop = &g_stop;
  struct sigaction action {}, old_int{}, old_term{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &old_int);
  sigaction(SIGTERM, &action, &old_term);
  // The line a script waits for before it starts the debugger.
  std::cerr << "vboard: gdb server listening on 127.0.0.1:" << listener.port() << " (target extended-remote :"
            << listener.port() << "); halted at the reset vector" << std::endl;
  gdb::Server server(listener, target, options, std::cerr);
  switch (server.run(end, between_slices, mark)) {
    case gdb::RunEnd::kEndOfRun: break;
    case gdb::RunEnd::kKilled: std::cerr << "vboard: run killed by the debugger" << std::endl; break;
    case gdb::RunEnd::kClientGone: std::cerr << "vboard: the debugger session ended (--gdb-once)" << std::endl; break;
    case gdb::RunEnd::kStopped: std::cerr << "vboard: interrupted; the run ends here" << std::endl; break;
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
}

}  // namespace vboard::app
