// termios2 comes from the kernel's own headers; glibc's <termios.h> declares
// a conflicting struct termios, so this file includes only the asm headers.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "telemetry/serial_port.h"

namespace telemetry {
namespace {

// A rate the adapter rounds by more than this fraction is a refusal: the
// UART tolerates about 2 % between the two ends.
constexpr double kMaxRateError = 0.02;

// Returns a valid descriptor that the caller must close, or throws. O_NOCTTY keeps the port from
// becoming the controlling terminal, O_CLOEXEC keeps it from being inherited by programs started
// later.
int open_raw(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == ENOENT || err == ENODEV || err == ENXIO) throw SerialError("no such device " + path);
  if (err == EACCES) {
    throw SerialError("permission denied on " + path + ": add your user to the group that owns it (often dialout)");
  }
  if (err == EBUSY) throw SerialError(path + " is busy: another program has it open");
  throw SerialError("cannot open " + path + ": " + std::strerror(err));
}

// Reads the current settings into tio and edits them there; the device changes only when apply()
// is called. On failure it closes fd itself, as no SerialPort owns it yet.
void make_raw(int fd, const std::string& path, termios2& tio) {
  if (::ioctl(fd, TCGETS2, &tio) != 0) {
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == ENOTTY || err == EINVAL) throw SerialError(path + " is not a serial device or terminal");
    throw SerialError("cannot read the settings of " + path + ": " + std::strerror(err));
  }
  // Raw 8N1: no line editing, echo, signals, character translation or flow
  // control; a read returns whatever has arrived.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  // CREAD enables the receiver; CLOCAL ignores the modem control lines, so a missing carrier does
  // not matter.
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  // With both at 0 a read returns at once, even with no data. The waiting is done by poll() in
  // read().
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
}

// `what` names the refused setting in the message. Closes fd on failure, like make_raw().
void apply(int fd, const std::string& path, const termios2& tio, const char* what) {
  if (::ioctl(fd, TCSETS2, &tio) != 0) {
    const int err = errno;
    ::close(fd);
    throw SerialError(std::string("the port ") + path + " refused " + what + ": " + std::strerror(err));
  }
}

}  // namespace

SerialPort SerialPort::open_device(const std::string& path, unsigned baud) {
  const int fd = open_raw(path);
  termios2 tio{};
  make_raw(fd, path, tio);
  // Both the output and the input speed codes are replaced by BOTHER, which makes the kernel take
  // the rates from c_ispeed and c_ospeed as plain numbers. The baud rate thus need not be one of
  // the predefined ones.
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  const std::string rate = std::to_string(baud) + " baud";
  apply(fd, path, tio, rate.c_str());
  termios2 check{};
  // A driver may accept the request and still settle on another rate, so the settings are read
  // back. For 921600 baud the deviation may be up to 18432.
  if (::ioctl(fd, TCGETS2, &check) != 0 ||
      std::abs(static_cast<double>(check.c_ospeed) - baud) > kMaxRateError * baud) {
    ::close(fd);
    throw SerialError("the port " + path + " refused " + rate + " (it runs at " + std::to_string(check.c_ospeed) +
                      " baud): use an adapter that supports it");
  }
  // Keeps the rate read back, not the one requested. From here on the object owns fd.
  return SerialPort(fd, path, check.c_ospeed);
}

// Leaves the speed settings as they are and records a baud rate of 0.
SerialPort SerialPort::open_pty(const std::string& path) {
  const int fd = open_raw(path);
  termios2 tio{};
  make_raw(fd, path, tio);
  apply(fd, path, tio, "raw mode");
  return SerialPort(fd, path, 0);
}

SerialPort::SerialPort(SerialPort&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), baud_(o.baud_) {
  // -1 marks an object with nothing to close. Without it both objects would close the same
  // descriptor.
  o.fd_ = -1;
}

SerialPort& SerialPort::operator=(SerialPort&& o) noexcept {
  // Self-assignment would otherwise close the descriptor still in use.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    baud_ = o.baud_;
    o.fd_ = -1;
  }
  return *this;
}

SerialPort::~SerialPort() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns the number of bytes read, 0 if nothing came in time or a signal interrupted, and -1 once
// the other side is gone. A caller can thus go on after 0 and stop at -1; other errors throw. A
// negative timeout waits without limit.
long SerialPort::read(std::uint8_t* buffer, std::size_t size, int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return 0;
    throw SerialError("waiting for data on " + path_ + ": " + std::strerror(errno));
  }
  if (ready == 0) return 0;
  const ssize_t n = ::read(fd_, buffer, size);
  if (n > 0) return n;
  // poll() has just reported the descriptor ready, so zero bytes are taken as a hangup and not as
  // an idle line.
  if (n == 0 || errno == EIO) return -1;  // EIO: the pty's other side closed
  if (errno == EAGAIN || errno == EINTR) return 0;
  throw SerialError("reading " + path_ + ": " + std::strerror(errno));
}

void SerialPort::write_byte(std::uint8_t byte) {
  for (;;) {
    const ssize_t n = ::write(fd_, &byte, 1);
    if (n == 1) return;
    // Interrupted before anything was written, so the retry cannot send the byte twice.
    if (n < 0 && errno == EINTR) continue;
    throw SerialError("writing to " + path_ + ": " + std::strerror(errno));
  }
}

}  // namespace telemetry
