#pragma once
// Reset and clock control: HSE + main PLL bring-up, bus prescalers, clock
// security system, peripheral clock enables; flash latency and regulator
// scale, which the clock switch depends on.
#include <cstdint>

#include "stm32f4xx_hal_def.h"

// ---------------------------------------------------------------- oscillators
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_NONE = 0u;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_HSE = 1u << 0;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_HSI = 1u << 1;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_LSE = 1u << 2;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_LSI = 1u << 3;

inline constexpr std::uint32_t RCC_HSE_OFF = 0u;
inline constexpr std::uint32_t RCC_HSE_ON = RCC_CR_HSEON;
inline constexpr std::uint32_t RCC_HSE_BYPASS = RCC_CR_HSEBYP | RCC_CR_HSEON;

inline constexpr std::uint32_t RCC_PLL_NONE = 0u;
inline constexpr std::uint32_t RCC_PLL_OFF = 1u;
inline constexpr std::uint32_t RCC_PLL_ON = 2u;
inline constexpr std::uint32_t RCC_PLLSOURCE_HSI = 0u;
inline constexpr std::uint32_t RCC_PLLSOURCE_HSE = RCC_PLLCFGR_PLLSRC_HSE;
inline constexpr std::uint32_t RCC_PLLP_DIV2 = 2u;
inline constexpr std::uint32_t RCC_PLLP_DIV4 = 4u;
inline constexpr std::uint32_t RCC_PLLP_DIV6 = 6u;
inline constexpr std::uint32_t RCC_PLLP_DIV8 = 8u;

struct RCC_PLLInitTypeDef {
  std::uint32_t PLLState;
  std::uint32_t PLLSource;
  std::uint32_t PLLM;  // 2..63
  std::uint32_t PLLN;  // 50..432
  std::uint32_t PLLP;  // RCC_PLLP_DIVx
  std::uint32_t PLLQ;  // 2..15
};

struct RCC_OscInitTypeDef {
  std::uint32_t OscillatorType;
  std::uint32_t HSEState;
  std::uint32_t LSEState;
  std::uint32_t HSIState;
  std::uint32_t HSICalibrationValue;
  std::uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
};

// ---------------------------------------------------------------- bus clocks
inline constexpr std::uint32_t RCC_CLOCKTYPE_SYSCLK = 1u << 0;
inline constexpr std::uint32_t RCC_CLOCKTYPE_HCLK = 1u << 1;
inline constexpr std::uint32_t RCC_CLOCKTYPE_PCLK1 = 1u << 2;
inline constexpr std::uint32_t RCC_CLOCKTYPE_PCLK2 = 1u << 3;

inline constexpr std::uint32_t RCC_SYSCLKSOURCE_HSI = RCC_CFGR_SW_HSI;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_HSE = RCC_CFGR_SW_HSE;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_PLLCLK = RCC_CFGR_SW_PLL;

// HPRE codes (4 bits): 0xxx = /1, 1000 = /2 ... 1111 = /512.
inline constexpr std::uint32_t RCC_SYSCLK_DIV1 = 0x0u;
inline constexpr std::uint32_t RCC_SYSCLK_DIV2 = 0x8u;
inline constexpr std::uint32_t RCC_SYSCLK_DIV4 = 0x9u;
// PPRE codes (3 bits): 0xx = /1, 100 = /2, 101 = /4, 110 = /8, 111 = /16.
inline constexpr std::uint32_t RCC_HCLK_DIV1 = 0x0u;
inline constexpr std::uint32_t RCC_HCLK_DIV2 = 0x4u;
inline constexpr std::uint32_t RCC_HCLK_DIV4 = 0x5u;
inline constexpr std::uint32_t RCC_HCLK_DIV8 = 0x6u;
inline constexpr std::uint32_t RCC_HCLK_DIV16 = 0x7u;

struct RCC_ClkInitTypeDef {
  std::uint32_t ClockType;
  std::uint32_t SYSCLKSource;
  std::uint32_t AHBCLKDivider;
  std::uint32_t APB1CLKDivider;
  std::uint32_t APB2CLKDivider;
};

// Flash wait states (RM0383 table 5: 3 WS for 90..100 MHz at 2.7..3.6 V).
inline constexpr std::uint32_t FLASH_LATENCY_0 = 0u;
inline constexpr std::uint32_t FLASH_LATENCY_1 = 1u;
inline constexpr std::uint32_t FLASH_LATENCY_2 = 2u;
inline constexpr std::uint32_t FLASH_LATENCY_3 = 3u;

inline constexpr std::uint32_t PWR_REGULATOR_VOLTAGE_SCALE1 = 0x3u << PWR_CR_VOS_Pos;
inline constexpr std::uint32_t PWR_REGULATOR_VOLTAGE_SCALE2 = 0x2u << PWR_CR_VOS_Pos;
inline constexpr std::uint32_t PWR_REGULATOR_VOLTAGE_SCALE3 = 0x1u << PWR_CR_VOS_Pos;

// Bring-up limits besides HSE_STARTUP_TIMEOUT. The PLL locks within about
// 100 us (datasheet tLOCK max 300 us) and a clock switch completes within a
// few cycles of the slower clock, so 2 ms and 5 ms leave a wide margin even
// counted in whole ticks.
inline constexpr std::uint32_t RCC_PLL_TIMEOUT_MS = 2u;
inline constexpr std::uint32_t RCC_CLOCKSWITCH_TIMEOUT_MS = 5u;

extern "C" {
// Right shift of SYSCLK per HPRE code, of HCLK per PPRE code.
extern const std::uint8_t AHBPrescTable[16];
extern const std::uint8_t APBPrescTable[8];

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, std::uint32_t FLatency);
void HAL_RCC_EnableCSS(void);
void HAL_RCC_NMI_IRQHandler(void);
void HAL_RCC_CSSCallback(void);
std::uint32_t HAL_RCC_GetSysClockFreq(void);
std::uint32_t HAL_RCC_GetHCLKFreq(void);
std::uint32_t HAL_RCC_GetPCLK1Freq(void);
std::uint32_t HAL_RCC_GetPCLK2Freq(void);
}

namespace hal {
// Sets an enable bit and reads the register back: the read completes the
// write on the bus before the peripheral is touched (RM0383 6.3, errata
// "delay after an RCC peripheral clock enabling").
inline void rcc_enable(volatile std::uint32_t& enable_register, std::uint32_t bit) {
  enable_register = enable_register | bit;
  const std::uint32_t read_back = enable_register;
  static_cast<void>(read_back);
}

// Main PLL output P for an input frequency: input / M * N / P, computed as
// (input * N) / M / P in 64 bits like the reference manual's formula.
constexpr std::uint32_t pll_p_output(std::uint32_t input_hz, std::uint32_t m, std::uint32_t n,
                                     std::uint32_t p) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(input_hz) * n) / m / p);
}

// PLLP field from the divider 2, 4, 6 or 8.
constexpr std::uint32_t pllp_field(std::uint32_t divider) { return (divider >> 1) - 1u; }
constexpr std::uint32_t pllp_divider(std::uint32_t field) { return (field + 1u) << 1; }
}  // namespace hal

#define __HAL_RCC_GPIOA_CLK_ENABLE() ::hal::rcc_enable(RCC->AHB1ENR, RCC_AHB1ENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() ::hal::rcc_enable(RCC->AHB1ENR, RCC_AHB1ENR_GPIOBEN)
#define __HAL_RCC_GPIOC_CLK_ENABLE() ::hal::rcc_enable(RCC->AHB1ENR, RCC_AHB1ENR_GPIOCEN)
#define __HAL_RCC_GPIOH_CLK_ENABLE() ::hal::rcc_enable(RCC->AHB1ENR, RCC_AHB1ENR_GPIOHEN)
#define __HAL_RCC_PWR_CLK_ENABLE() ::hal::rcc_enable(RCC->APB1ENR, RCC_APB1ENR_PWREN)
#define __HAL_RCC_TIM1_CLK_ENABLE() ::hal::rcc_enable(RCC->APB2ENR, RCC_APB2ENR_TIM1EN)
#define __HAL_RCC_USART1_CLK_ENABLE() ::hal::rcc_enable(RCC->APB2ENR, RCC_APB2ENR_USART1EN)
#define __HAL_RCC_ADC1_CLK_ENABLE() ::hal::rcc_enable(RCC->APB2ENR, RCC_APB2ENR_ADC1EN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() ::hal::rcc_enable(RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN)

// Regulator scale: VOS written, then PWR->CR read back.
#define __HAL_PWR_VOLTAGESCALING_CONFIG(scale)                              \
  do {                                                                      \
    PWR->CR = (PWR->CR & ~PWR_CR_VOS_Msk) | (scale);                        \
    const std::uint32_t pwr_cr_read_back = PWR->CR;                         \
    static_cast<void>(pwr_cr_read_back);                                    \
  } while (false)
