#pragma once
// GPIO: pin configuration and single-store pin writes.
#include <cstdint>

#include "stm32f4xx_hal_def.h"

struct GPIO_InitTypeDef {
  std::uint32_t Pin;        // mask of GPIO_PIN_x
  std::uint32_t Mode;       // GPIO_MODE_x
  std::uint32_t Pull;       // GPIO_NOPULL / GPIO_PULLUP / GPIO_PULLDOWN
  std::uint32_t Speed;      // GPIO_SPEED_FREQ_x
  std::uint32_t Alternate;  // alternate function number, AF modes only
};

enum GPIO_PinState : std::uint32_t { GPIO_PIN_RESET = 0u, GPIO_PIN_SET = 1u };

inline constexpr std::uint16_t GPIO_PIN_0 = 1u << 0;
inline constexpr std::uint16_t GPIO_PIN_1 = 1u << 1;
inline constexpr std::uint16_t GPIO_PIN_2 = 1u << 2;
inline constexpr std::uint16_t GPIO_PIN_3 = 1u << 3;
inline constexpr std::uint16_t GPIO_PIN_4 = 1u << 4;
inline constexpr std::uint16_t GPIO_PIN_5 = 1u << 5;
inline constexpr std::uint16_t GPIO_PIN_6 = 1u << 6;
inline constexpr std::uint16_t GPIO_PIN_7 = 1u << 7;
inline constexpr std::uint16_t GPIO_PIN_8 = 1u << 8;
inline constexpr std::uint16_t GPIO_PIN_9 = 1u << 9;
inline constexpr std::uint16_t GPIO_PIN_10 = 1u << 10;
inline constexpr std::uint16_t GPIO_PIN_11 = 1u << 11;
inline constexpr std::uint16_t GPIO_PIN_12 = 1u << 12;
inline constexpr std::uint16_t GPIO_PIN_13 = 1u << 13;
inline constexpr std::uint16_t GPIO_PIN_14 = 1u << 14;
inline constexpr std::uint16_t GPIO_PIN_15 = 1u << 15;

// Mode: MODER value in bits 0..1, open-drain output type in bit 4.
inline constexpr std::uint32_t GPIO_MODE_MODER_Msk = 0x3u;
inline constexpr std::uint32_t GPIO_MODE_OPEN_DRAIN = 1u << 4;
inline constexpr std::uint32_t GPIO_MODE_INPUT = 0x00u;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT_PP = 0x01u;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT_OD = 0x01u | GPIO_MODE_OPEN_DRAIN;
inline constexpr std::uint32_t GPIO_MODE_AF_PP = 0x02u;
inline constexpr std::uint32_t GPIO_MODE_AF_OD = 0x02u | GPIO_MODE_OPEN_DRAIN;
inline constexpr std::uint32_t GPIO_MODE_ANALOG = 0x03u;

inline constexpr std::uint32_t GPIO_NOPULL = 0u;
inline constexpr std::uint32_t GPIO_PULLUP = 1u;
inline constexpr std::uint32_t GPIO_PULLDOWN = 2u;

inline constexpr std::uint32_t GPIO_SPEED_FREQ_LOW = 0u;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_MEDIUM = 1u;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_HIGH = 2u;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_VERY_HIGH = 3u;

// Alternate functions (STM32F411 datasheet, table 9).
inline constexpr std::uint32_t GPIO_AF1_TIM1 = 1u;
inline constexpr std::uint32_t GPIO_AF7_USART1 = 7u;

extern "C" {
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);

// One store to BSRR: set bits in the low half, reset bits in the high half,
// so no other pin of the port can be disturbed. Defined here so that every
// caller inlines the single store.
inline void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin, GPIO_PinState PinState) {
  GPIOx->BSRR = PinState != GPIO_PIN_RESET ? std::uint32_t{GPIO_Pin}
                                           : std::uint32_t{GPIO_Pin} << GPIO_BSRR_RESET_SHIFT;
}
}
