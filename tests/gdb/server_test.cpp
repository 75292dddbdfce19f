// The TCP side over a fake target: loopback only, an ephemeral port, one
// client at a time (a second one is told why it is refused), Ctrl-C while
// running, a client that vanishes, --gdb-once, kill and detach. Every
// socket wait has a deadline, so a fault fails the test instead of hanging.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "fake_target.h"
#include "vboard/gdb/server.h"

namespace vboard::gdb::test {
namespace {

constexpr int kDeadlineMs = 10000;
constexpr std::uint64_t kEnd = 50'000'000'000;  // 50 ms of virtual time

class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void send_raw(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // The next packet's payload (acknowledging it), or "<timeout>"/"<closed>".
  std::string next() {
    PacketReader r(1 << 16);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    for (;;) {
      while (!buffer_.empty()) {
        const char c = buffer_.front();
        buffer_.erase(0, 1);
        if (r.feed(c) == PacketReader::Event::kPacket) {
          send_raw("+");
          return rle_decode(r.payload()).value_or("<bad run-length encoding>");
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return "<timeout>";
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "<closed>";
      buffer_.append(buf, std::size_t(n));
    }
  }
  std::string ask(const std::string& payload) {
    send_raw(frame(payload));
    return next();
  }
  // True once the server has closed the connection (within the deadline).
  bool closed_by_server() {
    pollfd p{fd_, POLLIN, 0};
    char buf[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, kDeadlineMs) <= 0) return false;
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// The server's run loop on its own thread, with the result collected.
struct Running {
  FakeTarget target;
  Listener listener{0};
  std::ostringstream log;
  std::optional<RunEnd> end;
  std::thread thread;
  explicit Running(ServerOptions o = {}, std::uint64_t run_end = kEnd, std::optional<std::uint64_t> break_at = {}) {
    target.break_at = break_at;
    thread = std::thread([this, o, run_end] {
      Server s(listener, target, o, log);
      end = s.run(run_end);
    });
  }
  ~Running() {
    if (thread.joinable()) thread.join();
  }
  RunEnd finish() {
    thread.join();
    return end.value_or(RunEnd::kEndOfRun);
  }
};

TEST(GdbServer, ListensOnLoopbackOnlyAtAnEphemeralPort) {
  Listener l(0);
  EXPECT_NE(l.port(), 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(l.fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
  // The port is taken: a second listener on it says so, naming it.
  try {
    Listener again(l.port());
    FAIL() << "bound twice";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(l.port())), std::string::npos) << e.what();
  }
}

TEST(GdbServer, RefusesASecondClientWithAMessageAndKeepsTheFirst) {
  Running r;
  Client first(r.listener.port());
  ASSERT_TRUE(first.connected());
  EXPECT_EQ(first.ask("qC"), "QC1");
  Client second(r.listener.port());
  ASSERT_TRUE(second.connected());
  second.send_raw("+" + frame("qSupported"));
  const std::string refusal = second.next();
  EXPECT_EQ(refusal.substr(0, 2), "E.");
  EXPECT_NE(refusal.find("another debugger is attached"), std::string::npos) << refusal;
  EXPECT_TRUE(second.closed_by_server());
  EXPECT_EQ(first.ask("m20000000,4"), "00000000");
  first.send_raw(frame("k"));
  EXPECT_EQ(r.finish(), RunEnd::kKilled);
  EXPECT_NE(r.log.str().find("refused a debugger"), std::string::npos);
}

TEST(GdbServer, CtrlCStopsARunningTarget) {
  // A run that would take the fake target far longer than the test's
  // deadline to finish: only the interrupt stops it.
  Running r({}, ~std::uint64_t(0));
  Client c(r.listener.port());
  for (int i = 0; i < 2; ++i) {
    c.send_raw(frame("c"));
    c.send_raw("\x03");
    EXPECT_EQ(c.next().substr(0, 3), "T02");
  }
  EXPECT_EQ(c.ask("vKill;1"), "OK");
  c.close();
  EXPECT_EQ(r.finish(), RunEnd::kKilled);
}

TEST(GdbServer, BreakpointThenTheEndOfTheRunIsReportedAsAnExit) {
  Running r({}, kEnd, 5'000'000'000);
  Client c(r.listener.port());
  EXPECT_EQ(c.ask("c").substr(0, 3), "T05");
  EXPECT_EQ(r.target.now_, 5'000'000'000u);
  EXPECT_EQ(c.ask("c"), "W00");
  c.close();  // the server waits a moment for the client to hang up
  EXPECT_EQ(r.finish(), RunEnd::kEndOfRun);
  EXPECT_EQ(r.target.now_, kEnd);
}

TEST(GdbServer, AVanishedClientLeavesTheTargetHaltedAndTheServerListening) {
  // A run without end: only the disconnect can stop the target.
  Running r({}, ~std::uint64_t(0));
  {
    Client c(r.listener.port());
    EXPECT_EQ(c.ask("Z0,8000194,2"), "OK");
    c.send_raw(frame("c"));  // and gone while it runs
  }
  // The next client finds the board halted where the first left it, its
  // breakpoints gone.
  Client c(r.listener.port());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.ask("?").substr(0, 3), "T05");
  EXPECT_TRUE(r.target.breaks.empty());
  c.send_raw(frame("k"));
  EXPECT_EQ(r.finish(), RunEnd::kKilled);
  EXPECT_NE(r.log.str().find("disconnected; the board stays halted"), std::string::npos) << r.log.str();
}

TEST(GdbServer, OnceEndsTheRunWhenItsClientDisappears) {
  ServerOptions o;
  o.once = true;
  Running r(o);
  {
    Client c(r.listener.port());
    EXPECT_EQ(c.ask("qC"), "QC1");
  }
  EXPECT_EQ(r.finish(), RunEnd::kClientGone);
  EXPECT_EQ(r.target.now_, 0u);  // halted at the reset vector all along
}

TEST(GdbServer, OnceDetachRunsToTheEndAndRefusesLaterClients) {
  ServerOptions o;
  o.once = true;
  o.slice = 1'000'000'000;
  Running r(o);
  Client c(r.listener.port());
  EXPECT_EQ(c.ask("D"), "OK");
  EXPECT_EQ(r.finish(), RunEnd::kEndOfRun);
  EXPECT_EQ(r.target.now_, kEnd);
  EXPECT_GE(r.target.slices, 50);
}

}  // namespace
}  // namespace vboard::gdb::test
