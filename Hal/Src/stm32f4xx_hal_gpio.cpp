// GPIO configuration (RM0383 8.3) and pin writes through BSRR.
#include "stm32f4xx_hal.h"

extern "C" {
// Applies one configuration to each pin selected in the Pin bit mask, touching only that pin's
// fields in the port registers. Speed and output type are written just for output and alternate
// pins, the pull resistor for non-analog ones, and the function number for alternate ones. The
// updates are unlocked read-modify-writes, so an interrupt must not reconfigure the same port
// meanwhile.
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  const std::uint32_t moder_value = GPIO_Init->Mode & GPIO_MODE_MODER_Msk;
  // Open drain is a separate bit of Mode outside this mask, so open-drain variants match these
  // tests as well.
  const bool is_output = moder_value == GPIO_MODE_OUTPUT_PP;
  const bool is_alternate = moder_value == GPIO_MODE_AF_PP;
  const bool is_analog = moder_value == GPIO_MODE_ANALOG;
  for (std::uint32_t pin = 0; pin < GPIO_PINS_PER_PORT; ++pin) {
    if ((GPIO_Init->Pin & (1u << pin)) == 0u) {
      continue;
    }
    const std::uint32_t shift2 = pin * GPIO_FIELD2_BITS;
    const std::uint32_t field2 = GPIO_FIELD2_MASK << shift2;
    if (is_output || is_alternate) {
      GPIOx->OSPEEDR = (GPIOx->OSPEEDR & ~field2) | ((GPIO_Init->Speed & GPIO_FIELD2_MASK) << shift2);
      const std::uint32_t open_drain = (GPIO_Init->Mode & GPIO_MODE_OPEN_DRAIN) != 0u ? 1u : 0u;
      GPIOx->OTYPER = (GPIOx->OTYPER & ~(1u << pin)) | (open_drain << pin);
    }
    if (!is_analog) {
      GPIOx->PUPDR = (GPIOx->PUPDR & ~field2) | ((GPIO_Init->Pull & GPIO_FIELD2_MASK) << shift2);
    }
    if (is_alternate) {
      // Pins 0 to 7 use AFR[0] and 8 to 15 AFR[1]; pin 9 is AFR[1], shift 4.
      const std::uint32_t reg = pin / GPIO_AFR_PINS_PER_REG;
      const std::uint32_t shift4 = (pin % GPIO_AFR_PINS_PER_REG) * GPIO_AFR_FIELD_BITS;
      GPIOx->AFR[reg] = (GPIOx->AFR[reg] & ~(GPIO_AFR_FIELD_MASK << shift4)) |
                        ((GPIO_Init->Alternate & GPIO_AFR_FIELD_MASK) << shift4);
    }
    // MODER goes last so that the pin starts driving only once its speed, type, pull and function
    // are in place.
    GPIOx->MODER = (GPIOx->MODER & ~field2) | (moder_value << shift2);
  }
}
}
