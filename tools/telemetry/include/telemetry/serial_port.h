#pragma once
// A serial line to the drive: a USB-serial adapter (raw 8N1, no flow
// control, an arbitrary rate through the Linux termios2 BOTHER interface)
// or the virtual board's pseudo-terminal (raw, no rate).

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace telemetry {

inline constexpr unsigned kDriveBaud = 500000;

class SerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SerialPort {
 public:
  // Opens a serial device and sets `baud`; throws SerialError with a message
  // a person can act on (missing device, no permission, rate refused).
  static SerialPort open_device(const std::string& path, unsigned baud = kDriveBaud);
  // Opens a pseudo-terminal (the virtual board's) in raw mode.
  static SerialPort open_pty(const std::string& path);

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  // Waits up to `timeout_ms` for data and reads what is there. Returns the
  // byte count, 0 on timeout, -1 when the other end has gone (hang-up).
  long read(std::uint8_t* buffer, std::size_t size, int timeout_ms);
  void write_byte(std::uint8_t byte);
  const std::string& path() const { return path_; }
  // The rate the driver reports after configuration (0 for a pty).
  unsigned baud() const { return baud_; }

 private:
  SerialPort(int fd, std::string path, unsigned baud) : fd_(fd), path_(std::move(path)), baud_(baud) {}
  int fd_ = -1;
  std::string path_;
  unsigned baud_ = 0;
};

}  // namespace telemetry
