// USART1 at 500000 baud 8N1 on PA15 (TX) / PB3 (RX), and the command byte.
#include "usart.h"

extern "C" {
UART_HandleTypeDef huart1;
volatile std::uint8_t enable;
std::uint8_t RxBuffer[RXBUFFERSIZE];

void MX_USART1_UART_Init(void) {
  huart1.Instance = USART1;
  huart1.Init.BaudRate = 500000;
  huart1.Init.WordLength = UART_WORDLENGTH_8B;
  huart1.Init.StopBits = UART_STOPBITS_1;
  huart1.Init.Parity = UART_PARITY_NONE;
  huart1.Init.Mode = UART_MODE_TX_RX;
  huart1.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart1.Init.OverSampling = UART_OVERSAMPLING_16;
  if (HAL_UART_Init(&huart1) != HAL_OK) {
    Error_Handler();
  }
}

void HAL_UART_MspInit(UART_HandleTypeDef* uartHandle) {
  GPIO_InitTypeDef GPIO_InitStruct = {};
  if (uartHandle->Instance != USART1) {
    return;
  }
  __HAL_RCC_USART1_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();
  // PA15 USART1_TX (its reset function JTDI is given up).
  GPIO_InitStruct.Pin = GPIO_PIN_15;
  GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
  GPIO_InitStruct.Alternate = GPIO_AF7_USART1;
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);
  // PB3 USART1_RX (its reset function JTDO/SWO is given up).
  GPIO_InitStruct.Pin = GPIO_PIN_3;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);
  HAL_NVIC_SetPriority(USART1_IRQn, 1, 0);
  HAL_NVIC_EnableIRQ(USART1_IRQn);
}

// Runs in the USART1 interrupt once the requested byte is stored. The
// re-arm cannot be refused by a send being set up in thread mode: arming
// does not take the handle lock (see the HAL's UART header).
void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart) {
  enable = RxBuffer[0] == COMMAND_ENABLE ? 1u : 0u;
  static_cast<void>(HAL_UART_Receive_IT(huart, RxBuffer, RXBUFFERSIZE));
}
}
