// Data processing group: the arithmetic and logical instructions with every
// operand form (immediate, modified immediate, register shifted by an
// immediate or a register), MOV/MOVW/MOVT/ADR, the shifts, bit-field
// instructions (BFI/BFC/SBFX/UBFX), REV/REV16/REVSH/RBIT/CLZ and the
// sign/zero extends (Armv7-M A5.2.1-A5.2.5, A5.3.1, A5.3.3, A5.3.11,
// A5.3.12, A6.7).

#include "native.h"

namespace vboard::cpu::native {
namespace {

enum DpOp : std::uint8_t { kAnd, kEor, kOrr, kOrn, kBic, kMov, kMvn, kTst, kTeq, kAdd, kAdc, kSub, kSbc, kRsb,
                           kCmp, kCmn };
enum Operand : std::uint8_t { kImm, kReg, kShiftImm, kShiftReg };

template <bool PC>
inline void write_result(Cpu& c, unsigned d, std::uint32_t value) {
  if constexpr (PC)
    c.write_reg(d, value);
  else
    c.r[d] = value;
}

// Operation of the A6.7 data-processing pages: result, then the flags
// (logical: N, Z and the shifter carry; arithmetic: AddWithCarry).
// ST: the shift type of the immediate-shift form, fixed per handler so the
// shift folds to one host operation (the other forms ignore it). S: the
// flags are set; PC: the destination may be R15 (a branch). Both are fixed
// at decode, so the common forms run without a test of either.
//
// Threaded (its own record's entry): the operands come from the forwarded
// register where it is the one named, and the result goes on to the next
// record the same way.
template <DpOp OP, Operand K, SRType ST, bool S, bool PC>
void op_dp(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  const auto reg = [&](unsigned i) { return i == fwd_reg ? fwd_value : c.r[i]; };
  // A flag-setting logical operation with an immediate shift other than
  // RRX: the shift writes the carry out itself (ShiftImmSetC).
  constexpr bool kShifterSetsCarry =
      OP <= kTeq && (S || OP == kTst || OP == kTeq) && ST != SRType::kRrx;
  std::uint32_t op2;
  bool carry = c.c;
  if constexpr (K == kImm) {
    op2 = in.imm;
    if (in.flags & am::kCarryValid) carry = in.carry != 0;
  } else if constexpr (K == kReg) {  // LSL #0: the register, the carry unchanged
    op2 = reg(in.rm);
  } else if constexpr (K == kShiftImm && kShifterSetsCarry) {
    op2 = ShiftImmSetC<ST>(reg(in.rm), in.shift_n, c);  // APSR.C written here
  } else if constexpr (K == kShiftImm) {  // amounts as DecodeImmShift gives them
    const ResultCarry rc = ShiftImm_C<ST>(reg(in.rm), in.shift_n, c.c);
    op2 = rc.result;
    carry = rc.carry;
  } else {
    const ResultCarry rc = Shift_C(reg(in.rm), ST, reg(in.ra) & 0xFF, c.c);  // the type fixed per handler
    op2 = rc.result;
    carry = rc.carry;
  }
  const std::uint32_t rn = reg(in.rn);
  constexpr bool logical = OP <= kTeq;
  std::uint32_t result;
  if constexpr (logical) {
    switch (OP) {
      case kAnd: case kTst: result = rn & op2; break;
      case kEor: case kTeq: result = rn ^ op2; break;
      case kOrr: result = rn | op2; break;
      case kOrn: result = rn | ~op2; break;
      case kBic: result = rn & ~op2; break;
      case kMov: result = op2; break;
      default: result = ~op2; break;  // kMvn
    }
    if constexpr (OP != kTst && OP != kTeq) write_result<PC>(c, in.rd, result);
    if constexpr (OP == kTst || OP == kTeq || S) {
      c.set_nz(result);
      if constexpr (!(K == kShiftImm && kShifterSetsCarry)) c.c = carry;
    }
  } else if constexpr (OP == kCmp || OP == kCmn || S) {
    switch (OP) {
      case kAdd: case kCmn: result = AddSetFlags(rn, op2, c); break;
      case kAdc: result = AdcSetFlags(rn, op2, c.c, c); break;
      case kSub: case kCmp: result = SubSetFlags(rn, op2, c); break;  // AddWithCarry(rn, NOT(op2), 1)
      case kSbc: result = SbcSetFlags(rn, op2, c.c, c); break;
      default: result = SubSetFlags(op2, rn, c); break;  // kRsb: AddWithCarry(NOT(rn), op2, 1)
    }
    if constexpr (OP != kCmp && OP != kCmn) write_result<PC>(c, in.rd, result);
  } else {
    switch (OP) {
      case kAdd: result = rn + op2; break;
      case kAdc: result = rn + op2 + std::uint32_t(c.c); break;
      case kSub: result = rn - op2; break;
      case kSbc: result = rn + ~op2 + std::uint32_t(c.c); break;
      default: result = op2 - rn; break;  // kRsb
    }
    write_result<PC>(c, in.rd, result);
  }
  constexpr bool writes = OP != kTst && OP != kTeq && OP != kCmp && OP != kCmn;
  if constexpr (PC) {  // R15 as the destination: a branch, the block ends
    if (c.branched_) return c.leave_taken(in);
  }
  const Insn& next = (&in)[1];
  if constexpr (!writes) return next.fn(c, next, fwd_value, fwd_reg);  // no register changed
  else if constexpr (PC) return next.fn(c, next, 0, kNoForward);
  else return next.fn(c, next, result, in.rd);
}

template <Operand K, SRType ST, bool S, bool PC>
Handler dp_op_handler(unsigned op) {
  switch (op) {
    case kAnd: return op_dp<kAnd, K, ST, S, PC>;
    case kEor: return op_dp<kEor, K, ST, S, PC>;
    case kOrr: return op_dp<kOrr, K, ST, S, PC>;
    case kOrn: return op_dp<kOrn, K, ST, S, PC>;
    case kBic: return op_dp<kBic, K, ST, S, PC>;
    case kMov: return op_dp<kMov, K, ST, S, PC>;
    case kMvn: return op_dp<kMvn, K, ST, S, PC>;
    case kTst: return op_dp<kTst, K, ST, S, PC>;
    case kTeq: return op_dp<kTeq, K, ST, S, PC>;
    case kAdd: return op_dp<kAdd, K, ST, S, PC>;
    case kAdc: return op_dp<kAdc, K, ST, S, PC>;
    case kSub: return op_dp<kSub, K, ST, S, PC>;
    case kSbc: return op_dp<kSbc, K, ST, S, PC>;
    case kRsb: return op_dp<kRsb, K, ST, S, PC>;
    case kCmp: return op_dp<kCmp, K, ST, S, PC>;
    default: return op_dp<kCmn, K, ST, S, PC>;
  }
}

constexpr bool is_compare(unsigned op) { return op == kTst || op == kTeq || op == kCmp || op == kCmn; }

// `s`: the S bit; `pc`: the destination is R15.
template <Operand K, SRType ST = SRType::kLsl>
Handler dp_handler(unsigned op, bool s, bool pc) {
  if (is_compare(op)) return dp_op_handler<K, ST, true, false>(op);
  if (pc) return s ? dp_op_handler<K, ST, true, true>(op) : dp_op_handler<K, ST, false, true>(op);
  return s ? dp_op_handler<K, ST, true, false>(op) : dp_op_handler<K, ST, false, false>(op);
}

Handler dp_shift_imm_handler(unsigned op, SRType type, bool s, bool pc) {
  switch (type) {
    case SRType::kLsl: return dp_handler<kShiftImm, SRType::kLsl>(op, s, pc);
    case SRType::kLsr: return dp_handler<kShiftImm, SRType::kLsr>(op, s, pc);
    case SRType::kAsr: return dp_handler<kShiftImm, SRType::kAsr>(op, s, pc);
    case SRType::kRor: return dp_handler<kShiftImm, SRType::kRor>(op, s, pc);
    default: return dp_handler<kShiftImm, SRType::kRrx>(op, s, pc);
  }
}

bool in_it(const Insn& in) { return in.itstate != 0; }

// op_dp leaves r[15] alone (EnterRecord): a record that names the PC as an
// operand starts at op_with_pc, which sets it first.
void route_pc_reads(Insn& in) {
  if (in.rn == 15 || in.rm == 15 || in.ra == 15) route_pc_read(in);
}

void finish_pc_write(Insn& in, unsigned op) {
  route_pc_reads(in);
  // The compares have no destination (their encodings hold 1111 there).
  if (op == kTst || op == kTeq || op == kCmp || op == kCmn) return;
  if (in.rd == 15) {
    in.ends_block = 1;
    in.cycles = std::uint8_t(cycle_costs::kBranch);
  }
}

void set_imm(Insn& in, unsigned op, unsigned d, unsigned n, std::uint32_t imm, bool s) {
  in.fn = dp_handler<kImm>(op, s, d == 15);
  in.rd = std::uint8_t(d);
  in.rn = std::uint8_t(n);
  in.imm = imm;
  in.setflags = s;
  finish_pc_write(in, op);
}

void set_shift_imm(Insn& in, unsigned op, unsigned d, unsigned n, unsigned m, unsigned type, unsigned imm5, bool s) {
  in.rd = std::uint8_t(d);
  in.rn = std::uint8_t(n);
  in.rm = std::uint8_t(m);
  DecodeImmShift(type, imm5, in.shift, in.shift_n);
  in.fn = (in.shift == SRType::kLsl && in.shift_n == 0) ? dp_handler<kReg>(op, s, d == 15)
                                                         : dp_shift_imm_handler(op, in.shift, s, d == 15);
  in.setflags = s;
  finish_pc_write(in, op);
}

// ---------------------------------------------------------------- 16-bit

// A5.2.1: LSL/LSR/ASR (immediate), ADD/SUB (register, 3-bit immediate),
// MOV/CMP/ADD/SUB (8-bit immediate).
bool d16_shift_add_sub_mov_cmp(std::uint32_t b, Insn& in) {
  const unsigned opcode = (b >> 9) & 0x1F;
  const bool s = !in_it(in);
  const unsigned rd = b & 7, rn = (b >> 3) & 7, rm = (b >> 6) & 7, imm5 = (b >> 6) & 0x1F;
  switch (opcode >> 2) {
    case 0:  // LSL (imm); imm5 == 0 is MOVS Rd, Rm (T2), which always sets flags
      set_shift_imm(in, kMov, rd, 0, rn, 0, imm5, imm5 == 0 ? true : s);
      return true;
    case 1: set_shift_imm(in, kMov, rd, 0, rn, 1, imm5, s); return true;
    case 2: set_shift_imm(in, kMov, rd, 0, rn, 2, imm5, s); return true;
    default: break;
  }
  switch (opcode) {
    case 0x0C: set_shift_imm(in, kAdd, rd, rn, rm, 0, 0, s); return true;
    case 0x0D: set_shift_imm(in, kSub, rd, rn, rm, 0, 0, s); return true;
    case 0x0E: set_imm(in, kAdd, rd, rn, (b >> 6) & 7, s); return true;
    case 0x0F: set_imm(in, kSub, rd, rn, (b >> 6) & 7, s); return true;
    default: break;
  }
  const unsigned rdn = (b >> 8) & 7;
  const std::uint32_t imm8 = b & 0xFF;
  switch (opcode >> 2) {
    case 4: set_imm(in, kMov, rdn, 0, imm8, s); return true;
    case 5: set_imm(in, kCmp, 0, rdn, imm8, true); return true;
    case 6: set_imm(in, kAdd, rdn, rdn, imm8, s); return true;
    default: set_imm(in, kSub, rdn, rdn, imm8, s); return true;
  }
}

// LSL, LSR, ASR, ROR (register): MOV with the register-shifted register,
// its shift type fixed per handler.
Handler shift_reg_handler(unsigned type, bool s) {
  static constexpr Handler k[2][4] = {
      {op_dp<kMov, kShiftReg, SRType::kLsl, false, false>, op_dp<kMov, kShiftReg, SRType::kLsr, false, false>,
       op_dp<kMov, kShiftReg, SRType::kAsr, false, false>, op_dp<kMov, kShiftReg, SRType::kRor, false, false>},
      {op_dp<kMov, kShiftReg, SRType::kLsl, true, false>, op_dp<kMov, kShiftReg, SRType::kLsr, true, false>,
       op_dp<kMov, kShiftReg, SRType::kAsr, true, false>, op_dp<kMov, kShiftReg, SRType::kRor, true, false>}};
  return k[s][type & 3];
}

// A5.2.2: data processing on low registers.
bool d16_data_processing(std::uint32_t b, Insn& in) {
  const unsigned op = (b >> 6) & 0xF, rdn = b & 7, rm = (b >> 3) & 7;
  const bool s = !in_it(in);
  auto shift_reg = [&](unsigned type) {
    in.fn = shift_reg_handler(type, s);
    in.rd = std::uint8_t(rdn);
    in.rm = std::uint8_t(rdn);
    in.ra = std::uint8_t(rm);
    in.shift = SRType(type);
    in.setflags = s;
    route_pc_reads(in);
  };
  switch (op) {
    case 0x0: set_shift_imm(in, kAnd, rdn, rdn, rm, 0, 0, s); return true;
    case 0x1: set_shift_imm(in, kEor, rdn, rdn, rm, 0, 0, s); return true;
    case 0x2: shift_reg(0); return true;
    case 0x3: shift_reg(1); return true;
    case 0x4: shift_reg(2); return true;
    case 0x5: set_shift_imm(in, kAdc, rdn, rdn, rm, 0, 0, s); return true;
    case 0x6: set_shift_imm(in, kSbc, rdn, rdn, rm, 0, 0, s); return true;
    case 0x7: shift_reg(3); return true;
    case 0x8: set_shift_imm(in, kTst, 0, rdn, rm, 0, 0, true); return true;
    case 0x9: set_imm(in, kRsb, rdn, rm, 0, s); return true;  // RSB Rd, Rn, #0 (NEG)
    case 0xA: set_shift_imm(in, kCmp, 0, rdn, rm, 0, 0, true); return true;
    case 0xB: set_shift_imm(in, kCmn, 0, rdn, rm, 0, 0, true); return true;
    case 0xC: set_shift_imm(in, kOrr, rdn, rdn, rm, 0, 0, s); return true;
    case 0xD: return false;  // MUL: multiply group
    case 0xE: set_shift_imm(in, kBic, rdn, rdn, rm, 0, 0, s); return true;
    default: set_shift_imm(in, kMvn, rdn, 0, rm, 0, 0, s); return true;
  }
}

// A5.2.3: ADD, CMP, MOV on any registers (BX/BLX: branch group).
bool d16_special(std::uint32_t b, Insn& in) {
  const unsigned op = (b >> 8) & 3;
  const unsigned rdn = (b & 7) | ((b >> 4) & 8), rm = (b >> 3) & 0xF;
  switch (op) {
    case 0: set_shift_imm(in, kAdd, rdn, rdn, rm, 0, 0, false); return true;
    case 1: set_shift_imm(in, kCmp, 0, rdn, rm, 0, 0, true); return true;
    case 2: set_shift_imm(in, kMov, rdn, 0, rm, 0, 0, false); return true;
    default: return false;
  }
}

// ADR (A6.7.7 T1): Align(PC, 4) + imm8:00, known at decode.
bool d16_adr(std::uint32_t b, Insn& in) {
  set_imm(in, kMov, (b >> 8) & 7, 0, ((in.pc + 4) & ~3u) + ((b & 0xFF) << 2), false);
  return true;
}
// ADD Rd, SP, #imm8:00 (A6.7.5 T1).
bool d16_add_sp(std::uint32_t b, Insn& in) {
  set_imm(in, kAdd, (b >> 8) & 7, 13, (b & 0xFF) << 2, false);
  return true;
}
// ADD/SUB SP, SP, #imm7:00 (A6.7.5 T2, A6.7.133 T1).
bool d16_adjust_sp(std::uint32_t b, Insn& in) {
  set_imm(in, (b & 0x80) ? kSub : kAdd, 13, 13, (b & 0x7F) << 2, false);
  return true;
}

// Extends (A6.7.145 SXTB ...): rotation 0..24, then sign/zero extension,
// plus Rn for the accumulating forms (Rn = 15: none).
template <bool SIGNED, unsigned BITS>
void op_extend(Cpu& c, const Insn& in) {
  const std::uint32_t rotated = Shift(c.r[in.rm], SRType::kRor, in.shift_n, false);
  std::uint32_t v = rotated & ((1u << BITS) - 1);
  if (SIGNED) v = SignExtend(v, BITS);
  if (in.rn != 15) v += c.r[in.rn];
  c.r[in.rd] = v;
}

// The same threaded as a data-processing record (no PC read, no fault):
// the operands from the forwarded register where it is the one named, the
// result forwarded. GENERAL: the 32-bit forms, with a rotation and Rn;
// otherwise the 16-bit SXTB/SXTH/UXTB/UXTH (Rd, Rm low registers).
template <bool SIGNED, unsigned BITS, bool GENERAL>
void op_extend_fast(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  const auto reg = [&](unsigned i) { return i == fwd_reg ? fwd_value : c.r[i]; };
  std::uint32_t v = reg(in.rm);
  if constexpr (GENERAL) v = Shift(v, SRType::kRor, in.shift_n, false);
  v &= (1u << BITS) - 1;
  if constexpr (SIGNED) v = SignExtend(v, BITS);
  if constexpr (GENERAL) {
    if (in.rn != 15) v += reg(in.rn);
  }
  c.r[in.rd] = v;
  const Insn& next = (&in)[1];
  return next.fn(c, next, v, in.rd);
}

bool d16_extend(std::uint32_t b, Insn& in) {
  static constexpr Handler kOps[4] = {op_extend_fast<true, 16, false>, op_extend_fast<true, 8, false>,
                                      op_extend_fast<false, 16, false>, op_extend_fast<false, 8, false>};
  in.fn = kOps[(b >> 6) & 3];
  in.rd = std::uint8_t(b & 7);
  in.rm = std::uint8_t((b >> 3) & 7);
  in.rn = 15;
  return true;
}

// REV, REV16, REVSH (A6.7.111-113), RBIT (A6.7.110), CLZ (A6.7.24).
void op_rev(Cpu& c, const Insn& in) { c.r[in.rd] = __builtin_bswap32(c.r[in.rm]); }
void op_rev16(Cpu& c, const Insn& in) {
  const std::uint32_t x = c.r[in.rm];
  c.r[in.rd] = ((x & 0x00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FFu);
}
void op_revsh(Cpu& c, const Insn& in) {
  const std::uint32_t x = c.r[in.rm];
  c.r[in.rd] = SignExtend(((x & 0xFF) << 8) | ((x >> 8) & 0xFF), 16);
}
void op_rbit(Cpu& c, const Insn& in) {
  std::uint32_t x = c.r[in.rm], r = 0;
  for (int i = 0; i < 32; ++i, x >>= 1) r = (r << 1) | (x & 1);
  c.r[in.rd] = r;
}
void op_clz(Cpu& c, const Insn& in) {
  const std::uint32_t x = c.r[in.rm];
  c.r[in.rd] = x ? std::uint32_t(__builtin_clz(x)) : 32u;
}

bool d16_reverse(std::uint32_t b, Insn& in) {
  const unsigned op = (b >> 6) & 3;
  if (op == 2) return false;
  static constexpr Handler kOps[4] = {Chained<op_rev>, Chained<op_rev16>, nullptr, Chained<op_revsh>};
  in.fn = kOps[op];
  in.rd = std::uint8_t(b & 7);
  in.rm = std::uint8_t((b >> 3) & 7);
  return true;
}

const Encoding kEncodings16[] = {
    {0xC000, 0x0000, d16_shift_add_sub_mov_cmp, "shift (immediate), add, subtract, move, compare"},
    {0xFC00, 0x4000, d16_data_processing, "data processing"},
    {0xFC00, 0x4400, d16_special, "special data processing"},
    {0xF800, 0xA000, d16_adr, "ADR"},
    {0xF800, 0xA800, d16_add_sp, "ADD (SP plus immediate)"},
    {0xFF00, 0xB000, d16_adjust_sp, "ADD/SUB SP, SP, #imm"},
    {0xFF00, 0xB200, d16_extend, "SXTH/SXTB/UXTH/UXTB"},
    {0xFF00, 0xBA00, d16_reverse, "REV/REV16/REVSH"},
};

// ---------------------------------------------------------------- 32-bit

// The operation of a 32-bit data-processing instruction, shared by the
// modified-immediate (A5.3.1) and shifted-register (A5.3.11) forms: the same
// op field, with Rd = PC and S turning AND/EOR/ADD/SUB into TST/TEQ/CMN/CMP
// and Rn = PC turning ORR/ORN into MOV/MVN. False for an undefined op and
// for Rd = PC with any other operation (UNPREDICTABLE).
bool d32_data_processing_op(unsigned op, unsigned rn, unsigned rd, bool s, unsigned& dp) {
  switch (op) {
    case 0x0: dp = (rd == 15 && s) ? kTst : kAnd; break;
    case 0x1: dp = kBic; break;
    case 0x2: dp = rn == 15 ? kMov : kOrr; break;
    case 0x3: dp = rn == 15 ? kMvn : kOrn; break;
    case 0x4: dp = (rd == 15 && s) ? kTeq : kEor; break;
    case 0x8: dp = (rd == 15 && s) ? kCmn : kAdd; break;
    case 0xA: dp = kAdc; break;
    case 0xB: dp = kSbc; break;
    case 0xD: dp = (rd == 15 && s) ? kCmp : kSub; break;
    case 0xE: dp = kRsb; break;
    default: return false;
  }
  return rd != 15 || dp == kTst || dp == kTeq || dp == kCmn || dp == kCmp;
}

// A5.3.1: data processing (modified immediate).
bool d32_modified_immediate(std::uint32_t b, Insn& in) {
  const unsigned op = (b >> 21) & 0xF, rn = (b >> 16) & 0xF, rd = (b >> 8) & 0xF;
  const bool s = (b >> 20) & 1;
  const std::uint32_t imm12 = ((b >> 15) & 0x800) | ((b >> 4) & 0x700) | (b & 0xFF);
  bool carry_valid, carry;
  const std::uint32_t imm = ThumbExpandImm_C(imm12, carry_valid, carry);
  unsigned dp;
  if (!d32_data_processing_op(op, rn, rd, s, dp)) return false;
  set_imm(in, dp, rd, rn, imm, s);
  if (carry_valid) {
    in.flags |= am::kCarryValid;
    in.carry = carry;
  }
  return true;
}

// MOVT (A6.7.79): the top halfword only.
void op_movt(Cpu& c, const Insn& in) { c.r[in.rd] = (c.r[in.rd] & 0xFFFF) | (in.imm << 16); }

// Bit fields (A6.7.13 BFC, A6.7.14 BFI, A6.7.115 SBFX, A6.7.148 UBFX):
// shift_n = lsb, imm = width (BFI/BFC: msbit - lsb + 1).
void op_bfi(Cpu& c, const Insn& in) {
  const std::uint32_t mask = (in.imm >= 32 ? 0xFFFFFFFFu : ((1u << in.imm) - 1)) << in.shift_n;
  const std::uint32_t src = in.rn == 15 ? 0 : (c.r[in.rn] << in.shift_n);
  c.r[in.rd] = (c.r[in.rd] & ~mask) | (src & mask);
}
void op_sbfx(Cpu& c, const Insn& in) { c.r[in.rd] = SignExtend(c.r[in.rn] >> in.shift_n, in.imm); }
void op_ubfx(Cpu& c, const Insn& in) {
  const std::uint32_t v = c.r[in.rn] >> in.shift_n;
  c.r[in.rd] = in.imm >= 32 ? v : (v & ((1u << in.imm) - 1));
}

// A5.3.3: data processing (plain binary immediate). SSAT/USAT and the
// 16-bit saturating forms belong to the DSP group.
bool d32_plain_immediate(std::uint32_t b, Insn& in) {
  const unsigned op = (b >> 20) & 0x1F, rn = (b >> 16) & 0xF, rd = (b >> 8) & 0xF;
  const std::uint32_t imm12 = ((b >> 15) & 0x800) | ((b >> 4) & 0x700) | (b & 0xFF);
  const std::uint32_t imm16 = ((b >> 4) & 0xF000) | imm12;
  const unsigned lsb = ((b >> 10) & 0x1C) | ((b >> 6) & 3);
  const unsigned widthm1_or_msb = b & 0x1F;
  in.rd = std::uint8_t(rd);
  in.rn = std::uint8_t(rn);
  switch (op) {
    case 0x00:  // ADDW; Rn = PC: ADR (T3)
      if (rn == 15)
        set_imm(in, kMov, rd, 0, ((in.pc + 4) & ~3u) + imm12, false);
      else
        set_imm(in, kAdd, rd, rn, imm12, false);
      return rd != 15;
    case 0x0A:  // SUBW; Rn = PC: ADR (T2)
      if (rn == 15)
        set_imm(in, kMov, rd, 0, ((in.pc + 4) & ~3u) - imm12, false);
      else
        set_imm(in, kSub, rd, rn, imm12, false);
      return rd != 15;
    case 0x04: set_imm(in, kMov, rd, 0, imm16, false); return rd != 15;  // MOVW
    case 0x0C:  // MOVT
      in.fn = Chained<op_movt>;
      in.imm = imm16;
      return rd != 15;
    case 0x14:  // SBFX
      in.fn = Chained<op_sbfx>;
      in.shift_n = std::uint8_t(lsb);
      in.imm = widthm1_or_msb + 1;
      return lsb + in.imm <= 32;
    case 0x1C:  // UBFX
      in.fn = Chained<op_ubfx>;
      in.shift_n = std::uint8_t(lsb);
      in.imm = widthm1_or_msb + 1;
      return lsb + in.imm <= 32;
    case 0x16:  // BFI; Rn = PC: BFC
      if (widthm1_or_msb < lsb) return false;
      in.fn = Chained<op_bfi>;
      in.shift_n = std::uint8_t(lsb);
      in.imm = widthm1_or_msb - lsb + 1;
      return true;
    default: return false;
  }
}

// A5.3.11: data processing (shifted register). PKHBT/PKHTB: DSP group.
bool d32_shifted_register(std::uint32_t b, Insn& in) {
  const unsigned op = (b >> 21) & 0xF, rn = (b >> 16) & 0xF, rd = (b >> 8) & 0xF, rm = b & 0xF;
  const bool s = (b >> 20) & 1;
  const unsigned imm5 = ((b >> 10) & 0x1C) | ((b >> 6) & 3), type = (b >> 4) & 3;
  unsigned dp;
  if (!d32_data_processing_op(op, rn, rd, s, dp)) return false;
  set_shift_imm(in, dp, rd, rn, rm, type, imm5, s);
  return true;
}

// A5.3.12: data processing (register): shifts by a register, extends,
// REV/RBIT/CLZ. Parallel add/subtract, QADD..., SEL and the packed extends:
// DSP group.
bool d32_register(std::uint32_t b, Insn& in) {
  const unsigned op1 = (b >> 20) & 0xF, op2 = (b >> 4) & 0xF, rn = (b >> 16) & 0xF, rd = (b >> 8) & 0xF,
                 rm = b & 0xF;
  if (((b >> 12) & 0xF) != 0xF) return false;
  in.rd = std::uint8_t(rd);
  in.rn = std::uint8_t(rn);
  in.rm = std::uint8_t(rm);
  if ((op1 & 8) == 0 && op2 == 0) {  // LSL/LSR/ASR/ROR (register)
    in.fn = shift_reg_handler((op1 >> 1) & 3, op1 & 1);  // rd = 15 is not this encoding
    in.rm = std::uint8_t(rn);
    in.ra = std::uint8_t(rm);
    in.shift = SRType((op1 >> 1) & 3);
    in.setflags = op1 & 1;
    route_pc_reads(in);
    return rd != 15;
  }
  if ((op1 & 8) == 0 && (op2 & 8)) {  // extends, rotation in op2[1:0]
    in.shift_n = std::uint8_t(((b >> 4) & 3) * 8);
    // Rd or Rm the PC (UNPREDICTABLE): the general record, which sets r[15]
    // first and is never forwarded.
    const bool pc = rd == 15 || rm == 15;
    switch (op1) {
      case 0x0: in.fn = pc ? Chained<op_extend<true, 16>> : op_extend_fast<true, 16, true>; return true;    // SXTAH/SXTH
      case 0x1: in.fn = pc ? Chained<op_extend<false, 16>> : op_extend_fast<false, 16, true>; return true;  // UXTAH/UXTH
      case 0x4: in.fn = pc ? Chained<op_extend<true, 8>> : op_extend_fast<true, 8, true>; return true;      // SXTAB/SXTB
      case 0x5: in.fn = pc ? Chained<op_extend<false, 8>> : op_extend_fast<false, 8, true>; return true;    // UXTAB/UXTB
      default: return false;                                // packed (DSP)
    }
  }
  if (op1 == 0x9 && (op2 & 0xC) == 0x8) {
    static constexpr Handler kOps[4] = {Chained<op_rev>, Chained<op_rev16>, Chained<op_rbit>, Chained<op_revsh>};
    in.fn = kOps[op2 & 3];
    return true;
  }
  if (op1 == 0xB && op2 == 0x8) {
    in.fn = Chained<op_clz>;
    return true;
  }
  return false;
}

const Encoding kEncodings32[] = {
    {0xFA008000, 0xF0000000, d32_modified_immediate, "data processing (modified immediate)"},
    {0xFA008000, 0xF2000000, d32_plain_immediate, "data processing (plain binary immediate)"},
    {0xFE000000, 0xEA000000, d32_shifted_register, "data processing (shifted register)"},
    {0xFF000000, 0xFA000000, d32_register, "data processing (register)"},
};

}  // namespace

const EncodingTable kData16{kEncodings16, std::size(kEncodings16)};
const EncodingTable kData32{kEncodings32, std::size(kEncodings32)};

}  // namespace vboard::cpu::native
