// Start-up sequence, main loop (telemetry out, enable flag to the LED),
// clock configuration and the fatal stop.
#include "main.h"

#include <array>
#include <bit>
#include <cstddef>

#include "adc.h"
#include "gpio.h"
#include "sine.h"
#include "tim.h"
#include "usart.h"

namespace {
constexpr std::uint32_t kPllM = 12;   // 25 MHz / 12 = 2.083 MHz VCO input
constexpr std::uint32_t kPllN = 96;   // x 96 = 200 MHz VCO
constexpr std::uint32_t kPllQ = 4;    // 50 MHz, unused
constexpr std::uint32_t kStartupCompareCh1 = 1;

// Telemetry frame: four little-endian floats, then the memory image of
// +infinity (0x7F800000) as the delimiter.
constexpr std::size_t kChannelBytes = 4 * sizeof(float);
constexpr std::size_t kFrameBytes = kChannelBytes + 4;
constexpr std::array<std::uint8_t, 4> kTail = {0x00, 0x00, 0x80, 0x7F};

struct FourFloats {
  float f1, f2, f3, f4;
};
static_assert(sizeof(FourFloats) == kChannelBytes);
}  // namespace

extern "C" {
void Error_Handler(void) {
  __disable_irq();
  power_stage::stop();
}

void sendFloatAndTail(UART_HandleTypeDef* huart, float ch1, float ch2, float ch3, float ch4) {
  const std::array<std::uint8_t, 4> tail = kTail;
  const auto data = std::bit_cast<std::array<std::uint8_t, kChannelBytes>>(FourFloats{ch1, ch2, ch3, ch4});
  std::array<std::uint8_t, kFrameBytes> buffer{};
  for (std::size_t i = 0; i < kChannelBytes; ++i) {
    buffer[i] = data[i];
  }
  for (std::size_t i = 0; i < tail.size(); ++i) {
    buffer[kChannelBytes + i] = tail[i];
  }
  static_cast<void>(HAL_UART_Transmit(huart, buffer.data(), static_cast<std::uint16_t>(buffer.size()), HAL_MAX_DELAY));
  // `buffer` must outlive the send.
  while (huart->gState == HAL_UART_STATE_BUSY_TX) {
  }
}

void SystemClock_Config(void) {
  RCC_OscInitTypeDef RCC_OscInitStruct = {};
  RCC_ClkInitTypeDef RCC_ClkInitStruct = {};

  __HAL_RCC_PWR_CLK_ENABLE();
  __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE1);

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  RCC_OscInitStruct.HSEState = RCC_HSE_ON;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
  RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  RCC_OscInitStruct.PLL.PLLM = kPllM;
  RCC_OscInitStruct.PLL.PLLN = kPllN;
  RCC_OscInitStruct.PLL.PLLP = RCC_PLLP_DIV2;  // 100 MHz SYSCLK
  RCC_OscInitStruct.PLL.PLLQ = kPllQ;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }

  RCC_ClkInitStruct.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV2;  // PCLK1 50 MHz, its limit
  RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;  // PCLK2 100 MHz
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_3) != HAL_OK) {
    Error_Handler();
  }

  HAL_RCC_EnableCSS();
}
}

int main(void) {
  HAL_Init();
  SystemClock_Config();

  MX_GPIO_Init();
  MX_ADC1_Init();
  MX_TIM1_Init();
  MX_USART1_UART_Init();

  // Before the converter interrupt can run a control step.
  generate_sin_table();

  HAL_TIM_PWM_Start(&htim1, TIM_CHANNEL_1);
  HAL_TIMEx_PWMN_Start(&htim1, TIM_CHANNEL_1);
  HAL_TIM_PWM_Start(&htim1, TIM_CHANNEL_2);
  HAL_TIMEx_PWMN_Start(&htim1, TIM_CHANNEL_2);
  HAL_TIM_PWM_Start(&htim1, TIM_CHANNEL_3);
  HAL_TIMEx_PWMN_Start(&htim1, TIM_CHANNEL_3);
  htim1.Instance->CCR1 = kStartupCompareCh1;

  HAL_ADC_Start(&hadc1);
  HAL_ADCEx_InjectedStart_IT(&hadc1);
  HAL_UART_Receive_IT(&huart1, RxBuffer, RXBUFFERSIZE);
  HAL_GPIO_WritePin(SC_GPIO_Port, SC_Pin, GPIO_PIN_RESET);

  for (;;) {
    // One load each, in this order; a control step may fall in between.
    const float ch1 = iaref;
    const float ch2 = ia;
    const float ch3 = ib;
    const float ch4 = ic;
    sendFloatAndTail(&huart1, ch1, ch2, ch3, ch4);
    HAL_GPIO_WritePin(LED_GPIO_Port, LED_Pin, enable != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET);
  }
}
