// TIM1: centre-aligned complementary PWM at 10.01 kHz with 1.72 us dead
// time; its update event on TRGO starts the injected current conversions.
#include "tim.h"

extern "C" {
// Static storage starts this handle zeroed, which is the HAL's reset state; that state makes the
// first HAL_TIM_Base_Init call the clock hook below.
TIM_HandleTypeDef htim1;

void MX_TIM1_Init(void) {
  TIM_ClockConfigTypeDef sClockSourceConfig = {};
  TIM_MasterConfigTypeDef sMasterConfig = {};
  TIM_OC_InitTypeDef sConfigOC = {};
  TIM_BreakDeadTimeConfigTypeDef sBreakDeadTimeConfig = {};

  htim1.Instance = TIM1;
  htim1.Init.Prescaler = 4;  // 100 MHz / 5 = 20 MHz counter clock
  htim1.Init.CounterMode = TIM_COUNTERMODE_CENTERALIGNED1;
  // The counter runs 0 to 999 and back, so a compare value counts twice per period: 250 gives a
  // pulse of about 500 counts, or 25 us.
  htim1.Init.Period = 999;  // 2 x 999 counts = 99.9 us period
  // The dead-time unit tDTS comes from the undivided 100 MHz timer clock, not from the prescaled
  // counter. DIV2 here would double the dead time to 3.44 us.
  htim1.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  htim1.Init.RepetitionCounter = 0;  // update at every peak and valley
  htim1.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
  if (HAL_TIM_Base_Init(&htim1) != HAL_OK) {
    Error_Handler();
  }
  sClockSourceConfig.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
  if (HAL_TIM_ConfigClockSource(&htim1, &sClockSourceConfig) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_TIM_PWM_Init(&htim1) != HAL_OK) {
    Error_Handler();
  }
  // With an update at both peak and valley, TRGO pulses about every 49.95 us, twice per PWM
  // period.
  sMasterConfig.MasterOutputTrigger = TIM_TRGO_UPDATE;
  sMasterConfig.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
  if (HAL_TIMEx_MasterConfigSynchronization(&htim1, &sMasterConfig) != HAL_OK) {
    Error_Handler();
  }
  sConfigOC.OCMode = TIM_OCMODE_PWM1;
  // In PWM mode 1 a compare value of 0 keeps the high side off for the whole period; with the
  // outputs enabled, the complementary low side is then the one that is on.
  sConfigOC.Pulse = 0;
  sConfigOC.OCPolarity = TIM_OCPOLARITY_HIGH;
  sConfigOC.OCNPolarity = TIM_OCNPOLARITY_HIGH;
  sConfigOC.OCFastMode = TIM_OCFAST_DISABLE;
  sConfigOC.OCIdleState = TIM_OCIDLESTATE_RESET;
  sConfigOC.OCNIdleState = TIM_OCNIDLESTATE_RESET;
  if (HAL_TIM_PWM_ConfigChannel(&htim1, &sConfigOC, TIM_CHANNEL_1) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_TIM_PWM_ConfigChannel(&htim1, &sConfigOC, TIM_CHANNEL_2) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_TIM_PWM_ConfigChannel(&htim1, &sConfigOC, TIM_CHANNEL_3) != HAL_OK) {
    Error_Handler();
  }
  sBreakDeadTimeConfig.OffStateRunMode = TIM_OSSR_DISABLE;
  sBreakDeadTimeConfig.OffStateIDLEMode = TIM_OSSI_DISABLE;
  sBreakDeadTimeConfig.LockLevel = TIM_LOCKLEVEL_OFF;
  // DTG 1001 0110: (64 + 22) x 2 x tDTS(10 ns) = 1.72 us.
  sBreakDeadTimeConfig.DeadTime = 150;
  sBreakDeadTimeConfig.BreakState = TIM_BREAK_DISABLE;
  sBreakDeadTimeConfig.BreakPolarity = TIM_BREAKPOLARITY_HIGH;
  // Once the main output enable is cleared, an update event cannot set it again; only software
  // can.
  sBreakDeadTimeConfig.AutomaticOutput = TIM_AUTOMATICOUTPUT_DISABLE;
  if (HAL_TIMEx_ConfigBreakDeadTime(&htim1, &sBreakDeadTimeConfig) != HAL_OK) {
    Error_Handler();
  }
  // The pins go to the timer last, after polarity, compare values and dead time are set, so the
  // gates never follow a half-configured timer.
  HAL_TIM_MspPostInit(&htim1);
}

// Called by the HAL from HAL_TIM_Base_Init before it touches the timer; without the clock,
// register writes would be lost.
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* tim_baseHandle) {
  if (tim_baseHandle->Instance == TIM1) {
    __HAL_RCC_TIM1_CLK_ENABLE();
  }
}

void HAL_TIM_MspPostInit(TIM_HandleTypeDef* timHandle) {
  GPIO_InitTypeDef GPIO_InitStruct = {};
  if (timHandle->Instance != TIM1) {
    return;
  }
  __HAL_RCC_GPIOB_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  // PB13, PB14, PB15: TIM1_CH1N..CH3N, low-side gates.
  GPIO_InitStruct.Pin = GPIO_PIN_13 | GPIO_PIN_14 | GPIO_PIN_15;
  GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  GPIO_InitStruct.Alternate = GPIO_AF1_TIM1;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);
  // PA8, PA9, PA10: TIM1_CH1..CH3, high-side gates.
  GPIO_InitStruct.Pin = GPIO_PIN_8 | GPIO_PIN_9 | GPIO_PIN_10;
  // Mode, pull, speed and alternate function carry over from the low-side set-up; only the pin
  // mask differs.
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);
}
}
