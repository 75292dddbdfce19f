#pragma once
// Board pin names and the firmware-wide fatal stop.
#include <cstdint>

#include "stm32f4xx_hal.h"

inline constexpr std::uint16_t LED_Pin = GPIO_PIN_13;
#define LED_GPIO_Port GPIOC
inline constexpr std::uint16_t IA_Pin = GPIO_PIN_0;
#define IA_GPIO_Port GPIOA
inline constexpr std::uint16_t IB_Pin = GPIO_PIN_1;
#define IB_GPIO_Port GPIOA
inline constexpr std::uint16_t execute_time_Pin = GPIO_PIN_11;
#define execute_time_GPIO_Port GPIOA
inline constexpr std::uint16_t SC_Pin = GPIO_PIN_5;
#define SC_GPIO_Port GPIOB

extern "C" {
// Masks interrupts, switches the power stage off and stops for ever.
[[noreturn]] void Error_Handler(void);
void SystemClock_Config(void);
void sendFloatAndTail(UART_HandleTypeDef* huart, float ch1, float ch2, float ch3, float ch4);
}
