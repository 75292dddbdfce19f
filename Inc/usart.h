#pragma once
// Serial port USART1 and the one-byte enable command.
#include <cstdint>

#include "main.h"

inline constexpr std::uint16_t RXBUFFERSIZE = 1;
inline constexpr std::uint8_t COMMAND_ENABLE = 0x01;

extern "C" {
extern UART_HandleTypeDef huart1;
extern volatile std::uint8_t enable;  // 1 after the byte 0x01, 0 after any other
extern std::uint8_t RxBuffer[RXBUFFERSIZE];
void MX_USART1_UART_Init(void);
}
