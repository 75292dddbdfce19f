// Clock bring-up from reset (HSI) to HSE + main PLL (RM0383 6.2, 6.3).
#include "stm32f4xx_hal.h"

#include "system_stm32f4xx.h"

namespace {
// Starts the HSE crystal and main PLL, moves the system clock onto them and reports the resulting
// bus frequencies. HAL_RCC_OscConfig comes first because HAL_RCC_ClockConfig refuses a source
// whose ready flag is not set. Waits are bounded by the HAL tick, and the frequency getters work
// from the RCC registers, not from stored settings. After a switch, SystemCoreClock and the tick
// are brought into line with the new HCLK.
constexpr std::uint32_t kPllMMin = 2u, kPllMMax = 63u;
constexpr std::uint32_t kPllNMin = 50u, kPllNMax = 432u;
constexpr std::uint32_t kPllQMin = 2u, kPllQMax = 15u;
constexpr std::uint32_t kHpreCodeMax = 0xFu;
constexpr std::uint32_t kPpreCodeMax = 0x7u;

// `expected` must lie within `mask`, or the loop can end only by time-out. The tick has to be
// advancing, so do not call this with its interrupt blocked.
bool wait_for(volatile std::uint32_t& reg, std::uint32_t mask, std::uint32_t expected, std::uint32_t timeout_ms) {
  const std::uint32_t start = HAL_GetTick();
  while ((reg & mask) != expected) {
    if (hal::timed_out(start, timeout_ms)) {
      return false;
    }
  }
  return true;
}

// SWS shows the source the hardware really uses, while SW holds just the request; the two share
// the same codes.
std::uint32_t sysclk_source() { return (RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos; }

bool pll_drives_sysclk() { return sysclk_source() == RCC_CFGR_SW_PLL; }

// HSE also counts as in use when it feeds the PLL that drives the core.
bool hse_in_use() {
  return sysclk_source() == RCC_CFGR_SW_HSE ||
         (pll_drives_sysclk() && (RCC->PLLCFGR & RCC_PLLCFGR_PLLSRC_HSE) != 0u);
}

// Checks each factor by itself; the input and VCO frequencies they produce together remain the
// caller's responsibility.
bool pll_parameters_valid(const RCC_PLLInitTypeDef& pll) {
  const bool p_valid = pll.PLLP == RCC_PLLP_DIV2 || pll.PLLP == RCC_PLLP_DIV4 ||
                       pll.PLLP == RCC_PLLP_DIV6 || pll.PLLP == RCC_PLLP_DIV8;
  return pll.PLLM >= kPllMMin && pll.PLLM <= kPllMMax && pll.PLLN >= kPllNMin && pll.PLLN <= kPllNMax &&
         pll.PLLQ >= kPllQMin && pll.PLLQ <= kPllQMax && p_valid &&
         (pll.PLLSource == RCC_PLLSOURCE_HSE || pll.PLLSource == RCC_PLLSOURCE_HSI);
}

// Bits outside these fields are reserved; they are kept on writes and left out of the comparison
// with a running PLL.
constexpr std::uint32_t kPllcfgrFields = RCC_PLLCFGR_PLLM_Msk | RCC_PLLCFGR_PLLN_Msk | RCC_PLLCFGR_PLLP_Msk |
                                         RCC_PLLCFGR_PLLSRC_HSE | RCC_PLLCFGR_PLLQ_Msk;

std::uint32_t pllcfgr_fields(const RCC_PLLInitTypeDef& pll) {
  // PLLSource is already a bit in register position and needs no shift. P can be only 2, 4, 6 or 8
  // and is stored as a 2-bit code, so a divider of 2 is written as 0.
  return (pll.PLLM << RCC_PLLCFGR_PLLM_Pos) | (pll.PLLN << RCC_PLLCFGR_PLLN_Pos) |
         (hal::pllp_field(pll.PLLP) << RCC_PLLCFGR_PLLP_Pos) | pll.PLLSource | (pll.PLLQ << RCC_PLLCFGR_PLLQ_Pos);
}

HAL_StatusTypeDef configure_hse(std::uint32_t state) {
  if (hse_in_use()) {
    // The running clock cannot be switched off or changed under the core.
    return state == RCC_HSE_OFF ? HAL_ERROR : HAL_OK;
  }
  // HSE is switched off even when it is to be turned on, since the bypass bit can change only
  // while HSEON is clear.
  RCC->CR = RCC->CR & ~(RCC_CR_HSEON | RCC_CR_HSEBYP);
  if (state == RCC_HSE_OFF) {
    return wait_for(RCC->CR, RCC_CR_HSERDY, 0u, HSE_STARTUP_TIMEOUT) ? HAL_OK : HAL_TIMEOUT;
  }
  if ((state & RCC_CR_HSEBYP) != 0u) {
    RCC->CR = RCC->CR | RCC_CR_HSEBYP;  // bypass must be chosen while HSEON is clear
  }
  RCC->CR = RCC->CR | RCC_CR_HSEON;
  return wait_for(RCC->CR, RCC_CR_HSERDY, RCC_CR_HSERDY, HSE_STARTUP_TIMEOUT) ? HAL_OK : HAL_TIMEOUT;
}

HAL_StatusTypeDef configure_pll(const RCC_PLLInitTypeDef& pll) {
  if (pll.PLLState == RCC_PLL_NONE) {
    return HAL_OK;
  }
  // Reprogramming requires stopping the PLL, which is impossible while the core runs from it. An
  // identical request succeeds, so repeating the clock setup does no harm.
  if (pll_drives_sysclk()) {
    // Only a request that matches the running configuration is accepted.
    const bool same = pll.PLLState == RCC_PLL_ON && (RCC->PLLCFGR & kPllcfgrFields) == pllcfgr_fields(pll);
    return same ? HAL_OK : HAL_ERROR;
  }
  if (pll.PLLState == RCC_PLL_ON && !pll_parameters_valid(pll)) {
    return HAL_ERROR;
  }
  // PLLCFGR may only be written while the PLL is off (RM0383 6.3.2).
  RCC->CR = RCC->CR & ~RCC_CR_PLLON;
  // PLLON being clear is not enough; the PLL has stopped only when PLLRDY drops.
  if (!wait_for(RCC->CR, RCC_CR_PLLRDY, 0u, RCC_PLL_TIMEOUT_MS)) {
    return HAL_TIMEOUT;
  }
  if (pll.PLLState != RCC_PLL_ON) {
    return HAL_OK;
  }
  RCC->PLLCFGR = (RCC->PLLCFGR & ~kPllcfgrFields) | pllcfgr_fields(pll);
  RCC->CR = RCC->CR | RCC_CR_PLLON;
  return wait_for(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY, RCC_PLL_TIMEOUT_MS) ? HAL_OK : HAL_TIMEOUT;
}

bool set_flash_latency(std::uint32_t latency) {
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | (latency << FLASH_ACR_LATENCY_Pos);
  // The new wait states apply once the read-back shows them (RM0383 3.4.1).
  return ((FLASH->ACR & FLASH_ACR_LATENCY_Msk) >> FLASH_ACR_LATENCY_Pos) == latency;
}

void set_cfgr_field(std::uint32_t mask, std::uint32_t pos, std::uint32_t code) {
  RCC->CFGR = (RCC->CFGR & ~mask) | ((code << pos) & mask);
}
}  // namespace

extern "C" {
// Rejects unsupported oscillators before touching hardware, then handles HSE before the PLL, which
// may need it as input. The PLL request is processed whatever OscillatorType says; RCC_PLL_NONE
// leaves it alone.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr) {
    return HAL_ERROR;
  }
  constexpr std::uint32_t kUnsupported = RCC_OSCILLATORTYPE_HSI | RCC_OSCILLATORTYPE_LSE | RCC_OSCILLATORTYPE_LSI;
  if ((RCC_OscInitStruct->OscillatorType & kUnsupported) != 0u) {
    return HAL_ERROR;  // this firmware leaves HSI, LSE and LSI at their reset settings
  }
  if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0u) {
    const HAL_StatusTypeDef status = configure_hse(RCC_OscInitStruct->HSEState);
    if (status != HAL_OK) {
      return status;
    }
  }
  return configure_pll(RCC_OscInitStruct->PLL);
}

// Order matters: raise flash wait states, slow the APB buses, set HCLK, switch the source, lower
// wait states, then set the final APB dividers. An error return does not undo steps already taken,
// so the APB buses may still be at divide by 16.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, std::uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr) {
    return HAL_ERROR;
  }
  const std::uint32_t types = RCC_ClkInitStruct->ClockType;
  const std::uint32_t current_latency = (FLASH->ACR & FLASH_ACR_LATENCY_Msk) >> FLASH_ACR_LATENCY_Pos;
  // More wait states before a faster clock, fewer only after a slower one.
  if (FLatency > current_latency && !set_flash_latency(FLatency)) {
    return HAL_ERROR;
  }
  if ((types & RCC_CLOCKTYPE_HCLK) != 0u) {
    // APB buses at their slowest while HCLK changes, so neither exceeds its
    // limit (PCLK1 <= 50 MHz) in between.
    if ((types & RCC_CLOCKTYPE_PCLK1) != 0u) {
      set_cfgr_field(RCC_CFGR_PPRE1_Msk, RCC_CFGR_PPRE1_Pos, RCC_HCLK_DIV16);
    }
    if ((types & RCC_CLOCKTYPE_PCLK2) != 0u) {
      set_cfgr_field(RCC_CFGR_PPRE2_Msk, RCC_CFGR_PPRE2_Pos, RCC_HCLK_DIV16);
    }
    set_cfgr_field(RCC_CFGR_HPRE_Msk, RCC_CFGR_HPRE_Pos, RCC_ClkInitStruct->AHBCLKDivider & kHpreCodeMax);
  }
  if ((types & RCC_CLOCKTYPE_SYSCLK) != 0u) {
    const std::uint32_t source = RCC_ClkInitStruct->SYSCLKSource;
    const std::uint32_t ready_flag = source == RCC_SYSCLKSOURCE_PLLCLK ? RCC_CR_PLLRDY
                                     : source == RCC_SYSCLKSOURCE_HSE  ? RCC_CR_HSERDY
                                                                       : RCC_CR_HSIRDY;
    // Selecting a source that is not running would leave the switch pending, so this is refused
    // before SW is written.
    if ((RCC->CR & ready_flag) == 0u) {
      return HAL_ERROR;
    }
    set_cfgr_field(RCC_CFGR_SW_Msk, RCC_CFGR_SW_Pos, source);
    if (!wait_for(RCC->CFGR, RCC_CFGR_SWS_Msk, source << RCC_CFGR_SWS_Pos, RCC_CLOCKSWITCH_TIMEOUT_MS)) {
      return HAL_TIMEOUT;
    }
  }
  if (FLatency < current_latency && !set_flash_latency(FLatency)) {
    return HAL_ERROR;
  }
  if ((types & RCC_CLOCKTYPE_PCLK1) != 0u) {
    set_cfgr_field(RCC_CFGR_PPRE1_Msk, RCC_CFGR_PPRE1_Pos, RCC_ClkInitStruct->APB1CLKDivider & kPpreCodeMax);
  }
  if ((types & RCC_CLOCKTYPE_PCLK2) != 0u) {
    set_cfgr_field(RCC_CFGR_PPRE2_Msk, RCC_CFGR_PPRE2_Pos, RCC_ClkInitStruct->APB2CLKDivider & kPpreCodeMax);
  }
  // Must precede HAL_InitTick, which derives the tick reload from SystemCoreClock.
  SystemCoreClock = HAL_RCC_GetHCLKFreq();
  return HAL_InitTick(uwTickPrio);
}

// If HSE then fails, the hardware falls back to HSI and raises the NMI handled below.
void HAL_RCC_EnableCSS(void) { RCC->CR = RCC->CR | RCC_CR_CSSON; }

// The callback runs while CSSF is still set. Clearing the flag afterwards is essential, because a
// pending CSSF would raise the NMI again without end.
void HAL_RCC_NMI_IRQHandler(void) {
  if ((RCC->CIR & RCC_CIR_CSSF) != 0u) {
    HAL_RCC_CSSCallback();
    // CSSC is write-1-to-clear; the other bits kept are interrupt enables
    // (the flags are read-only and the clear bits read 0).
    RCC->CIR = RCC->CIR | RCC_CIR_CSSC;
  }
}

HAL_WEAK void HAL_RCC_CSSCallback(void) {}

std::uint32_t HAL_RCC_GetSysClockFreq(void) {
  switch (sysclk_source()) {
    case RCC_CFGR_SW_HSE:
      return HSE_VALUE;
    case RCC_CFGR_SW_PLL: {
      const std::uint32_t cfg = RCC->PLLCFGR;
      const std::uint32_t input = (cfg & RCC_PLLCFGR_PLLSRC_HSE) != 0u ? HSE_VALUE : HSI_VALUE;
      const std::uint32_t m = (cfg & RCC_PLLCFGR_PLLM_Msk) >> RCC_PLLCFGR_PLLM_Pos;
      const std::uint32_t n = (cfg & RCC_PLLCFGR_PLLN_Msk) >> RCC_PLLCFGR_PLLN_Pos;
      const std::uint32_t p = hal::pllp_divider((cfg & RCC_PLLCFGR_PLLP_Msk) >> RCC_PLLCFGR_PLLP_Pos);
      // For example, a 25 MHz input with M = 25, N = 200 and P = 2 gives 100 MHz. M = 0 returns 0
      // to avoid a division by zero.
      return m == 0u ? 0u : hal::pll_p_output(input, m, n, p);
    }
    default:
      return HSI_VALUE;
  }
}

std::uint32_t HAL_RCC_GetHCLKFreq(void) {
  // The table holds shift counts, not divisors: HPRE code 8 means divide by 2, a shift of 1. Codes
  // jump from 16 to 64, which is why a table is used.
  return HAL_RCC_GetSysClockFreq() >> AHBPrescTable[(RCC->CFGR & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos];
}

std::uint32_t HAL_RCC_GetPCLK1Freq(void) {
  // PPRE1 code 5 divides by 4, so 100 MHz HCLK gives 25 MHz.
  return HAL_RCC_GetHCLKFreq() >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos];
}

std::uint32_t HAL_RCC_GetPCLK2Freq(void) {
  return HAL_RCC_GetHCLKFreq() >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos];
}
}
