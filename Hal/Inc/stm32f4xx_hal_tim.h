/*
 * Defines the records, constants and calls that set up TIM1 as a PWM generator. The handle carries
 * Instance, Lock and State from call to call, while each configuration call takes it together with
 * one smaller record. The time base fixes the PWM period, the channel record the duty and
 * polarity, the break record the dead time and shutdown behaviour, and the master record the
 * trigger output that ADC1's injected group can use as its start. Constants built with a _Pos
 * shift already sit in their register field and must not be shifted again.
 */
#pragma once
// TIM1 (advanced-control timer): time base, internal clock, master trigger,
// PWM channels with complementary outputs, break and dead time.
#include <cstdint>

#include "stm32f4xx_hal_def.h"

struct TIM_Base_InitTypeDef {
  std::uint32_t Prescaler;
  std::uint32_t CounterMode;
  // Counting up, a cycle lasts Period + 1 counter ticks; centre-aligned it lasts 2 * Period, so
  // 2500 at a 100 MHz counter clock gives 5000 ticks, or 20 kHz.
  std::uint32_t Period;
  std::uint32_t ClockDivision;
  // An update event follows RepetitionCounter + 1 overflows or underflows. Centre-aligned counting
  // has two of these per cycle, so 1 gives one update, and one TIM_TRGO_UPDATE trigger, per PWM
  // cycle.
  std::uint32_t RepetitionCounter;
  std::uint32_t AutoReloadPreload;
};

struct TIM_ClockConfigTypeDef {
  std::uint32_t ClockSource;
  std::uint32_t ClockPolarity;
  std::uint32_t ClockPrescaler;
  std::uint32_t ClockFilter;
};

struct TIM_MasterConfigTypeDef {
  std::uint32_t MasterOutputTrigger;
  std::uint32_t MasterSlaveMode;
};

struct TIM_OC_InitTypeDef {
  std::uint32_t OCMode;
  std::uint32_t Pulse;
  std::uint32_t OCPolarity;
  std::uint32_t OCNPolarity;
  std::uint32_t OCFastMode;
  std::uint32_t OCIdleState;
  std::uint32_t OCNIdleState;
};

struct TIM_BreakDeadTimeConfigTypeDef {
  std::uint32_t OffStateRunMode;
  std::uint32_t OffStateIDLEMode;
  std::uint32_t LockLevel;
  // An encoded hardware value, not a time: 0..127 count dead-time clock ticks directly, higher
  // codes use coarser steps. At 100 MHz with TIM_CLOCKDIVISION_DIV1, 100 gives 1 us.
  std::uint32_t DeadTime;
  std::uint32_t BreakState;
  std::uint32_t BreakPolarity;
  std::uint32_t BreakFilter;
  std::uint32_t AutomaticOutput;
};

enum HAL_TIM_StateTypeDef : std::uint32_t {
  HAL_TIM_STATE_RESET = 0x00u,
  HAL_TIM_STATE_READY = 0x01u,
  HAL_TIM_STATE_BUSY = 0x02u,
};

// A zero-filled handle reads as HAL_UNLOCKED and HAL_TIM_STATE_RESET, since both are 0.
struct TIM_HandleTypeDef {
  TIM_TypeDef* Instance;
  TIM_Base_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  volatile HAL_TIM_StateTypeDef State;
};

inline constexpr std::uint32_t TIM_COUNTERMODE_UP = 0u;
inline constexpr std::uint32_t TIM_COUNTERMODE_DOWN = TIM_CR1_DIR;
inline constexpr std::uint32_t TIM_COUNTERMODE_CENTERALIGNED1 = 0x1u << TIM_CR1_CMS_Pos;
inline constexpr std::uint32_t TIM_COUNTERMODE_CENTERALIGNED2 = 0x2u << TIM_CR1_CMS_Pos;
inline constexpr std::uint32_t TIM_COUNTERMODE_CENTERALIGNED3 = 0x3u << TIM_CR1_CMS_Pos;
inline constexpr std::uint32_t TIM_CLOCKDIVISION_DIV1 = 0x0u << TIM_CR1_CKD_Pos;
inline constexpr std::uint32_t TIM_CLOCKDIVISION_DIV2 = 0x1u << TIM_CR1_CKD_Pos;
inline constexpr std::uint32_t TIM_CLOCKDIVISION_DIV4 = 0x2u << TIM_CR1_CKD_Pos;
inline constexpr std::uint32_t TIM_AUTORELOAD_PRELOAD_DISABLE = 0u;
inline constexpr std::uint32_t TIM_AUTORELOAD_PRELOAD_ENABLE = TIM_CR1_ARPE;

// Only the internal clock is supported; the value is not an SMCR field so a
// zero-filled record is not mistaken for it.
inline constexpr std::uint32_t TIM_CLOCKSOURCE_INTERNAL = 0x1000u;

inline constexpr std::uint32_t TIM_TRGO_RESET = 0x0u << TIM_CR2_MMS_Pos;
inline constexpr std::uint32_t TIM_TRGO_ENABLE = 0x1u << TIM_CR2_MMS_Pos;
inline constexpr std::uint32_t TIM_TRGO_UPDATE = 0x2u << TIM_CR2_MMS_Pos;
inline constexpr std::uint32_t TIM_MASTERSLAVEMODE_DISABLE = 0u;
inline constexpr std::uint32_t TIM_MASTERSLAVEMODE_ENABLE = TIM_SMCR_MSM;

// Channels: the value is the channel's bit offset in CCER.
inline constexpr std::uint32_t TIM_CHANNEL_1 = 0x0u;
// Channels are four CCER bits apart, so value / 4 is the zero-based index: TIM_CHANNEL_3 gives 8 /
// 4 = 2.
inline constexpr std::uint32_t TIM_CHANNEL_2 = 0x4u;
inline constexpr std::uint32_t TIM_CHANNEL_3 = 0x8u;
inline constexpr std::uint32_t TIM_CHANNEL_4 = 0xCu;

// Counting up, PWM1 is active while the counter is below Pulse; PWM2 is the inverse, so swapping
// them turns 30 % duty into 70 %.
inline constexpr std::uint32_t TIM_OCMODE_PWM1 = 0x6u << TIM_CCMR_OCM_Pos;
inline constexpr std::uint32_t TIM_OCMODE_PWM2 = 0x7u << TIM_CCMR_OCM_Pos;
inline constexpr std::uint32_t TIM_OCPOLARITY_HIGH = 0u;
inline constexpr std::uint32_t TIM_OCPOLARITY_LOW = TIM_CCER_CCP;
inline constexpr std::uint32_t TIM_OCNPOLARITY_HIGH = 0u;
inline constexpr std::uint32_t TIM_OCNPOLARITY_LOW = TIM_CCER_CCNP;
inline constexpr std::uint32_t TIM_OCFAST_DISABLE = 0u;
inline constexpr std::uint32_t TIM_OCFAST_ENABLE = TIM_CCMR_OCFE;
inline constexpr std::uint32_t TIM_OCIDLESTATE_RESET = 0u;
inline constexpr std::uint32_t TIM_OCIDLESTATE_SET = 1u;
inline constexpr std::uint32_t TIM_OCNIDLESTATE_RESET = 0u;
// Uses bit 1 where TIM_OCIDLESTATE_SET uses bit 0, so both idle levels can be ORed without
// overlap: 1 | 2 = 3.
inline constexpr std::uint32_t TIM_OCNIDLESTATE_SET = 2u;

inline constexpr std::uint32_t TIM_OSSR_DISABLE = 0u;
inline constexpr std::uint32_t TIM_OSSR_ENABLE = TIM_BDTR_OSSR;
inline constexpr std::uint32_t TIM_OSSI_DISABLE = 0u;
inline constexpr std::uint32_t TIM_OSSI_ENABLE = TIM_BDTR_OSSI;
inline constexpr std::uint32_t TIM_LOCKLEVEL_OFF = 0x0u << TIM_BDTR_LOCK_Pos;
inline constexpr std::uint32_t TIM_BREAK_DISABLE = 0u;
inline constexpr std::uint32_t TIM_BREAK_ENABLE = TIM_BDTR_BKE;
inline constexpr std::uint32_t TIM_BREAKPOLARITY_LOW = 0u;
inline constexpr std::uint32_t TIM_BREAKPOLARITY_HIGH = TIM_BDTR_BKP;
inline constexpr std::uint32_t TIM_AUTOMATICOUTPUT_DISABLE = 0u;
// Lets the hardware re-enable the outputs at an update event once the break input is inactive;
// otherwise software must do so after a break.
inline constexpr std::uint32_t TIM_AUTOMATICOUTPUT_ENABLE = TIM_BDTR_AOE;

extern "C" {
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim);
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim);
void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, TIM_ClockConfigTypeDef* sClockSourceConfig);
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig,
                                            std::uint32_t Channel);
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig);
HAL_StatusTypeDef HAL_TIMEx_ConfigBreakDeadTime(TIM_HandleTypeDef* htim,
                                                TIM_BreakDeadTimeConfigTypeDef* sBreakDeadTimeConfig);
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, std::uint32_t Channel);
HAL_StatusTypeDef HAL_TIMEx_PWMN_Start(TIM_HandleTypeDef* htim, std::uint32_t Channel);
}
