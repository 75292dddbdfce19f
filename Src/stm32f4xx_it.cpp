// Exception and interrupt handlers. Device interrupts forward to the HAL
// dispatcher with the peripheral's handle; faults and the clock-failure NMI
// switch the power stage off and stop.
#include "stm32f4xx_it.h"

#include "adc.h"
#include "tim.h"
#include "usart.h"

extern "C" {
#ifdef DEVICE_HOST_MEMORY
// Host build of the unit tests: the same stop, in C++.
void NMI_Handler(void) {
  power_stage::outputs_off();
  HAL_RCC_NMI_IRQHandler();
  device::halt();
}
void HardFault_Handler(void) { power_stage::stop(); }
void MemManage_Handler(void) { power_stage::stop(); }
void BusFault_Handler(void) { power_stage::stop(); }
void UsageFault_Handler(void) { power_stage::stop(); }
#else
// After the power stage is off: the clock security flag is cleared (the
// hardware has already fallen back to HSI), then the NMI spins. This part
// uses the stack; a fault in it locks the core up with the gates held low.
[[noreturn]] void NMI_AfterPowerStageOff(void) {
  HAL_RCC_NMI_IRQHandler();
  device::halt();
}

// Naked: the first instructions switch the gates off without touching the
// stack, so a corrupt stack pointer cannot stop them.
__attribute__((naked)) void NMI_Handler(void) { asm volatile(POWER_STAGE_OFF_ASM "b NMI_AfterPowerStageOff\n"); }

// The memory-management, bus and usage fault exceptions are never enabled,
// so those faults escalate to a hard fault.
__attribute__((naked)) void HardFault_Handler(void) { asm volatile(POWER_STAGE_OFF_ASM "2: b 2b\n"); }
__attribute__((naked)) void MemManage_Handler(void) { asm volatile(POWER_STAGE_OFF_ASM "2: b 2b\n"); }
__attribute__((naked)) void BusFault_Handler(void) { asm volatile(POWER_STAGE_OFF_ASM "2: b 2b\n"); }
__attribute__((naked)) void UsageFault_Handler(void) { asm volatile(POWER_STAGE_OFF_ASM "2: b 2b\n"); }
#endif

void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

void ADC_IRQHandler(void) { HAL_ADC_IRQHandler(&hadc1); }

void USART1_IRQHandler(void) { HAL_UART_IRQHandler(&huart1); }
}
