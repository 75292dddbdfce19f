#pragma once
// Architectural state of an Armv7E-M core with the FPv4-SP extension, as both
// execution engines and the differential tests see it. Register names follow
// the Armv7-M Architecture Reference Manual (B1.4 "Registers").

#include <cstdint>

namespace vboard::cpu {

namespace xpsr_bits {
inline constexpr std::uint32_t kN = 1u << 31;
inline constexpr std::uint32_t kZ = 1u << 30;
inline constexpr std::uint32_t kC = 1u << 29;
inline constexpr std::uint32_t kV = 1u << 28;
inline constexpr std::uint32_t kQ = 1u << 27;
inline constexpr std::uint32_t kGeShift = 16;  // APSR.GE[3:0], bits 19:16
inline constexpr std::uint32_t kGeMask = 0xFu << kGeShift;
inline constexpr std::uint32_t kThumb = 1u << 24;  // EPSR.T
// EPSR.ICI/IT: IT[1:0] in bits 26:25, IT[7:2] in bits 15:10.
inline constexpr std::uint32_t kItLowMask = 0x3u << 25;
inline constexpr std::uint32_t kItHighMask = 0x3Fu << 10;
inline constexpr std::uint32_t kIpsrMask = 0x1FF;
}  // namespace xpsr_bits

namespace fpscr_bits {
inline constexpr std::uint32_t kN = 1u << 31;
inline constexpr std::uint32_t kZ = 1u << 30;
inline constexpr std::uint32_t kC = 1u << 29;
inline constexpr std::uint32_t kV = 1u << 28;
inline constexpr std::uint32_t kAhp = 1u << 26;  // alternative half-precision
inline constexpr std::uint32_t kDn = 1u << 25;   // default NaN
inline constexpr std::uint32_t kFz = 1u << 24;   // flush-to-zero
inline constexpr std::uint32_t kRModeShift = 22;  // RN 0, RP 1, RM 2, RZ 3
inline constexpr std::uint32_t kRModeMask = 0x3u << kRModeShift;
// Cumulative exception flags.
inline constexpr std::uint32_t kIdc = 1u << 7;  // input denormal
inline constexpr std::uint32_t kIxc = 1u << 4;  // inexact
inline constexpr std::uint32_t kUfc = 1u << 3;  // underflow
inline constexpr std::uint32_t kOfc = 1u << 2;  // overflow
inline constexpr std::uint32_t kDzc = 1u << 1;  // division by zero
inline constexpr std::uint32_t kIoc = 1u << 0;  // invalid operation
// Bits that read and write on the Cortex-M4 (the rest read as zero).
inline constexpr std::uint32_t kWritableMask = 0xF7C0009F;
}  // namespace fpscr_bits

struct ArchState {
  // R0-R12, SP (the one that SPSEL and the mode select), LR, PC.
  std::uint32_t r[16] = {};
  // APSR, IPSR and EPSR combined as the MRS of xPSR would show them, plus
  // the IT/ICI bits.
  std::uint32_t xpsr = xpsr_bits::kThumb;
  // Both banked stack pointers; r[kSp] equals the one in use (PSP in Thread
  // mode with CONTROL.SPSEL set, MSP otherwise).
  std::uint32_t msp = 0, psp = 0;
  std::uint32_t primask = 0, basepri = 0, faultmask = 0, control = 0;
  std::uint32_t s[32] = {};  // S0-S31, raw bits
  std::uint32_t fpscr = 0;

  static constexpr unsigned kSp = 13, kLr = 14, kPc = 15;
};

}  // namespace vboard::cpu
