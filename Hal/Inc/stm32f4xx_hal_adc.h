#pragma once
// ADC1: regular and injected group configuration, start, injected
// end-of-sequence interrupt dispatch and result reads.
#include <cstdint>

#include "stm32f4xx_hal_def.h"

struct ADC_InitTypeDef {
  std::uint32_t ClockPrescaler;
  std::uint32_t Resolution;
  std::uint32_t DataAlign;
  std::uint32_t ScanConvMode;
  std::uint32_t EOCSelection;
  FunctionalState ContinuousConvMode;
  std::uint32_t NbrOfConversion;  // regular sequence length 1..16
  FunctionalState DiscontinuousConvMode;
  std::uint32_t NbrOfDiscConversion;  // 1..8
  std::uint32_t ExternalTrigConv;
  std::uint32_t ExternalTrigConvEdge;
  FunctionalState DMAContinuousRequests;
};

struct ADC_ChannelConfTypeDef {
  std::uint32_t Channel;
  std::uint32_t Rank;  // 1..16
  std::uint32_t SamplingTime;
  std::uint32_t Offset;
};

struct ADC_InjectionConfTypeDef {
  std::uint32_t InjectedChannel;
  std::uint32_t InjectedRank;  // 1..4
  std::uint32_t InjectedSamplingTime;
  std::uint32_t InjectedOffset;
  std::uint32_t InjectedNbrOfConversion;  // 1..4
  FunctionalState InjectedDiscontinuousConvMode;
  FunctionalState AutoInjectedConv;
  std::uint32_t ExternalTrigInjecConv;
  std::uint32_t ExternalTrigInjecConvEdge;
};

inline constexpr std::uint32_t HAL_ADC_STATE_RESET = 0x00u;
inline constexpr std::uint32_t HAL_ADC_STATE_READY = 0x01u;
inline constexpr std::uint32_t HAL_ADC_STATE_BUSY_INTERNAL = 0x02u;
inline constexpr std::uint32_t HAL_ADC_ERROR_NONE = 0x00u;

struct ADC_HandleTypeDef {
  ADC_TypeDef* Instance;
  ADC_InitTypeDef Init;
  volatile std::uint32_t State;
  volatile std::uint32_t ErrorCode;
  HAL_LockTypeDef Lock;
};

// Clock prescaler: ADCPRE of the common control register.
inline constexpr std::uint32_t ADC_CLOCK_SYNC_PCLK_DIV2 = 0x0u << ADC_CCR_ADCPRE_Pos;
inline constexpr std::uint32_t ADC_CLOCK_SYNC_PCLK_DIV4 = 0x1u << ADC_CCR_ADCPRE_Pos;
inline constexpr std::uint32_t ADC_CLOCK_SYNC_PCLK_DIV6 = 0x2u << ADC_CCR_ADCPRE_Pos;
inline constexpr std::uint32_t ADC_CLOCK_SYNC_PCLK_DIV8 = 0x3u << ADC_CCR_ADCPRE_Pos;
inline constexpr std::uint32_t ADC_RESOLUTION_12B = 0x0u << ADC_CR1_RES_Pos;
inline constexpr std::uint32_t ADC_RESOLUTION_10B = 0x1u << ADC_CR1_RES_Pos;
inline constexpr std::uint32_t ADC_DATAALIGN_RIGHT = 0u;
inline constexpr std::uint32_t ADC_DATAALIGN_LEFT = ADC_CR2_ALIGN;
inline constexpr std::uint32_t ADC_EOC_SEQ_CONV = 0u;
inline constexpr std::uint32_t ADC_EOC_SINGLE_CONV = 1u;
// Not an EXTSEL code: marks the software start of the regular group.
inline constexpr std::uint32_t ADC_SOFTWARE_START = ADC_CR2_EXTSEL_Msk + 1u;
inline constexpr std::uint32_t ADC_EXTERNALTRIGCONVEDGE_NONE = 0u;
// Not a JEXTSEL code: marks the software start of the injected group.
inline constexpr std::uint32_t ADC_INJECTED_SOFTWARE_START = ADC_CR2_JEXTSEL_Msk + 1u;
// JEXTSEL 0001: TIM1 TRGO (RM0383 11.7, external trigger for injected channels).
inline constexpr std::uint32_t ADC_EXTERNALTRIGINJECCONV_T1_TRGO = 0x1u << ADC_CR2_JEXTSEL_Pos;
inline constexpr std::uint32_t ADC_EXTERNALTRIGINJECCONVEDGE_NONE = 0x0u << ADC_CR2_JEXTEN_Pos;
inline constexpr std::uint32_t ADC_EXTERNALTRIGINJECCONVEDGE_RISING = 0x1u << ADC_CR2_JEXTEN_Pos;

inline constexpr std::uint32_t ADC_CHANNEL_0 = 0u;
inline constexpr std::uint32_t ADC_CHANNEL_1 = 1u;
inline constexpr std::uint32_t ADC_CHANNEL_MAX = 18u;
inline constexpr std::uint32_t ADC_SAMPLETIME_3CYCLES = 0u;
inline constexpr std::uint32_t ADC_SAMPLETIME_15CYCLES = 1u;
inline constexpr std::uint32_t ADC_INJECTED_RANK_1 = 1u;
inline constexpr std::uint32_t ADC_INJECTED_RANK_2 = 2u;
inline constexpr std::uint32_t ADC_INJECTED_RANK_3 = 3u;
inline constexpr std::uint32_t ADC_INJECTED_RANK_4 = 4u;
inline constexpr std::uint32_t ADC_REGULAR_RANK_MAX = 16u;
inline constexpr std::uint32_t ADC_DISC_CONVERSIONS_MAX = 8u;

// Converter stabilisation after ADON (datasheet tSTAB max 3 us).
inline constexpr std::uint32_t ADC_STAB_DELAY_US = 3u;

extern "C" {
HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc);
void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc);
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig);
HAL_StatusTypeDef HAL_ADCEx_InjectedConfigChannel(ADC_HandleTypeDef* hadc,
                                                  ADC_InjectionConfTypeDef* sConfigInjected);
HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* hadc);
HAL_StatusTypeDef HAL_ADCEx_InjectedStart_IT(ADC_HandleTypeDef* hadc);
void HAL_ADCEx_InjectedConvCpltCallback(ADC_HandleTypeDef* hadc);

// The two operations of the control step's interrupt path are defined here,
// so that the handler and the step inline them: each is a few register
// accesses, cheaper than the call.

// Status flags are rc_w0: a plain store of the complement clears exactly the
// given flags and leaves every other one alone.

// Only the injected end-of-sequence source is ever enabled by this firmware.
// The callback runs first, then JEOC and JSTRT are cleared; JEOCIE stays on
// so that the next hardware trigger raises the interrupt again.
inline void HAL_ADC_IRQHandler(ADC_HandleTypeDef* hadc) {
  ADC_TypeDef* const adc = hadc->Instance;
  if ((adc->SR & ADC_SR_JEOC) != 0u && (adc->CR1 & ADC_CR1_JEOCIE) != 0u) {
    HAL_ADCEx_InjectedConvCpltCallback(hadc);
    adc->SR = ~(ADC_SR_JSTRT | ADC_SR_JEOC);
  }
}

// Clears JEOC, then reads the data register of the rank (rank 1 for any
// rank number outside 2..4).
inline std::uint32_t HAL_ADCEx_InjectedGetValue(ADC_HandleTypeDef* hadc, std::uint32_t InjectedRank) {
  ADC_TypeDef* const adc = hadc->Instance;
  adc->SR = ~ADC_SR_JEOC;
  switch (InjectedRank) {
    case ADC_INJECTED_RANK_2:
      return adc->JDR2;
    case ADC_INJECTED_RANK_3:
      return adc->JDR3;
    case ADC_INJECTED_RANK_4:
      return adc->JDR4;
    default:
      return adc->JDR1;
  }
}
}

namespace hal {
// JSQR bit offset of the slot that converts `rank` (1-based) in a sequence of
// `length` conversions: the sequence occupies the last `length` slots.
constexpr std::uint32_t adc_jsqr_shift(std::uint32_t rank, std::uint32_t length) {
  return ADC_SQ_FIELD_BITS * ((rank - 1u) + (ADC_JSQR_SLOTS - length));
}
}  // namespace hal
