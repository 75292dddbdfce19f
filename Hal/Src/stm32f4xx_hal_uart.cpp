// USART1 asynchronous mode (RM0383 chapter 19).
#include "stm32f4xx_hal.h"

namespace {
constexpr std::uint32_t kReceiveErrorFlags = USART_SR_PE | USART_SR_FE | USART_SR_NE | USART_SR_ORE;

std::uint32_t kernel_clock(const USART_TypeDef* usart) {
  // USART1 (like USART6) is on APB2, USART2 on APB1 (RM0383 figure 13).
  return usart == USART1 ? HAL_RCC_GetPCLK2Freq() : HAL_RCC_GetPCLK1Freq();
}

void set_config(UART_HandleTypeDef* huart) {
  USART_TypeDef* const usart = huart->Instance;
  const UART_InitTypeDef& init = huart->Init;
  usart->CR2 = (usart->CR2 & ~USART_CR2_STOP_Msk) | (init.StopBits & USART_CR2_STOP_Msk);
  constexpr std::uint32_t kCr1Fields = USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE |
                                       USART_CR1_OVER8;
  usart->CR1 = (usart->CR1 & ~kCr1Fields) |
               ((init.WordLength | init.Parity | init.Mode | init.OverSampling) & kCr1Fields);
  usart->CR3 = (usart->CR3 & ~(USART_CR3_RTSE | USART_CR3_CTSE)) | (init.HwFlowCtl & (USART_CR3_RTSE | USART_CR3_CTSE));
  usart->BRR = hal::uart_brr_sampling16(kernel_clock(usart), init.BaudRate);
}

// Waits until `flag` is set; on time-out the transfer is abandoned.
bool wait_flag_set(UART_HandleTypeDef* huart, std::uint32_t flag, std::uint32_t start, std::uint32_t timeout) {
  while ((huart->Instance->SR & flag) == 0u) {
    if (hal::timed_out(start, timeout)) {
      huart->gState = HAL_UART_STATE_READY;
      return false;
    }
  }
  return true;
}

void disable_receive_interrupts(USART_TypeDef* usart) {
  usart->CR1 = usart->CR1 & ~(USART_CR1_RXNEIE | USART_CR1_PEIE);
  usart->CR3 = usart->CR3 & ~USART_CR3_EIE;
}

void receive_byte(UART_HandleTypeDef* huart) {
  USART_TypeDef* const usart = huart->Instance;
  // Reading DR after SR also clears PE, FE, NF and ORE.
  const auto byte = static_cast<std::uint8_t>(usart->DR & USART_DR_DATA8);
  *huart->pRxBuffPtr = byte;
  huart->pRxBuffPtr = huart->pRxBuffPtr + 1;
  huart->RxXferCount = static_cast<std::uint16_t>(huart->RxXferCount - 1u);
  if (huart->RxXferCount == 0u) {
    disable_receive_interrupts(usart);
    huart->RxState = HAL_UART_STATE_READY;
    HAL_UART_RxCpltCallback(huart);
  }
}

std::uint32_t error_code_of(std::uint32_t sr) {
  std::uint32_t code = HAL_UART_ERROR_NONE;
  code |= (sr & USART_SR_PE) != 0u ? HAL_UART_ERROR_PE : 0u;
  code |= (sr & USART_SR_NE) != 0u ? HAL_UART_ERROR_NE : 0u;
  code |= (sr & USART_SR_FE) != 0u ? HAL_UART_ERROR_FE : 0u;
  code |= (sr & USART_SR_ORE) != 0u ? HAL_UART_ERROR_ORE : 0u;
  return code;
}
}  // namespace

extern "C" {
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr || huart->Init.BaudRate == 0u || huart->Init.OverSampling != UART_OVERSAMPLING_16) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef* const usart = huart->Instance;
  usart->CR1 = usart->CR1 & ~USART_CR1_UE;
  set_config(huart);
  // Plain asynchronous mode: no LIN, clock output, smartcard, half duplex or IrDA.
  usart->CR2 = usart->CR2 & ~(USART_CR2_LINEN | USART_CR2_CLKEN);
  usart->CR3 = usart->CR3 & ~(USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
  usart->CR1 = usart->CR1 | USART_CR1_UE;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

HAL_WEAK void HAL_UART_MspInit(UART_HandleTypeDef* huart) { static_cast<void>(huart); }

// Blocking send: each byte goes into DR as soon as TXE shows it empty; the
// call returns after TC, when the last stop bit has left the line. The lock
// is held only while the transfer is set up.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData, std::uint16_t Size,
                                    std::uint32_t Timeout) {
  if (huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0u) {
    return HAL_ERROR;
  }
  if (!hal_try_lock(huart)) {
    return HAL_BUSY;
  }
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  const std::uint32_t start = HAL_GetTick();
  huart->TxXferSize = Size;
  huart->TxXferCount = Size;
  hal_unlock(huart);

  USART_TypeDef* const usart = huart->Instance;
  while (huart->TxXferCount > 0u) {
    if (!wait_flag_set(huart, USART_SR_TXE, start, Timeout)) {
      return HAL_TIMEOUT;
    }
    usart->DR = *pData;
    pData = pData + 1;
    huart->TxXferCount = static_cast<std::uint16_t>(huart->TxXferCount - 1u);
  }
  if (!wait_flag_set(huart, USART_SR_TC, start, Timeout)) {
    return HAL_TIMEOUT;
  }
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

// Arms a reception of `Size` bytes under interrupt. HAL_BUSY only while a
// reception is already armed; see the header for why `Lock` is not taken.
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef* huart, std::uint8_t* pData, std::uint16_t Size) {
  if (huart->RxState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0u) {
    return HAL_ERROR;
  }
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->RxXferCount = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  USART_TypeDef* const usart = huart->Instance;
  // The three receive interrupts in the order parity error, errors, data;
  // PEIE whatever the parity setting (with parity off PE never rises).
  usart->CR1 = usart->CR1 | USART_CR1_PEIE;
  usart->CR3 = usart->CR3 | USART_CR3_EIE;
  usart->CR1 = usart->CR1 | USART_CR1_RXNEIE;
  return HAL_OK;
}

// Receive errors are recorded, the byte that carries them is still
// delivered, and only an overrun that is still recorded after delivery (no
// re-arm cleared it) ends the reception.
//
// An error without a byte in this call leaves an armed reception armed: an
// overrun that completes after this handler's SR read (the ADC interrupt can
// pre-empt it between the SR and DR reads) survives that clearing sequence,
// and with RXNEIE set ORE alone raises the interrupt again (RM0383 19.6.1).
// The byte it stands for is lost either way; ending the reception there
// would stop command reception for good.
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
  USART_TypeDef* const usart = huart->Instance;
  const std::uint32_t sr = usart->SR;
  const std::uint32_t cr1 = usart->CR1;
  const std::uint32_t cr3 = usart->CR3;
  const bool receiving = (cr1 & USART_CR1_RXNEIE) != 0u;
  const std::uint32_t errors = sr & kReceiveErrorFlags;
  const bool report_errors = errors != 0u && (receiving || (cr3 & USART_CR3_EIE) != 0u);

  if (report_errors) {
    huart->ErrorCode = huart->ErrorCode | error_code_of(errors);
  }
  bool delivered = false;
  if ((sr & USART_SR_RXNE) != 0u && receiving && huart->RxState == HAL_UART_STATE_BUSY_RX) {
    receive_byte(huart);
    delivered = true;
  } else if (report_errors) {
    // No byte taken: the SR-then-DR read sequence clears the error flags.
    const std::uint32_t discard = usart->DR;
    static_cast<void>(discard);
  }
  if (report_errors) {
    const bool ends_reception = delivered && (huart->ErrorCode & HAL_UART_ERROR_ORE) != 0u;
    if (ends_reception) {
      disable_receive_interrupts(usart);
      huart->RxState = HAL_UART_STATE_READY;
    }
    HAL_UART_ErrorCallback(huart);
    if (!ends_reception) {
      huart->ErrorCode = HAL_UART_ERROR_NONE;
    }
  }
}

HAL_WEAK void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart) { static_cast<void>(huart); }

HAL_WEAK void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart) { static_cast<void>(huart); }
}
