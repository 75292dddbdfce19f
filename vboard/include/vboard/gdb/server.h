#pragma once
// The GDB server: a TCP listener on 127.0.0.1 (never another address), one
// debugger at a time, and the loop that runs a target under it.
//
// The loop is single-threaded: the target runs in slices of virtual time,
// and the socket is polled between slices (so a Ctrl-C stops the core at
// the end of the slice it arrives in, and everything the models do stays
// deterministic between debugger actions). While the target is halted the
// loop waits for the debugger.
//
// A second client while one is attached gets an error reply to its first
// packet ("E.message", which GDB prints) and is disconnected. A client that
// disappears leaves the target halted and the server listening again; with
// `once` it ends the run instead.

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "vboard/gdb/session.h"
#include "vboard/gdb/target.h"

namespace vboard::gdb {

// A target the loop can run: Target plus running in slices.
class RunTarget : public Target {
 public:
  // Runs as the last resume() asked (or one instruction for a step) until
  // `until` at most. Returns the reason if the target stopped before, or
  // nullopt if it was still running at `until`.
  virtual std::optional<StopReason> run(std::uint64_t until) = 0;
  // Virtual time now (picoseconds).
  virtual std::uint64_t now() const = 0;
};

class Listener {
 public:
  // Binds 127.0.0.1:port (0: an ephemeral port). Throws std::runtime_error
  // naming the port and the reason.
  explicit Listener(std::uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct ServerOptions {
  bool once = false;  // the first client's end (detach, kill, disconnect) ends the server
  // Virtual time a running target advances between two polls of the socket.
  std::uint64_t slice = 1'000'000'000;  // 1 ms
  // Wall-clock limit for sending to a client that does not read (it is then
  // taken as gone), in milliseconds.
  int send_timeout_ms = 10'000;
  // Set asynchronously (by a signal handler): the run ends where it is.
  const volatile std::sig_atomic_t* stop = nullptr;
};

enum class RunEnd {
  kEndOfRun,    // the target reached `end`
  kKilled,      // the debugger killed the run
  kClientGone,  // with `once`: the debugger detached or disappeared, and the target was halted
  kStopped,     // ServerOptions::stop was set
};

class Server {
 public:
  Server(Listener& listener, RunTarget& target, ServerOptions options, std::ostream& log);
  ~Server();

  // Runs the target under the debugger until `end` (virtual time), the
  // debugger kills the run, or (with `once`) the client goes. The target
  // starts halted and waits for a debugger. `between_slices` is called after
  // every slice the target ran (the serial terminal is polled there); a
  // slice also ends at `mark`, if given, so that between_slices sees that
  // time exactly (a register dump at a time).
  RunEnd run(std::uint64_t end, const std::function<void()>& between_slices = {},
             std::optional<std::uint64_t> mark = std::nullopt);

  std::size_t clients() const { return clients_; }
  std::size_t refused() const { return refused_; }

 private:
  struct Client;
  void accept_clients();
  void drop_client(const char* why);
  bool pump_client(int timeout_ms);
  void pump_refused();
  bool flush();

  Listener& listener_;
  RunTarget& target_;
  ServerOptions options_;
  std::ostream& log_;
  std::unique_ptr<Client> client_;
  std::vector<std::unique_ptr<Client>> refused_clients_;
  bool free_running_ = false;  // detached: the target runs on without a debugger
  bool closed_ = false;        // once: no more clients
  std::size_t clients_ = 0, refused_ = 0;
};

}  // namespace vboard::gdb
