// Telemetry frames out, enable commands in, and reception that stays armed.
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "firmware_fixture.h"
#include "stm32f4xx_it.h"
#include "system_stm32f4xx.h"
#include "usart.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class Serial : public fw_test::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    SystemCoreClock = 100'000'000u;
    MX_USART1_UART_Init();
    // An idle transmitter: data register empty, transmission complete.
    USART1->SR = USART_SR_TXE | USART_SR_TC;
  }

  // A byte completes in the receiver and the USART1 interrupt runs.
  static void receive(std::uint8_t byte, std::uint32_t extra_flags = 0) {
    USART1->DR = byte;
    USART1->SR = USART1->SR | USART_SR_RXNE | extra_flags;
    USART1_IRQHandler();
    // Reading DR cleared RXNE and the error flags on the device.
    USART1->SR = USART1->SR & ~(USART_SR_RXNE | USART_SR_PE | USART_SR_FE | USART_SR_NE | USART_SR_ORE);
  }

  static bool reception_armed() {
    constexpr std::uint32_t kReceiveInterrupts = USART_CR1_RXNEIE | USART_CR1_PEIE;
    return huart1.RxState == HAL_UART_STATE_BUSY_RX && (USART1->CR1 & kReceiveInterrupts) == kReceiveInterrupts &&
           (USART1->CR3 & USART_CR3_EIE) != 0u;
  }
};

struct FrameCase {
  const char* name;
  std::array<float, 4> channels;
  Bytes frame;
};

TEST_F(Serial, FrameIsFourLittleEndianFloatsAndTheInfinityTail) {
  const float inf = std::numeric_limits<float>::infinity();
  const FrameCase cases[] = {
      {"zeros", {0.0f, 0.0f, 0.0f, 0.0f},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x7F}},
      {"one and minus one and a half", {1.0f, -1.5f, 0.0f, -0.0f},
       {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0xC0, 0xBF, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x7F}},
      {"infinity and NaN unchanged", {inf, -inf, std::numeric_limits<float>::quiet_NaN(), 3.02f},
       {0x00, 0x00, 0x80, 0x7F, 0x00, 0x00, 0x80, 0xFF, 0x00, 0x00, 0xC0, 0x7F, 0xAE, 0x47, 0x41, 0x40,
        0x00, 0x00, 0x80, 0x7F}},
  };
  for (const auto& c : cases) {
    fw_test::harness().transmits.clear();
    sendFloatAndTail(&huart1, c.channels[0], c.channels[1], c.channels[2], c.channels[3]);
    ASSERT_EQ(fw_test::harness().transmits.size(), 1u) << c.name;
    const auto& call = fw_test::harness().transmits.front();
    EXPECT_EQ(call.huart, &huart1);
    EXPECT_EQ(call.bytes, c.frame) << c.name;
    EXPECT_EQ(call.timeout, HAL_MAX_DELAY);
    // Returned only after the send: last byte in DR, transmitter ready.
    EXPECT_EQ(USART1->DR, 0x7Fu);
    EXPECT_EQ(huart1.gState, HAL_UART_STATE_READY);
    EXPECT_EQ(huart1.Lock, HAL_UNLOCKED);
  }
}

TEST_F(Serial, ReceivedByteSetsOrClearsTheEnableFlagAndReArms) {
  ASSERT_EQ(HAL_UART_Receive_IT(&huart1, RxBuffer, RXBUFFERSIZE), HAL_OK);
  const struct {
    std::uint8_t byte;
    std::uint8_t enable_after;
  } cases[] = {{0x01, 1}, {0x01, 1}, {0x00, 0}, {0x01, 1}, {0x02, 0}, {0x01, 1},
               {0x31, 0}, {0x01, 1}, {0x30, 0}, {0x01, 1}, {0xFF, 0}};
  for (const auto& c : cases) {
    receive(c.byte);
    EXPECT_EQ(enable, c.enable_after) << int{c.byte};
    EXPECT_EQ(RxBuffer[0], c.byte);
    EXPECT_TRUE(reception_armed()) << int{c.byte};
  }
  // Receiving never sends anything.
  EXPECT_TRUE(fw_test::harness().transmits.empty());
}

TEST_F(Serial, ReArmSucceedsWhileThreadModeHoldsTheLockToSetUpASend) {
  ASSERT_EQ(HAL_UART_Receive_IT(&huart1, RxBuffer, RXBUFFERSIZE), HAL_OK);
  // The main loop is inside HAL_UART_Transmit between taking the lock and
  // writing the first byte when the receive interrupt falls.
  huart1.Lock = HAL_LOCKED;
  huart1.gState = HAL_UART_STATE_BUSY_TX;
  receive(0x01);
  EXPECT_EQ(enable, 1);
  EXPECT_TRUE(reception_armed());
  // The send's lock and state are left as the interrupted code holds them.
  EXPECT_EQ(huart1.Lock, HAL_LOCKED);
  EXPECT_EQ(huart1.gState, HAL_UART_STATE_BUSY_TX);
  // And the next byte is still taken.
  receive(0x00);
  EXPECT_EQ(enable, 0);
  EXPECT_TRUE(reception_armed());
}

TEST_F(Serial, ArmingTwiceIsRefusedAsBusy) {
  EXPECT_EQ(HAL_UART_Receive_IT(&huart1, RxBuffer, RXBUFFERSIZE), HAL_OK);
  EXPECT_EQ(HAL_UART_Receive_IT(&huart1, RxBuffer, RXBUFFERSIZE), HAL_BUSY);
}

TEST_F(Serial, ReceiveErrorsDeliverTheByteAndReceptionGoesOn) {
  ASSERT_EQ(HAL_UART_Receive_IT(&huart1, RxBuffer, RXBUFFERSIZE), HAL_OK);
  receive(0x01, USART_SR_ORE);  // overrun: the kept byte is handled
  EXPECT_EQ(enable, 1);
  EXPECT_TRUE(reception_armed());
  EXPECT_EQ(huart1.ErrorCode, HAL_UART_ERROR_NONE);
  receive(0x00, USART_SR_FE);  // line break: 0x00 with a framing error
  EXPECT_EQ(enable, 0);
  EXPECT_TRUE(reception_armed());
  receive(0x01, USART_SR_NE);
  EXPECT_EQ(enable, 1);
  EXPECT_TRUE(reception_armed());
}

// An overrun that completed after the previous call's SR read survives that
// call's clearing sequence and raises the interrupt with no byte waiting.
TEST_F(Serial, AnOverrunWithoutAByteLeavesReceptionArmed) {
  ASSERT_EQ(HAL_UART_Receive_IT(&huart1, RxBuffer, RXBUFFERSIZE), HAL_OK);
  receive(0x01);
  USART1->SR = USART1->SR | USART_SR_ORE;
  USART1_IRQHandler();
  EXPECT_EQ(enable, 1);
  EXPECT_TRUE(reception_armed());
  EXPECT_EQ(huart1.ErrorCode, HAL_UART_ERROR_NONE);
  USART1->SR = USART1->SR & ~USART_SR_ORE;
  receive(0x00);
  EXPECT_EQ(enable, 0);
  EXPECT_TRUE(reception_armed());
}

TEST_F(Serial, ByteWaitingBeforeTheFirstArmingIsHandledOnceArmed) {
  USART1->DR = 0x01;
  USART1->SR = USART1->SR | USART_SR_RXNE | USART_SR_ORE;
  USART1_IRQHandler();  // not armed: nothing happens
  EXPECT_EQ(enable, 0);
  ASSERT_EQ(HAL_UART_Receive_IT(&huart1, RxBuffer, RXBUFFERSIZE), HAL_OK);
  USART1_IRQHandler();
  EXPECT_EQ(enable, 1);
  EXPECT_TRUE(reception_armed());
}

TEST_F(Serial, TransmitRefusesWhileLockedAndTimesOutOnAStuckTransmitter) {
  const std::uint8_t data[2] = {1, 2};
  huart1.Lock = HAL_LOCKED;
  EXPECT_EQ(HAL_UART_Transmit(&huart1, data, 2, 10), HAL_BUSY);
  huart1.Lock = HAL_UNLOCKED;
  USART1->SR = 0;  // TXE never comes
  fw_test::harness().tick_advances_on_read = true;
  EXPECT_EQ(HAL_UART_Transmit(&huart1, data, 2, 10), HAL_TIMEOUT);
  EXPECT_EQ(huart1.gState, HAL_UART_STATE_READY);
  EXPECT_EQ(huart1.Lock, HAL_UNLOCKED);
}

}  // namespace
