#pragma once
// Fixture for host builds of the firmware: every register block and every
// firmware global back to its reset value before each test, a virtual
// millisecond tick, the frames handed to HAL_UART_Transmit, and a way to
// run code that ends in a stop state.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "main.h"

namespace fw_test {

struct TransmitCall {
  UART_HandleTypeDef* huart;
  std::vector<std::uint8_t> bytes;
  std::uint32_t timeout;
};

// Harness state shared with the C-linkage hooks (HAL_GetTick and the
// HAL_UART_Transmit wrapper), which cannot carry an object.
struct Harness {
  bool tick_advances_on_read = false;  // each HAL_GetTick() call is one more millisecond
  std::vector<TransmitCall> transmits;
};
Harness& harness();

// Firmware globals and host register blocks as after a reset.
void reset_board();

// Runs `body`; true if it ended in a stop state (the endless loop of
// Error_Handler, a fault handler, ...), false if it returned.
bool ends_in_stop(const std::function<void()>& body);

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_board(); }
};

}  // namespace fw_test
