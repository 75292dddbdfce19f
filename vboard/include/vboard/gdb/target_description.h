#pragma once
// The target description the server gives GDB (qXfer:features:read, GDB
// manual appendix "Target Descriptions", "ARM Features"):
//   org.gnu.gdb.arm.m-profile  R0-R12, SP, LR, PC, xPSR
//   org.gnu.gdb.arm.m-system   MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL
//   org.gnu.gdb.arm.vfp        D0-D15 and FPSCR; GDB shows S0-S31 as halves
//                              of D0-D15, as for every FPv4-SP core
// Registers are numbered in this order, the numbers of Target.

#include <cstdint>
#include <string>

namespace vboard::gdb {

namespace regno {
inline constexpr unsigned kR0 = 0, kSp = 13, kLr = 14, kPc = 15, kXpsr = 16;
inline constexpr unsigned kMsp = 17, kPsp = 18, kPrimask = 19, kBasepri = 20, kFaultmask = 21, kControl = 22;
inline constexpr unsigned kD0 = 23, kD15 = 38, kFpscr = 39;
inline constexpr unsigned kCount = 40;
}  // namespace regno

// Size of a register in bytes (4, or 8 for D0-D15); 0 beyond the last.
unsigned register_size(unsigned regno);

const std::string& target_xml();

}  // namespace vboard::gdb
