/*
 * Lays typed register structs and bit constants over the chip's peripherals, so that a driver
 * reads and writes hardware through expressions such as RCC->AHB1ENR |= RCC_AHB1ENR_GPIOAEN. The
 * structs carry the address layout, and offsetof assertions stop the build when a member drifts
 * from its offset. The pointer macros at the end go through DEVICE_PERIPHERAL, which resolves to a
 * fixed bus address on the target or to a member of PeripheralBlocks in host memory. The constants
 * are plain integers that do not know their register, so pairing a mask with the right register is
 * up to the caller. On the target a peripheral's clock enable bit in RCC has to be set before its
 * other registers respond.
 */
#pragma once
// STM32F411xC/E peripheral registers used by the firmware: RCC, FLASH
// interface, PWR, GPIO, TIM1, ADC1 with its common block, USART1.
// Addresses, offsets and bit positions from RM0383 (STM32F411xC/E reference
// manual): memory map in section 2.3, register maps at the end of each
// peripheral chapter.
//
// Host seam: with DEVICE_HOST_MEMORY defined the peripheral pointers (TIM1,
// GPIOA, ...) designate register blocks in host memory (device::host_blocks())
// so that the firmware modules build natively and tests inspect the blocks.

#include <cstddef>
#include <cstdint>

#include "cortex_m4.h"

// ---------------------------------------------------------------- interrupt numbers
// RM0383 table 37. Negative numbers are core exceptions.
enum IRQn_Type : std::int32_t {
  // Adding 16 to a number gives the core's exception number and the vector table index: HardFault
  // is -13 + 16 = 3, SysTick is -1 + 16 = 15. The negative entries have no NVIC enable bit; the
  // configurable ones take their priority from SCB SHPR instead.
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  // From here on a number n selects bit n % 32 of word n / 32 in ISER, ICER, ISPR and ICPR, and
  // byte n % 4 of word n / 4 in IPR. USART1 (37) is bit 5 of word 1 and the second byte of IPR[9].
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMP_STAMP_IRQn = 2,
  RTC_WKUP_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Stream0_IRQn = 11,
  DMA1_Stream1_IRQn = 12,
  DMA1_Stream2_IRQn = 13,
  DMA1_Stream3_IRQn = 14,
  DMA1_Stream4_IRQn = 15,
  DMA1_Stream5_IRQn = 16,
  DMA1_Stream6_IRQn = 17,
  ADC_IRQn = 18,
  EXTI9_5_IRQn = 23,
  // Three of TIM1's vectors are shared with TIM9, TIM10 and TIM11, while capture/compare has one
  // of its own.
  TIM1_BRK_TIM9_IRQn = 24,
  TIM1_UP_TIM10_IRQn = 25,
  TIM1_TRG_COM_TIM11_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  EXTI15_10_IRQn = 40,
  RTC_Alarm_IRQn = 41,
  OTG_FS_WKUP_IRQn = 42,
  DMA1_Stream7_IRQn = 47,
  SDIO_IRQn = 49,
  TIM5_IRQn = 50,
  SPI3_IRQn = 51,
  DMA2_Stream0_IRQn = 56,
  DMA2_Stream1_IRQn = 57,
  DMA2_Stream2_IRQn = 58,
  DMA2_Stream3_IRQn = 59,
  DMA2_Stream4_IRQn = 60,
  OTG_FS_IRQn = 67,
  DMA2_Stream5_IRQn = 68,
  DMA2_Stream6_IRQn = 69,
  DMA2_Stream7_IRQn = 70,
  USART6_IRQn = 71,
  I2C3_EV_IRQn = 72,
  I2C3_ER_IRQn = 73,
  FPU_IRQn = 81,
  SPI4_IRQn = 84,
  SPI5_IRQn = 85,
};
// One more than the highest number above (SPI5, 85). A full vector table therefore has 16 + 86 =
// 102 words, and enable bits for these interrupts reach into the third NVIC word (85 / 32 = 2).
inline constexpr std::uint32_t DEVICE_IRQ_COUNT = 86;  // interrupt numbers 0..85

// ---------------------------------------------------------------- base addresses
inline constexpr std::uintptr_t PWR_BASE = 0x4000'7000u;
inline constexpr std::uintptr_t TIM1_BASE = 0x4001'0000u;
inline constexpr std::uintptr_t USART1_BASE = 0x4001'1000u;
inline constexpr std::uintptr_t ADC1_BASE = 0x4001'2000u;
// Lies 0x300 above ADC1_BASE, well past the last ADC_TypeDef member at 0x4C, which is why the
// common registers have a struct of their own.
inline constexpr std::uintptr_t ADC1_COMMON_BASE = 0x4001'2300u;
inline constexpr std::uintptr_t GPIOA_BASE = 0x4002'0000u;
inline constexpr std::uintptr_t GPIOB_BASE = 0x4002'0400u;
inline constexpr std::uintptr_t GPIOC_BASE = 0x4002'0800u;
// Ports are 0x400 apart and H has index 7: 7 * 0x400 = 0x1C00. The same index is its bit in
// AHB1ENR.
inline constexpr std::uintptr_t GPIOH_BASE = 0x4002'1C00u;
inline constexpr std::uintptr_t RCC_BASE = 0x4002'3800u;
// Base of the flash controller's registers, not of the flash memory that holds the program.
inline constexpr std::uintptr_t FLASH_R_BASE = 0x4002'3C00u;

// ---------------------------------------------------------------- RCC (RM0383 6.3)
struct RCC_TypeDef {
  volatile std::uint32_t CR;          // 0x00
  volatile std::uint32_t PLLCFGR;     // 0x04
  volatile std::uint32_t CFGR;        // 0x08
  volatile std::uint32_t CIR;         // 0x0C
  // The reset registers use the same bit positions as the matching ENR registers. A set bit holds
  // the peripheral in reset until software clears it again.
  volatile std::uint32_t AHB1RSTR;    // 0x10
  volatile std::uint32_t AHB2RSTR;    // 0x14
  // Two words fill 0x18 and 0x1C so that APB1RSTR lands on 0x20. Dropping or resizing a reserved
  // member shifts everything after it.
  std::uint32_t reserved0[2];         // 0x18
  volatile std::uint32_t APB1RSTR;    // 0x20
  volatile std::uint32_t APB2RSTR;    // 0x24
  std::uint32_t reserved1[2];         // 0x28
  // A freshly enabled peripheral needs a short moment before its first access; reading the enable
  // register back after the write is the usual way to provide it.
  volatile std::uint32_t AHB1ENR;     // 0x30
  volatile std::uint32_t AHB2ENR;     // 0x34
  std::uint32_t reserved2[2];         // 0x38
  volatile std::uint32_t APB1ENR;     // 0x40
  volatile std::uint32_t APB2ENR;     // 0x44
  std::uint32_t reserved3[2];         // 0x48
  // The LPENR registers decide which clocks keep running while the core sleeps; they do not
  // replace the ENR bits.
  volatile std::uint32_t AHB1LPENR;   // 0x50
  volatile std::uint32_t AHB2LPENR;   // 0x54
  std::uint32_t reserved4[2];         // 0x58
  volatile std::uint32_t APB1LPENR;   // 0x60
  volatile std::uint32_t APB2LPENR;   // 0x64
  std::uint32_t reserved5[2];         // 0x68
  volatile std::uint32_t BDCR;        // 0x70
  volatile std::uint32_t CSR;         // 0x74
  std::uint32_t reserved6[2];         // 0x78
  volatile std::uint32_t SSCGR;       // 0x80
  volatile std::uint32_t PLLI2SCFGR;  // 0x84
  std::uint32_t reserved7;            // 0x88
  volatile std::uint32_t DCKCFGR;     // 0x8C
};
// These checks run at compile time and cost nothing in the image. They catch a missing or
// misplaced member, which would otherwise redirect writes to a neighbouring register without any
// error.
static_assert(offsetof(RCC_TypeDef, CR) == 0x00);
static_assert(offsetof(RCC_TypeDef, PLLCFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x08);
static_assert(offsetof(RCC_TypeDef, CIR) == 0x0C);
static_assert(offsetof(RCC_TypeDef, AHB1RSTR) == 0x10);
static_assert(offsetof(RCC_TypeDef, AHB2RSTR) == 0x14);
static_assert(offsetof(RCC_TypeDef, APB1RSTR) == 0x20);
static_assert(offsetof(RCC_TypeDef, APB2RSTR) == 0x24);
static_assert(offsetof(RCC_TypeDef, AHB1ENR) == 0x30);
static_assert(offsetof(RCC_TypeDef, AHB2ENR) == 0x34);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x40);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x44);
static_assert(offsetof(RCC_TypeDef, AHB1LPENR) == 0x50);
static_assert(offsetof(RCC_TypeDef, AHB2LPENR) == 0x54);
static_assert(offsetof(RCC_TypeDef, APB1LPENR) == 0x60);
static_assert(offsetof(RCC_TypeDef, APB2LPENR) == 0x64);
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x70);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x74);
static_assert(offsetof(RCC_TypeDef, SSCGR) == 0x80);
static_assert(offsetof(RCC_TypeDef, PLLI2SCFGR) == 0x84);
static_assert(offsetof(RCC_TypeDef, DCKCFGR) == 0x8C);

// Oscillators and the PLL come as ON/RDY pairs: software sets ON, hardware raises RDY once the
// clock is stable. Switching to a source before its RDY bit is set has to be avoided, hence the
// wait between the two.
inline constexpr std::uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr std::uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr std::uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr std::uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr std::uint32_t RCC_CR_HSEBYP = 1u << 18;
// With the clock security system on, a failing HSE makes the hardware fall back to HSI and raise
// the NMI, which reports through RCC_CIR_CSSF.
inline constexpr std::uint32_t RCC_CR_CSSON = 1u << 19;
inline constexpr std::uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr std::uint32_t RCC_CR_PLLRDY = 1u << 25;

// The main PLL output is source / M * N / P. With the 16 MHz HSI, M = 16, N = 200 and P = 2 give 1
// MHz, then 200 MHz, then 100 MHz. These fields have to be set while the PLL is off.
inline constexpr std::uint32_t RCC_PLLCFGR_PLLM_Pos = 0;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLM_Msk = 0x3Fu << RCC_PLLCFGR_PLLM_Pos;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLN_Pos = 6;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLN_Msk = 0x1FFu << RCC_PLLCFGR_PLLN_Pos;
// Holds a code rather than the divider: 0, 1, 2 and 3 stand for 2, 4, 6 and 8, so the code is P /
// 2 - 1. Writing a plain 2 here would divide by 6.
inline constexpr std::uint32_t RCC_PLLCFGR_PLLP_Pos = 16;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLP_Msk = 0x3u << RCC_PLLCFGR_PLLP_Pos;
// Single select bit; leaving it clear feeds the PLL from HSI.
inline constexpr std::uint32_t RCC_PLLCFGR_PLLSRC_HSE = 1u << 22;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLQ_Pos = 24;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLQ_Msk = 0xFu << RCC_PLLCFGR_PLLQ_Pos;

// SW requests a system clock and SWS reports the one in use. After a request for the PLL (SW = 2),
// wait until the masked SWS field reads 2 << 2 = 0x8 before relying on the new clock.
inline constexpr std::uint32_t RCC_CFGR_SW_Pos = 0;
inline constexpr std::uint32_t RCC_CFGR_SW_Msk = 0x3u << RCC_CFGR_SW_Pos;
inline constexpr std::uint32_t RCC_CFGR_SWS_Pos = 2;
inline constexpr std::uint32_t RCC_CFGR_SWS_Msk = 0x3u << RCC_CFGR_SWS_Pos;
// HPRE codes below 8 leave the clock undivided, and 8 means divide by 2. For PPRE1 and PPRE2 the
// limit is 4: codes 0 to 3 are undivided and 4 divides by 2.
inline constexpr std::uint32_t RCC_CFGR_HPRE_Pos = 4;
inline constexpr std::uint32_t RCC_CFGR_HPRE_Msk = 0xFu << RCC_CFGR_HPRE_Pos;
inline constexpr std::uint32_t RCC_CFGR_PPRE1_Pos = 10;
inline constexpr std::uint32_t RCC_CFGR_PPRE1_Msk = 0x7u << RCC_CFGR_PPRE1_Pos;
// Sets the APB2 clock, from which TIM1, ADC1 and USART1 derive theirs, so a change here alters PWM
// frequency, ADC clock and baud rate together. By default timers run at twice the APB clock when
// this prescaler divides.
inline constexpr std::uint32_t RCC_CFGR_PPRE2_Pos = 13;
inline constexpr std::uint32_t RCC_CFGR_PPRE2_Msk = 0x7u << RCC_CFGR_PPRE2_Pos;
// SW / SWS encodings.
inline constexpr std::uint32_t RCC_CFGR_SW_HSI = 0u;
inline constexpr std::uint32_t RCC_CFGR_SW_HSE = 1u;
// The three codes are unshifted. They fit SW directly because its position is 0, but need
// RCC_CFGR_SWS_Pos when compared with SWS.
inline constexpr std::uint32_t RCC_CFGR_SW_PLL = 2u;

inline constexpr std::uint32_t RCC_CIR_CSSF = 1u << 7;
// Writing this bit clears CSSF. The NMI handler has to do so, or the NMI is raised again as soon
// as it returns.
inline constexpr std::uint32_t RCC_CIR_CSSC = 1u << 23;

inline constexpr std::uint32_t RCC_AHB1ENR_GPIOAEN = 1u << 0;
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOBEN = 1u << 1;
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOCEN = 1u << 2;
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOHEN = 1u << 7;
// Needed before PWR_CR is written; with the clock off, a change of the voltage scale has no
// effect.
inline constexpr std::uint32_t RCC_APB1ENR_PWREN = 1u << 28;
inline constexpr std::uint32_t RCC_APB2ENR_TIM1EN = 1u << 0;
inline constexpr std::uint32_t RCC_APB2ENR_USART1EN = 1u << 4;
inline constexpr std::uint32_t RCC_APB2ENR_ADC1EN = 1u << 8;
inline constexpr std::uint32_t RCC_APB2ENR_SYSCFGEN = 1u << 14;

// ---------------------------------------------------------------- FLASH interface (RM0383 3.8)
struct FLASH_TypeDef {
  volatile std::uint32_t ACR;      // 0x00 access control
  volatile std::uint32_t KEYR;     // 0x04
  volatile std::uint32_t OPTKEYR;  // 0x08
  volatile std::uint32_t SR;       // 0x0C
  volatile std::uint32_t CR;       // 0x10
  volatile std::uint32_t OPTCR;    // 0x14
};
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00);
static_assert(offsetof(FLASH_TypeDef, KEYR) == 0x04);
static_assert(offsetof(FLASH_TypeDef, OPTKEYR) == 0x08);
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C);
static_assert(offsetof(FLASH_TypeDef, CR) == 0x10);
static_assert(offsetof(FLASH_TypeDef, OPTCR) == 0x14);

// Number of wait states. Raise it before the core clock goes up and lower it after the clock has
// gone down, otherwise the core fetches faster than the flash can deliver. At 2.7 V or more, 100
// MHz takes 3 wait states.
inline constexpr std::uint32_t FLASH_ACR_LATENCY_Pos = 0;
inline constexpr std::uint32_t FLASH_ACR_LATENCY_Msk = 0xFu << FLASH_ACR_LATENCY_Pos;
inline constexpr std::uint32_t FLASH_ACR_PRFTEN = 1u << 8;
inline constexpr std::uint32_t FLASH_ACR_ICEN = 1u << 9;
inline constexpr std::uint32_t FLASH_ACR_DCEN = 1u << 10;

// ---------------------------------------------------------------- PWR (RM0383 5.4)
struct PWR_TypeDef {
  volatile std::uint32_t CR;   // 0x00
  volatile std::uint32_t CSR;  // 0x04
};
static_assert(offsetof(PWR_TypeDef, CR) == 0x00);
static_assert(offsetof(PWR_TypeDef, CSR) == 0x04);

// The voltage scale limits the highest core clock, and the top speed needs scale 1. Set the field
// while the PLL is off; the choice takes effect once the PLL runs.
inline constexpr std::uint32_t PWR_CR_VOS_Pos = 14;
inline constexpr std::uint32_t PWR_CR_VOS_Msk = 0x3u << PWR_CR_VOS_Pos;  // 11: scale 1

// ---------------------------------------------------------------- GPIO (RM0383 8.4)
struct GPIO_TypeDef {
  // Pin n uses bits 2n and 2n + 1: 0 input, 1 output, 2 alternate function, 3 analog. Change
  // single fields rather than the whole word, since on port A the reset value also keeps the debug
  // pins connected.
  volatile std::uint32_t MODER;    // 0x00 two bits per pin
  volatile std::uint32_t OTYPER;   // 0x04
  volatile std::uint32_t OSPEEDR;  // 0x08 two bits per pin
  volatile std::uint32_t PUPDR;    // 0x0C two bits per pin
  volatile std::uint32_t IDR;      // 0x10
  volatile std::uint32_t ODR;      // 0x14
  // One write changes just the pins whose bits are 1, so no read-modify-write of ODR is needed and
  // an interrupt cannot come in between. Pin 5 goes high with 1 << 5 and low with 1 << (5 + 16).
  // If both bits are set, set wins.
  volatile std::uint32_t BSRR;     // 0x18 set: bits 0..15, reset: bits 16..31
  volatile std::uint32_t LCKR;     // 0x1C
  // Pin 10 is in AFR[10 / 8] = AFR[1], at shift (10 % 8) * 4 = 8.
  volatile std::uint32_t AFR[2];   // 0x20 four bits per pin, pins 0..7 then 8..15
};
static_assert(offsetof(GPIO_TypeDef, MODER) == 0x00);
static_assert(offsetof(GPIO_TypeDef, OTYPER) == 0x04);
static_assert(offsetof(GPIO_TypeDef, OSPEEDR) == 0x08);
static_assert(offsetof(GPIO_TypeDef, PUPDR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x14);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x1C);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);

inline constexpr std::uint32_t GPIO_PINS_PER_PORT = 16;
inline constexpr std::uint32_t GPIO_BSRR_RESET_SHIFT = 16;
// Clear the old field before setting the new one, as OR alone would merge both codes. For pin 9
// the shift is 9 * 2 = 18, so the mask to clear is 0x3 << 18.
inline constexpr std::uint32_t GPIO_FIELD2_MASK = 0x3u;  // MODER/OSPEEDR/PUPDR field
inline constexpr std::uint32_t GPIO_FIELD2_BITS = 2;
inline constexpr std::uint32_t GPIO_AFR_FIELD_MASK = 0xFu;
inline constexpr std::uint32_t GPIO_AFR_FIELD_BITS = 4;
inline constexpr std::uint32_t GPIO_AFR_PINS_PER_REG = 8;

// ---------------------------------------------------------------- TIM1 (RM0383 12.4)
struct TIM_TypeDef {
  volatile std::uint32_t CR1;    // 0x00
  volatile std::uint32_t CR2;    // 0x04
  volatile std::uint32_t SMCR;   // 0x08
  volatile std::uint32_t DIER;   // 0x0C
  // Flags are cleared by writing 0 and ignore a written 1, so store the inverted mask of the flag
  // to clear. A read-modify-write could wipe a flag that was set between the read and the write.
  volatile std::uint32_t SR;     // 0x10
  volatile std::uint32_t EGR;    // 0x14
  volatile std::uint32_t CCMR1;  // 0x18
  volatile std::uint32_t CCMR2;  // 0x1C
  volatile std::uint32_t CCER;   // 0x20
  volatile std::uint32_t CNT;    // 0x24
  // The counter clock is the timer clock divided by PSC + 1, so 0 means undivided. A new value is
  // taken over at the next update event, not at once.
  volatile std::uint32_t PSC;    // 0x28
  // Edge-aligned counting takes ARR + 1 ticks per period, centre-aligned counting 2 * ARR. At 100
  // MHz with PSC = 0, ARR = 2500 gives 20 kHz centre-aligned.
  volatile std::uint32_t ARR;    // 0x2C
  // In edge-aligned mode an update event comes after RCR + 1 periods. Centre-aligned mode counts
  // overflows and underflows alike, so RCR = 1 gives one update per full PWM period.
  volatile std::uint32_t RCR;    // 0x30
  volatile std::uint32_t CCR1;   // 0x34
  volatile std::uint32_t CCR2;   // 0x38
  volatile std::uint32_t CCR3;   // 0x3C
  volatile std::uint32_t CCR4;   // 0x40
  // Gates the outputs of the whole timer: a channel enabled in CCER still does not drive its pin
  // until MOE is set here.
  volatile std::uint32_t BDTR;   // 0x44
  volatile std::uint32_t DCR;    // 0x48
  volatile std::uint32_t DMAR;   // 0x4C
};
static_assert(offsetof(TIM_TypeDef, CR1) == 0x00);
static_assert(offsetof(TIM_TypeDef, CR2) == 0x04);
static_assert(offsetof(TIM_TypeDef, SMCR) == 0x08);
static_assert(offsetof(TIM_TypeDef, DIER) == 0x0C);
static_assert(offsetof(TIM_TypeDef, SR) == 0x10);
static_assert(offsetof(TIM_TypeDef, EGR) == 0x14);
static_assert(offsetof(TIM_TypeDef, CCMR1) == 0x18);
static_assert(offsetof(TIM_TypeDef, CCMR2) == 0x1C);
static_assert(offsetof(TIM_TypeDef, CCER) == 0x20);
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24);
static_assert(offsetof(TIM_TypeDef, PSC) == 0x28);
static_assert(offsetof(TIM_TypeDef, ARR) == 0x2C);
static_assert(offsetof(TIM_TypeDef, RCR) == 0x30);
static_assert(offsetof(TIM_TypeDef, CCR1) == 0x34);
static_assert(offsetof(TIM_TypeDef, CCR2) == 0x38);
static_assert(offsetof(TIM_TypeDef, CCR3) == 0x3C);
static_assert(offsetof(TIM_TypeDef, CCR4) == 0x40);
static_assert(offsetof(TIM_TypeDef, BDTR) == 0x44);
static_assert(offsetof(TIM_TypeDef, DCR) == 0x48);
static_assert(offsetof(TIM_TypeDef, DMAR) == 0x4C);

inline constexpr std::uint32_t TIM_CR1_CEN = 1u << 0;
inline constexpr std::uint32_t TIM_CR1_DIR = 1u << 4;
// Zero selects edge-aligned counting, 1 to 3 the centre-aligned modes. Do not move from edge to
// centre alignment while CEN is set.
inline constexpr std::uint32_t TIM_CR1_CMS_Pos = 5;
inline constexpr std::uint32_t TIM_CR1_CMS_Msk = 0x3u << TIM_CR1_CMS_Pos;
// Buffers ARR writes until the next update event, so a period change does not cut into the running
// cycle.
inline constexpr std::uint32_t TIM_CR1_ARPE = 1u << 7;
// Divides the clock that times the dead time, so changing it rescales the gap that DTG produces.
inline constexpr std::uint32_t TIM_CR1_CKD_Pos = 8;
inline constexpr std::uint32_t TIM_CR1_CKD_Msk = 0x3u << TIM_CR1_CKD_Pos;
inline constexpr std::uint32_t TIM_CR2_MMS_Pos = 4;
inline constexpr std::uint32_t TIM_CR2_MMS_Msk = 0x7u << TIM_CR2_MMS_Pos;
inline constexpr std::uint32_t TIM_SMCR_SMS_Msk = 0x7u << 0;
inline constexpr std::uint32_t TIM_SMCR_TS_Msk = 0x7u << 4;
inline constexpr std::uint32_t TIM_SMCR_MSM = 1u << 7;
inline constexpr std::uint32_t TIM_SMCR_ETF_Msk = 0xFu << 8;
inline constexpr std::uint32_t TIM_SMCR_ETPS_Msk = 0x3u << 12;
inline constexpr std::uint32_t TIM_SMCR_ECE = 1u << 14;
inline constexpr std::uint32_t TIM_SMCR_ETP = 1u << 15;
// Forces an update event, which loads the buffered PSC, ARR and CCR values and restarts the
// counter. Use it after configuration and before CEN, so the first period does not run on old
// values. It can also leave the update flag set in SR.
inline constexpr std::uint32_t TIM_EGR_UG = 1u << 0;
// CCMR1/CCMR2: one byte per channel (channels 1/3 in the low byte).
inline constexpr std::uint32_t TIM_CCMR_CCS_Msk = 0x3u << 0;
inline constexpr std::uint32_t TIM_CCMR_OCFE = 1u << 2;
// Makes a new compare value wait for the update event, which prevents a distorted pulse in the
// middle of a PWM period.
inline constexpr std::uint32_t TIM_CCMR_OCPE = 1u << 3;
inline constexpr std::uint32_t TIM_CCMR_OCM_Pos = 4;
inline constexpr std::uint32_t TIM_CCMR_OCM_Msk = 0x7u << TIM_CCMR_OCM_Pos;
inline constexpr std::uint32_t TIM_CCMR_OCCE = 1u << 7;
// Channel n is in CCMR1 for 1 and 2, CCMR2 for 3 and 4, at shift ((n - 1) % 2) * 8. The mode field
// of channel 4 is thus in CCMR2 at 8 + 4 = 12.
inline constexpr std::uint32_t TIM_CCMR_CHANNEL_BITS = 8;
// CCER: four bits per channel.
inline constexpr std::uint32_t TIM_CCER_CCE = 1u << 0;
inline constexpr std::uint32_t TIM_CCER_CCP = 1u << 1;
inline constexpr std::uint32_t TIM_CCER_CCNE = 1u << 2;
inline constexpr std::uint32_t TIM_CCER_CCNP = 1u << 3;
// The shift is (n - 1) * 4: for channel 3 it is 8, putting its main enable at bit 8 and its
// complementary enable at bit 10. Channel 4 has no complementary output.
inline constexpr std::uint32_t TIM_CCER_CHANNEL_BITS = 4;
// CR2 output idle state bits: OIS1 at 8, OIS1N at 9, two bits per channel.
inline constexpr std::uint32_t TIM_CR2_OIS_Pos = 8;
// Channel n starts at 8 + (n - 1) * 2, so OIS3 is bit 12 and OIS3N bit 13. These levels apply
// while MOE is clear, so they must match the switched-off state of the power stage.
inline constexpr std::uint32_t TIM_CR2_OIS_CHANNEL_BITS = 2;
// Up to 127 the dead time is simply this many dead-time clock ticks: 100 at 100 MHz is 1 us. From
// 128 the upper bits select coarser steps, so larger codes do not scale linearly.
inline constexpr std::uint32_t TIM_BDTR_DTG_Msk = 0xFFu << 0;
// The lock level can be written once after reset and then freezes parts of the timer setup, so the
// protected settings must be final by that write.
inline constexpr std::uint32_t TIM_BDTR_LOCK_Pos = 8;
// OSSI governs the outputs while MOE is clear, OSSR the disabled channels while MOE is set. They
// decide whether a pin is driven to its inactive level or released.
inline constexpr std::uint32_t TIM_BDTR_OSSI = 1u << 10;
inline constexpr std::uint32_t TIM_BDTR_OSSR = 1u << 11;
inline constexpr std::uint32_t TIM_BDTR_BKE = 1u << 12;
inline constexpr std::uint32_t TIM_BDTR_BKP = 1u << 13;
// Lets hardware set MOE again at an update event once the break input is inactive. With it clear,
// outputs stay off after a break until software sets MOE.
inline constexpr std::uint32_t TIM_BDTR_AOE = 1u << 14;
inline constexpr std::uint32_t TIM_BDTR_MOE = 1u << 15;

// ---------------------------------------------------------------- ADC1 (RM0383 11.12)
struct ADC_TypeDef {
  volatile std::uint32_t SR;     // 0x00
  volatile std::uint32_t CR1;    // 0x04
  volatile std::uint32_t CR2;    // 0x08
  volatile std::uint32_t SMPR1;  // 0x0C channels 10..18
  volatile std::uint32_t SMPR2;  // 0x10 channels 0..9
  // The offsets are subtracted from the injected results, so a JDR value can be negative and has
  // to be read as signed when an offset is in use.
  volatile std::uint32_t JOFR1;  // 0x14
  volatile std::uint32_t JOFR2;  // 0x18
  volatile std::uint32_t JOFR3;  // 0x1C
  volatile std::uint32_t JOFR4;  // 0x20
  volatile std::uint32_t HTR;    // 0x24
  volatile std::uint32_t LTR;    // 0x28
  // The regular sequence runs backwards through the registers: ranks 1 to 6 are in SQR3, 7 to 12
  // in SQR2, and 13 to 16 here beside the length field.
  volatile std::uint32_t SQR1;   // 0x2C
  volatile std::uint32_t SQR2;   // 0x30
  volatile std::uint32_t SQR3;   // 0x34
  volatile std::uint32_t JSQR;   // 0x38
  volatile std::uint32_t JDR1;   // 0x3C
  volatile std::uint32_t JDR2;   // 0x40
  volatile std::uint32_t JDR3;   // 0x44
  volatile std::uint32_t JDR4;   // 0x48
  // Reading DR also clears EOC. Reading JDR1 to JDR4 does not clear JEOC, which software has to do
  // through SR.
  volatile std::uint32_t DR;     // 0x4C
};
static_assert(offsetof(ADC_TypeDef, SR) == 0x00);
static_assert(offsetof(ADC_TypeDef, CR1) == 0x04);
static_assert(offsetof(ADC_TypeDef, CR2) == 0x08);
static_assert(offsetof(ADC_TypeDef, SMPR1) == 0x0C);
static_assert(offsetof(ADC_TypeDef, SMPR2) == 0x10);
static_assert(offsetof(ADC_TypeDef, JOFR1) == 0x14);
static_assert(offsetof(ADC_TypeDef, JOFR2) == 0x18);
static_assert(offsetof(ADC_TypeDef, JOFR3) == 0x1C);
static_assert(offsetof(ADC_TypeDef, JOFR4) == 0x20);
static_assert(offsetof(ADC_TypeDef, HTR) == 0x24);
static_assert(offsetof(ADC_TypeDef, LTR) == 0x28);
static_assert(offsetof(ADC_TypeDef, SQR1) == 0x2C);
static_assert(offsetof(ADC_TypeDef, SQR2) == 0x30);
static_assert(offsetof(ADC_TypeDef, SQR3) == 0x34);
static_assert(offsetof(ADC_TypeDef, JSQR) == 0x38);
static_assert(offsetof(ADC_TypeDef, JDR1) == 0x3C);
static_assert(offsetof(ADC_TypeDef, JDR2) == 0x40);
static_assert(offsetof(ADC_TypeDef, JDR3) == 0x44);
static_assert(offsetof(ADC_TypeDef, JDR4) == 0x48);
static_assert(offsetof(ADC_TypeDef, DR) == 0x4C);

struct ADC_Common_TypeDef {
  volatile std::uint32_t CSR;  // 0x00 common status
  volatile std::uint32_t CCR;  // 0x04 common control
  volatile std::uint32_t CDR;  // 0x08 common data (dual/triple modes)
};
static_assert(offsetof(ADC_Common_TypeDef, CSR) == 0x00);
static_assert(offsetof(ADC_Common_TypeDef, CCR) == 0x04);
static_assert(offsetof(ADC_Common_TypeDef, CDR) == 0x08);

// SR flags: rc_w0, cleared by writing 0, writing 1 leaves them unchanged.
inline constexpr std::uint32_t ADC_SR_AWD = 1u << 0;
inline constexpr std::uint32_t ADC_SR_EOC = 1u << 1;
// To clear this flag alone, write ~ADC_SR_JEOC; the ones in the other positions keep their flags.
// An OR with the flag clears nothing.
inline constexpr std::uint32_t ADC_SR_JEOC = 1u << 2;
inline constexpr std::uint32_t ADC_SR_JSTRT = 1u << 3;
inline constexpr std::uint32_t ADC_SR_STRT = 1u << 4;
inline constexpr std::uint32_t ADC_SR_OVR = 1u << 5;
inline constexpr std::uint32_t ADC_CR1_EOCIE = 1u << 5;
inline constexpr std::uint32_t ADC_CR1_JEOCIE = 1u << 7;
inline constexpr std::uint32_t ADC_CR1_SCAN = 1u << 8;
inline constexpr std::uint32_t ADC_CR1_JAUTO = 1u << 10;
inline constexpr std::uint32_t ADC_CR1_DISCEN = 1u << 11;
inline constexpr std::uint32_t ADC_CR1_JDISCEN = 1u << 12;
inline constexpr std::uint32_t ADC_CR1_DISCNUM_Pos = 13;
inline constexpr std::uint32_t ADC_CR1_DISCNUM_Msk = 0x7u << ADC_CR1_DISCNUM_Pos;
inline constexpr std::uint32_t ADC_CR1_RES_Pos = 24;
inline constexpr std::uint32_t ADC_CR1_RES_Msk = 0x3u << ADC_CR1_RES_Pos;
inline constexpr std::uint32_t ADC_CR1_OVRIE = 1u << 26;
// The converter needs a short settling time after power-on, so a conversion must not be started in
// the same step.
inline constexpr std::uint32_t ADC_CR2_ADON = 1u << 0;
inline constexpr std::uint32_t ADC_CR2_CONT = 1u << 1;
inline constexpr std::uint32_t ADC_CR2_DMA = 1u << 8;
inline constexpr std::uint32_t ADC_CR2_DDS = 1u << 9;
inline constexpr std::uint32_t ADC_CR2_EOCS = 1u << 10;
inline constexpr std::uint32_t ADC_CR2_ALIGN = 1u << 11;
inline constexpr std::uint32_t ADC_CR2_JEXTSEL_Pos = 16;
inline constexpr std::uint32_t ADC_CR2_JEXTSEL_Msk = 0xFu << ADC_CR2_JEXTSEL_Pos;
// Zero disables the external trigger whatever JEXTSEL holds; 1, 2 and 3 choose the rising edge,
// the falling edge or both. EXTEN does the same for the regular group.
inline constexpr std::uint32_t ADC_CR2_JEXTEN_Pos = 20;
inline constexpr std::uint32_t ADC_CR2_JEXTEN_Msk = 0x3u << ADC_CR2_JEXTEN_Pos;
inline constexpr std::uint32_t ADC_CR2_JSWSTART = 1u << 22;
inline constexpr std::uint32_t ADC_CR2_EXTSEL_Pos = 24;
inline constexpr std::uint32_t ADC_CR2_EXTSEL_Msk = 0xFu << ADC_CR2_EXTSEL_Pos;
inline constexpr std::uint32_t ADC_CR2_EXTEN_Pos = 28;
inline constexpr std::uint32_t ADC_CR2_EXTEN_Msk = 0x3u << ADC_CR2_EXTEN_Pos;
inline constexpr std::uint32_t ADC_CR2_SWSTART = 1u << 30;
// Channel 12 is in SMPR1 at (12 - 10) * 3 = 6, while channel 4 is in SMPR2 at 4 * 3 = 12.
inline constexpr std::uint32_t ADC_SMPR_FIELD_BITS = 3;
inline constexpr std::uint32_t ADC_SMPR_FIELD_MASK = 0x7u;
inline constexpr std::uint32_t ADC_SMPR2_CHANNELS = 10;  // channels 0..9 in SMPR2
// Six ranks fit in a register. Rank 8 is the second one in SQR2, at shift (8 - 7) * 5 = 5.
inline constexpr std::uint32_t ADC_SQ_FIELD_BITS = 5;
inline constexpr std::uint32_t ADC_SQ_FIELD_MASK = 0x1Fu;
// Holds the number of conversions minus one, so 0 still converts one channel.
inline constexpr std::uint32_t ADC_SQR1_L_Pos = 20;
inline constexpr std::uint32_t ADC_SQR1_L_Msk = 0xFu << ADC_SQR1_L_Pos;
// JSQR: four 5-bit slots JSQ1..JSQ4, then JL (length - 1) at 20. A sequence
// of JL+1 conversions occupies the last JL+1 slots, ending in JSQ4
// (RM0383 11.12.12), and its results land in JDR1.. in conversion order.
inline constexpr std::uint32_t ADC_JSQR_SLOTS = 4;
// For two conversions JL is 1 and the channels go into JSQ3 (shift 10) and JSQ4 (shift 15); the
// results appear in JDR1 and JDR2. Filling JSQ1 and JSQ2 instead would convert whatever the last
// two slots hold.
inline constexpr std::uint32_t ADC_JSQR_JL_Pos = 20;
inline constexpr std::uint32_t ADC_JSQR_JL_Msk = 0x3u << ADC_JSQR_JL_Pos;
// The codes 0 to 3 divide the APB2 clock by 2, 4, 6 and 8. From 100 MHz, code 1 gives 25 MHz.
inline constexpr std::uint32_t ADC_CCR_ADCPRE_Pos = 16;
inline constexpr std::uint32_t ADC_CCR_ADCPRE_Msk = 0x3u << ADC_CCR_ADCPRE_Pos;

// ---------------------------------------------------------------- USART1 (RM0383 19.6)
struct USART_TypeDef {
  volatile std::uint32_t SR;    // 0x00
  // One address serves two registers: a write queues a byte to send, a read takes the received one
  // and clears RXNE. Even a debugger's read therefore consumes data.
  volatile std::uint32_t DR;    // 0x04
  // With 16-fold oversampling the value is the peripheral clock divided by the baud rate, rounded.
  // 100 MHz / 115200 is about 868 = 0x364, that is 54 and 4/16.
  volatile std::uint32_t BRR;   // 0x08
  volatile std::uint32_t CR1;   // 0x0C
  volatile std::uint32_t CR2;   // 0x10
  volatile std::uint32_t CR3;   // 0x14
  volatile std::uint32_t GTPR;  // 0x18
};
static_assert(offsetof(USART_TypeDef, SR) == 0x00);
static_assert(offsetof(USART_TypeDef, DR) == 0x04);
static_assert(offsetof(USART_TypeDef, BRR) == 0x08);
static_assert(offsetof(USART_TypeDef, CR1) == 0x0C);
static_assert(offsetof(USART_TypeDef, CR2) == 0x10);
static_assert(offsetof(USART_TypeDef, CR3) == 0x14);
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18);

// PE, FE, NF and ORE are cleared by a read of SR followed by a read of DR.
inline constexpr std::uint32_t USART_SR_PE = 1u << 0;
inline constexpr std::uint32_t USART_SR_FE = 1u << 1;
inline constexpr std::uint32_t USART_SR_NE = 1u << 2;
inline constexpr std::uint32_t USART_SR_ORE = 1u << 3;
inline constexpr std::uint32_t USART_SR_IDLE = 1u << 4;
inline constexpr std::uint32_t USART_SR_RXNE = 1u << 5;
// TC means the last frame has left the pin, TXE just that DR can take another byte. Wait for TC
// before switching the transmitter off or turning a shared line around.
inline constexpr std::uint32_t USART_SR_TC = 1u << 6;
inline constexpr std::uint32_t USART_SR_TXE = 1u << 7;
// Strips the bits above the data byte; with 7 data bits plus parity, the parity bit is still
// inside this mask.
inline constexpr std::uint32_t USART_DR_DATA8 = 0xFFu;
inline constexpr std::uint32_t USART_CR1_RE = 1u << 2;
inline constexpr std::uint32_t USART_CR1_TE = 1u << 3;
// Also raises the interrupt on an overrun, so the handler must clear ORE as well or it is entered
// again at once.
inline constexpr std::uint32_t USART_CR1_RXNEIE = 1u << 5;
inline constexpr std::uint32_t USART_CR1_TCIE = 1u << 6;
// TXE stays set while there is nothing to send, so this bit has to be cleared when the transmit
// data runs out, or the interrupt fires continuously.
inline constexpr std::uint32_t USART_CR1_TXEIE = 1u << 7;
inline constexpr std::uint32_t USART_CR1_PEIE = 1u << 8;
inline constexpr std::uint32_t USART_CR1_PS = 1u << 9;
// Parity takes the place of the top bit of the word. Eight data bits plus parity therefore need M
// set as well; with M clear, 7 data bits remain.
inline constexpr std::uint32_t USART_CR1_PCE = 1u << 10;
inline constexpr std::uint32_t USART_CR1_M = 1u << 12;
inline constexpr std::uint32_t USART_CR1_UE = 1u << 13;
// Switches to 8-fold oversampling, which also changes how BRR is encoded: its fraction shrinks to
// three bits.
inline constexpr std::uint32_t USART_CR1_OVER8 = 1u << 15;
inline constexpr std::uint32_t USART_CR2_CLKEN = 1u << 11;
inline constexpr std::uint32_t USART_CR2_STOP_Pos = 12;
inline constexpr std::uint32_t USART_CR2_STOP_Msk = 0x3u << USART_CR2_STOP_Pos;
inline constexpr std::uint32_t USART_CR2_LINEN = 1u << 14;
inline constexpr std::uint32_t USART_CR3_EIE = 1u << 0;
inline constexpr std::uint32_t USART_CR3_IREN = 1u << 1;
inline constexpr std::uint32_t USART_CR3_HDSEL = 1u << 3;
inline constexpr std::uint32_t USART_CR3_SCEN = 1u << 5;
inline constexpr std::uint32_t USART_CR3_RTSE = 1u << 8;
inline constexpr std::uint32_t USART_CR3_CTSE = 1u << 9;

// ---------------------------------------------------------------- peripheral pointers
namespace device {

struct PeripheralBlocks {
  RCC_TypeDef rcc;
  FLASH_TypeDef flash;
  PWR_TypeDef pwr;
  GPIO_TypeDef gpioa, gpiob, gpioc, gpioh;
  TIM_TypeDef tim1;
  ADC_TypeDef adc1;
  ADC_Common_TypeDef adc_common;
  USART_TypeDef usart1;
};

#ifdef DEVICE_HOST_MEMORY
PeripheralBlocks& host_blocks();
// Every host block back to zero.
void host_reset();
#endif

}  // namespace device

#ifdef DEVICE_HOST_MEMORY
// Uses just the member name; base and Type are dropped, so a wrong address in the list below goes
// unnoticed in host tests.
#define DEVICE_PERIPHERAL(member, base, Type) (&::device::host_blocks().member)
#else
// Uses base and Type and drops the member name. The parentheses keep TIM1->CR1 parsing as one
// expression.
#define DEVICE_PERIPHERAL(member, base, Type) (::device::block_at<Type>(base))
#endif

// These are macros, so the bare names are replaced in any code that includes this header and
// cannot serve as identifiers there. Longer names such as RCC_BASE are separate tokens and stay
// untouched.
#define RCC DEVICE_PERIPHERAL(rcc, RCC_BASE, RCC_TypeDef)
#define FLASH DEVICE_PERIPHERAL(flash, FLASH_R_BASE, FLASH_TypeDef)
#define PWR DEVICE_PERIPHERAL(pwr, PWR_BASE, PWR_TypeDef)
#define GPIOA DEVICE_PERIPHERAL(gpioa, GPIOA_BASE, GPIO_TypeDef)
#define GPIOB DEVICE_PERIPHERAL(gpiob, GPIOB_BASE, GPIO_TypeDef)
#define GPIOC DEVICE_PERIPHERAL(gpioc, GPIOC_BASE, GPIO_TypeDef)
#define GPIOH DEVICE_PERIPHERAL(gpioh, GPIOH_BASE, GPIO_TypeDef)
#define TIM1 DEVICE_PERIPHERAL(tim1, TIM1_BASE, TIM_TypeDef)
#define ADC1 DEVICE_PERIPHERAL(adc1, ADC1_BASE, ADC_TypeDef)
#define ADC1_COMMON DEVICE_PERIPHERAL(adc_common, ADC1_COMMON_BASE, ADC_Common_TypeDef)
#define USART1 DEVICE_PERIPHERAL(usart1, USART1_BASE, USART_TypeDef)
