#pragma once
// Power-stage PWM timer TIM1.
#include <cstddef>

#include "main.h"

extern "C" {
extern TIM_HandleTypeDef htim1;
void MX_TIM1_Init(void);
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* timHandle);
}

namespace power_stage {
// Switches the six gate outputs to their inactive low level: OSSI first,
// then MOE clear. RM0383 TIM1 output control: while MOE = 1 OSSI has no
// effect, so the first store changes no pin; once MOE = 0, an output with
// CCxE or CCxNE set is driven at its inactive level (CCxP = CCxNP = 0: low)
// at once and at its idle level (OISx = OISxN = 0: low) after the dead time,
// for both outputs of a channel. With OSSI = 0 the timer would stop driving
// the pins and leave the gates floating. A stop before the outputs were ever
// enabled (CCxE = CCxNE = 0) leaves them undriven, as during start-up. With
// the TIM1 clock still off the timer is not touched: the bus would ignore the
// writes. Only OSSI and MOE change; the rest of BDTR stays as configured.
inline void outputs_off() {
  if ((RCC->APB2ENR & RCC_APB2ENR_TIM1EN) != 0u) {
    TIM1->BDTR = TIM1->BDTR | TIM_BDTR_OSSI;
    TIM1->BDTR = TIM1->BDTR & ~TIM_BDTR_MOE;
  }
}

// Common end of every stop state: gates off, then spin until reset.
[[noreturn]] inline void stop() {
  outputs_off();
  device::halt();
}
}  // namespace power_stage

// outputs_off() for the fault and NMI handlers, in instructions that use no
// stack and no memory but the two registers: a fault with the stack pointer
// outside RAM still reaches it (a push would fault again and lock the core
// up with the bridge still switching). r0 and r1 are clobbered; the handlers
// never return. Addresses: RCC APB2ENR 0x40023844 (TIM1EN bit 0), TIM1 BDTR
// 0x40010044 (OSSI bit 10, MOE bit 15).
#define POWER_STAGE_OFF_ASM              \
  "movw r0, #0x3844\n"                   \
  "movt r0, #0x4002\n"                   \
  "ldr r1, [r0]\n"                       \
  "lsls r1, r1, #31\n"                   \
  "beq 1f\n"                             \
  "movw r0, #0x0044\n"                   \
  "movt r0, #0x4001\n"                   \
  "ldr r1, [r0]\n"                       \
  "orr r1, r1, #0x400\n"                 \
  "str r1, [r0]\n"                       \
  "bic r1, r1, #0x8000\n"                \
  "str r1, [r0]\n"                       \
  "1:\n"
static_assert(RCC_BASE + offsetof(RCC_TypeDef, APB2ENR) == 0x40023844u && RCC_APB2ENR_TIM1EN == 1u);
static_assert(TIM1_BASE + offsetof(TIM_TypeDef, BDTR) == 0x40010044u);
static_assert(TIM_BDTR_OSSI == 0x400u && TIM_BDTR_MOE == 0x8000u);
