// Register state left by the configuration routines: pin map, TIM1, ADC1,
// USART1 and the interrupt priorities.
#include <cstdint>

#include "adc.h"
#include "firmware_fixture.h"
#include "gpio.h"
#include "system_stm32f4xx.h"
#include "tim.h"
#include "usart.h"

namespace {

// Runs all the configuration routines before each test, so the tests read the resulting registers
// and do not depend on one another.
class BoardConfig : public fw_test::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    HAL_Init();
    // Clock tree as after the clock set-up: PLL at 100 MHz, APB2 /1.
    RCC->PLLCFGR = RCC_PLLCFGR_PLLSRC_HSE | (12u << RCC_PLLCFGR_PLLM_Pos) | (96u << RCC_PLLCFGR_PLLN_Pos);
    RCC->CFGR = (RCC_CFGR_SW_PLL << RCC_CFGR_SWS_Pos) | (RCC_HCLK_DIV2 << RCC_CFGR_PPRE1_Pos);
    // The PLLP field left at 0 divides by 2, so 100 MHz corresponds to a 25 MHz crystal: 25 / 12 *
    // 96 / 2.
    SystemCoreClock = 100'000'000u;
    MX_GPIO_Init();
    MX_ADC1_Init();
    MX_TIM1_Init();
    MX_USART1_UART_Init();
  }

  static std::uint32_t field2(std::uint32_t reg, int pin) { return (reg >> (2 * pin)) & 3u; }
  // Four bits per pin, eight pins per register: pin 15 is in AFR[1], bits 28 to 31.
  static std::uint32_t alternate(const GPIO_TypeDef* port, int pin) {
    return (port->AFR[pin / 8] >> (4 * (pin % 8))) & 0xFu;
  }
};

// Expected raw register fields rather than HAL constants; name only labels a failure.
struct PinCase {
  const char* name;
  GPIO_TypeDef* port;
  int pin;
  std::uint32_t mode, pull, speed, af;
};

TEST_F(BoardConfig, PinMap) {
  constexpr std::uint32_t kInput = 0, kOutput = 1, kAlt = 2, kAnalog = 3;
  // The two SWD pins expect zero in every field, so a routine that sets a mode, pull or speed on
  // them fails the test.
  const PinCase cases[] = {
      {"PA0 IA", GPIOA, 0, kAnalog, 0, 0, 0},       {"PA1 IB", GPIOA, 1, kAnalog, 0, 0, 0},
      {"PA8 CH1", GPIOA, 8, kAlt, 0, 0, 1},         {"PA9 CH2", GPIOA, 9, kAlt, 0, 0, 1},
      {"PA10 CH3", GPIOA, 10, kAlt, 0, 0, 1},       {"PA11 execute_time", GPIOA, 11, kOutput, 0, 0, 0},
      {"PA15 USART1_TX", GPIOA, 15, kAlt, 0, 3, 7}, {"PB3 USART1_RX", GPIOB, 3, kAlt, 0, 3, 7},
      {"PB5 SC", GPIOB, 5, kOutput, 0, 0, 0},       {"PB13 CH1N", GPIOB, 13, kAlt, 0, 0, 1},
      {"PB14 CH2N", GPIOB, 14, kAlt, 0, 0, 1},      {"PB15 CH3N", GPIOB, 15, kAlt, 0, 0, 1},
      {"PC13 LED", GPIOC, 13, kOutput, 1, 0, 0},    {"PA13 SWDIO untouched", GPIOA, 13, kInput, 0, 0, 0},
      {"PA14 SWCLK untouched", GPIOA, 14, kInput, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(field2(c.port->MODER, c.pin), c.mode) << c.name;
    EXPECT_EQ(field2(c.port->PUPDR, c.pin), c.pull) << c.name;
    EXPECT_EQ(field2(c.port->OSPEEDR, c.pin), c.speed) << c.name;
    EXPECT_EQ(alternate(c.port, c.pin), c.af) << c.name;
    EXPECT_EQ((c.port->OTYPER >> c.pin) & 1u, 0u) << c.name;
  }
  EXPECT_EQ(GPIOH->MODER, 0u);
  // Compared for equality, so enabling the clock of a further port on this bus fails too.
  EXPECT_EQ(RCC->AHB1ENR, RCC_AHB1ENR_GPIOAEN | RCC_AHB1ENR_GPIOBEN | RCC_AHB1ENR_GPIOCEN | RCC_AHB1ENR_GPIOHEN);
  // Outputs are only ever written through BSRR.
  EXPECT_EQ(GPIOA->ODR | GPIOB->ODR | GPIOC->ODR, 0u);
}

TEST_F(BoardConfig, PwmTimerStoppedWithOutputsOffUntilStarted) {
  // PSC 4 divides the 100 MHz timer clock by 5. At 20 MHz, counting up to 999 and back takes 1998
  // ticks, a PWM period of 99.9 us.
  EXPECT_EQ(TIM1->PSC, 4u);
  EXPECT_EQ(TIM1->ARR, 999u);
  // With no repetition, centre-aligned counting gives an update at both overflow and underflow, so
  // TRGO fires twice per PWM period.
  EXPECT_EQ(TIM1->RCR, 0u);
  EXPECT_EQ(TIM1->CR1, TIM_COUNTERMODE_CENTERALIGNED1);  // counter not enabled, no ARR preload
  EXPECT_EQ(TIM1->CR2, TIM_TRGO_UPDATE);
  EXPECT_EQ(TIM1->SMCR, 0u);
  EXPECT_EQ(TIM1->EGR, TIM_EGR_UG);
  constexpr std::uint32_t kPwm1Preload = TIM_OCMODE_PWM1 | TIM_CCMR_OCPE;  // 0x68
  // Channels 1 and 2 share this register, one byte each, which makes 0x6868; channel 3 is in the
  // low byte of CCMR2.
  EXPECT_EQ(TIM1->CCMR1, kPwm1Preload | (kPwm1Preload << 8));
  EXPECT_EQ(TIM1->CCMR2, kPwm1Preload);
  EXPECT_EQ(TIM1->CCER, 0u);
  // 150 is 0x96, whose top bits 10 select the range (64 + low six bits) * 2 ticks: (64 + 22) * 2 =
  // 172 ticks of 10 ns.
  EXPECT_EQ(TIM1->BDTR, 150u | TIM_BDTR_BKP);  // 1.72 us dead time, MOE clear
  EXPECT_EQ(TIM1->CCR1 | TIM1->CCR2 | TIM1->CCR3, 0u);
  EXPECT_NE(RCC->APB2ENR & RCC_APB2ENR_TIM1EN, 0u);

  // Main and complementary outputs have separate enable bits, so each channel needs both calls.
  for (std::uint32_t ch : {TIM_CHANNEL_1, TIM_CHANNEL_2, TIM_CHANNEL_3}) {
    EXPECT_EQ(HAL_TIM_PWM_Start(&htim1, ch), HAL_OK);
    EXPECT_EQ(HAL_TIMEx_PWMN_Start(&htim1, ch), HAL_OK);
  }
  EXPECT_EQ(TIM1->CCER, 0x555u);  // CCxE and CCxNE of channels 1..3
  EXPECT_NE(TIM1->BDTR & TIM_BDTR_MOE, 0u);
  EXPECT_NE(TIM1->CR1 & TIM_CR1_CEN, 0u);
}

TEST_F(BoardConfig, ConverterInjectedPairOnTheTimerTrigger) {
  EXPECT_EQ(ADC1_COMMON->CCR, ADC_CLOCK_SYNC_PCLK_DIV4);
  EXPECT_EQ(ADC1->CR1, ADC_CR1_SCAN);
  // Two conversions (JL = 1) in JSQ3 (channel 0) and JSQ4 (channel 1).
  EXPECT_EQ(ADC1->JSQR, (1u << ADC_JSQR_JL_Pos) | (0u << 10) | (1u << 15));
  EXPECT_EQ(ADC1->CR2, ADC_EXTERNALTRIGINJECCONV_T1_TRGO | ADC_EXTERNALTRIGINJECCONVEDGE_RISING);
  EXPECT_EQ(ADC1->SQR1, 0u);
  EXPECT_EQ(ADC1->SQR3, 0u);
  EXPECT_EQ(ADC1->SMPR2, 0u);
  EXPECT_EQ(ADC1->JOFR1 | ADC1->JOFR2, 0u);
  // Each IPR word holds four 8-bit priorities: ADC_IRQn is 18, so its byte is in IPR[4] at bit 16.
  EXPECT_EQ(NVIC->IPR[ADC_IRQn / 4] >> (8 * (ADC_IRQn % 4)) & 0xFFu, 0x00u);
  EXPECT_NE(NVIC->ISER[0] & (1u << ADC_IRQn), 0u);

  // Both flags are set by hand so that the checks can show each start call clearing its own stale
  // flag.
  ADC1->SR = ADC_SR_JEOC | ADC_SR_EOC;
  EXPECT_EQ(HAL_ADC_Start(&hadc1), HAL_OK);
  EXPECT_EQ(ADC1->SR & ADC_SR_EOC, 0u);  // stale flag written to 0
  ADC1->SR = ADC_SR_JEOC;
  EXPECT_EQ(HAL_ADCEx_InjectedStart_IT(&hadc1), HAL_OK);
  EXPECT_EQ(ADC1->SR & ADC_SR_JEOC, 0u);
  EXPECT_NE(ADC1->CR2 & ADC_CR2_ADON, 0u);
  EXPECT_NE(ADC1->CR2 & ADC_CR2_SWSTART, 0u);     // the one regular conversion
  EXPECT_EQ(ADC1->CR2 & ADC_CR2_JSWSTART, 0u);    // injected waits for TRGO
  EXPECT_EQ(ADC1->CR1, ADC_CR1_SCAN | ADC_CR1_JEOCIE);
}

TEST_F(BoardConfig, SerialPortAtFiveHundredKilobaud) {
  // 100 MHz / 500 kbaud = 200, which is a divider of 12.5 in sixteenths, as oversampling by 16
  // uses.
  EXPECT_EQ(USART1->BRR, 200u);
  // Equality also shows that no USART interrupt is enabled yet, although its NVIC line already is.
  EXPECT_EQ(USART1->CR1, USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
  EXPECT_EQ(USART1->CR2, 0u);
  EXPECT_EQ(USART1->CR3, 0u);
  EXPECT_EQ(huart1.gState, HAL_UART_STATE_READY);
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_READY);
  // The priority level sits in the upper four bits of the byte, so 0x10 is level 1, less urgent
  // than the ADC's level 0.
  EXPECT_EQ(NVIC->IPR[USART1_IRQn / 4] >> (8 * (USART1_IRQn % 4)) & 0xFFu, 0x10u);  // level 1
  EXPECT_NE(NVIC->ISER[1] & (1u << (USART1_IRQn - 32)), 0u);
}

}  // namespace
