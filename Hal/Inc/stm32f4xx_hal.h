#pragma once
// HAL core: initialisation, the millisecond tick and the module headers.
#include <cstdint>

#include "stm32f4xx_hal_conf.h"
#include "stm32f4xx_hal_def.h"
#include "stm32f4xx_hal_cortex.h"
#include "stm32f4xx_hal_rcc.h"
#include "stm32f4xx_hal_gpio.h"
#include "stm32f4xx_hal_adc.h"
#include "stm32f4xx_hal_tim.h"
#include "stm32f4xx_hal_uart.h"

enum HAL_TickFreqTypeDef : std::uint8_t {
  HAL_TICK_FREQ_10HZ = 100u,
  HAL_TICK_FREQ_100HZ = 10u,
  HAL_TICK_FREQ_1KHZ = 1u,
  HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ,
};

extern "C" {
extern volatile std::uint32_t uwTick;        // milliseconds since the tick started
extern std::uint32_t uwTickPrio;             // tick priority; 16 (none) until HAL_Init
extern HAL_TickFreqTypeDef uwTickFreq;       // milliseconds per tick interrupt

HAL_StatusTypeDef HAL_Init(void);
void HAL_MspInit(void);
HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority);
void HAL_IncTick(void);
std::uint32_t HAL_GetTick(void);
}

namespace hal {
// True once `timeout` milliseconds have passed since `start`; HAL_MAX_DELAY
// never expires. Wrap-around of the tick counter is harmless (unsigned
// difference).
inline bool timed_out(std::uint32_t start, std::uint32_t timeout) {
  return timeout != HAL_MAX_DELAY && (HAL_GetTick() - start) > timeout;
}
}  // namespace hal
