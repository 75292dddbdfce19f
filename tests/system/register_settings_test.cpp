// Every register setting of the PWM timer, the converter, the serial port
// and the pins, read by a debugger once the firmware runs its main loop, and
// compared with values built from the reference manual's field positions.

#include <gtest/gtest.h>

#include <memory>

#include "firmware_board.h"
#include "reference_manual.h"

namespace systest {
namespace {

using namespace rm;


// Builds and runs one board on the first call and hands the same one to each test, so the firmware
// starts up once per process. The const reference fits tests that only read; a change to the board
// in one test would show in the others. Stopping with IPSR at 0, outside any exception handler,
// matters for the pin test, which expects PA11 low, and PA11 is high during a control step.
const FirmwareBoard& running_board() {
  static const std::unique_ptr<FirmwareBoard> fw = [] {
    auto b = std::make_unique<FirmwareBoard>();
    b->run_until(kRunning);
    // The snapshot is taken between control steps, in thread mode.
    b->run_until([&] { return b->board().cpu().state().ipsr() == 0; }, kPsPerUs, kRunning + kPsPerMs);
    return b;
  }();
  return *fw;
}

class RegisterSettings : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so running_board() isn't called when
  // the firmware is missing.
  void SetUp() override { ASSERT_TRUE(missing_firmware_message().empty()) << missing_firmware_message(); }
};

// Most rows use the mask ~0u, so a stray bit anywhere in the register fails the test, not just a
// wrong value in a named field. PSC divides by its value plus one: 100 MHz / (4 + 1) gives the 20
// MHz count.
TEST_F(RegisterSettings, Tim1CountsCentreAlignedWithComplementaryPwmAndDeadTime) {
  using namespace tim1;
  // Comes to 0x68. It sits in the low byte, so it describes channel 1 in CCMR1 and channel 3 in
  // CCMR2.
  constexpr std::uint32_t kPwm1Preload1 = field(kOcModePwm1, kOc1mShift) | kOc1Pe;
  // The same setting one byte higher, 0x6800, which makes the whole of CCMR1 0x6868.
  constexpr std::uint32_t kPwm1Preload2 = field(kOcModePwm1, kOc2mShift) | kOc2Pe;
  constexpr std::uint32_t kDeadTime = 150;  // 0b10010110: (64 + 22) x 2 x tDTS = 1.72 us
  // Each row gives peripheral, register, the bits to compare, their expected value and a
  // description. BDTR, for instance, must read 0xA096: 0x96 for the dead time, 0x2000 for BKP and
  // 0x8000 for MOE.
  const std::vector<RegisterExpectation> table = {
      // DIR is read-only status in centre-aligned mode.
      {"TIM1", "CR1", ~kCr1Dir, kCr1Cen | kCmsCenter1, "counter on, centre-aligned 1, no ARR preload, CKD /1"},
      {"TIM1", "CR2", ~0u, kMmsUpdate, "TRGO = update, idle states low"},
      {"TIM1", "SMCR", ~0u, 0, "internal clock, no slave mode"},
      {"TIM1", "DIER", ~0u, 0, "no timer interrupt or DMA"},
      {"TIM1", "CCMR1", ~0u, kPwm1Preload1 | kPwm1Preload2, "channels 1, 2: PWM mode 1 with compare preload"},
      {"TIM1", "CCMR2", ~0u, kPwm1Preload1, "channel 3: PWM mode 1 with compare preload, channel 4 unused"},
      {"TIM1", "CCER", ~0u, kCcerCc1e | kCcerCc1ne | kCcerCc2e | kCcerCc2ne | kCcerCc3e | kCcerCc3ne,
       "three outputs and their complements on, active high"},
      {"TIM1", "PSC", ~0u, 4, "20 MHz count"},
      {"TIM1", "ARR", ~0u, 999, "auto-reload"},
      {"TIM1", "RCR", ~0u, 0, "update at every peak and valley"},
      {"TIM1", "CCR4", ~0u, 0, "channel 4 unused"},
      {"TIM1", "BDTR", ~0u, field(kDeadTime, kDtgShift) | kBdtrBkp | kBdtrMoe,
       "dead time 150, no lock, OSSI/OSSR off, break off with high polarity, no AOE, MOE on"},
  };
  expect_registers(running_board(), table);
}

// Checks the chain from trigger to interrupt: a rising TIM1 TRGO starts the injected group, scan
// mode steps through both channels, and JEOCIE raises the interrupt at the end. The timer's half
// of the chain is the MMS setting in the TIM1 test, so the trigger source must be changed in both
// places.
TEST_F(RegisterSettings, Adc1ConvertsTheTwoCurrentsAsItsInjectedGroupOnTim1Trgo) {
  using namespace adc;
  // Channel 0 adds no bits to a sequence register. JSQR is thus 0x100000 for the length plus
  // 0x8000 for channel 1 in JSQ4, or 0x108000.
  constexpr std::uint32_t kChannelIa = 0, kChannelIb = 1;
  const std::vector<RegisterExpectation> table = {
      {"ADC1", "CR1", ~0u, kCr1Scan | kCr1JeocIe | field(kRes12Bit, kResShift),
       "12 bit, scan, injected end-of-sequence interrupt only"},
      {"ADC1", "CR2", ~0u,
       kCr2Adon | field(kJextselTim1Trgo, kJextselShift) | field(kTriggerRising, kJextenShift),
       "on, right-aligned, single, EOC per sequence, regular by software, injected on TIM1 TRGO rising"},
      {"ADC1", "SMPR1", ~0u, 0, "3-cycle sampling"},
      {"ADC1", "SMPR2", ~0u, 0, "3-cycle sampling on channels 0 and 1"},
      {"ADC1", "SQR1", ~0u, field(0, kSqrLShift), "one regular conversion"},
      {"ADC1", "SQR3", ~0u, field(kChannelIa, kSq1Shift), "regular rank 1 = channel 0"},
      // JL = 1: two conversions from JSQ3 then JSQ4 (RM0383 11.12.12).
      {"ADC1", "JSQR", ~0u, field(1, kJlShift) | field(kChannelIa, kJsq3Shift) | field(kChannelIb, kJsq4Shift),
       "injected rank 1 = channel 0 (PA0), rank 2 = channel 1 (PA1)"},
      {"ADC1", "JOFR1", ~0u, 0, "no offset"},
      {"ADC1", "JOFR2", ~0u, 0, "no offset"},
      {"ADC_COMMON", "CCR", ~0u, field(kAdcprePclk2Div4, kAdcpreShift), "ADC clock PCLK2 / 4 = 25 MHz"},
  };
  expect_registers(running_board(), table);
}

// CR1 is compared in full and must be 0x212C. The transmit interrupt enables have to be clear, so
// the test also relies on no interrupt-driven transmission being under way at the snapshot.
TEST_F(RegisterSettings, Usart1Runs500000Baud8N1WithReceptionArmed) {
  using namespace usart;
  // The fraction counts sixteenths, so 8 stands for 0.5. BRR becomes 12 x 16 + 8 = 200, and 100
  // MHz / 200 is 500000 baud.
  constexpr std::uint32_t kMantissa = 12, kFraction = 8;  // USARTDIV 12.5 at 100 MHz
  const std::vector<RegisterExpectation> table = {
      {"USART1", "BRR", ~0u, field(kMantissa, kMantissaShift) | kFraction, "500000 baud from 100 MHz"},
      {"USART1", "CR1", ~0u, kCr1Ue | kCr1Te | kCr1Re | kCr1RxneIe | kCr1PeIe,
       "enabled, 8 data bits, no parity, x16 oversampling, receive and parity-error interrupts armed"},
      {"USART1", "CR2", ~0u, 0, "1 stop bit, asynchronous"},
      {"USART1", "CR3", ~0u, kCr3Eie, "no flow control, no DMA, error interrupt with the armed reception"},
  };
  expect_registers(running_board(), table);
}

// Combines the modes the firmware sets with the reset values of the pins it leaves alone. Pins not
// listed must read 00, input mode, in MODER, so configuring another pin on these ports means
// extending the values here.
TEST_F(RegisterSettings, PinsAreMappedAsTheBoardWiresThem) {
  using namespace gpio;
  // Comes to 0x806A000F. The debug pins are added in the table from the reset value, 0x28000000,
  // which gives 0xA86A000F in all.
  const std::uint32_t a_moder = two_bits(0, kModeAnalog) | two_bits(1, kModeAnalog) | two_bits(8, kModeAf) |
                                two_bits(9, kModeAf) | two_bits(10, kModeAf) | two_bits(11, kModeOutput) |
                                two_bits(15, kModeAf);
  const std::uint32_t b_moder =
      two_bits(3, kModeAf) | two_bits(5, kModeOutput) | two_bits(13, kModeAf) | two_bits(14, kModeAf) |
      two_bits(15, kModeAf);
  // PA13/PA14 (SWD) and PB4 keep their reset configuration.
  const std::uint32_t a_debug = two_bits(13, 0b11) | two_bits(14, 0b11);
  // Selects PB4's two bits. PB3 is also an alternate function pin at reset but is left out here,
  // as the firmware uses it and `b_moder` already lists it.
  const std::uint32_t b_reset_kept = two_bits(4, 0b11);
  // PA15 has a pull-up at reset but lies outside `a_debug`, so the PUPDR row requires the firmware
  // to have cleared it: the expected value is 0x24000000, not the reset 0x64000000. The ODR rows
  // compare a single bit and leave the other outputs of the port unchecked.
  const std::vector<RegisterExpectation> table = {
      {"GPIOA", "MODER", ~0u, a_moder | (kModerResetA & a_debug), "PA0/1 analog, PA8-10 AF, PA11 out, PA15 AF"},
      {"GPIOA", "OTYPER", ~0u, 0, "push-pull"},
      {"GPIOA", "OSPEEDR", ~0u, two_bits(15, kSpeedVeryHigh) | (kOspeedrResetA & a_debug),
       "PA15 very high, PA8-11 low"},
      {"GPIOA", "PUPDR", ~0u, kPupdrResetA & a_debug, "no pulls on the firmware's pins"},
      {"GPIOA", "AFRL", ~0u, 0, "no alternate function on PA0-7"},
      {"GPIOA", "AFRH", ~0u, afr(8, kAf1Tim1) | afr(9, kAf1Tim1) | afr(10, kAf1Tim1) | afr(15, kAf7Usart1),
       "PA8-10 TIM1, PA15 USART1_TX"},
      {"GPIOA", "ODR", bit(11), 0, "PA11 low between control steps"},
      {"GPIOB", "MODER", ~0u, b_moder | (kModerResetB & b_reset_kept), "PB3 AF, PB5 out, PB13-15 AF"},
      {"GPIOB", "OTYPER", ~0u, 0, "push-pull"},
      {"GPIOB", "OSPEEDR", ~0u, two_bits(3, kSpeedVeryHigh), "PB3 very high"},
      {"GPIOB", "PUPDR", ~0u, kPupdrResetB & b_reset_kept, "no pulls on the firmware's pins"},
      {"GPIOB", "AFRL", ~0u, afr(3, kAf7Usart1), "PB3 USART1_RX"},
      {"GPIOB", "AFRH", ~0u, afr(13, kAf1Tim1) | afr(14, kAf1Tim1) | afr(15, kAf1Tim1), "PB13-15 TIM1"},
      {"GPIOB", "ODR", bit(5), 0, "PB5 low"},
      {"GPIOC", "MODER", ~0u, two_bits(13, kModeOutput), "PC13 out"},
      {"GPIOC", "PUPDR", ~0u, two_bits(13, kPullUp), "PC13 pull-up"},
      {"GPIOC", "OSPEEDR", ~0u, 0, "PC13 low speed"},
      {"GPIOC", "ODR", bit(13), 0, "LED off: enable is 0"},
      {"GPIOH", "MODER", ~0u, 0, "PH0/PH1 left to the oscillator"},
      {"RCC", "AHB1ENR", ~0u, rcc::kAhb1GpioA | rcc::kAhb1GpioB | rcc::kAhb1GpioC | rcc::kAhb1GpioH,
       "GPIOA, B, C, H clocks"},
      {"RCC", "APB1ENR", ~0u, rcc::kApb1Pwr, "PWR clock"},
      {"RCC", "APB2ENR", ~0u, rcc::kApb2Tim1 | rcc::kApb2Usart1 | rcc::kApb2Adc1 | rcc::kApb2Syscfg,
       "TIM1, USART1, ADC1, SYSCFG clocks"},
  };
  expect_registers(running_board(), table);
}

// ISER0 to ISER2 are compared whole, so an extra enabled interrupt in them fails the test. A lower
// level is more urgent, which lets the ADC interrupt preempt USART1 if the priority grouping keeps
// the two levels apart.
TEST_F(RegisterSettings, OnlyTheAdcAndUsart1InterruptsAreEnabledAtLevels0And1) {
  using namespace nvic;
  // An IPR register packs four interrupts, one byte each. IRQ 37 is in IPR9, since 37 / 4 = 9, at
  // byte 1; level 1 becomes 0x10 and then 0x1000 in the word.
  const auto priority_byte = [](unsigned irq, std::uint32_t level) {
    return field(level << kPriorityBitsShift, 8 * (irq % 4));
  };
  // The IPR masks cover one byte, so the priorities of the three neighbouring interrupts don't
  // matter. The register names follow from the interrupt numbers and must change with them: 18 / 4
  // gives IPR4, and 37 - 32 gives bit 5 of ISER1.
  const std::vector<RegisterExpectation> table = {
      {"NVIC", "ISER0", ~0u, bit(kAdcIrq), "ADC (IRQ 18)"},
      {"NVIC", "ISER1", ~0u, bit(kUsart1Irq - 32), "USART1 (IRQ 37)"},
      {"NVIC", "ISER2", ~0u, 0, "nothing else"},
      {"NVIC", "IPR4", mask(8, 8 * (kAdcIrq % 4)), priority_byte(kAdcIrq, 0), "ADC at level 0"},
      {"NVIC", "IPR9", mask(8, 8 * (kUsart1Irq % 4)), priority_byte(kUsart1Irq, 1), "USART1 at level 1"},
  };
  expect_registers(running_board(), table);
}

}  // namespace
}  // namespace systest
