// Floating-point group (FPv4-SP): VFP data processing, VLDR/VSTR,
// VLDM/VSTM/VPUSH/VPOP, the VMOV forms, VMRS/VMSR. Not decoded yet: every
// coprocessor encoding takes the UsageFault (NOCP when CPACR denies CP10/11,
// UNDEFINSTR otherwise) through the entry below.

#include "native.h"

namespace vboard::cpu::native {
namespace {

void op_fp_unimplemented(Cpu& cpu, const Insn&) {
  if (!cpu.host()->fp_access_enabled()) throw GuestFault{Stop::kUsageFault, fault_status::kNoCp};
  throw GuestFault{Stop::kUsageFault, fault_status::kUndefInstr};
}

// Coprocessor space (A5.3.18): 111x 11xx xxxx xxxx / xxxx 101x xxxx xxxx.
bool decode_coprocessor(std::uint32_t bits, Insn& in) {
  if (((bits >> 9) & 7) != 5) return false;  // coprocessor 10 or 11
  in.fn = op_fp_unimplemented;
  in.ends_block = 1;
  return true;
}

const Encoding kEncodings[] = {
    {0xEC000000, 0xEC000000, decode_coprocessor, "coprocessor (CP10/CP11)"},
};
}  // namespace

const EncodingTable kFp32{kEncodings, std::size(kEncodings)};

}  // namespace vboard::cpu::native
