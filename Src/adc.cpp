// ADC1 configuration and the control step (injected conversion complete).
#include "adc.h"

#include "control_math.h"
#include "sine.h"
#include "tim.h"

extern "C" {
ADC_HandleTypeDef hadc1;
volatile float ia;
volatile float ib;
volatile float ic;
volatile float iaref;
volatile float uref;
volatile float angle;
volatile float adcResult0;
volatile float sine;
volatile float cosine;
}

namespace {
constexpr float kElectricalHz = 50.0f;
constexpr float TWO_PI = 2.0f * PI;

// The literal arithmetic throughout (benchmark image) or the fast paths
// that give the same bits.
#ifdef CONTROL_STEP_LITERAL
constexpr bool kLiteralStep = true;
#else
constexpr bool kLiteralStep = false;
#endif
}  // namespace

extern "C" {
void MX_ADC1_Init(void) {
  ADC_ChannelConfTypeDef sConfig = {};
  ADC_InjectionConfTypeDef sConfigInjected = {};

  hadc1.Instance = ADC1;
  hadc1.Init.ClockPrescaler = ADC_CLOCK_SYNC_PCLK_DIV4;
  hadc1.Init.Resolution = ADC_RESOLUTION_12B;
  hadc1.Init.DataAlign = ADC_DATAALIGN_RIGHT;
  hadc1.Init.ScanConvMode = ENABLE;
  hadc1.Init.EOCSelection = ADC_EOC_SEQ_CONV;
  hadc1.Init.ContinuousConvMode = DISABLE;
  hadc1.Init.NbrOfConversion = 1;
  hadc1.Init.DiscontinuousConvMode = DISABLE;
  hadc1.Init.ExternalTrigConv = ADC_SOFTWARE_START;
  hadc1.Init.ExternalTrigConvEdge = ADC_EXTERNALTRIGCONVEDGE_NONE;
  hadc1.Init.DMAContinuousRequests = DISABLE;
  if (HAL_ADC_Init(&hadc1) != HAL_OK) {
    Error_Handler();
  }

  sConfig.Channel = ADC_CHANNEL_0;
  sConfig.Rank = 1;
  sConfig.SamplingTime = ADC_SAMPLETIME_3CYCLES;
  if (HAL_ADC_ConfigChannel(&hadc1, &sConfig) != HAL_OK) {
    Error_Handler();
  }

  sConfigInjected.InjectedChannel = ADC_CHANNEL_0;
  sConfigInjected.InjectedRank = ADC_INJECTED_RANK_1;
  sConfigInjected.InjectedSamplingTime = ADC_SAMPLETIME_3CYCLES;
  sConfigInjected.InjectedOffset = 0;
  sConfigInjected.InjectedNbrOfConversion = 2;
  sConfigInjected.InjectedDiscontinuousConvMode = DISABLE;
  sConfigInjected.AutoInjectedConv = DISABLE;
  sConfigInjected.ExternalTrigInjecConv = ADC_EXTERNALTRIGINJECCONV_T1_TRGO;
  sConfigInjected.ExternalTrigInjecConvEdge = ADC_EXTERNALTRIGINJECCONVEDGE_RISING;
  if (HAL_ADCEx_InjectedConfigChannel(&hadc1, &sConfigInjected) != HAL_OK) {
    Error_Handler();
  }

  sConfigInjected.InjectedChannel = ADC_CHANNEL_1;
  sConfigInjected.InjectedRank = ADC_INJECTED_RANK_2;
  if (HAL_ADCEx_InjectedConfigChannel(&hadc1, &sConfigInjected) != HAL_OK) {
    Error_Handler();
  }
}

void HAL_ADC_MspInit(ADC_HandleTypeDef* adcHandle) {
  GPIO_InitTypeDef GPIO_InitStruct = {};
  if (adcHandle->Instance != ADC1) {
    return;
  }
  __HAL_RCC_ADC1_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  GPIO_InitStruct.Pin = IA_Pin | IB_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_ANALOG;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);
  HAL_NVIC_SetPriority(ADC_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(ADC_IRQn);
}

// The control step: phase currents from the two counts, the open-loop
// angle, inverse Park and Clarke transforms and the three compare values.
// Single and double precision exactly as written; no contraction to FMA
// (-ffp-contract=off), so the bits do not depend on the optimiser.
void HAL_ADCEx_InjectedConvCpltCallback(ADC_HandleTypeDef* hadc) {
  const float freq = kElectricalHz;
  HAL_GPIO_WritePin(execute_time_GPIO_Port, execute_time_Pin, GPIO_PIN_SET);
  if (hadc != &hadc1) {
    return;
  }
  float angle_dqframe = angle;

  namespace cm = control_math;
  std::uint32_t adcValue = HAL_ADCEx_InjectedGetValue(hadc, ADC_INJECTED_RANK_1);
  adcResult0 = static_cast<float>(adcValue);
  const float current_a = kLiteralStep ? cm::phase_current(adcValue, cm::kOffsetPhaseA) : cm::phase_a_current(adcValue);
  ia = current_a;
  adcValue = HAL_ADCEx_InjectedGetValue(hadc, ADC_INJECTED_RANK_2);
  const float current_b = kLiteralStep ? cm::phase_current(adcValue, cm::kOffsetPhaseB) : cm::phase_b_current(adcValue);
  ib = current_b;
  ic = (-current_a) - current_b;

  const float increment = ((freq + freq) * PI) * Ts;
  angle_dqframe = angle_dqframe + increment;
  if (angle_dqframe > TWO_PI) {
    angle_dqframe = angle_dqframe - TWO_PI;
  }
  if (angle_dqframe < 0.0f) {
    angle_dqframe = angle_dqframe + TWO_PI;
  }

  const float sine_dqframe = get_sin(angle_dqframe);
  const float cosine_dqframe = get_cos(angle_dqframe);

  const float ud = uref;
  const float uq = 0.0f;

  const float ual = (cosine_dqframe * ud) - (sine_dqframe * uq);
  const float ube = (sine_dqframe * ud) + (cosine_dqframe * uq);

  const float ua = ual;
  const cm::PhaseVoltages bc = kLiteralStep ? cm::clarke_literal(ual, ube) : cm::clarke_fast(ual, ube);

  angle = angle_dqframe;
  sine = sine_dqframe;
  cosine = cosine_dqframe;

  TIM_TypeDef* const tim = htim1.Instance;
  if constexpr (kLiteralStep) {
    tim->CCR1 = cm::compare_literal(ua);
    tim->CCR2 = cm::compare_literal(bc.ub);
    tim->CCR3 = cm::compare_literal(bc.uc);
  } else {
    tim->CCR1 = cm::compare_fast(ua);
    tim->CCR2 = cm::compare_fast(bc.ub);
    tim->CCR3 = cm::compare_fast(bc.uc);
  }

  HAL_GPIO_WritePin(execute_time_GPIO_Port, execute_time_Pin, GPIO_PIN_RESET);
}
}
