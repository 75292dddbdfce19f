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

namespace {
namespace cm = control_math;

struct PhaseCurrents {
  float a;
  float b;
};

// Counts a 12-bit converter cannot give: the literal arithmetic. Out of
// line, so that no floating-point value of the step lives across a call and
// the step needs no callee-saved FPU registers.
[[gnu::noinline, gnu::cold]] PhaseCurrents currents_outside_table(std::uint32_t count_a, std::uint32_t count_b) {
  return {cm::phase_a_current(count_a), cm::phase_b_current(count_b)};
}

struct AngleLookup {
  float angle;
  float sine;
  float cosine;
};

// Angles outside [0, 2 PI] (only a write from outside the firmware makes
// one): get_sin and get_cos themselves.
[[gnu::noinline, gnu::cold]] AngleLookup lookup_outside_domain(float angle_dqframe) {
  return {angle_dqframe, get_sin(angle_dqframe), get_cos(angle_dqframe)};
}

void write_compare_values(TIM_TypeDef* tim, const cm::CompareValues& compare) {
  tim->CCR1 = compare.ccr1;
  tim->CCR2 = compare.ccr2;
  tim->CCR3 = compare.ccr3;
}

// Amplitudes beyond the windows' domain (|uref| > 2, infinities, NaN), and
// D too near a boundary for compare_near_boundary.
[[gnu::noinline, gnu::cold]] void write_compare_values_general(TIM_TypeDef* tim, float ual, float ube) {
  write_compare_values(tim, cm::compare_values_general(ual, ube));
}

// An estimate outside its window: that phase located more precisely, else
// the general path for all three. The estimates come as scalars, in
// registers.
[[gnu::noinline]] void write_compare_values_near_boundary(TIM_TypeDef* tim, std::uint32_t ccr1, std::int32_t kb,
                                                          std::int32_t kc, float ual, float ube, float eb,
                                                          float ec) {
  const float h = -0.5f * ual;
  const cm::ProductSplit p = cm::product_split(ube);
  if (!cm::in_window(eb, kb)) {
    kb = cm::compare_near_boundary(cm::precise_sum(h, p.P, p.e, p.Q), eb, kb);
  }
  if (kb >= 0 && !cm::in_window(ec, kc)) {
    kc = cm::compare_near_boundary(cm::precise_sum(h, -p.P, -p.e, -p.Q), ec, kc);
  }
  if (kb < 0 || kc < 0) {
    write_compare_values_general(tim, ual, ube);
    return;
  }
  write_compare_values(tim, {ccr1, static_cast<std::uint32_t>(kb), static_cast<std::uint32_t>(kc)});
}
}  // namespace

// The control step: phase currents from the two counts, the open-loop
// angle, inverse Park and Clarke transforms and the three compare values.
// Single and double precision exactly as written; no contraction to FMA
// (-ffp-contract=off), so the bits do not depend on the optimiser.
//
// The image reaches the same bits by other means (tests/firmware_unit):
// - ia and ib come from tables of every count (the literal arithmetic
//   evaluated by the compiler);
// - the table indices of get_sin and get_cos come from quarter-degree
//   bucket tables of the angle (sine_lookup::step_indices), without the
//   division, for angles in [0, 2 PI]; other angles call get_sin and get_cos;
// - ual and ube are cos * uref and sin * uref: the uq = 0 terms can change
//   only the sign of a zero (x - (+-0) and x + (+-0) equal x otherwise, a
//   NaN stays a NaN), and no output depends on the sign of a zero of ual,
//   ube, ub or uc (both zeros give the same duty and compare value);
// - the compare values come from control_math::compare_values_in_windows,
//   which decides them in single precision, or else from
//   compare_values_near_boundary or compare_values_general (the same
//   sequence as control_math::compare_values_fast).
void HAL_ADCEx_InjectedConvCpltCallback(ADC_HandleTypeDef* hadc) {
  const float freq = kElectricalHz;
  HAL_GPIO_WritePin(execute_time_GPIO_Port, execute_time_Pin, GPIO_PIN_SET);
  if (hadc != &hadc1) {
    return;
  }
  if constexpr (kLiteralStep) {
    float angle_dqframe = angle;
    std::uint32_t adcValue = HAL_ADCEx_InjectedGetValue(hadc, ADC_INJECTED_RANK_1);
    adcResult0 = static_cast<float>(adcValue);
    const float current_a = cm::phase_current(adcValue, cm::kOffsetPhaseA);
    ia = current_a;
    adcValue = HAL_ADCEx_InjectedGetValue(hadc, ADC_INJECTED_RANK_2);
    const float current_b = cm::phase_current(adcValue, cm::kOffsetPhaseB);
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
    const cm::PhaseVoltages bc = cm::clarke_literal(ual, ube);

    angle = angle_dqframe;
    sine = sine_dqframe;
    cosine = cosine_dqframe;

    TIM_TypeDef* const tim = htim1.Instance;
    tim->CCR1 = cm::compare_literal(ua);
    tim->CCR2 = cm::compare_literal(bc.ub);
    tim->CCR3 = cm::compare_literal(bc.uc);
  } else {
    const std::uint32_t count_a = HAL_ADCEx_InjectedGetValue(hadc, ADC_INJECTED_RANK_1);
    adcResult0 = static_cast<float>(count_a);
    const std::uint32_t count_b = HAL_ADCEx_InjectedGetValue(hadc, ADC_INJECTED_RANK_2);
    PhaseCurrents current{};
    if (count_a < cm::kAdcCounts && count_b < cm::kAdcCounts) {
      current = {cm::kPhaseACurrent[count_a], cm::kPhaseBCurrent[count_b]};
    } else {
      current = currents_outside_table(count_a, count_b);
    }
    ia = current.a;
    ib = current.b;
    ic = (-current.a) - current.b;

    const float increment = ((freq + freq) * PI) * Ts;
    float angle_dqframe = angle + increment;
    if (angle_dqframe > TWO_PI) {
      angle_dqframe = angle_dqframe - TWO_PI;
    }
    if (angle_dqframe < 0.0f) {
      angle_dqframe = angle_dqframe + TWO_PI;
    }

    AngleLookup lookup{};
    if (sine_lookup::in_step_domain(angle_dqframe)) {
      const sine_lookup::TableIndices index = sine_lookup::step_indices(angle_dqframe);
      lookup = {angle_dqframe, sin_table[index.sine], sin_table[index.cosine]};
    } else {
      lookup = lookup_outside_domain(angle_dqframe);
    }

    const float ud = uref;
    const float ual = lookup.cosine * ud;
    const float ube = lookup.sine * ud;

    angle = lookup.angle;
    sine = lookup.sine;
    cosine = lookup.cosine;

    // The windows' domain is checked on ual and ube themselves, so that it
    // holds whatever the sine table holds.
    TIM_TypeDef* const tim = htim1.Instance;
    if (!cm::in_window_domain(ual, ube)) {
      write_compare_values_general(tim, ual, ube);
    } else {
      const std::uint32_t ccr1 = cm::compare_in_domain(ual);
      const cm::PhaseEstimates est = cm::phase_estimates(ual, ube);
      if (cm::in_window(est.eb, est.kb) && cm::in_window(est.ec, est.kc)) {
        write_compare_values(tim, {ccr1, static_cast<std::uint32_t>(est.kb), static_cast<std::uint32_t>(est.kc)});
      } else {
        write_compare_values_near_boundary(tim, ccr1, est.kb, est.kc, ual, ube, est.eb, est.ec);
      }
    }
  }

  HAL_GPIO_WritePin(execute_time_GPIO_Port, execute_time_Pin, GPIO_PIN_RESET);
}
}
