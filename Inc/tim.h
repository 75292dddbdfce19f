#pragma once
// Power-stage PWM timer TIM1.
#include "main.h"

extern "C" {
extern TIM_HandleTypeDef htim1;
void MX_TIM1_Init(void);
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* timHandle);
}

namespace power_stage {
// Clears TIM1's main output enable: with OSSI off the six gate outputs are
// then no longer driven by the timer. One read-modify-write of BDTR that
// changes nothing else. With the TIM1 clock still off (a stop before the
// timer was configured) nothing is driven and the timer is not touched: the
// bus would ignore the write anyway.
inline void outputs_off() {
  if ((RCC->APB2ENR & RCC_APB2ENR_TIM1EN) != 0u) {
    TIM1->BDTR = TIM1->BDTR & ~TIM_BDTR_MOE;
  }
}

// Common end of every stop state: gates off, then spin until reset.
[[noreturn]] inline void stop() {
  outputs_off();
  device::halt();
}
}  // namespace power_stage
