// Exception and interrupt handlers. Device interrupts forward to the HAL
// dispatcher with the peripheral's handle; faults and the clock-failure NMI
// switch the power stage off and stop.
#include "stm32f4xx_it.h"

#include "adc.h"
#include "tim.h"
#include "usart.h"

extern "C" {
// Clock security system: the hardware has already fallen back to HSI.
void NMI_Handler(void) {
  HAL_RCC_NMI_IRQHandler();
  power_stage::stop();
}

// The memory-management, bus and usage fault exceptions are never enabled,
// so those faults escalate to a hard fault.
void HardFault_Handler(void) { power_stage::stop(); }
void MemManage_Handler(void) { power_stage::stop(); }
void BusFault_Handler(void) { power_stage::stop(); }
void UsageFault_Handler(void) { power_stage::stop(); }

void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

void ADC_IRQHandler(void) { HAL_ADC_IRQHandler(&hadc1); }

void USART1_IRQHandler(void) { HAL_UART_IRQHandler(&huart1); }
}
