// Board hook of HAL_Init: interface clocks that the configuration needs.
#include "main.h"

extern "C" {
void HAL_MspInit(void) {
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
}
}
