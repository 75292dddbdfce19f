// The top-level Thumb decoder: 16- or 32-bit (Armv7-M A5.1), then the
// groups' encoding tables in order (see native.h).

#include "native.h"

namespace vboard::cpu::native {

bool is_32bit(std::uint16_t hw1) {
  const unsigned top = hw1 >> 11;
  return top == 0x1D || top == 0x1E || top == 0x1F;
}

// Armv7-M A5.1: UNDEFINED takes the UsageFault UNDEFINSTR.
void op_undefined(Cpu&, const Insn&) { throw GuestFault{Stop::kUsageFault, fault_status::kUndefInstr}; }

// A5.3.18: an instruction of the coprocessor space for a coprocessor the
// core does not have (all but CP10 and CP11) is not accepted:
// GenerateCoprocessorException(), the UsageFault NOCP.
void op_no_coprocessor(Cpu&, const Insn&) { throw GuestFault{Stop::kUsageFault, fault_status::kNoCp}; }

namespace {
// The floating-point and DSP groups first: their encodings are specific and
// the integer tables leave their spaces undecoded.
const EncodingTable* const kTables16[] = {&kBranchSystem16, &kData16, &kMultiply16, &kLoadStore16};
const EncodingTable* const kTables32[] = {&kFp32,         &kDsp32,      &kData32,
                                          &kLoadStore32,  &kMultiply32, &kBranchSystem32};

bool try_tables(const EncodingTable* const* tables, std::size_t n, std::uint32_t bits, Insn& in) {
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t i = 0; i < tables[t]->count; ++i) {
      const Encoding& e = tables[t]->entries[i];
      if ((bits & e.mask) == e.match && e.decode(bits, in)) return true;
    }
  return false;
}
}  // namespace

void decode_instruction(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, Insn& in) {
  const bool wide = is_32bit(hw1);
  in.pc = pc;
  in.size = wide ? 4 : 2;
  in.cycles = cycle_costs::kAlu;
  const bool ok = wide ? try_tables(kTables32, std::size(kTables32), (std::uint32_t(hw1) << 16) | hw2, in)
                       : try_tables(kTables16, std::size(kTables16), hw1, in);
  if (!ok) {
    const std::uint8_t it = in.itstate;
    in = Insn{};
    in.pc = pc;
    in.size = wide ? 4 : 2;
    in.itstate = it;
    // op1 (hw1 bits 9:4) 00000x and 11xxxx are UNDEFINED on Armv7-M.
    const unsigned op1 = (hw1 >> 4) & 0x3F;
    const bool coprocessor_space = wide && (hw1 & 0xEC00) == 0xEC00 && (op1 >> 1) != 0 && (op1 >> 4) != 3 &&
                                   ((hw2 >> 8) & 0xE) != 0xA;
    in.fn = coprocessor_space ? Chained<op_no_coprocessor> : Chained<op_undefined>;
    in.ends_block = 1;
  }
}

}  // namespace vboard::cpu::native
