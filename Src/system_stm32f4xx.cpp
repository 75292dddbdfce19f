// Core set-up run by the reset handler before main, and the clock globals.
#include "system_stm32f4xx.h"

#include "stm32f4xx_hal.h"

extern "C" {
std::uint32_t SystemCoreClock = HSI_VALUE;

// HPRE code -> right shift of SYSCLK (RM0383 6.3.3: 0xxx /1, 1000 /2 ... 1111 /512).
const std::uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// PPRE code -> right shift of HCLK (0xx /1, 100 /2 ... 111 /16).
const std::uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Full access to CP10/CP11 so that floating-point instructions do not
// fault. The clock stays on HSI and the vector table where the boot alias
// maps it.
void SystemInit(void) {
  SCB->CPACR = SCB->CPACR | SCB_CPACR_CP10_CP11_FULL;
  __DSB();
  __ISB();
}
}
