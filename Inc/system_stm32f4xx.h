#pragma once
#include <cstdint>

extern "C" {
// HCLK in Hz: 16 MHz (HSI) from reset, updated by the clock configuration.
extern std::uint32_t SystemCoreClock;
void SystemInit(void);
}
