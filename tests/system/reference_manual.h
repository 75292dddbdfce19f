/*
 * Turns field positions into compile-time constants, grouped in one namespace per peripheral.
 * Single-bit flags are already in place and can be ORed directly, while most multi-bit settings
 * are bare codes that a caller moves into position with field() and the matching shift constant.
 * The mask constants select the bits of a register that a comparison should look at. There is no
 * state, and the helpers do no range checks, so an oversized value or shift is the caller's
 * responsibility.
 */
#pragma once
// Register fields of the STM32F411 (RM0383) and the Cortex-M4 (PM0214) that
// the system tests check, written from the manuals' field positions. The
// expected register values of the tests are built from these, never from
// what the firmware wrote.

#include <cstdint>

namespace systest::rm {

// `n` must be below 32, since a wider shift of a 32-bit value is undefined. For registers that
// continue a bit array, callers subtract 32 first.
constexpr std::uint32_t bit(unsigned n) { return 1u << n; }
// The value isn't trimmed to a field width, so one that is too large spills into the neighbouring
// field. For example, field(0b10, 4) is 0x20.
constexpr std::uint32_t field(std::uint32_t value, unsigned shift) { return value << shift; }
// mask(4, 8) is 0xF00. `width` must stay below 32, because the shift that builds the ones would
// otherwise be undefined.
constexpr std::uint32_t mask(unsigned width, unsigned shift) { return ((1u << width) - 1u) << shift; }

// Peripheral base addresses (RM0383 table 1).
inline constexpr std::uint32_t kAdc1Base = 0x40012000;

// RCC (RM0383 6.3)
namespace rcc {
inline constexpr std::uint32_t kCrHsiOn = bit(0);
inline constexpr std::uint32_t kCrHseOn = bit(16);
inline constexpr std::uint32_t kCrHseRdy = bit(17);
inline constexpr std::uint32_t kCrHseByp = bit(18);
inline constexpr std::uint32_t kCrCssOn = bit(19);
inline constexpr std::uint32_t kCrPllOn = bit(24);
inline constexpr std::uint32_t kCrPllRdy = bit(25);
inline constexpr std::uint32_t kCirCssf = bit(7);

inline constexpr unsigned kPllmShift = 0, kPllnShift = 6, kPllpShift = 16, kPllqShift = 24;
inline constexpr std::uint32_t kPllSrcHse = bit(22);
// Comes to 0x0F437FFF; the reserved bits between the fields stay out of it.
inline constexpr std::uint32_t kPllcfgrFields =
    mask(6, kPllmShift) | mask(9, kPllnShift) | mask(2, kPllpShift) | kPllSrcHse | mask(4, kPllqShift);
// The PLLP code is not the divisor: code 0 divides by 2.
inline constexpr std::uint32_t kPllpDiv2 = 0b00;

// SW requests a system clock and SWS reports the one in use. Both use the same codes, so kClockPll
// fits either shift.
inline constexpr unsigned kSwShift = 0, kSwsShift = 2, kHpreShift = 4, kPpre1Shift = 10, kPpre2Shift = 13;
inline constexpr std::uint32_t kSwsMask = mask(2, kSwsShift);
inline constexpr std::uint32_t kClockHsi = 0b00, kClockPll = 0b10;
inline constexpr std::uint32_t kHpreDiv1 = 0b0000;
// A PPRE code with its top bit clear means no division; 0b100 is the first that divides.
inline constexpr std::uint32_t kPpreDiv1 = 0b000, kPpreDiv2 = 0b100;
// Comes to 0xFCFF: both clock switch fields and the three bus prescalers.
inline constexpr std::uint32_t kCfgrClockFields =
    mask(2, kSwShift) | mask(2, kSwsShift) | mask(4, kHpreShift) | mask(3, kPpre1Shift) | mask(3, kPpre2Shift);

inline constexpr std::uint32_t kAhb1GpioA = bit(0), kAhb1GpioB = bit(1), kAhb1GpioC = bit(2), kAhb1GpioH = bit(7);
inline constexpr std::uint32_t kApb1Pwr = bit(28);
inline constexpr std::uint32_t kApb2Tim1 = bit(0), kApb2Usart1 = bit(4), kApb2Adc1 = bit(8), kApb2Syscfg = bit(14);
}  // namespace rcc

// FLASH interface (RM0383 3.8.1)
namespace flash {
inline constexpr unsigned kLatencyShift = 0;
inline constexpr std::uint32_t kPrftEn = bit(8), kIcEn = bit(9), kDcEn = bit(10);
// Comes to 0x70F: the wait states and the three enable bits.
inline constexpr std::uint32_t kAcrFields = mask(4, kLatencyShift) | kPrftEn | kIcEn | kDcEn;
}  // namespace flash

// PWR (RM0383 5.4.1)
namespace pwr {
inline constexpr unsigned kVosShift = 14;
inline constexpr std::uint32_t kVosMask = mask(2, kVosShift);
// A bare code; shift it by kVosShift before comparing it with a value masked by kVosMask.
inline constexpr std::uint32_t kVosScale1 = 0b11;
}  // namespace pwr

// System control block, SysTick, NVIC (PM0214 4.3 - 4.5)
namespace scb {
inline constexpr unsigned kCp10Shift = 20, kCp11Shift = 22;
inline constexpr std::uint32_t kCpFullAccess = 0b11;
// The FPU is reached through coprocessors 10 and 11, and both need the same access code. The mask
// is 0x00F00000.
inline constexpr std::uint32_t kCpacrFpuMask = mask(2, kCp10Shift) | mask(2, kCp11Shift);
inline constexpr unsigned kPrigroupShift = 8;
inline constexpr std::uint32_t kPrigroupMask = mask(3, kPrigroupShift);
inline constexpr unsigned kSystickPriorityShift = 24;  // SHPR3 PRI_15
}  // namespace scb
namespace systick {
inline constexpr std::uint32_t kEnable = bit(0), kTickInt = bit(1), kClkSourceCore = bit(2);
// COUNTFLAG, bit 16, is left out because it changes as the timer runs and is cleared by a read.
inline constexpr std::uint32_t kCtrlFields = kEnable | kTickInt | kClkSourceCore;
}  // namespace systick
namespace nvic {
// Level 1 is therefore stored as 0x10 in its priority byte.
inline constexpr unsigned kPriorityBitsShift = 4;  // 4 implemented bits, the top of each byte
// These are interrupt numbers as the NVIC registers count them; the exception number in IPSR is 16
// higher.
inline constexpr unsigned kAdcIrq = 18, kUsart1Irq = 37;
}  // namespace nvic

// GPIO (RM0383 8.4)
namespace gpio {
inline constexpr std::uint32_t kModeOutput = 0b01, kModeAf = 0b10, kModeAnalog = 0b11;
inline constexpr std::uint32_t kSpeedVeryHigh = 0b11;
inline constexpr std::uint32_t kPullUp = 0b01, kPullDown = 0b10;
inline constexpr std::uint32_t kAf1Tim1 = 1, kAf7Usart1 = 7;
// Serves the registers with two bits per pin, such as MODER, OSPEEDR and PUPDR. Pin 15 lands in
// bits 30 and 31; `v` must not exceed 3.
constexpr std::uint32_t two_bits(unsigned pin, std::uint32_t v) { return v << (2 * pin); }
// Four bits per pin, eight pins per register. The modulo gives pins 8 and 0 the same position, so
// the caller must choose AFRH or AFRL to match the pin.
constexpr std::uint32_t afr(unsigned pin, std::uint32_t af) { return af << (4 * (pin % 8)); }
// Reset values (RM0383 8.4.1 - 8.4.4): the debug port pins come out of reset
// in their alternate function.
inline constexpr std::uint32_t kModerResetA = 0xA8000000, kModerResetB = 0x00000280;
// Very high speed on PA13 and on PB3.
inline constexpr std::uint32_t kOspeedrResetA = 0x0C000000, kOspeedrResetB = 0x000000C0;
// Pull-ups on PA13, PA15 and PB4, and a pull-down on PA14.
inline constexpr std::uint32_t kPupdrResetA = 0x64000000, kPupdrResetB = 0x00000100;
}  // namespace gpio

// TIM1 (RM0383 12.4)
namespace tim1 {
inline constexpr std::uint32_t kCr1Cen = bit(0), kCr1Dir = bit(4), kCr1Arpe = bit(7);
inline constexpr unsigned kCmsShift = 5, kCkdShift = 8;
// Already shifted into CR1, unlike the bare output compare mode below; shifting it again would be
// wrong.
inline constexpr std::uint32_t kCmsCenter1 = field(0b01, kCmsShift);
inline constexpr unsigned kMmsShift = 4;
// Already shifted, for CR2. Its value, 0x20, equals that of kCmsCenter1, but the two belong to
// different registers.
inline constexpr std::uint32_t kMmsUpdate = field(0b010, kMmsShift);
// OIS1, OIS1N .. OIS4: idle output levels (CR2 bits 8 to 14).
inline constexpr std::uint32_t kCr2OisMask = 0x7FU << 8;
// Each CCMR register holds two channels, one per byte. The channel 1 positions also serve channel
// 3 in CCMR2.
inline constexpr unsigned kOc1mShift = 4, kOc2mShift = 12;
inline constexpr std::uint32_t kOc1Pe = bit(3), kOc2Pe = bit(11);
inline constexpr std::uint32_t kOcModePwm1 = 0b110;
inline constexpr std::uint32_t kCcerCc1e = bit(0), kCcerCc1ne = bit(2), kCcerCc2e = bit(4), kCcerCc2ne = bit(6),
                               kCcerCc3e = bit(8), kCcerCc3ne = bit(10);
inline constexpr unsigned kDtgShift = 0;
inline constexpr std::uint32_t kBdtrOssi = bit(10), kBdtrOssr = bit(11), kBdtrBke = bit(12), kBdtrBkp = bit(13),
                               kBdtrAoe = bit(14), kBdtrMoe = bit(15);
}  // namespace tim1

// ADC1 and the common block (RM0383 11.12)
namespace adc {
inline constexpr std::uint32_t kCr1JeocIe = bit(7), kCr1Scan = bit(8);
inline constexpr unsigned kResShift = 24;
inline constexpr std::uint32_t kRes12Bit = 0b00;
inline constexpr std::uint32_t kCr2Adon = bit(0), kCr2Cont = bit(1), kCr2Dma = bit(8), kCr2Dds = bit(9),
                               kCr2Eocs = bit(10), kCr2Align = bit(11);
inline constexpr unsigned kJextselShift = 16, kJextenShift = 20, kExtselShift = 24, kExtenShift = 28;
inline constexpr std::uint32_t kJextselTim1Trgo = 0b0001;
inline constexpr std::uint32_t kTriggerRising = 0b01;
// JL holds the number of injected conversions minus one. A short sequence uses the last JSQ slots
// and ends at JSQ4, so two conversions occupy JSQ3 and JSQ4.
inline constexpr unsigned kJlShift = 20, kJsq3Shift = 10, kJsq4Shift = 15;
inline constexpr unsigned kSqrLShift = 20, kSq1Shift = 0;
inline constexpr unsigned kAdcpreShift = 16;
// ADCPRE codes run 2, 4, 6, 8, so code 1 divides by 4.
inline constexpr std::uint32_t kAdcprePclk2Div4 = 0b01;
}  // namespace adc

// USART1 (RM0383 19.6)
namespace usart {
inline constexpr std::uint32_t kSrOre = bit(3);
inline constexpr std::uint32_t kCr1Re = bit(2), kCr1Te = bit(3), kCr1IdleIe = bit(4), kCr1RxneIe = bit(5),
                               kCr1TcIe = bit(6), kCr1TxeIe = bit(7), kCr1PeIe = bit(8), kCr1Pce = bit(10),
                               kCr1M = bit(12), kCr1Ue = bit(13), kCr1Over8 = bit(15);
inline constexpr unsigned kStopShift = 12;
inline constexpr std::uint32_t kCr3Eie = bit(0);
// The low four bits of BRR below the mantissa hold the fraction, in sixteenths when oversampling
// by 16.
inline constexpr unsigned kMantissaShift = 4;
}  // namespace usart

}  // namespace systest::rm
