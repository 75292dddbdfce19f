// Multiply and divide group: MUL, MLA, MLS, the long multiplies UMULL,
// SMULL, UMLAL, SMLAL and the divides SDIV, UDIV with the CCR.DIV_0_TRP
// UsageFault (Armv7-M A5.3.15, A5.3.16, A6.7.75-76, A6.7.84, A6.7.127,
// A6.7.138, A6.7.149-151). The DSP multiplies belong to the DSP group.

#include "native.h"

namespace vboard::cpu::native {
namespace {

// MUL (A6.7.84): N and Z only, C and V unchanged.
void op_mul(Cpu& c, const Insn& in) {
  const std::uint32_t r = c.r[in.rn] * c.r[in.rm];
  c.r[in.rd] = r;
  if (in.setflags) c.set_nz(r);
}
void op_mla(Cpu& c, const Insn& in) { c.r[in.rd] = c.r[in.rn] * c.r[in.rm] + c.r[in.ra]; }
void op_mls(Cpu& c, const Insn& in) { c.r[in.rd] = c.r[in.ra] - c.r[in.rn] * c.r[in.rm]; }

// Long multiplies: RdLo in rd, RdHi in ra.
template <bool SIGNED, bool ACCUMULATE>
void op_long_multiply(Cpu& c, const Insn& in) {
  std::uint64_t r;
  if (SIGNED)
    r = std::uint64_t(std::int64_t(std::int32_t(c.r[in.rn])) * std::int64_t(std::int32_t(c.r[in.rm])));
  else
    r = std::uint64_t(c.r[in.rn]) * c.r[in.rm];
  if (ACCUMULATE) r += (std::uint64_t(c.r[in.ra]) << 32) | c.r[in.rd];
  c.r[in.rd] = std::uint32_t(r);
  c.r[in.ra] = std::uint32_t(r >> 32);
}

// SDIV/UDIV: division by zero gives 0 unless CCR.DIV_0_TRP; INT_MIN / -1
// gives INT_MIN (the quotient rounded towards zero, truncated to 32 bits).
template <bool SIGNED>
void op_divide(Cpu& c, const Insn& in) {
  const std::uint32_t m = c.r[in.rm], n = c.r[in.rn];
  if (m == 0) {
    if (c.host()->divide_by_zero_trap()) throw GuestFault{Stop::kUsageFault, fault_status::kDivByZero};
    c.r[in.rd] = 0;
    return;
  }
  if (SIGNED) {
    const std::int64_t q = std::int64_t(std::int32_t(n)) / std::int64_t(std::int32_t(m));
    c.r[in.rd] = std::uint32_t(q);
  } else {
    c.r[in.rd] = n / m;
  }
}

bool m16_mul(std::uint32_t b, Insn& in) {
  in.fn = Chained<op_mul>;
  in.rd = std::uint8_t(b & 7);
  in.rm = std::uint8_t(b & 7);
  in.rn = std::uint8_t((b >> 3) & 7);
  in.setflags = in.itstate == 0;
  in.cycles = std::uint8_t(cycle_costs::kMultiply);
  return true;
}

const Encoding kEncodings16[] = {
    {0xFFC0, 0x4340, m16_mul, "MUL"},
};

// A5.3.15: MUL, MLA, MLS (op1 000, op2 00/01); the rest is DSP.
bool m32_multiply(std::uint32_t b, Insn& in) {
  const unsigned op1 = (b >> 20) & 7, op2 = (b >> 4) & 3, ra = (b >> 12) & 0xF;
  if (((b >> 6) & 3) != 0 || op1 != 0) return false;
  in.rn = std::uint8_t((b >> 16) & 0xF);
  in.rd = std::uint8_t((b >> 8) & 0xF);
  in.rm = std::uint8_t(b & 0xF);
  in.ra = std::uint8_t(ra);
  if (op2 == 0) {
    in.fn = ra == 15 ? Chained<op_mul> : Chained<op_mla>;
    in.cycles = std::uint8_t(ra == 15 ? cycle_costs::kMultiply : cycle_costs::kMultiplyAccumulate);
    return true;
  }
  if (op2 == 1 && ra != 15) {
    in.fn = Chained<op_mls>;
    in.cycles = std::uint8_t(cycle_costs::kMultiplyAccumulate);
    return true;
  }
  return false;
}

// A5.3.16: SMULL, SDIV, UMULL, UDIV, SMLAL, UMLAL; the rest is DSP.
bool m32_long_multiply(std::uint32_t b, Insn& in) {
  const unsigned op1 = (b >> 20) & 7, op2 = (b >> 4) & 0xF;
  in.rn = std::uint8_t((b >> 16) & 0xF);
  in.rd = std::uint8_t((b >> 12) & 0xF);  // RdLo
  in.ra = std::uint8_t((b >> 8) & 0xF);   // RdHi
  in.rm = std::uint8_t(b & 0xF);
  in.cycles = std::uint8_t(cycle_costs::kMultiply);
  switch (op1) {
    case 0: if (op2) return false; in.fn = Chained<op_long_multiply<true, false>>; return true;
    case 2: if (op2) return false; in.fn = Chained<op_long_multiply<false, false>>; return true;
    case 4: if (op2) return false; in.fn = Chained<op_long_multiply<true, true>>; return true;
    case 6: if (op2) return false; in.fn = Chained<op_long_multiply<false, true>>; return true;
    case 1:
    case 3:
      if (op2 != 0xF || ((b >> 12) & 0xF) != 0xF) return false;
      in.fn = op1 == 1 ? Chained<op_divide<true>> : Chained<op_divide<false>>;
      in.rd = std::uint8_t((b >> 8) & 0xF);
      in.cycles = std::uint8_t(cycle_costs::kDivide);
      return true;
    default: return false;
  }
}

const Encoding kEncodings32[] = {
    {0xFF800000, 0xFB000000, m32_multiply, "multiply, multiply accumulate"},
    {0xFF800000, 0xFB800000, m32_long_multiply, "long multiply, divide"},
};

}  // namespace

const EncodingTable kMultiply16{kEncodings16, std::size(kEncodings16)};
const EncodingTable kMultiply32{kEncodings32, std::size(kEncodings32)};

}  // namespace vboard::cpu::native
