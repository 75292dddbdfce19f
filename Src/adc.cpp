// ADC1 configuration and the control step (injected conversion complete).
#include "adc.h"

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
constexpr double kAdcReferenceVolts = 3.3;
constexpr double kAdcFullScale = 4095.0;
constexpr float kSenseMidpointVolts = 1.5f;
constexpr float kAmperesPerVolt = 2.0f;
constexpr double kOffsetPhaseA = 0.02;
constexpr double kOffsetPhaseB = 0.01;
constexpr float kElectricalHz = 50.0f;
constexpr float TWO_PI = 2.0f * PI;
constexpr double kClarkeHalf = -0.5;
constexpr double kDutyHalf = 0.5;
constexpr double kFullDutyCompare = 999.0;  // TIM1 auto-reload value
constexpr float kCompareSaturation = 65535.0f;

// Sense voltage from the count in double precision, then the midpoint
// shift and the gain in single, the offset correction in double again.
float phase_current(std::uint32_t count, double offset) {
  const auto n = static_cast<float>(count);
  float volts = static_cast<float>((static_cast<double>(n) * kAdcReferenceVolts) / kAdcFullScale);
  volts = volts - kSenseMidpointVolts;
  const float doubled = volts * kAmperesPerVolt;
  const auto corrected = static_cast<float>(static_cast<double>(doubled) - offset);
  return -corrected;
}

float duty(float u) {
  return static_cast<float>(((static_cast<double>(u) * kDutyHalf) + kDutyHalf) * kFullDutyCompare);
}
}  // namespace

namespace control {
std::uint32_t compare_value(float duty_value) {
  if (!(duty_value > 0.0f)) {
    return 0u;  // negative, zero or NaN
  }
  if (duty_value >= kCompareSaturation) {
    return TIM_CCR_MAX;
  }
  return static_cast<std::uint32_t>(duty_value);
}
}  // namespace control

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

  std::uint32_t adcValue = HAL_ADCEx_InjectedGetValue(hadc, ADC_INJECTED_RANK_1);
  adcResult0 = static_cast<float>(adcValue);
  const float current_a = phase_current(adcValue, kOffsetPhaseA);
  ia = current_a;
  adcValue = HAL_ADCEx_InjectedGetValue(hadc, ADC_INJECTED_RANK_2);
  const float current_b = phase_current(adcValue, kOffsetPhaseB);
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
  const auto ub = static_cast<float>((kClarkeHalf * static_cast<double>(ual)) + (SQRT3_DIV_2 * static_cast<double>(ube)));
  const auto uc = static_cast<float>((kClarkeHalf * static_cast<double>(ual)) - (SQRT3_DIV_2 * static_cast<double>(ube)));

  const float da = duty(ua);
  const float db = duty(ub);
  const float dc = duty(uc);

  angle = angle_dqframe;
  sine = sine_dqframe;
  cosine = cosine_dqframe;

  TIM_TypeDef* const tim = htim1.Instance;
  tim->CCR1 = control::compare_value(da);
  tim->CCR2 = control::compare_value(db);
  tim->CCR3 = control::compare_value(dc);

  HAL_GPIO_WritePin(execute_time_GPIO_Port, execute_time_Pin, GPIO_PIN_RESET);
}
}
