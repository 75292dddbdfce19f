#pragma once
// NVIC priority grouping, priorities and enables; SysTick set-up.
#include <cstdint>

#include "stm32f4xx_hal_def.h"

// AIRCR PRIGROUP values: group 4 = all four implemented bits pre-emption.
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_0 = 7u;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_1 = 6u;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_2 = 5u;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_3 = 4u;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_4 = 3u;

extern "C" {
void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t PreemptPriority, std::uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
std::uint32_t HAL_SYSTICK_Config(std::uint32_t TicksNumb);
}

namespace hal {
// The 8-bit priority field value for a pre-emption and sub-priority under
// the given PRIGROUP (Armv7-M B1.5.4): the implemented bits are the top
// NVIC_PRIO_BITS of the field.
constexpr std::uint32_t nvic_priority_field(std::uint32_t prigroup, std::uint32_t preempt,
                                            std::uint32_t sub) {
  constexpr std::uint32_t kGroupBits = 7u;
  const std::uint32_t preempt_bits =
      (kGroupBits - prigroup) > NVIC_PRIO_BITS ? NVIC_PRIO_BITS : (kGroupBits - prigroup);
  const std::uint32_t sub_bits =
      (prigroup + NVIC_PRIO_BITS) < kGroupBits ? 0u : (prigroup - kGroupBits) + NVIC_PRIO_BITS;
  const std::uint32_t encoded = ((preempt & ((1u << preempt_bits) - 1u)) << sub_bits) |
                                (sub & ((1u << sub_bits) - 1u));
  return (encoded << (NVIC_PRIO_FIELD_BITS - NVIC_PRIO_BITS)) & NVIC_PRIO_FIELD_MASK;
}
}  // namespace hal
