// Clock tree arithmetic and bring-up paths of the HAL that can run off
// target: baud divisor, SysTick reload, PLL and prescaler figures, the
// crystal time-out.
#include <cstdint>

#include "firmware_fixture.h"
#include "system_stm32f4xx.h"
#include "stm32f4xx_it.h"
#include "tim.h"

namespace {

using fw_test::FirmwareTest;

// One divisor case. brr is pclk / baud rounded to the nearest whole number, which leaves the
// divisor's sixteenths in its low four bits.
struct BrrCase {
  std::uint32_t pclk, baud, brr;
};

TEST(UartDivisor, SixteenFoldOversamplingRule) {
  // The third row pins the rounding: 16,000,000 / 9,600 is 1666.67, so 1667 (0x683) is wanted
  // where plain integer division would give 1666. The second and fourth, 868.06 and 729.17, round
  // down.
  const BrrCase cases[] = {
      {100'000'000u, 500'000u, 200u},  // 12.5: mantissa 12, fraction 8/16, no rate error
      {100'000'000u, 115'200u, 0x364u},
      {16'000'000u, 9'600u, 0x683u},
      {84'000'000u, 115'200u, 0x2D9u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hal::uart_brr_sampling16(c.pclk, c.baud), c.brr) << c.pclk << "/" << c.baud;
  }
}

TEST(PllArithmetic, CrystalThroughTheMainPllGivesOneHundredMegahertz) {
  // 25 MHz x 96 / 12 is 200 MHz, halved to 100. The exact figure needs the multiplication first:
  // 25,000,000 / 12 truncates to 2,083,333 and would end at 99,999,984. The static_assert also
  // requires the function to stay constexpr.
  static_assert(hal::pll_p_output(25'000'000u, 12u, 96u, 2u) == 100'000'000u);
  EXPECT_EQ(hal::pll_p_output(25'000'000u, 12u, 96u, 4u), 50'000'000u);  // Q output path, /4
  for (std::uint32_t p : {2u, 4u, 6u, 8u}) {
    EXPECT_EQ(hal::pllp_divider(hal::pllp_field(p)), p);
  }
  EXPECT_EQ(hal::pllp_field(2u), 0u);
}

TEST(PrescalerTables, ShiftsPerDividerCode) {
  // Entries are right shifts, not divisors. The AHB codes skip a divide by 32, so code 11 shifts
  // by 4 (/16) and code 12 by 6 (/64). APB code 4 shifts by 1 (/2).
  const std::uint8_t ahb[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
  const std::uint8_t apb[8] = {0, 0, 0, 0, 1, 2, 3, 4};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(AHBPrescTable[i], ahb[i]) << i;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(APBPrescTable[i], apb[i]) << i;
}

class HalInit : public FirmwareTest {};

TEST_F(HalInit, TickAtSixteenMegahertzThenAtOneHundredAfterTheClockSwitch) {
  // 16 is one past the priority levels 0 to 15, so it marks a tick priority not yet set; HAL_Init
  // replaces it with 0.
  EXPECT_EQ(uwTickPrio, 16u);
  EXPECT_EQ(HAL_Init(), HAL_OK);
  EXPECT_EQ(SysTick->LOAD, 15999u);
  EXPECT_EQ(SysTick->VAL, 0u);
  EXPECT_EQ(SysTick->CTRL, SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE);
  EXPECT_EQ(uwTickPrio, 0u);
  EXPECT_EQ(SCB->SHPR[2] >> 24, 0u);  // SysTick priority field: level 0
  EXPECT_EQ(SCB->AIRCR, SCB_AIRCR_VECTKEY | (3u << SCB_AIRCR_PRIGROUP_Pos));
  EXPECT_EQ(FLASH->ACR, FLASH_ACR_ICEN | FLASH_ACR_DCEN | FLASH_ACR_PRFTEN);
  EXPECT_EQ(RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN);
  EXPECT_EQ(RCC->APB1ENR, RCC_APB1ENR_PWREN);

  // The PLL as the oscillator set-up leaves it, locked and selected.
  RCC->CR = RCC_CR_HSION | RCC_CR_HSIRDY | RCC_CR_HSEON | RCC_CR_HSERDY | RCC_CR_PLLON | RCC_CR_PLLRDY;
  RCC->PLLCFGR = RCC_PLLCFGR_PLLSRC_HSE | (12u << RCC_PLLCFGR_PLLM_Pos) | (96u << RCC_PLLCFGR_PLLN_Pos) |
                 (4u << RCC_PLLCFGR_PLLQ_Pos);
  RCC->CFGR = RCC_CFGR_SW_PLL << RCC_CFGR_SWS_Pos;  // the status the switch waits for
  RCC_ClkInitTypeDef clk = {};
  clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  clk.APB1CLKDivider = RCC_HCLK_DIV2;
  clk.APB2CLKDivider = RCC_HCLK_DIV1;
  ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_3), HAL_OK);

  EXPECT_EQ(FLASH->ACR & FLASH_ACR_LATENCY_Msk, 3u);
  // CFGR was preloaded with the status bits only, so a match here shows that the call wrote the
  // selection itself.
  EXPECT_EQ((RCC->CFGR & RCC_CFGR_SW_Msk) >> RCC_CFGR_SW_Pos, RCC_CFGR_SW_PLL);
  EXPECT_EQ((RCC->CFGR & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos, 0u);
  EXPECT_EQ((RCC->CFGR & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos, 4u);  // /2
  EXPECT_EQ((RCC->CFGR & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos, 0u);  // /1
  EXPECT_EQ(SystemCoreClock, 100'000'000u);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 50'000'000u);
  EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), 100'000'000u);
  // 100,000,000 / 1,000 - 1. The clock switch has to reload SysTick too: with the old 15999, ticks
  // would come 6.25 times too fast.
  EXPECT_EQ(SysTick->LOAD, 99999u);
  EXPECT_EQ(uwTickPrio, 0u);
}

TEST_F(HalInit, SystemTickCountsMilliseconds) {
  for (int ms = 0; ms < 5; ++ms) SysTick_Handler();
  EXPECT_EQ(uwTick, 5u);
}

TEST_F(HalInit, OscillatorSetUpWritesThePllWhileItIsOff) {
  RCC->CR = RCC_CR_HSERDY;  // crystal running; the PLL never locks here
  // M 16 and N 192 in this value differ from the 12 and 96 requested, so the final comparison
  // fails if old fields are not cleared before the new ones go in.
  RCC->PLLCFGR = 0x2400'3010u;  // reset value
  // No tick interrupt runs here. Time moves because reading the tick advances it, which lets the
  // wait for the PLL lock run out.
  fw_test::harness().tick_advances_on_read = true;
  RCC_OscInitTypeDef osc = {};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  osc.HSEState = RCC_HSE_ON;
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  osc.PLL.PLLM = 12;
  osc.PLL.PLLN = 96;
  osc.PLL.PLLP = RCC_PLLP_DIV2;
  osc.PLL.PLLQ = 4;
  const std::uint32_t start = uwTick;
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_TIMEOUT);
  const std::uint32_t elapsed = uwTick - start;
  EXPECT_GT(elapsed, RCC_PLL_TIMEOUT_MS);
  EXPECT_LT(elapsed, RCC_PLL_TIMEOUT_MS + 5u);
  // M 12, N 96, P /2 (field 0), HSE source, Q 4; reserved bit 29 kept.
  EXPECT_EQ(RCC->PLLCFGR, 0x2000'0000u | RCC_PLLCFGR_PLLSRC_HSE | (4u << RCC_PLLCFGR_PLLQ_Pos) |
                              (96u << RCC_PLLCFGR_PLLN_Pos) | 12u);
  EXPECT_NE(RCC->CR & RCC_CR_HSEON, 0u);
  EXPECT_NE(RCC->CR & RCC_CR_PLLON, 0u);
}

TEST_F(HalInit, MissingCrystalStopsInTheErrorHandlerAfterTheStartupTimeout) {
  HAL_Init();
  fw_test::harness().tick_advances_on_read = true;
  TIM1->BDTR = TIM_BDTR_MOE;  // the timer has no clock yet: the stop must not touch it
  const std::uint32_t start = uwTick;
  // ends_in_stop reports whether the entry stopped instead of returning. Nothing sets HSERDY in
  // this test, so the clock set-up gives up on the crystal and takes the error path.
  EXPECT_TRUE(fw_test::ends_in_stop([] { SystemClock_Config(); }));
  const std::uint32_t waited = uwTick - start;
  EXPECT_GT(waited, HSE_STARTUP_TIMEOUT);
  EXPECT_LT(waited, HSE_STARTUP_TIMEOUT + 5u);
  EXPECT_TRUE(device::host_core().irq_masked);
  EXPECT_EQ(TIM1->BDTR, TIM_BDTR_MOE);
  EXPECT_EQ(SystemCoreClock, 16'000'000u);  // still on HSI
  EXPECT_EQ(PWR->CR & PWR_CR_VOS_Msk, PWR_CR_VOS_Msk);  // scale 1 selected before
  EXPECT_EQ(RCC->CFGR & RCC_CFGR_SW_Msk, 0u);
}

}  // namespace
