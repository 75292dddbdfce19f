// Decoding of the FPv4-SP encodings (Armv7-M ARM A6.4). Field names follow
// the manual: hw1 = 1110 11.. (T = 0), hw2 = .... 101 sz ....; D, N, M
// extend Vd, Vn, Vm to the 5-bit single register numbers Vd:D, Vn:N, Vm:M.
#include "fp_insn.h"

namespace vboard::cpu::fp {
namespace {

constexpr unsigned Bit(std::uint32_t v, unsigned b) { return (v >> b) & 1u; }
constexpr unsigned Bits(std::uint32_t v, unsigned hi, unsigned lo) { return (v >> lo) & ((1u << (hi - lo + 1)) - 1); }

// Data processing (A6.4.1): 1110 1110 opc1 opc2 | .... 101 sz opc3 . 0 opc4.
FpDecode DataProcessing(std::uint16_t hw1, std::uint16_t hw2, FpInsn& o) {
  const unsigned opc1 = (Bit(hw1, 7) << 2) | Bits(hw1, 5, 4);  // bit 6 is D
  const unsigned opc2 = Bits(hw1, 3, 0);
  const unsigned opc3 = Bits(hw2, 7, 6);
  const bool sz = Bit(hw2, 8);
  const bool op = Bit(hw2, 6);
  o.d = std::uint8_t((Bits(hw2, 15, 12) << 1) | Bit(hw1, 6));
  o.n = std::uint8_t((Bits(hw1, 3, 0) << 1) | Bit(hw2, 7));
  o.m = std::uint8_t((Bits(hw2, 3, 0) << 1) | Bit(hw2, 5));
  if (sz) return FpDecode::kUndefined;  // double precision
  o.cycles = fp_cycles::kAlu;
  switch (opc1) {
    case 0b000: o.op = op ? FpOp::kVmls : FpOp::kVmla; o.cycles = fp_cycles::kMac; return FpDecode::kOk;
    case 0b001: o.op = op ? FpOp::kVnmla : FpOp::kVnmls; o.cycles = fp_cycles::kMac; return FpDecode::kOk;
    case 0b010: o.op = op ? FpOp::kVnmul : FpOp::kVmul; return FpDecode::kOk;
    case 0b011: o.op = op ? FpOp::kVsub : FpOp::kVadd; return FpDecode::kOk;
    case 0b100:
      if (op) return FpDecode::kUndefined;
      o.op = FpOp::kVdiv;
      o.cycles = fp_cycles::kDivSqrt;
      return FpDecode::kOk;
    case 0b101: o.op = op ? FpOp::kVfnma : FpOp::kVfnms; o.cycles = fp_cycles::kMac; return FpDecode::kOk;
    case 0b110: o.op = op ? FpOp::kVfms : FpOp::kVfma; o.cycles = fp_cycles::kMac; return FpDecode::kOk;
    case 0b111: break;
    default: return FpDecode::kUndefined;
  }
  // Other data-processing instructions (opc1 = 1x11).
  if ((opc3 & 1u) == 0) {  // VMOV immediate: bits 7 and 5 of hw2 are 0 in its encoding
    if (Bit(hw2, 7) || Bit(hw2, 5)) return FpDecode::kUndefined;
    o.op = FpOp::kVmovImm;
    o.imm = VFPExpandImm(std::uint8_t((opc2 << 4) | Bits(hw2, 3, 0)));
    return FpDecode::kOk;
  }
  const bool top = Bit(hw2, 7);  // opc3<1>: T, E, op or sx
  switch (opc2) {
    case 0b0000: o.op = top ? FpOp::kVabs : FpOp::kVmovReg; return FpDecode::kOk;
    case 0b0001:
      if (top) {
        o.op = FpOp::kVsqrt;
        o.cycles = fp_cycles::kDivSqrt;
      } else {
        o.op = FpOp::kVneg;
      }
      return FpDecode::kOk;
    case 0b0010:
    case 0b0011:
      o.op = (opc2 & 1u) ? FpOp::kVcvtToHalf : FpOp::kVcvtFromHalf;
      o.top = top;
      return FpDecode::kOk;
    case 0b0100:
    case 0b0101:
      o.op = FpOp::kVcmp;
      o.quiet_nan_exc = top;
      o.with_zero = opc2 & 1u;
      // VCMP #0.0 has Vm:M = 0 in its encoding.
      if (o.with_zero && (Bits(hw2, 3, 0) != 0 || Bit(hw2, 5))) return FpDecode::kUndefined;
      return FpDecode::kOk;
    case 0b1000:
      o.op = FpOp::kVcvtFromInt;
      o.is_unsigned = !top;
      return FpDecode::kOk;
    case 0b1100:
    case 0b1101:
      o.op = FpOp::kVcvtToInt;
      o.is_unsigned = !(opc2 & 1u);
      o.round_zero = top;
      return FpDecode::kOk;
    case 0b1010:
    case 0b1011:
    case 0b1110:
    case 0b1111: {
      // VCVT between floating point and fixed point: op = bit 18, U = bit 16,
      // sx = bit 7, fraction bits = size - imm4:i.
      o.op = Bit(hw1, 2) ? FpOp::kVcvtToFixed : FpOp::kVcvtFromFixed;
      o.is_unsigned = Bit(hw1, 0);
      o.size = top ? 32 : 16;
      const unsigned imm5 = (Bits(hw2, 3, 0) << 1) | Bit(hw2, 5);
      if (o.size == 16 && imm5 > 16) return FpDecode::kUndefined;  // negative fraction bits
      o.imm = o.size - imm5;
      return FpDecode::kOk;
    }
    default:
      return FpDecode::kUndefined;  // incl. VCVT between double and single (0111)
  }
}

// 8-, 16- and 32-bit transfers (A6.4.2): 1110 1110 A L .... | Rt 101 C B 1 0000.
FpDecode CoreTransfer(std::uint16_t hw1, std::uint16_t hw2, FpInsn& o) {
  const unsigned a = Bits(hw1, 7, 5);
  const bool l = Bit(hw1, 4);
  const bool c = Bit(hw2, 8);
  const unsigned b = Bits(hw2, 6, 5);
  o.rt = std::uint8_t(Bits(hw2, 15, 12));
  if (Bits(hw2, 3, 0) != 0) return FpDecode::kUndefined;
  o.cycles = fp_cycles::kAlu;
  if (!c) {
    if (a == 0b000) {  // VMOV Sn <-> Rt
      if (b != 0 || o.rt == 13 || o.rt == 15) return FpDecode::kUndefined;
      o.n = std::uint8_t((Bits(hw1, 3, 0) << 1) | Bit(hw2, 7));
      o.op = l ? FpOp::kVmovSToCore : FpOp::kVmovCoreToS;
      return FpDecode::kOk;
    }
    if (a == 0b111 && Bits(hw1, 3, 0) == 0b0001 && Bits(hw2, 7, 5) == 0) {  // FPSCR only on FPv4-SP
      if (l) {
        if (o.rt == 13) return FpDecode::kUndefined;
        o.op = o.rt == 15 ? FpOp::kVmrsApsr : FpOp::kVmrs;
      } else {
        if (o.rt == 13 || o.rt == 15) return FpDecode::kUndefined;
        o.op = FpOp::kVmsr;
      }
      return FpDecode::kOk;
    }
    return FpDecode::kUndefined;
  }
  // VMOV between a core register and a 32-bit scalar Dd[x]: opc1 = 0x, opc2 = 00.
  if (Bit(hw1, 6) != 0 || b != 0 || o.rt == 13 || o.rt == 15) return FpDecode::kUndefined;
  if (Bit(hw1, 7)) return FpDecode::kUndefined;  // bit 23: 0 for core to scalar, U = 0 for a 32-bit scalar
  const unsigned dreg = (Bit(hw2, 7) << 4) | Bits(hw1, 3, 0);
  if (dreg > 15) return FpDecode::kUndefined;  // FPv4-SP has D0-D15
  o.d = std::uint8_t(2 * dreg + Bit(hw1, 5));
  o.op = l ? FpOp::kVmovScalarToCore : FpOp::kVmovCoreToScalar;
  return FpDecode::kOk;
}

// Extension register load/store (A6.4.3) and 64-bit transfers (A6.4.4):
// 1110 110 P U D W L Rn | Vd 101 sz imm8.
FpDecode LoadStore(std::uint16_t hw1, std::uint16_t hw2, FpInsn& o) {
  const bool p = Bit(hw1, 8), u = Bit(hw1, 7), w = Bit(hw1, 5), l = Bit(hw1, 4);
  const bool dbl = Bit(hw2, 8);
  const unsigned rn = Bits(hw1, 3, 0);
  const unsigned vd = Bits(hw2, 15, 12), dbit = Bit(hw1, 6);
  const unsigned imm8 = Bits(hw2, 7, 0);
  o.rn = std::uint8_t(rn);

  if (!p && !u && !w) {
    // 0 0 D 0 L: 64-bit transfers need D = 1 (opcode 00100/00101); 0000x is UNDEFINED.
    if (!dbit) return FpDecode::kUndefined;
    // VMOV two core registers <-> two singles (C = 0) or a D register (C = 1):
    // 1110 1100 010 op Rt2 | Rt 101 C 00 M 1 Vm.
    if (Bits(hw2, 7, 6) != 0 || Bit(hw2, 4) != 1) return FpDecode::kUndefined;
    o.rt = std::uint8_t(Bits(hw2, 15, 12));
    o.rt2 = std::uint8_t(rn);
    const unsigned vm = Bits(hw2, 3, 0), mbit = Bit(hw2, 5);
    if (o.rt == 13 || o.rt == 15 || o.rt2 == 13 || o.rt2 == 15) return FpDecode::kUndefined;
    if (l && o.rt == o.rt2) return FpDecode::kUndefined;
    if (dbl) {
      if (mbit) return FpDecode::kUndefined;  // D16-D31 do not exist
      o.m = std::uint8_t(2 * vm);
      o.cycles = fp_cycles::kMoveDouble;
    } else {
      o.m = std::uint8_t((vm << 1) | mbit);
      if (o.m == 31) return FpDecode::kUndefined;
      o.cycles = fp_cycles::kAlu;
    }
    o.op = l ? FpOp::kVmov2SToCore : FpOp::kVmov2CoreToS;
    return FpDecode::kOk;
  }

  if (dbl && dbit) return FpDecode::kUndefined;  // D16-D31
  o.d = std::uint8_t(dbl ? 2 * vd : (vd << 1) | dbit);

  if (p && !w) {  // VLDR / VSTR
    o.op = l ? FpOp::kVldr : FpOp::kVstr;
    o.size = dbl ? 64 : 32;
    o.add = u;
    o.imm = imm8 << 2;
    o.cycles = fp_cycles::kLoadStore;
    if (!l && rn == 15) return FpDecode::kUndefined;  // VSTR with the PC as base
    return FpDecode::kOk;
  }
  // VLDM/VSTM: increment after (P = 0, U = 1) or decrement before with
  // writeback (P = 1, U = 0, W = 1); VPUSH/VPOP are the SP forms.
  if (p == u || rn == 15) return FpDecode::kUndefined;
  o.op = l ? FpOp::kVldm : FpOp::kVstm;
  o.add = u;
  o.writeback = w;
  const unsigned words = imm8;
  if (dbl) {
    if (imm8 & 1u) return FpDecode::kUndefined;  // FLDMX/FSTMX
    if (imm8 == 0 || imm8 / 2 > 16 || vd + imm8 / 2 > 16) return FpDecode::kUndefined;
  } else {
    if (imm8 == 0 || o.d + imm8 > 32) return FpDecode::kUndefined;
  }
  o.count = std::uint8_t(words);
  o.cycles = std::uint8_t(fp_cycles::kMultipleBase + words);
  return FpDecode::kOk;
}

}  // namespace

FpDecode DecodeFp(std::uint16_t hw1, std::uint16_t hw2, FpInsn& out) {
  if (!IsFpSpace(hw1, hw2)) return FpDecode::kNotFp;
  out = FpInsn{};
  if (hw1 & 0x1000u) return FpDecode::kUndefined;  // T = 1: no FP instruction in the CP10/11 space
  if ((hw1 & 0x0F00u) == 0x0E00u) {
    return Bit(hw2, 4) ? CoreTransfer(hw1, hw2, out) : DataProcessing(hw1, hw2, out);
  }
  if ((hw1 & 0x0E00u) == 0x0C00u) return LoadStore(hw1, hw2, out);
  return FpDecode::kUndefined;
}

}  // namespace vboard::cpu::fp
