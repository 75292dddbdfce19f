// NVIC and SysTick access (Armv7-M B3.4, B3.3).
#include "stm32f4xx_hal.h"

namespace {
// Programs interrupt priorities, enables and the SysTick timer directly in the Cortex-M4 system
// registers. Priority requests are encoded for the grouping currently in AIRCR and then routed by
// the sign of the IRQ number, to NVIC->IPR for device interrupts or SCB->SHPR for system
// exceptions. The grouping should therefore be chosen before priorities are set, since changing it
// does not re-encode those already stored.
constexpr std::uint32_t kExternalInterruptBase = 16u;  // exception number of IRQ 0
constexpr std::uint32_t kFirstShprException = 4u;      // SHPR1 byte 0 is MemManage

// Each word packs four 8-bit priorities: index 37 is word 9, shift 8.
void set_priority_field(volatile std::uint32_t* words, std::uint32_t index, std::uint32_t field) {
  const std::uint32_t shift = (index % NVIC_PRIOS_PER_WORD) * NVIC_PRIO_FIELD_BITS;
  volatile std::uint32_t& word = words[index / NVIC_PRIOS_PER_WORD];
  word = (word & ~(NVIC_PRIO_FIELD_MASK << shift)) | (field << shift);
}

void set_priority(IRQn_Type irq, std::uint32_t field) {
  if (irq >= 0) {
    set_priority_field(NVIC->IPR, static_cast<std::uint32_t>(irq), field);
  } else {
    // System exceptions have negative numbers. SysTick, -1, becomes exception 15 and SHPR index
    // 11, the top byte of the third word. Exceptions below 4 have fixed priorities and no byte
    // here; passing one would wrap the index.
    const std::uint32_t exception = static_cast<std::uint32_t>(static_cast<std::int32_t>(kExternalInterruptBase) + irq);
    set_priority_field(SCB->SHPR, exception - kFirstShprException, field);
  }
}
}  // namespace

extern "C" {
void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup) {
  // AIRCR ignores writes without the key and reads back a different value in that half-word, so
  // the read bits are dropped and the key is added.
  const std::uint32_t kept = SCB->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
  SCB->AIRCR = kept | SCB_AIRCR_VECTKEY | ((PriorityGroup << SCB_AIRCR_PRIGROUP_Pos) & SCB_AIRCR_PRIGROUP_Msk);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t PreemptPriority, std::uint32_t SubPriority) {
  const std::uint32_t group = (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
  set_priority(IRQn, hal::nvic_priority_field(group, PreemptPriority, SubPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  if (IRQn >= 0) {
    const auto irq = static_cast<std::uint32_t>(IRQn);
    // Zeros written to ISER have no effect, so a plain store enables one interrupt without
    // disturbing others. IRQ 37 is bit 5 of word 1.
    NVIC->ISER[irq / NVIC_IRQS_PER_WORD] = 1u << (irq % NVIC_IRQS_PER_WORD);
  }
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  if (IRQn >= 0) {
    const auto irq = static_cast<std::uint32_t>(IRQn);
    NVIC->ICER[irq / NVIC_IRQS_PER_WORD] = 1u << (irq % NVIC_IRQS_PER_WORD);
    // The barriers make the disable take effect before the following instructions run, so the
    // handler cannot start after this function returns.
    __DSB();
    __ISB();
  }
}

// Reload = ticks - 1, counter cleared, processor clock, interrupt and
// counter on. Returns 1 when the reload does not fit 24 bits.
std::uint32_t HAL_SYSTICK_Config(std::uint32_t TicksNumb) {
  if (TicksNumb == 0u || (TicksNumb - 1u) > SysTick_LOAD_MAX) {
    return 1u;
  }
  SysTick->LOAD = TicksNumb - 1u;
  // The largest number is the least urgent level, e.g. 15 with 4 priority bits.
  set_priority(SysTick_IRQn, hal::nvic_priority_field(0u, (1u << NVIC_PRIO_BITS) - 1u, 0u));
  // Any write zeroes the counter, so the first period starts from the new LOAD value.
  SysTick->VAL = 0u;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
  return 0u;
}
}
