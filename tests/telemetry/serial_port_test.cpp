// Serial port: errors a person can act on, and raw reads and writes through
// a pseudo-terminal pair standing in for the board.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "telemetry/serial_port.h"

namespace {

using telemetry::SerialError;
using telemetry::SerialPort;

std::string error_of(void (*open)(const std::string&), const std::string& path) {
  try {
    open(path);
  } catch (const SerialError& e) {
    return e.what();
  }
  return "";
}

TEST(SerialPortTest, OpenErrorsNameThePathAndTheProblem) {
  const std::string file = ::testing::TempDir() + "not_a_tty";
  std::fclose(std::fopen(file.c_str(), "w"));
  auto device = [](const std::string& p) { SerialPort::open_device(p); };
  auto pty = [](const std::string& p) { SerialPort::open_pty(p); };
  EXPECT_EQ(error_of(device, "/dev/ttyUSB_missing"), "no such device /dev/ttyUSB_missing");
  EXPECT_EQ(error_of(pty, "/dev/pts/999999"), "no such device /dev/pts/999999");
  EXPECT_EQ(error_of(device, file), file + " is not a serial device or terminal");
  std::remove(file.c_str());
}

class PtyPair : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256];
    ASSERT_EQ(openpty(&board_, &client_side_, name, nullptr, nullptr), 0);
    path_ = name;
  }
  void TearDown() override {
    if (board_ >= 0) close(board_);
    close(client_side_);
  }
  int board_ = -1, client_side_ = -1;
  std::string path_;
};

TEST_F(PtyPair, RawBytesPassBothWaysAndHangUpEndsTheStream) {
  SerialPort port = SerialPort::open_pty(path_);
  // Bytes a cooked terminal would translate or swallow: CR, ^C, ^S, ^D.
  const std::uint8_t frame[] = {0x0D, 0x03, 0x13, 0x04, 0x0A, 0x00, 0x00, 0x80, 0x7F};
  ASSERT_EQ(write(board_, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  std::uint8_t got[32];
  std::size_t n = 0;
  while (n < sizeof frame) {
    const long r = port.read(got + n, sizeof got - n, 1000);
    ASSERT_GT(r, 0);
    n += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(std::memcmp(got, frame, sizeof frame), 0);

  port.write_byte(0x01);
  port.write_byte(0x00);
  // The two bytes were written one at a time: a read may return either alone.
  std::uint8_t cmd[2];
  std::size_t got_cmd = 0;
  while (got_cmd < sizeof cmd) {
    const ssize_t r = read(board_, cmd + got_cmd, sizeof cmd - got_cmd);
    ASSERT_GT(r, 0);
    got_cmd += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(cmd[0], 0x01);
  EXPECT_EQ(cmd[1], 0x00);

  EXPECT_EQ(port.read(got, sizeof got, 0), 0);  // nothing pending: no wait
  close(board_);
  board_ = -1;
  EXPECT_EQ(port.read(got, sizeof got, 1000), -1);
}

TEST_F(PtyPair, DeviceRateIsSetThroughTermios2) {
  // A pty accepts any rate through termios2 and reports it back, which is
  // what the adapter path checks.
  SerialPort port = SerialPort::open_device(path_, 500000);
  EXPECT_EQ(port.baud(), 500000u);
}

}  // namespace
