#pragma once
// USART1 in asynchronous mode: blocking transmit, interrupt-driven receive.
//
// Locking: `Lock` guards configuration and the set-up of a blocking send.
// Arming a reception claims the receive direction through `RxState` alone
// and never takes `Lock`: the receive interrupt re-arms from inside the
// receive-complete callback, and if it had to take `Lock` it would be
// refused whenever it pre-empted thread code that holds the lock to set up
// a send, and reception would stop for good. The two paths touch disjoint
// fields and registers (gState/TX data vs. RxState/RX interrupt enables);
// both only clear ErrorCode.
#include <cstdint>

#include "stm32f4xx_hal_def.h"

struct UART_InitTypeDef {
  std::uint32_t BaudRate;
  std::uint32_t WordLength;
  std::uint32_t StopBits;
  std::uint32_t Parity;
  std::uint32_t Mode;
  std::uint32_t HwFlowCtl;
  std::uint32_t OverSampling;
};

enum HAL_UART_StateTypeDef : std::uint32_t {
  HAL_UART_STATE_RESET = 0x00u,
  HAL_UART_STATE_READY = 0x20u,
  HAL_UART_STATE_BUSY = 0x24u,
  HAL_UART_STATE_BUSY_TX = 0x21u,
  HAL_UART_STATE_BUSY_RX = 0x22u,
  HAL_UART_STATE_BUSY_TX_RX = 0x23u,
  HAL_UART_STATE_TIMEOUT = 0xA0u,
  HAL_UART_STATE_ERROR = 0xE0u,
};

inline constexpr std::uint32_t HAL_UART_ERROR_NONE = 0x00u;
inline constexpr std::uint32_t HAL_UART_ERROR_PE = 0x01u;
inline constexpr std::uint32_t HAL_UART_ERROR_NE = 0x02u;
inline constexpr std::uint32_t HAL_UART_ERROR_FE = 0x04u;
inline constexpr std::uint32_t HAL_UART_ERROR_ORE = 0x08u;

struct UART_HandleTypeDef {
  USART_TypeDef* Instance;
  UART_InitTypeDef Init;
  const std::uint8_t* pTxBuffPtr;
  std::uint16_t TxXferSize;
  volatile std::uint16_t TxXferCount;
  std::uint8_t* pRxBuffPtr;
  std::uint16_t RxXferSize;
  volatile std::uint16_t RxXferCount;
  HAL_LockTypeDef Lock;
  volatile HAL_UART_StateTypeDef gState;   // transmit direction and handle
  volatile HAL_UART_StateTypeDef RxState;  // receive direction
  volatile std::uint32_t ErrorCode;
};

inline constexpr std::uint32_t UART_WORDLENGTH_8B = 0u;
inline constexpr std::uint32_t UART_WORDLENGTH_9B = USART_CR1_M;
inline constexpr std::uint32_t UART_STOPBITS_1 = 0x0u << USART_CR2_STOP_Pos;
inline constexpr std::uint32_t UART_STOPBITS_2 = 0x2u << USART_CR2_STOP_Pos;
inline constexpr std::uint32_t UART_PARITY_NONE = 0u;
inline constexpr std::uint32_t UART_PARITY_EVEN = USART_CR1_PCE;
inline constexpr std::uint32_t UART_PARITY_ODD = USART_CR1_PCE | USART_CR1_PS;
inline constexpr std::uint32_t UART_MODE_RX = USART_CR1_RE;
inline constexpr std::uint32_t UART_MODE_TX = USART_CR1_TE;
inline constexpr std::uint32_t UART_MODE_TX_RX = USART_CR1_TE | USART_CR1_RE;
inline constexpr std::uint32_t UART_HWCONTROL_NONE = 0u;
inline constexpr std::uint32_t UART_HWCONTROL_RTS = USART_CR3_RTSE;
inline constexpr std::uint32_t UART_HWCONTROL_CTS = USART_CR3_CTSE;
inline constexpr std::uint32_t UART_OVERSAMPLING_16 = 0u;
inline constexpr std::uint32_t UART_OVERSAMPLING_8 = USART_CR1_OVER8;

extern "C" {
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData,
                                    std::uint16_t Size, std::uint32_t Timeout);
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, std::uint8_t* pData, std::uint16_t Size);
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart);
}

namespace hal {
// BRR for 16-fold oversampling (RM0383 19.3.4): USARTDIV in hundredths,
// mantissa, fraction in sixteenths rounded to nearest. A fraction that
// rounds up to 16 carries into the mantissa, which the sum below does.
constexpr std::uint32_t uart_brr_sampling16(std::uint32_t pclk_hz, std::uint32_t baud) {
  constexpr std::uint64_t kHundredths = 100u;
  constexpr std::uint64_t kSixteenths = 16u;
  const std::uint64_t div = (static_cast<std::uint64_t>(pclk_hz) * 25u) / (4u * static_cast<std::uint64_t>(baud));
  const std::uint64_t mantissa = div / kHundredths;
  const std::uint64_t fraction = ((div - mantissa * kHundredths) * kSixteenths + kHundredths / 2u) / kHundredths;
  return static_cast<std::uint32_t>(mantissa * kSixteenths + fraction);
}
}  // namespace hal
