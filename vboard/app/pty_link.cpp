/*
 * Carries bytes both ways through the non-blocking master side of a pseudo-terminal. send()
 * appends to a queue that flush() drains from the front, and blocked_ links the two by recording
 * that the last write was refused. There is no background work, so the caller has to call flush()
 * and receive() regularly.
 */
#include "pty_link.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace vboard::cli {

PtyLink::PtyLink(std::size_t queue_limit) : limit_(queue_limit) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || !ptsname(master_)) {
    if (master_ >= 0) ::close(master_);
    throw std::runtime_error("cannot open a pseudo-terminal");
  }
  path_ = ptsname(master_);
  slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios tio{};
  if (slave_ >= 0 && tcgetattr(slave_, &tio) == 0) {
    // Raw mode turns off echo and newline translation, which would alter binary data.
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
  }
  stats_.queue_limit = limit_;
}

PtyLink::~PtyLink() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void PtyLink::send(std::uint8_t byte) {
  if (queue_.size() >= limit_) {
    // A full queue gets one attempt to make room, unless the terminal has already refused since
    // the last flush.
    if (!blocked_) flush();
    if (queue_.size() >= limit_) {
      ++stats_.dropped;
      return;
    }
  }
  queue_.push_back(byte);
  stats_.queued_max = std::max<std::uint64_t>(stats_.queued_max, queue_.size());
  // Write in blocks of a few characters rather than one system call a byte.
  constexpr std::size_t kBlock = 64;
  if (!blocked_ && queue_.size() >= kBlock) flush();
}

void PtyLink::flush() {
  blocked_ = false;
  std::uint8_t buf[4096];
  while (!queue_.empty()) {
    const std::size_t n = std::min(queue_.size(), sizeof buf);
    std::copy_n(queue_.begin(), n, buf);
    const ssize_t w = ::write(master_, buf, n);
    if (w <= 0) {
      blocked_ = true;  // the terminal's buffer is full (EAGAIN): the bytes wait for the next flush
      return;
    }
    // A write may take fewer bytes than offered; only those are removed, and the loop offers the
    // rest again.
    queue_.erase(queue_.begin(), queue_.begin() + w);
    stats_.written += std::uint64_t(w);
  }
}

std::vector<std::uint8_t> PtyLink::receive() {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[256];
  for (;;) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;  // nothing written (EAGAIN), or no terminal side (EIO)
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

PtyLink::Stats PtyLink::stats() const {
  Stats s = stats_;
  s.queued = queue_.size();
  return s;
}

}  // namespace vboard::cli
