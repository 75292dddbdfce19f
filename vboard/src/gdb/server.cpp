#include "vboard/gdb/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vboard::gdb {
namespace {

constexpr int kBacklog = 4;
constexpr int kIdlePollMs = 500;
// A refused client gets this long to send the packet its refusal answers.
constexpr auto kRefusedGrace = std::chrono::seconds(5);
constexpr std::size_t kRefusedPacketLimit = 1024;
constexpr auto kExitGrace = std::chrono::seconds(2);
constexpr char kBusyMessage[] = "E.vboard: another debugger is attached to this board; one at a time";
constexpr char kClosedMessage[] = "E.vboard: this board took its one debugger session (--gdb-once)";

std::string peer_name(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

Listener::Listener(std::uint16_t port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw std::runtime_error("--gdb " + std::to_string(port) + ": cannot create a socket: " + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only: the board is never reachable from outside
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, kBacklog) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("--gdb " + std::to_string(port) + ": cannot listen on " + where + ": " + why);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

struct Server::Client {
  int fd = -1;
  std::string peer;
  std::unique_ptr<Session> session;                  // the attached client
  PacketReader reader{kRefusedPacketLimit};          // a refused one
  const char* refusal = nullptr;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
};

Server::Server(Listener& listener, RunTarget& target, ServerOptions options, std::ostream& log)
    : listener_(listener), target_(target), options_(options), log_(log) {}

Server::~Server() = default;

void Server::accept_clients() {
  for (;;) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int fd = ::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: none waiting (or a transient error: try at the next poll)
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->peer = peer_name(a);
    if (client_ || closed_) {
      ++refused_;
      c->refusal = client_ ? kBusyMessage : kClosedMessage;
      log_ << "vboard: refused a debugger from " << c->peer << ": "
           << (client_ ? "one is attached already" : "the one session of --gdb-once is over") << "\n";
      refused_clients_.push_back(std::move(c));
      continue;
    }
    ++clients_;
    c->session = std::make_unique<Session>(target_);
    client_ = std::move(c);
    // A debugger that attaches to a board running on its own halts it where
    // it is, as a probe does.
    free_running_ = false;
    log_ << "vboard: debugger attached from " << client_->peer << "\n";
  }
}

void Server::pump_refused() {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < refused_clients_.size();) {
    Client& c = *refused_clients_[i];
    bool done = now - c.since > kRefusedGrace;
    char buf[512];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        done = true;
        break;
      }
      if (n < 0) break;
      for (ssize_t k = 0; k < n && !done; ++k) {
        const auto e = c.reader.feed(buf[k]);
        if (e == PacketReader::Event::kPacket || e == PacketReader::Event::kBadPacket) {
          std::string reply(1, '+');
          reply += frame(c.refusal);
          [[maybe_unused]] const ssize_t w = ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          done = true;
        }
      }
      if (done) break;
    }
    if (done)
      refused_clients_.erase(refused_clients_.begin() + std::ptrdiff_t(i));
    else
      ++i;
  }
}

bool Server::flush() {
  if (!client_) return false;
  const std::string out = client_->session->take_output();
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.send_timeout_ms);
  while (sent < out.size()) {
    const ssize_t n = ::send(client_->fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{client_->fd, POLLOUT, 0};
      ::poll(&p, 1, int(left.count()));
      continue;
    }
    return false;
  }
  return true;
}

void Server::drop_client(const char* why) {
  log_ << "vboard: debugger " << why << "\n";
  target_.remove_all_breaks();
  client_.reset();
}

// Reads what the client sent (waiting up to timeout_ms for something to
// happen on any socket) and answers it. False if the client went away.
bool Server::pump_client(int timeout_ms) {
  std::vector<pollfd> fds;
  fds.push_back({listener_.fd(), POLLIN, 0});
  if (client_) fds.push_back({client_->fd, POLLIN, 0});
  for (const auto& r : refused_clients_) fds.push_back({r->fd, POLLIN, 0});
  if (!refused_clients_.empty() && (timeout_ms < 0 || timeout_ms > kIdlePollMs)) timeout_ms = kIdlePollMs;
  const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeout_ms);
  if (ready < 0 && errno != EINTR) throw std::runtime_error(std::string("gdb server: poll: ") + std::strerror(errno));
  if (!refused_clients_.empty()) pump_refused();
  // The attached client first: if it has gone, a client connecting at the
  // same time takes its place at the next poll instead of being refused.
  if (client_ && fds.size() >= 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(client_->fd, buf, sizeof buf, 0);
      if (n > 0) {
        // Acknowledge at once: GDB sends its '+' and its next packet in
        // separate small writes, and with a delayed ACK here (about 40 ms
        // on Linux) each stop and resume would wait for it.
        const int one = 1;
        ::setsockopt(client_->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        client_->session->receive(std::string_view(buf, std::size_t(n)));
        if (!flush()) return false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;  // closed, or reset
    }
  }
  if (fds[0].revents & POLLIN) accept_clients();
  return true;
}

RunEnd Server::run(std::uint64_t end, const std::function<void()>& between_slices,
                   std::optional<std::uint64_t> mark) {
  for (;;) {
    if (options_.stop && *options_.stop) {
      if (client_) drop_client("left: the run was stopped");
      return RunEnd::kStopped;
    }
    const bool running = client_ ? client_->session->running() : free_running_;
    if (running) {
      if (target_.now() >= end) {
        if (client_) {
          client_->session->stopped(StopReason{StopReason::Kind::kExited});
          // The client gets a moment to take the exit in and hang up, so
          // that it does not see the connection reset under it.
          const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
          while (flush() && std::chrono::steady_clock::now() < deadline && pump_client(kIdlePollMs / 5)) {
          }
        }
        return RunEnd::kEndOfRun;
      }
      std::uint64_t until = std::min(end, (target_.now() / options_.slice + 1) * options_.slice);
      if (mark && *mark > target_.now()) until = std::min(until, *mark);
      const auto stop = target_.run(until);
      if (between_slices) between_slices();
      if (stop) {
        if (client_) {
          client_->session->stopped(*stop);
          if (!flush()) {
            drop_client("connection lost");
            if (options_.once) return RunEnd::kClientGone;
          }
        } else if (stop->kind == StopReason::Kind::kFault) {
          return RunEnd::kEndOfRun;  // locked up with nobody to look at it: the run ends as without a debugger
        }
      }
    }
    // The socket: a quick look while running, a wait while halted.
    const bool still_running = client_ ? client_->session->running() : free_running_;
    const bool alive = pump_client(still_running ? 0 : kIdlePollMs);
    if (!client_) {
      if (closed_ && !free_running_) return RunEnd::kClientGone;
      continue;
    }
    Session& s = *client_->session;
    if (s.end_requested()) {
      flush();
      drop_client("killed the run");
      return RunEnd::kKilled;
    }
    if (s.detached()) {
      flush();
      if (s.killed()) {
        drop_client("detached after killing the run");
        return RunEnd::kKilled;
      }
      drop_client("detached; the run goes on");
      free_running_ = true;
      if (options_.once) closed_ = true;
      continue;
    }
    if (!alive) {
      const bool killed = s.killed();
      drop_client(killed ? "disconnected after killing the run" : "disconnected; the board stays halted");
      if (killed) return RunEnd::kKilled;
      if (options_.once) return RunEnd::kClientGone;
    }
  }
}

}  // namespace vboard::gdb
