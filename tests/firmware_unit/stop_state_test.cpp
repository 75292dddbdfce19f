// Stop states switch the power stage off; the vector table routes every
// exception and interrupt.
#include <cstdint>
#include <functional>

#include "firmware_fixture.h"
#include "stm32f4xx_it.h"
#include "tim.h"

extern "C" {
// One vector word seen as a handler, the initial stack address or a plain number; the last view
// lets the test look for empty entries.
union VectorWord {
  void (*handler)();
  const void* stack_top;
  std::uintptr_t reserved;
};
// 16 core words, then 86 device words: interrupt n sits at word 16 + n, so the last one, SPI5 at
// word 101, is interrupt 85.
extern const VectorWord g_pfnVectors[102];
extern std::uint32_t _estack;
void Default_Handler(void);
void Reset_Handler(void);
void TIM1_UP_TIM10_IRQHandler(void);
void SPI5_IRQHandler(void);
void WWDG_IRQHandler(void);
}

namespace {

constexpr std::uint32_t kRunningBdtr = TIM_BDTR_MOE | TIM_BDTR_BKP | 150u;

struct StopCase {
  const char* name;
  void (*entry)();
  bool masks_interrupts;
};

class StopState : public fw_test::FirmwareTest {};

// Every stop leaves BDTR as configured but for OSSI set (the outputs driven
// at their idle low level) and MOE clear.
TEST_F(StopState, EveryStopSelectsTheIdleOffStateAndClearsTheMainOutputEnable) {
  const StopCase cases[] = {
      {"Error_Handler", [] { Error_Handler(); }, true},
      {"NMI_Handler", NMI_Handler, false},
      {"HardFault_Handler", HardFault_Handler, false},
      {"MemManage_Handler", MemManage_Handler, false},
      {"BusFault_Handler", BusFault_Handler, false},
      {"UsageFault_Handler", UsageFault_Handler, false},
      {"Default_Handler", Default_Handler, false},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh board: the previous stop has cleared MOE, and Error_Handler leaves
    // interrupts masked, which would spoil the last check for the handlers after it.
    fw_test::reset_board();
    // The stop acts on TIM1 only if its clock is enabled; the next test covers the other case.
    RCC->APB2ENR = RCC_APB2ENR_TIM1EN;
    TIM1->BDTR = kRunningBdtr;
    TIM1->CCER = 0x555u;
    TIM1->CR1 = TIM_CR1_CEN | TIM_COUNTERMODE_CENTERALIGNED1;
    TIM1->CCR1 = 321;
    EXPECT_TRUE(fw_test::ends_in_stop(c.entry)) << c.name;
    EXPECT_EQ(TIM1->BDTR, (kRunningBdtr | TIM_BDTR_OSSI) & ~TIM_BDTR_MOE) << c.name;
    // With MOE clear and OSSI set the outputs follow these idle bits, so a one among them would
    // hold an output high during the stop.
    EXPECT_EQ(TIM1->CR2 & (0x3Fu << 8), 0u) << c.name << ": idle levels OIS1..OIS3N stay low";
    EXPECT_EQ(TIM1->CCER, 0x555u) << c.name;
    EXPECT_EQ(TIM1->CR1, TIM_CR1_CEN | TIM_COUNTERMODE_CENTERALIGNED1) << c.name;
    EXPECT_EQ(TIM1->CCR1, 321u) << c.name;
    EXPECT_EQ(device::host_core().irq_masked, c.masks_interrupts) << c.name;
  }
}

TEST_F(StopState, AStopBeforeTheTimerIsClockedLeavesTheTimerAlone) {
  RCC->APB2ENR = 0;
  TIM1->BDTR = kRunningBdtr;  // what a read would not show on silicon: the timer is unclocked
  EXPECT_TRUE(fw_test::ends_in_stop([] { Error_Handler(); }));
  EXPECT_EQ(TIM1->BDTR, kRunningBdtr);
}

TEST_F(StopState, ClockFailureNmiClearsTheSecurityFlagBeforeStopping) {
  RCC->CIR = RCC_CIR_CSSF;
  EXPECT_TRUE(fw_test::ends_in_stop(NMI_Handler));
  // Checks the clear bit the handler writes, because the host register does not drop CSSF in
  // response as the device does.
  EXPECT_NE(RCC->CIR & RCC_CIR_CSSC, 0u);
}

TEST_F(StopState, ReturningHandlersChangeNothing) {
  TIM1->BDTR = kRunningBdtr;
  for (auto handler : {SVC_Handler, DebugMon_Handler, PendSV_Handler}) {
    EXPECT_FALSE(fw_test::ends_in_stop(handler));
  }
  EXPECT_EQ(TIM1->BDTR, kRunningBdtr);
}

TEST(VectorTable, LayoutOfTheCoreAndDeviceEntries) {
  EXPECT_EQ(g_pfnVectors[0].stack_top, &_estack);
  EXPECT_EQ(g_pfnVectors[1].handler, &Reset_Handler);
  const struct {
    int word;
    void (*handler)();
  } named[] = {
      {2, NMI_Handler},        {3, HardFault_Handler}, {4, MemManage_Handler},  {5, BusFault_Handler},
      {6, UsageFault_Handler}, {11, SVC_Handler},      {12, DebugMon_Handler},  {14, PendSV_Handler},
      {15, SysTick_Handler},   {34, ADC_IRQHandler},   {53, USART1_IRQHandler},
      // Device interrupts nobody handles resolve to the default handler.
      {16, WWDG_IRQHandler},   {41, TIM1_UP_TIM10_IRQHandler}, {101, SPI5_IRQHandler},
  };
  for (const auto& n : named) {
    EXPECT_EQ(g_pfnVectors[n.word].handler, n.handler) << "word " << n.word;
  }
  // The check by name above would also pass if this interrupt had a function of its own; this one
  // ties its address to the default handler.
  EXPECT_EQ(g_pfnVectors[41].handler, &Default_Handler);
  const int reserved_irqs[] = {19, 20, 21, 22, 39, 43, 44, 45, 46, 48, 52, 53, 54, 55, 61, 62, 63, 64, 65,
                               66, 74, 75, 76, 77, 78, 79, 80, 82, 83};
  int zeros = 0;
  for (int word : {7, 8, 9, 10, 13}) {
    EXPECT_EQ(g_pfnVectors[word].reserved, 0u) << "word " << word;
  }
  for (int irq : reserved_irqs) {
    EXPECT_EQ(g_pfnVectors[16 + irq].reserved, 0u) << "IRQ " << irq;
  }
  // A filled device word other than 34 (ADC) and 53 (USART1) must be the default handler. Counting
  // the zeros shows that the 29 listed gaps are the only ones, which leaves 55 default entries.
  for (int word = 16; word < 102; ++word) {
    zeros += g_pfnVectors[word].reserved == 0u ? 1 : 0;
    if (g_pfnVectors[word].reserved != 0u && word != 34 && word != 53) {
      EXPECT_EQ(g_pfnVectors[word].handler, &Default_Handler) << "word " << word;
    }
  }
  EXPECT_EQ(zeros, 29);
}

}  // namespace
