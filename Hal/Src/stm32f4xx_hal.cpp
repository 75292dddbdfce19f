// HAL core: flash accelerator, priority grouping and the millisecond tick.
#include "stm32f4xx_hal.h"

#include "system_stm32f4xx.h"

extern "C" {
volatile std::uint32_t uwTick;
// One above the lowest valid level until HAL_InitTick sets the real one.
std::uint32_t uwTickPrio = 1u << NVIC_PRIO_BITS;
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

HAL_StatusTypeDef HAL_Init(void) {
  if constexpr (INSTRUCTION_CACHE_ENABLE) {
    FLASH->ACR = FLASH->ACR | FLASH_ACR_ICEN;
  }
  if constexpr (DATA_CACHE_ENABLE) {
    FLASH->ACR = FLASH->ACR | FLASH_ACR_DCEN;
  }
  if constexpr (PREFETCH_ENABLE) {
    FLASH->ACR = FLASH->ACR | FLASH_ACR_PRFTEN;
  }
  // Set before HAL_InitTick, because the encoding of the SysTick priority depends on the grouping.
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  static_cast<void>(HAL_InitTick(TICK_INT_PRIORITY));
  HAL_MspInit();
  return HAL_OK;
}

HAL_WEAK void HAL_MspInit(void) {}

HAL_WEAK HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority) {
  constexpr std::uint32_t kMillisecondsPerSecond = 1000u;
  if (uwTickFreq == 0u) {
    return HAL_ERROR;
  }
  // Clock cycles per tick: at 100 MHz, a uwTickFreq of 1 gives 100000000 / 1000 = 100000, and 10
  // gives 1000000. SystemCoreClock must already match the running clock, or the tick is no longer
  // in milliseconds.
  if (HAL_SYSTICK_Config(SystemCoreClock / (kMillisecondsPerSecond / uwTickFreq)) != 0u) {
    return HAL_ERROR;
  }
  if (TickPriority >= (1u << NVIC_PRIO_BITS)) {
    return HAL_ERROR;
  }
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0u);
  // Recorded only once the priority has passed the range check.
  uwTickPrio = TickPriority;
  return HAL_OK;
}

// Adding uwTickFreq instead of 1 keeps uwTick in milliseconds at every tick rate; it wraps after
// about 49.7 days.
HAL_WEAK void HAL_IncTick(void) { uwTick = uwTick + uwTickFreq; }

HAL_WEAK std::uint32_t HAL_GetTick(void) { return uwTick; }
}
