#pragma once
// A child process with its stdout and stderr on one pipe, read with
// deadlines: every wait ends, and a process still running at its deadline
// is killed, so a fault fails a test instead of hanging it.
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace vboard::gdb::test {

class Process {
 public:
  explicit Process(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads output until a line matches; the match, or nullopt at the deadline
  // or when the process ends first.
  std::optional<std::smatch> wait_for(const std::regex& line, int timeout_ms);
  // Exit status (0-255), or -1 if it had to be killed at the deadline, or
  // -2 - signal if a signal ended it.
  int wait(int timeout_ms);
  void signal(int sig);
  const std::string& output() const { return output_; }
  int pid() const { return pid_; }

 private:
  bool read_some(int timeout_ms);  // false at end of output or timeout
  int pid_ = -1;
  int fd_ = -1;
  std::string output_;
  std::size_t scanned_ = 0;  // lines before this offset were looked at
  std::optional<int> status_;
  std::vector<std::string> lines_kept_;
};

}  // namespace vboard::gdb::test
