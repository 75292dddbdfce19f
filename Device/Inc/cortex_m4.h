#pragma once
// Cortex-M4 core peripherals used by the firmware: NVIC, SysTick and the
// System Control Block (including CPACR), from the Armv7-M Architecture
// Reference Manual and the Cortex-M4 Devices Generic User Guide.
//
// With DEVICE_HOST_MEMORY defined (native unit-test builds) the core blocks
// are plain host memory and the intrinsics below only record their effect.

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- NVIC (0xE000E100)
struct NVIC_Type {
  volatile std::uint32_t ISER[8];   // 0x000 set-enable
  std::uint32_t reserved0[24];
  volatile std::uint32_t ICER[8];   // 0x080 clear-enable
  std::uint32_t reserved1[24];
  volatile std::uint32_t ISPR[8];   // 0x100 set-pending
  std::uint32_t reserved2[24];
  volatile std::uint32_t ICPR[8];   // 0x180 clear-pending
  std::uint32_t reserved3[24];
  volatile std::uint32_t IABR[8];   // 0x200 active bit
  std::uint32_t reserved4[56];
  volatile std::uint32_t IPR[60];   // 0x300 priority, four 8-bit fields per word
  std::uint32_t reserved5[644];
  volatile std::uint32_t STIR;      // 0xE00 software trigger
};
static_assert(offsetof(NVIC_Type, ISER) == 0x000);
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IPR) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

// ---------------------------------------------------------------- SysTick (0xE000E010)
struct SysTick_Type {
  volatile std::uint32_t CTRL;   // 0x00 control and status
  volatile std::uint32_t LOAD;   // 0x04 reload value (24 bits)
  volatile std::uint32_t VAL;    // 0x08 current value
  volatile std::uint32_t CALIB;  // 0x0C calibration
};
static_assert(offsetof(SysTick_Type, CTRL) == 0x00);
static_assert(offsetof(SysTick_Type, LOAD) == 0x04);
static_assert(offsetof(SysTick_Type, VAL) == 0x08);
static_assert(offsetof(SysTick_Type, CALIB) == 0x0C);

inline constexpr std::uint32_t SysTick_CTRL_ENABLE = 1u << 0;
inline constexpr std::uint32_t SysTick_CTRL_TICKINT = 1u << 1;
inline constexpr std::uint32_t SysTick_CTRL_CLKSOURCE = 1u << 2;  // 1: processor clock
inline constexpr std::uint32_t SysTick_CTRL_COUNTFLAG = 1u << 16;
inline constexpr std::uint32_t SysTick_LOAD_MAX = 0x00FF'FFFFu;

// ---------------------------------------------------------------- SCB (0xE000ED00)
struct SCB_Type {
  volatile std::uint32_t CPUID;  // 0x00
  volatile std::uint32_t ICSR;   // 0x04 interrupt control and state
  volatile std::uint32_t VTOR;   // 0x08 vector table offset
  volatile std::uint32_t AIRCR;  // 0x0C application interrupt and reset control
  volatile std::uint32_t SCR;    // 0x10 system control
  volatile std::uint32_t CCR;    // 0x14 configuration and control
  volatile std::uint32_t SHPR[3];  // 0x18 system handler priority 1..3 (handlers 4..15)
  volatile std::uint32_t SHCSR;  // 0x24 system handler control and state
  volatile std::uint32_t CFSR;   // 0x28 configurable fault status
  volatile std::uint32_t HFSR;   // 0x2C hard fault status
  volatile std::uint32_t DFSR;   // 0x30 debug fault status
  volatile std::uint32_t MMFAR;  // 0x34 memory management fault address
  volatile std::uint32_t BFAR;   // 0x38 bus fault address
  volatile std::uint32_t AFSR;   // 0x3C auxiliary fault status
  std::uint32_t reserved0[18];   // 0x40..0x87 feature registers (unused)
  volatile std::uint32_t CPACR;  // 0x88 coprocessor access control
};
static_assert(offsetof(SCB_Type, ICSR) == 0x04);
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, SHPR) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, CFSR) == 0x28);
static_assert(offsetof(SCB_Type, AFSR) == 0x3C);
static_assert(offsetof(SCB_Type, CPACR) == 0x88);

inline constexpr std::uint32_t SCB_AIRCR_VECTKEY_Pos = 16;
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY_Msk = 0xFFFFu << SCB_AIRCR_VECTKEY_Pos;
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << SCB_AIRCR_VECTKEY_Pos;  // write key
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP_Msk = 7u << SCB_AIRCR_PRIGROUP_Pos;
// CP10 and CP11 (the FPU) full access: bits 20..23.
inline constexpr std::uint32_t SCB_CPACR_CP10_CP11_FULL = 0xFu << 20;

// The STM32F4 implements four priority bits, the upper nibble of each field.
inline constexpr std::uint32_t NVIC_PRIO_BITS = 4;
inline constexpr std::uint32_t NVIC_PRIO_FIELD_BITS = 8;
inline constexpr std::uint32_t NVIC_PRIO_FIELD_MASK = 0xFFu;
inline constexpr std::uint32_t NVIC_IRQS_PER_WORD = 32;
inline constexpr std::uint32_t NVIC_PRIOS_PER_WORD = 4;

inline constexpr std::uintptr_t NVIC_BASE = 0xE000'E100u;
inline constexpr std::uintptr_t SysTick_BASE = 0xE000'E010u;
inline constexpr std::uintptr_t SCB_BASE = 0xE000'ED00u;

namespace device {

struct CoreBlocks {
  NVIC_Type nvic;
  SysTick_Type systick;
  SCB_Type scb;
  // Host builds only: PRIMASK as the intrinsics left it (true = masked).
  bool irq_masked;
};

#ifdef DEVICE_HOST_MEMORY
CoreBlocks& host_core();
// Where a stop state's endless loop would spin on the target. The host
// build hands control to whoever installed a halt hook (tests), else aborts.
[[noreturn]] void host_halt();
#endif

template <typename Block>
inline Block* block_at(std::uintptr_t address) {
  return reinterpret_cast<Block*>(address);
}

// Endless loop of a stop state; only a reset leaves it.
[[noreturn]] inline void halt() {
#ifdef DEVICE_HOST_MEMORY
  host_halt();
#else
  for (;;) {
  }
#endif
}

}  // namespace device

#ifdef DEVICE_HOST_MEMORY
#define NVIC (&::device::host_core().nvic)
#define SysTick (&::device::host_core().systick)
#define SCB (&::device::host_core().scb)
#else
#define NVIC (::device::block_at<NVIC_Type>(NVIC_BASE))
#define SysTick (::device::block_at<SysTick_Type>(SysTick_BASE))
#define SCB (::device::block_at<SCB_Type>(SCB_BASE))
#endif

// ---------------------------------------------------------------- intrinsics
inline void __disable_irq() {
#ifdef DEVICE_HOST_MEMORY
  ::device::host_core().irq_masked = true;
#else
  asm volatile("cpsid i" ::: "memory");
#endif
}

inline void __enable_irq() {
#ifdef DEVICE_HOST_MEMORY
  ::device::host_core().irq_masked = false;
#else
  asm volatile("cpsie i" ::: "memory");
#endif
}

inline void __DSB() {
#ifndef DEVICE_HOST_MEMORY
  asm volatile("dsb 0xF" ::: "memory");
#endif
}

inline void __ISB() {
#ifndef DEVICE_HOST_MEMORY
  asm volatile("isb 0xF" ::: "memory");
#endif
}
