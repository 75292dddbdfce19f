/*
 * Lets firmware code run on the host under test control. The C hooks record UART frames and supply
 * the tick through the single Harness object, which reset_board replaces along with the registers
 * and globals. Code that would halt is brought back by a halt hook that jumps into ends_in_stop.
 */
#include "firmware_fixture.h"

#include <csetjmp>
#include <cstring>

#include "adc.h"
#include "device_host.h"
#include "sine.h"
#include "system_stm32f4xx.h"
#include "tim.h"
#include "usart.h"

extern "C" {
// Word 0 of the vector table.
std::uint32_t _estack;

HAL_StatusTypeDef __real_HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData,
                                           std::uint16_t Size, std::uint32_t Timeout);

HAL_StatusTypeDef __wrap_HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData,
                                           std::uint16_t Size, std::uint32_t Timeout) {
  // Copies the bytes before the real call, so the record survives later changes to the caller's
  // buffer and exists whatever status comes back.
  fw_test::harness().transmits.push_back({huart, std::vector<std::uint8_t>(pData, pData + Size), Timeout});
  return __real_HAL_UART_Transmit(huart, pData, Size, Timeout);
}

// Replaces the HAL's weak tick read: virtual time for the time-out paths.
std::uint32_t HAL_GetTick(void) {
  // Lets a loop that polls the tick reach its time-out, as nothing else moves time during the
  // call.
  if (fw_test::harness().tick_advances_on_read) {
    uwTick = uwTick + 1u;
  }
  return uwTick;
}
}

namespace fw_test {
namespace {
std::jmp_buf* g_stop_target = nullptr;

void leave_stop_state() { std::longjmp(*g_stop_target, 1); }
}  // namespace

Harness& harness() {
  static Harness instance;
  return instance;
}

void reset_board() {
  device::host_reset();
  harness() = Harness{};
  hadc1 = ADC_HandleTypeDef{};
  htim1 = TIM_HandleTypeDef{};
  huart1 = UART_HandleTypeDef{};
  for (volatile float* g : {&ia, &ib, &ic, &iaref, &uref, &angle, &adcResult0, &sine, &cosine}) {
    *g = 0.0f;
  }
  enable = 0;
  RxBuffer[0] = 0;
  std::memset(sin_table, 0, sizeof sin_table);
  uwTick = 0;
  uwTickPrio = 16;
  uwTickFreq = HAL_TICK_FREQ_1KHZ;
  SystemCoreClock = 16'000'000u;
}

// stopped starts out true and turns false only if body returns normally; a longjmp skips that
// assignment. The jump also skips destructors in body, so body should not own objects that need
// them.
bool ends_in_stop(const std::function<void()>& body) {
  std::jmp_buf target;
  g_stop_target = &target;
  const device::HaltHook previous = device::set_host_halt_hook(leave_stop_state);
  bool stopped = true;
  if (setjmp(target) == 0) {
    body();
    stopped = false;
  }
  device::set_host_halt_hook(previous);
  g_stop_target = nullptr;
  return stopped;
}

}  // namespace fw_test
