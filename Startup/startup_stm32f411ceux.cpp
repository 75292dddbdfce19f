// Vector table, reset path and default handler of the STM32F411CE.
//
// The table sits at the start of flash (0x08000000), where the boot alias
// maps it to address 0; VTOR keeps its reset value. Its layout is the
// Cortex-M4's 16 core entries followed by the 86 device interrupts of
// RM0383 table 37. Every handler is weak and defaults to Default_Handler,
// so a function of the same name elsewhere replaces it.
#include <cstdint>

#include "tim.h"

extern "C" {
// Linker script symbols: addresses only, declared as arrays so that no
// object is implied; the bounds are compared as addresses.
extern std::uint32_t _estack[];
extern std::uint32_t _sidata[];
extern std::uint32_t _sdata[];
extern std::uint32_t _edata[];
extern std::uint32_t _sbss[];
extern std::uint32_t _ebss[];

void SystemInit(void);
void __libc_init_array(void);

void Default_Handler(void);
[[noreturn]] void Reset_Handler(void) __attribute__((weak));
[[noreturn]] void Reset_Body(void);

void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void MemManage_Handler(void) __attribute__((weak, alias("Default_Handler")));
void BusFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void UsageFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void DebugMon_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler(void) __attribute__((weak, alias("Default_Handler")));
void WWDG_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void PVD_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TAMP_STAMP_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void RTC_WKUP_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void FLASH_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void RCC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream6_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void ADC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI9_5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM1_BRK_TIM9_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM1_UP_TIM10_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM1_TRG_COM_TIM11_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM1_CC_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C1_EV_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C1_ER_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C2_EV_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C2_ER_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void USART1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void USART2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void EXTI15_10_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void RTC_Alarm_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void OTG_FS_WKUP_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA1_Stream7_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SDIO_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void TIM5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream0_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream1_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream2_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream3_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void OTG_FS_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream6_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void DMA2_Stream7_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void USART6_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C3_EV_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void I2C3_ER_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void FPU_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI4_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
void SPI5_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
}

namespace {
using Handler = void (*)();

union VectorEntry {
  Handler handler;
  const void* stack_top;
  std::uintptr_t reserved;
};

constexpr std::size_t kVectorCount = 16 + DEVICE_IRQ_COUNT;
static_assert(kVectorCount == 102);
}  // namespace

extern "C" {
extern const VectorEntry g_pfnVectors[kVectorCount];
__attribute__((section(".isr_vector"), used)) const VectorEntry g_pfnVectors[kVectorCount] = {
  {.stack_top = _estack},  // 0: initial stack pointer
  {.handler = Reset_Handler},  // 1
  {.handler = NMI_Handler},  // 2
  {.handler = HardFault_Handler},  // 3
  {.handler = MemManage_Handler},  // 4
  {.handler = BusFault_Handler},  // 5
  {.handler = UsageFault_Handler},  // 6
  {.reserved = 0},  // 7: reserved
  {.reserved = 0},  // 8: reserved
  {.reserved = 0},  // 9: reserved
  {.reserved = 0},  // 10: reserved
  {.handler = SVC_Handler},  // 11
  {.handler = DebugMon_Handler},  // 12
  {.reserved = 0},  // 13: reserved
  {.handler = PendSV_Handler},  // 14
  {.handler = SysTick_Handler},  // 15
  {.handler = WWDG_IRQHandler},  // 16: IRQ 0
  {.handler = PVD_IRQHandler},  // 17: IRQ 1
  {.handler = TAMP_STAMP_IRQHandler},  // 18: IRQ 2
  {.handler = RTC_WKUP_IRQHandler},  // 19: IRQ 3
  {.handler = FLASH_IRQHandler},  // 20: IRQ 4
  {.handler = RCC_IRQHandler},  // 21: IRQ 5
  {.handler = EXTI0_IRQHandler},  // 22: IRQ 6
  {.handler = EXTI1_IRQHandler},  // 23: IRQ 7
  {.handler = EXTI2_IRQHandler},  // 24: IRQ 8
  {.handler = EXTI3_IRQHandler},  // 25: IRQ 9
  {.handler = EXTI4_IRQHandler},  // 26: IRQ 10
  {.handler = DMA1_Stream0_IRQHandler},  // 27: IRQ 11
  {.handler = DMA1_Stream1_IRQHandler},  // 28: IRQ 12
  {.handler = DMA1_Stream2_IRQHandler},  // 29: IRQ 13
  {.handler = DMA1_Stream3_IRQHandler},  // 30: IRQ 14
  {.handler = DMA1_Stream4_IRQHandler},  // 31: IRQ 15
  {.handler = DMA1_Stream5_IRQHandler},  // 32: IRQ 16
  {.handler = DMA1_Stream6_IRQHandler},  // 33: IRQ 17
  {.handler = ADC_IRQHandler},  // 34: IRQ 18
  {.reserved = 0},  // 35: IRQ 19 reserved
  {.reserved = 0},  // 36: IRQ 20 reserved
  {.reserved = 0},  // 37: IRQ 21 reserved
  {.reserved = 0},  // 38: IRQ 22 reserved
  {.handler = EXTI9_5_IRQHandler},  // 39: IRQ 23
  {.handler = TIM1_BRK_TIM9_IRQHandler},  // 40: IRQ 24
  {.handler = TIM1_UP_TIM10_IRQHandler},  // 41: IRQ 25
  {.handler = TIM1_TRG_COM_TIM11_IRQHandler},  // 42: IRQ 26
  {.handler = TIM1_CC_IRQHandler},  // 43: IRQ 27
  {.handler = TIM2_IRQHandler},  // 44: IRQ 28
  {.handler = TIM3_IRQHandler},  // 45: IRQ 29
  {.handler = TIM4_IRQHandler},  // 46: IRQ 30
  {.handler = I2C1_EV_IRQHandler},  // 47: IRQ 31
  {.handler = I2C1_ER_IRQHandler},  // 48: IRQ 32
  {.handler = I2C2_EV_IRQHandler},  // 49: IRQ 33
  {.handler = I2C2_ER_IRQHandler},  // 50: IRQ 34
  {.handler = SPI1_IRQHandler},  // 51: IRQ 35
  {.handler = SPI2_IRQHandler},  // 52: IRQ 36
  {.handler = USART1_IRQHandler},  // 53: IRQ 37
  {.handler = USART2_IRQHandler},  // 54: IRQ 38
  {.reserved = 0},  // 55: IRQ 39 reserved
  {.handler = EXTI15_10_IRQHandler},  // 56: IRQ 40
  {.handler = RTC_Alarm_IRQHandler},  // 57: IRQ 41
  {.handler = OTG_FS_WKUP_IRQHandler},  // 58: IRQ 42
  {.reserved = 0},  // 59: IRQ 43 reserved
  {.reserved = 0},  // 60: IRQ 44 reserved
  {.reserved = 0},  // 61: IRQ 45 reserved
  {.reserved = 0},  // 62: IRQ 46 reserved
  {.handler = DMA1_Stream7_IRQHandler},  // 63: IRQ 47
  {.reserved = 0},  // 64: IRQ 48 reserved
  {.handler = SDIO_IRQHandler},  // 65: IRQ 49
  {.handler = TIM5_IRQHandler},  // 66: IRQ 50
  {.handler = SPI3_IRQHandler},  // 67: IRQ 51
  {.reserved = 0},  // 68: IRQ 52 reserved
  {.reserved = 0},  // 69: IRQ 53 reserved
  {.reserved = 0},  // 70: IRQ 54 reserved
  {.reserved = 0},  // 71: IRQ 55 reserved
  {.handler = DMA2_Stream0_IRQHandler},  // 72: IRQ 56
  {.handler = DMA2_Stream1_IRQHandler},  // 73: IRQ 57
  {.handler = DMA2_Stream2_IRQHandler},  // 74: IRQ 58
  {.handler = DMA2_Stream3_IRQHandler},  // 75: IRQ 59
  {.handler = DMA2_Stream4_IRQHandler},  // 76: IRQ 60
  {.reserved = 0},  // 77: IRQ 61 reserved
  {.reserved = 0},  // 78: IRQ 62 reserved
  {.reserved = 0},  // 79: IRQ 63 reserved
  {.reserved = 0},  // 80: IRQ 64 reserved
  {.reserved = 0},  // 81: IRQ 65 reserved
  {.reserved = 0},  // 82: IRQ 66 reserved
  {.handler = OTG_FS_IRQHandler},  // 83: IRQ 67
  {.handler = DMA2_Stream5_IRQHandler},  // 84: IRQ 68
  {.handler = DMA2_Stream6_IRQHandler},  // 85: IRQ 69
  {.handler = DMA2_Stream7_IRQHandler},  // 86: IRQ 70
  {.handler = USART6_IRQHandler},  // 87: IRQ 71
  {.handler = I2C3_EV_IRQHandler},  // 88: IRQ 72
  {.handler = I2C3_ER_IRQHandler},  // 89: IRQ 73
  {.reserved = 0},  // 90: IRQ 74 reserved
  {.reserved = 0},  // 91: IRQ 75 reserved
  {.reserved = 0},  // 92: IRQ 76 reserved
  {.reserved = 0},  // 93: IRQ 77 reserved
  {.reserved = 0},  // 94: IRQ 78 reserved
  {.reserved = 0},  // 95: IRQ 79 reserved
  {.reserved = 0},  // 96: IRQ 80 reserved
  {.handler = FPU_IRQHandler},  // 97: IRQ 81
  {.reserved = 0},  // 98: IRQ 82 reserved
  {.reserved = 0},  // 99: IRQ 83 reserved
  {.handler = SPI4_IRQHandler},  // 100: IRQ 84
  {.handler = SPI5_IRQHandler},  // 101: IRQ 85
};

// An interrupt that nothing handles: gates off, then spin.
void Default_Handler(void) { power_stage::stop(); }

#ifndef DEVICE_HOST_MEMORY
// The core has loaded SP from word 0 already; it is set again so that a
// debugger jumping to the entry point starts from a clean stack. Naked: no
// stack is used before SP is valid.
__attribute__((naked)) void Reset_Handler(void) {
  asm volatile(
      "ldr r0, =_estack\n"
      "mov sp, r0\n"
      "b Reset_Body\n");
}

void Reset_Body(void) {
  // Word copies through volatile pointers: the compiler must not replace
  // them with library calls, which are not safe before .data and .bss exist.
  const auto data_end = reinterpret_cast<std::uintptr_t>(_edata);
  const volatile std::uint32_t* source = _sidata;
  for (volatile std::uint32_t* word = _sdata; reinterpret_cast<std::uintptr_t>(word) < data_end; ++word, ++source) {
    *word = *source;
  }
  const auto bss_end = reinterpret_cast<std::uintptr_t>(_ebss);
  for (volatile std::uint32_t* word = _sbss; reinterpret_cast<std::uintptr_t>(word) < bss_end; ++word) {
    *word = 0u;
  }
  SystemInit();
  __libc_init_array();
  // C++ does not let the program call main itself; the branch is the entry
  // the run-time would make. main never returns.
  asm volatile("bl main" ::: "memory");
  for (;;) {
  }
}
#else
// Host builds have no reset path; the symbol exists for the table.
void Reset_Handler(void) { device::halt(); }
#endif
}
