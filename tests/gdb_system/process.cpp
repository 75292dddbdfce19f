/*
 * Runs a child program with stdout and stderr on one pipe and gathers its output in memory under
 * deadlines. Both waiting methods pull data through read_some into the same buffer. Once wait
 * stores a status the child is reaped, and later calls return that value.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vboard::gdb::test {

Process::Process(const std::vector<std::string>& argv) {
  int p[2];
  // Close-on-exec drops the original pipe ends at exec; the dup2 copies lack the flag and stay
  // open.
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  fd_ = p[0];
  ::fcntl(fd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
  // A zero deadline reaps a child that has ended and kills one still running.
  if (!status_) wait(0);
  if (fd_ >= 0) ::close(fd_);
}

bool Process::read_some(int timeout_ms) {
  pollfd pf{fd_, POLLIN, 0};
  if (::poll(&pf, 1, timeout_ms) <= 0) return false;
  char buf[8192];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  output_.append(buf, std::size_t(n));
  return true;
}

std::optional<std::smatch> Process::wait_for(const std::regex& re, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (;;) {
      // Only complete lines are tried, each once: with "ab\ncd" buffered, "ab" is tested, scanned_
      // becomes 3 and "cd" waits for its newline.
      const auto nl = output_.find('\n', scanned_);
      if (nl == std::string::npos) break;
      lines_kept_.push_back(output_.substr(scanned_, nl - scanned_));
      scanned_ = nl + 1;
      std::smatch m;
      if (std::regex_search(lines_kept_.back(), m, re)) return m;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(int(left.count()))) return std::nullopt;
  }
}

int Process::wait(int timeout_ms) {
  if (status_) return *status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      while (read_some(0)) {
      }
      // Signal 15 gives -17, so no signal collides with -1 or an exit status.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2 - WTERMSIG(st);
      return *status_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      while (read_some(0)) {
      }
      status_ = -1;
      return -1;
    }
    // Output keeps the pipe from filling; poll doubles as the wait.
    if (!read_some(int(std::min<long>(left.count(), 50)))) {
      pollfd pf{fd_, POLLIN, 0};
      ::poll(&pf, 1, int(std::min<long>(left.count(), 50)));
    }
  }
}

void Process::signal(int sig) {
  // The system may reuse a reaped pid for another process.
  if (!status_) ::kill(pid_, sig);
}

}  // namespace vboard::gdb::test
