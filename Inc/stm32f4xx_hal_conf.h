#pragma once
// Build-time configuration of the HAL for this board.
#include <cstdint>

#define HAL_MODULE_ENABLED
#define HAL_ADC_MODULE_ENABLED
#define HAL_TIM_MODULE_ENABLED
#define HAL_UART_MODULE_ENABLED
#define HAL_GPIO_MODULE_ENABLED
#define HAL_EXTI_MODULE_ENABLED
#define HAL_DMA_MODULE_ENABLED
#define HAL_RCC_MODULE_ENABLED
#define HAL_FLASH_MODULE_ENABLED
#define HAL_PWR_MODULE_ENABLED
#define HAL_CORTEX_MODULE_ENABLED

inline constexpr std::uint32_t HSE_VALUE = 25'000'000u;          // crystal on PH0/PH1, Hz
inline constexpr std::uint32_t HSE_STARTUP_TIMEOUT = 100u;       // ms
inline constexpr std::uint32_t HSI_VALUE = 16'000'000u;          // internal RC, Hz
inline constexpr std::uint32_t LSI_VALUE = 32'000u;              // Hz (unused)
inline constexpr std::uint32_t LSE_VALUE = 32'768u;              // Hz (unused)
inline constexpr std::uint32_t LSE_STARTUP_TIMEOUT = 5'000u;     // ms (unused)
inline constexpr std::uint32_t EXTERNAL_CLOCK_VALUE = 12'288'000u;  // I2S clock, Hz (unused)
inline constexpr std::uint32_t VDD_VALUE = 3'300u;               // mV (unused)
inline constexpr std::uint32_t TICK_INT_PRIORITY = 0u;           // highest pre-emption level
inline constexpr bool USE_RTOS = false;
inline constexpr bool PREFETCH_ENABLE = true;
inline constexpr bool INSTRUCTION_CACHE_ENABLE = true;
inline constexpr bool DATA_CACHE_ENABLE = true;
