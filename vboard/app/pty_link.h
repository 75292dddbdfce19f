#pragma once
// The serial line on a pseudo-terminal (vboard --pty). TX bytes are queued
// and written as the terminal takes them: when nobody reads, the terminal's
// buffer fills and the bytes wait here, up to a bound; beyond it the oldest
// waiting bytes are kept and new ones dropped and counted, never silently.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vboard::cli {

class PtyLink {
 public:
  // Opens the master side non-blocking and the terminal side in raw mode
  // (held open so the line survives clients that open and close it).
  // Throws std::runtime_error if no pseudo-terminal can be had.
  explicit PtyLink(std::size_t queue_limit);
  ~PtyLink();
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;

  const std::string& path() const { return path_; }
  // Queues one TX byte and writes what the terminal takes.
  void send(std::uint8_t byte);
  // Writes queued bytes as far as the terminal takes them. Once the terminal
  // refuses, send() only queues until the next flush (the caller's poll).
  void flush();
  // Bytes a program wrote to the terminal since the last call.
  std::vector<std::uint8_t> receive();

  struct Stats {
    std::uint64_t written = 0;  // taken by the terminal
    std::uint64_t queued_max = 0;
    std::uint64_t dropped = 0;  // beyond the queue's bound
    std::size_t queued = 0;     // waiting now
    std::size_t queue_limit = 0;
  };
  Stats stats() const;

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::deque<std::uint8_t> queue_;
  std::size_t limit_;
  bool blocked_ = false;
  Stats stats_;
};

}  // namespace vboard::cli
