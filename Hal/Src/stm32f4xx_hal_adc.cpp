// ADC1 (RM0383 chapter 11): configuration, start, injected interrupt.
#include "stm32f4xx_hal.h"

#include "system_stm32f4xx.h"

namespace {
// Sets up an STM32F4 ADC through register read-modify-writes and starts its regular or injected
// conversions. HAL_ADC_Init fixes resolution, triggers and sequence length, the two channel
// functions then fill one rank per call, and the start functions power the converter up and
// trigger it. The start functions look at the trigger bits that configuration left in CR2 to
// decide whether software must begin the conversion, so configuration has to come first. Channel
// setup and start take the handle's lock and return HAL_BUSY if it is held; HAL_ADC_Init does not
// take it.
constexpr std::uint32_t kHzPerMHz = 1'000'000u;
constexpr std::uint32_t kSqr3Ranks = 6u;   // ranks 1..6 in SQR3
constexpr std::uint32_t kSqr2Ranks = 12u;  // ranks 7..12 in SQR2, 13..16 in SQR1

// SMPR2 holds the low channels and SMPR1 the rest, numbered again from zero. With ten channels in
// SMPR2 and 3-bit fields, channel 12 lands in SMPR1 at shift 6. The time belongs to the channel,
// not the rank, so regular and injected use of one channel share it and the last call wins.
void set_sampling_time(ADC_TypeDef* adc, std::uint32_t channel, std::uint32_t sampling) {
  const bool low_channel = channel < ADC_SMPR2_CHANNELS;
  volatile std::uint32_t& reg = low_channel ? adc->SMPR2 : adc->SMPR1;
  const std::uint32_t shift = ADC_SMPR_FIELD_BITS * (low_channel ? channel : channel - ADC_SMPR2_CHANNELS);
  reg = (reg & ~(ADC_SMPR_FIELD_MASK << shift)) | ((sampling & ADC_SMPR_FIELD_MASK) << shift);
}

// ADON, then the stabilisation time before the first conversion.
void power_on(ADC_TypeDef* adc) {
  // An ADC that is already on needs no second wait, so repeated starts return at once.
  if ((adc->CR2 & ADC_CR2_ADON) != 0u) {
    return;
  }
  adc->CR2 = adc->CR2 | ADC_CR2_ADON;
  // Microseconds times core cycles per microsecond, e.g. 3 us at 100 MHz gives 300. A pass of the
  // loop takes more than one cycle, so the real wait is longer than asked for. This relies on
  // SystemCoreClock being current; volatile keeps the loop from being optimised away.
  volatile std::uint32_t countdown = ADC_STAB_DELAY_US * (SystemCoreClock / kHzPerMHz);
  while (countdown != 0u) {
    countdown = countdown - 1u;
  }
}

// Status flags are rc_w0: writing 0 clears, writing 1 leaves a flag alone,
// so a plain store of the complement clears exactly the given flags.
inline void clear_flags(ADC_TypeDef* adc, std::uint32_t flags) { adc->SR = ~flags; }

// A rank outside the first three falls through to JOFR4, so callers must check the range
// beforehand, as HAL_ADCEx_InjectedConfigChannel does.
volatile std::uint32_t* injected_offset_register(ADC_TypeDef* adc, std::uint32_t rank) {
  switch (rank) {
    case ADC_INJECTED_RANK_1:
      return &adc->JOFR1;
    case ADC_INJECTED_RANK_2:
      return &adc->JOFR2;
    case ADC_INJECTED_RANK_3:
      return &adc->JOFR3;
    default:
      return &adc->JOFR4;
  }
}
}  // namespace

extern "C" {
HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* hadc) {
  if (hadc == nullptr || hadc->Init.NbrOfConversion == 0u || hadc->Init.NbrOfConversion > ADC_REGULAR_RANK_MAX) {
    return HAL_ERROR;
  }
  // The board hook runs on the first initialisation only, and before any ADC register access,
  // because a peripheral without its bus clock ignores writes. The lock is cleared here too, so a
  // handle needs State set to RESET before its first use.
  if (hadc->State == HAL_ADC_STATE_RESET) {
    hadc->ErrorCode = HAL_ADC_ERROR_NONE;
    hadc->Lock = HAL_UNLOCKED;
    HAL_ADC_MspInit(hadc);
  }
  hadc->State = HAL_ADC_STATE_BUSY_INTERNAL;
  ADC_TypeDef* const adc = hadc->Instance;
  const ADC_InitTypeDef& init = hadc->Init;

  ADC1_COMMON->CCR = (ADC1_COMMON->CCR & ~ADC_CCR_ADCPRE_Msk) | (init.ClockPrescaler & ADC_CCR_ADCPRE_Msk);

  std::uint32_t cr1 = adc->CR1 & ~(ADC_CR1_SCAN | ADC_CR1_RES_Msk | ADC_CR1_DISCEN | ADC_CR1_DISCNUM_Msk);
  cr1 |= init.ScanConvMode != DISABLE ? ADC_CR1_SCAN : 0u;
  cr1 |= init.Resolution & ADC_CR1_RES_Msk;
  if (init.DiscontinuousConvMode != DISABLE) {
    // Checked before CR1 is stored, so a bad group length leaves CR1, CR2 and SQR1 as they were.
    // The field holds the length minus one: 3 conversions are stored as 2, and 0 would wrap.
    if (init.NbrOfDiscConversion == 0u || init.NbrOfDiscConversion > ADC_DISC_CONVERSIONS_MAX) {
      hadc->State = HAL_ADC_STATE_READY;
      return HAL_ERROR;
    }
    cr1 |= ADC_CR1_DISCEN | ((init.NbrOfDiscConversion - 1u) << ADC_CR1_DISCNUM_Pos);
  }
  adc->CR1 = cr1;

  std::uint32_t cr2 = adc->CR2 & ~(ADC_CR2_ALIGN | ADC_CR2_EXTSEL_Msk | ADC_CR2_EXTEN_Msk | ADC_CR2_CONT |
                                   ADC_CR2_DMA | ADC_CR2_DDS | ADC_CR2_EOCS);
  cr2 |= init.DataAlign & ADC_CR2_ALIGN;
  // ADC_SOFTWARE_START is a marker rather than a trigger number. Leaving EXTEN at zero for it is
  // what later tells HAL_ADC_Start to set SWSTART itself.
  if (init.ExternalTrigConv != ADC_SOFTWARE_START) {
    cr2 |= (init.ExternalTrigConv & ADC_CR2_EXTSEL_Msk) | (init.ExternalTrigConvEdge & ADC_CR2_EXTEN_Msk);
  }
  cr2 |= init.ContinuousConvMode != DISABLE ? ADC_CR2_CONT : 0u;
  cr2 |= init.DMAContinuousRequests != DISABLE ? ADC_CR2_DDS : 0u;
  cr2 |= init.EOCSelection == ADC_EOC_SINGLE_CONV ? ADC_CR2_EOCS : 0u;
  adc->CR2 = cr2;

  // L also counts from zero, so 16 conversions are stored as 15. The ranks 13 to 16 in the same
  // register are kept.
  adc->SQR1 = (adc->SQR1 & ~ADC_SQR1_L_Msk) | ((init.NbrOfConversion - 1u) << ADC_SQR1_L_Pos);

  hadc->ErrorCode = HAL_ADC_ERROR_NONE;
  hadc->State = HAL_ADC_STATE_READY;
  return HAL_OK;
}

HAL_WEAK void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc) { static_cast<void>(hadc); }

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* hadc, ADC_ChannelConfTypeDef* sConfig) {
  if (sConfig->Channel > ADC_CHANNEL_MAX || sConfig->Rank == 0u || sConfig->Rank > ADC_REGULAR_RANK_MAX) {
    return HAL_ERROR;
  }
  if (!hal_try_lock(hadc)) {
    return HAL_BUSY;
  }
  ADC_TypeDef* const adc = hadc->Instance;
  set_sampling_time(adc, sConfig->Channel, sConfig->SamplingTime);
  const std::uint32_t rank = sConfig->Rank;
  // Picks the register for the rank, then the slot inside it. Rank 8 goes to SQR2, slot 8 - 1 - 6
  // = 1, shift 5; rank 13 goes to SQR1, slot 0. The channel is stored unmasked because the range
  // check above already limits it.
  volatile std::uint32_t& sqr = rank <= kSqr3Ranks ? adc->SQR3 : rank <= kSqr2Ranks ? adc->SQR2 : adc->SQR1;
  const std::uint32_t slot = rank <= kSqr3Ranks ? rank - 1u : rank <= kSqr2Ranks ? rank - 1u - kSqr3Ranks : rank - 1u - kSqr2Ranks;
  const std::uint32_t shift = ADC_SQ_FIELD_BITS * slot;
  sqr = (sqr & ~(ADC_SQ_FIELD_MASK << shift)) | (sConfig->Channel << shift);
  hal_unlock(hadc);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADCEx_InjectedConfigChannel(ADC_HandleTypeDef* hadc, ADC_InjectionConfTypeDef* sConfigInjected) {
  const ADC_InjectionConfTypeDef& cfg = *sConfigInjected;
  if (cfg.InjectedChannel > ADC_CHANNEL_MAX || cfg.InjectedNbrOfConversion == 0u ||
      cfg.InjectedNbrOfConversion > ADC_JSQR_SLOTS || cfg.InjectedRank == 0u ||
      cfg.InjectedRank > cfg.InjectedNbrOfConversion) {
    return HAL_ERROR;
  }
  if (!hal_try_lock(hadc)) {
    return HAL_BUSY;
  }
  ADC_TypeDef* const adc = hadc->Instance;
  set_sampling_time(adc, cfg.InjectedChannel, cfg.InjectedSamplingTime);

  const std::uint32_t length = cfg.InjectedNbrOfConversion;
  // The hardware reads the last `length` slots of JSQR, so the position depends on the group
  // length as well as the rank: in a group of two, rank 1 sits in JSQ3 and rank 2 in JSQ4. Use the
  // same InjectedNbrOfConversion for each rank of a group, or ranks written earlier end up in the
  // wrong slots.
  const std::uint32_t shift = hal::adc_jsqr_shift(cfg.InjectedRank, length);
  std::uint32_t jsqr = adc->JSQR & ~(ADC_JSQR_JL_Msk | (ADC_SQ_FIELD_MASK << shift));
  jsqr |= ((length - 1u) << ADC_JSQR_JL_Pos) | (cfg.InjectedChannel << shift);
  adc->JSQR = jsqr;

  std::uint32_t cr2 = adc->CR2 & ~(ADC_CR2_JEXTSEL_Msk | ADC_CR2_JEXTEN_Msk);
  if (cfg.ExternalTrigInjecConv != ADC_INJECTED_SOFTWARE_START) {
    cr2 |= (cfg.ExternalTrigInjecConv & ADC_CR2_JEXTSEL_Msk) | (cfg.ExternalTrigInjecConvEdge & ADC_CR2_JEXTEN_Msk);
  }
  adc->CR2 = cr2;

  std::uint32_t cr1 = adc->CR1 & ~(ADC_CR1_JAUTO | ADC_CR1_JDISCEN);
  cr1 |= cfg.AutoInjectedConv != DISABLE ? ADC_CR1_JAUTO : 0u;
  cr1 |= cfg.InjectedDiscontinuousConvMode != DISABLE ? ADC_CR1_JDISCEN : 0u;
  adc->CR1 = cr1;

  *injected_offset_register(adc, cfg.InjectedRank) = cfg.InjectedOffset;
  hal_unlock(hadc);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* hadc) {
  if (!hal_try_lock(hadc)) {
    return HAL_BUSY;
  }
  ADC_TypeDef* const adc = hadc->Instance;
  power_on(adc);
  clear_flags(adc, ADC_SR_EOC | ADC_SR_OVR);
  // With an external trigger edge selected the ADC is only armed here, and the first conversion
  // waits for that edge.
  if ((adc->CR2 & ADC_CR2_EXTEN_Msk) == 0u) {
    adc->CR2 = adc->CR2 | ADC_CR2_SWSTART;
  }
  hal_unlock(hadc);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADCEx_InjectedStart_IT(ADC_HandleTypeDef* hadc) {
  if (!hal_try_lock(hadc)) {
    return HAL_BUSY;
  }
  ADC_TypeDef* const adc = hadc->Instance;
  power_on(adc);
  // The old JEOC flag is cleared before JEOCIE is set; otherwise a group finished earlier would
  // raise the interrupt immediately.
  clear_flags(adc, ADC_SR_JEOC);
  adc->CR1 = adc->CR1 | ADC_CR1_JEOCIE;
  // Without a hardware trigger (and without auto-injection) software starts it.
  if ((adc->CR2 & ADC_CR2_JEXTEN_Msk) == 0u && (adc->CR1 & ADC_CR1_JAUTO) == 0u) {
    adc->CR2 = adc->CR2 | ADC_CR2_JSWSTART;
  }
  hal_unlock(hadc);
  return HAL_OK;
}

// HAL_ADC_IRQHandler and HAL_ADCEx_InjectedGetValue are inline in the header.
HAL_WEAK void HAL_ADCEx_InjectedConvCpltCallback(ADC_HandleTypeDef* hadc) { static_cast<void>(hadc); }
}
