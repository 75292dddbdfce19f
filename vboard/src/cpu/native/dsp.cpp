// DSP, SIMD and saturating group (Armv7E-M): SSAT/USAT and their 16-bit
// forms, QADD/QSUB/QDADD/QDSUB, the parallel add/subtract family with the
// GE flags, SEL, USAD8/USADA8, the DSP multiplies (SMLAxy, SMLAWy, SMLAD,
// SMLSD, SMMLA, SMMLS, SMLALxy, SMLALD, SMLSLD, UMAAL and their non-
// accumulating forms), PKHBT/PKHTB and the packed extends SXTAB16/UXTAB16
// (Armv7-M A5.3.3, A5.3.11, A5.3.13-A5.3.16; the instructions in A7.7).
// Helper names follow the manual's pseudocode (SignedSatQ, UnsignedSatQ).
// The unpacked extends (SXTAB...) are in the data-processing group.

#include "native.h"

namespace vboard::cpu::native {
namespace {

// ------------------------------------------------------------ pseudocode helpers

struct SatResult {
  std::int64_t value;
  bool saturated;
};
// A2.2.1 SignedSatQ(i, N): i clamped to [-2^(N-1), 2^(N-1) - 1].
SatResult SignedSatQ(std::int64_t i, unsigned n) {
  const std::int64_t hi = (std::int64_t(1) << (n - 1)) - 1, lo = -(std::int64_t(1) << (n - 1));
  if (i > hi) return {hi, true};
  if (i < lo) return {lo, true};
  return {i, false};
}
// A2.2.1 UnsignedSatQ(i, N): i clamped to [0, 2^N - 1].
SatResult UnsignedSatQ(std::int64_t i, unsigned n) {
  const std::int64_t hi = (std::int64_t(1) << n) - 1;
  if (i > hi) return {hi, true};
  if (i < 0) return {0, true};
  return {i, false};
}

std::int32_t sint(std::uint32_t v) { return std::int32_t(v); }
std::int32_t lo16(std::uint32_t v) { return std::int16_t(v & 0xFFFF); }
std::int32_t hi16(std::uint32_t v) { return std::int16_t(v >> 16); }
std::uint32_t ror(std::uint32_t v, unsigned n) { return n ? (v >> n) | (v << (32 - n)) : v; }

// ------------------------------------------------------------ saturate

// A7.7.147 SSAT, A7.7.148 SSAT16, A7.7.190 USAT, A7.7.191 USAT16:
// in.imm = saturate_to, in.shift/shift_n the operand shift, in.op 1 for the
// 16-bit forms.
template <bool SIGNED>
void op_saturate(Cpu& c, const Insn& in) {
  const std::uint32_t rn = c.r[in.rn];
  bool sat = false;
  std::uint32_t result;
  if (in.op) {
    const std::int32_t h[2] = {lo16(rn), hi16(rn)};
    std::uint32_t lanes[2];
    for (unsigned i = 0; i < 2; ++i) {
      const SatResult r = SIGNED ? SignedSatQ(h[i], in.imm) : UnsignedSatQ(h[i], in.imm);
      lanes[i] = std::uint32_t(r.value) & 0xFFFF;
      sat |= r.saturated;
    }
    result = lanes[0] | (lanes[1] << 16);
  } else {
    const std::int64_t operand = sint(Shift(rn, in.shift, in.shift_n, c.c));
    const SatResult r = SIGNED ? SignedSatQ(operand, in.imm) : UnsignedSatQ(operand, in.imm);
    result = std::uint32_t(r.value);
    sat = r.saturated;
  }
  c.r[in.rd] = result;
  if (sat) c.q = true;
}

bool decode_saturate(std::uint32_t b, Insn& in) {
  const bool u = (b >> 23) & 1, sh = (b >> 21) & 1;
  const unsigned imm5 = (((b >> 12) & 7) << 2) | ((b >> 6) & 3), sat_imm = b & 0x1F;
  in.rn = std::uint8_t((b >> 16) & 0xF);
  in.rd = std::uint8_t((b >> 8) & 0xF);
  in.fn = u ? Chained<op_saturate<false>> : Chained<op_saturate<true>>;
  in.cycles = std::uint8_t(cycle_costs::kAlu);
  if (sh && imm5 == 0) {  // SSAT16, USAT16
    if (b & 0x30) return false;
    in.op = 1;
    in.imm = u ? (sat_imm & 0xF) : (sat_imm & 0xF) + 1;
    return true;
  }
  in.op = 0;
  in.imm = u ? sat_imm : sat_imm + 1;
  in.shift = sh ? SRType::kAsr : SRType::kLsl;
  in.shift_n = std::uint8_t(imm5);
  return true;
}

// ------------------------------------------------------------ QADD, QSUB, QDADD, QDSUB

// A7.7.93-A7.7.100: Rd = sat(Rm +- [sat(2 * ]Rn[)]); in.op = op2 (00 QADD,
// 01 QDADD, 10 QSUB, 11 QDSUB).
void op_qaddsub(Cpu& c, const Insn& in) {
  bool sat = false;
  std::int64_t n = sint(c.r[in.rn]);
  if (in.op & 1) {
    const SatResult d = SignedSatQ(2 * n, 32);
    n = d.value;
    sat = d.saturated;
  }
  const std::int64_t m = sint(c.r[in.rm]);
  const SatResult r = SignedSatQ(in.op & 2 ? m - n : m + n, 32);
  c.r[in.rd] = std::uint32_t(r.value);
  if (sat || r.saturated) c.q = true;
}

bool decode_qaddsub(std::uint32_t b, Insn& in) {
  in.rn = std::uint8_t((b >> 16) & 0xF);
  in.rd = std::uint8_t((b >> 8) & 0xF);
  in.rm = std::uint8_t(b & 0xF);
  in.op = std::uint8_t((b >> 4) & 3);
  in.fn = Chained<op_qaddsub>;
  in.cycles = std::uint8_t(cycle_costs::kAlu);
  return true;
}

// ------------------------------------------------------------ parallel add and subtract

// A5.3.13/A5.3.14: op1 selects the lanes and operations, prefix the
// arithmetic: plain (sets GE), saturating, halving, signed or unsigned.
enum ParallelOp : std::uint8_t { kAdd16, kAsx, kSax, kSub16, kAdd8, kSub8 };
enum Prefix : std::uint8_t { kPlain, kSaturating, kHalving };

template <bool SIGNED, Prefix P, ParallelOp OP>
void op_parallel(Cpu& c, const Insn& in) {
  const std::uint32_t rn = c.r[in.rn], rm = c.r[in.rm];
  constexpr bool k8 = OP == kAdd8 || OP == kSub8;
  constexpr unsigned w = k8 ? 8 : 16, lanes = k8 ? 4 : 2;
  const auto lane = [](std::uint32_t v, unsigned i) -> std::int64_t {
    const std::uint32_t x = (v >> (i * w)) & ((1u << w) - 1);
    if (!SIGNED) return x;
    return k8 ? std::int8_t(x) : std::int16_t(x);
  };
  std::uint32_t result = 0;
  std::uint8_t ge = 0;
  for (unsigned i = 0; i < lanes; ++i) {
    // The Rm lane and the operation of lane i (ASX: lane 0 subtracts Rm's
    // top half, lane 1 adds its bottom; SAX the other way round).
    unsigned mi = i;
    bool subtract = OP == kSub16 || OP == kSub8;
    if (OP == kAsx || OP == kSax) {
      mi = 1 - i;
      subtract = (OP == kAsx) == (i == 0);
    }
    const std::int64_t r = subtract ? lane(rn, i) - lane(rm, mi) : lane(rn, i) + lane(rm, mi);
    std::int64_t out = r;
    if (P == kSaturating) out = SIGNED ? SignedSatQ(r, w).value : UnsignedSatQ(r, w).value;
    if (P == kHalving) out = r >> 1;  // arithmetic: r is exact
    result |= (std::uint32_t(out) & ((1u << w) - 1)) << (i * w);
    if (P == kPlain) {
      const bool set = SIGNED || subtract ? r >= 0 : r >= (std::int64_t(1) << w);
      if (set) ge |= std::uint8_t((k8 ? 1u : 3u) << (i * (k8 ? 1 : 2)));
    }
  }
  c.r[in.rd] = result;
  if (P == kPlain) c.ge = ge;
}

template <bool SIGNED, Prefix P>
Handler parallel_handler(unsigned op1) {
  switch (op1) {
    case 0b001: return Chained<op_parallel<SIGNED, P, kAdd16>>;
    case 0b010: return Chained<op_parallel<SIGNED, P, kAsx>>;
    case 0b110: return Chained<op_parallel<SIGNED, P, kSax>>;
    case 0b101: return Chained<op_parallel<SIGNED, P, kSub16>>;
    case 0b000: return Chained<op_parallel<SIGNED, P, kAdd8>>;
    case 0b100: return Chained<op_parallel<SIGNED, P, kSub8>>;
    default: return nullptr;
  }
}

bool decode_parallel(std::uint32_t b, Insn& in) {
  const unsigned op1 = (b >> 20) & 7, prefix = (b >> 4) & 3;
  const bool unsigned_ = (b >> 6) & 1;
  Handler h = nullptr;
  switch (prefix) {
    case 0: h = unsigned_ ? parallel_handler<false, kPlain>(op1) : parallel_handler<true, kPlain>(op1); break;
    case 1:
      h = unsigned_ ? parallel_handler<false, kSaturating>(op1) : parallel_handler<true, kSaturating>(op1);
      break;
    case 2: h = unsigned_ ? parallel_handler<false, kHalving>(op1) : parallel_handler<true, kHalving>(op1); break;
    default: return false;
  }
  if (!h) return false;
  in.fn = h;
  in.rn = std::uint8_t((b >> 16) & 0xF);
  in.rd = std::uint8_t((b >> 8) & 0xF);
  in.rm = std::uint8_t(b & 0xF);
  in.cycles = std::uint8_t(cycle_costs::kAlu);
  return true;
}

// ------------------------------------------------------------ SEL, USAD8, USADA8

// A7.7.138 SEL: each byte from Rn where its GE bit is set, else from Rm.
void op_sel(Cpu& c, const Insn& in) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < 4; ++i) r |= ((c.ge >> i) & 1 ? c.r[in.rn] : c.r[in.rm]) & (0xFFu << (8 * i));
  c.r[in.rd] = r;
}

bool decode_sel(std::uint32_t b, Insn& in) {
  in.fn = Chained<op_sel>;
  in.rn = std::uint8_t((b >> 16) & 0xF);
  in.rd = std::uint8_t((b >> 8) & 0xF);
  in.rm = std::uint8_t(b & 0xF);
  in.cycles = std::uint8_t(cycle_costs::kAlu);
  return true;
}

// A7.7.194 USAD8, A7.7.195 USADA8 (Ra = 15: no accumulate).
void op_usad8(Cpu& c, const Insn& in) {
  std::uint32_t sum = in.ra == 15 ? 0 : c.r[in.ra];
  for (unsigned i = 0; i < 4; ++i) {
    const int a = int((c.r[in.rn] >> (8 * i)) & 0xFF), b = int((c.r[in.rm] >> (8 * i)) & 0xFF);
    sum += std::uint32_t(a > b ? a - b : b - a);
  }
  c.r[in.rd] = sum;
}

// ------------------------------------------------------------ DSP multiplies (32-bit result)

// in.flags bit 0: N (or X, R), bit 1: M; in.ra = 15 for the forms without
// an accumulator.
enum Mul32 : std::uint8_t { kSmlaxy, kSmlad, kSmlawy, kSmlsd, kSmmla, kSmmls };

template <Mul32 K>
void op_mul32(Cpu& c, const Insn& in) {
  const std::uint32_t rn = c.r[in.rn], rm = c.r[in.rm];
  const bool acc = in.ra != 15;
  const std::int64_t ra = acc ? sint(c.r[in.ra]) : 0;
  if constexpr (K == kSmlaxy) {  // A7.7.157 SMLABB..., A7.7.170 SMULBB...
    const std::int64_t a = in.flags & 1 ? hi16(rn) : lo16(rn), m = in.flags & 2 ? hi16(rm) : lo16(rm);
    const std::int64_t result = a * m + ra;
    c.r[in.rd] = std::uint32_t(result);
    if (result != std::int32_t(std::uint32_t(result))) c.q = true;
  } else if constexpr (K == kSmlad || K == kSmlsd) {  // A7.7.158 SMLAD, A7.7.171 SMUAD, A7.7.162 SMLSD, A7.7.173 SMUSD
    const std::uint32_t op2 = in.flags & 1 ? ror(rm, 16) : rm;
    const std::int64_t p1 = std::int64_t(lo16(rn)) * lo16(op2), p2 = std::int64_t(hi16(rn)) * hi16(op2);
    const std::int64_t result = (K == kSmlad ? p1 + p2 : p1 - p2) + ra;
    c.r[in.rd] = std::uint32_t(result);
    if (result != std::int32_t(std::uint32_t(result))) c.q = true;
  } else if constexpr (K == kSmlawy) {  // A7.7.161 SMLAWB/T, A7.7.172 SMULWB/T
    const std::int64_t m = in.flags & 2 ? hi16(rm) : lo16(rm);
    const std::int64_t result = std::int64_t(sint(rn)) * m + (ra << 16);
    const std::uint32_t rd = std::uint32_t(result >> 16);
    c.r[in.rd] = rd;
    if ((result >> 16) != std::int32_t(rd)) c.q = true;
  } else {  // A7.7.164 SMMLA, A7.7.166 SMMUL, A7.7.165 SMMLS
    std::int64_t product = std::int64_t(sint(rn)) * sint(rm);
    // (Ra << 32) +- product, rounded: computed modulo 2^64 as the manual's
    // 64-bit result.
    std::uint64_t result = (std::uint64_t(ra) << 32);
    result = K == kSmmla ? result + std::uint64_t(product) : result - std::uint64_t(product);
    if (in.flags & 1) result += 0x80000000u;
    c.r[in.rd] = std::uint32_t(result >> 32);
  }
}

bool decode_mul32(std::uint32_t b, Insn& in) {
  const unsigned op1 = (b >> 20) & 7, ra = (b >> 12) & 0xF;
  in.rn = std::uint8_t((b >> 16) & 0xF);
  in.rd = std::uint8_t((b >> 8) & 0xF);
  in.rm = std::uint8_t(b & 0xF);
  in.ra = std::uint8_t(ra);
  in.cycles = std::uint8_t(ra == 15 ? cycle_costs::kMultiply : cycle_costs::kMultiplyAccumulate);
  switch (op1) {
    case 1:
      in.fn = Chained<op_mul32<kSmlaxy>>;
      in.flags = std::uint8_t(((b >> 5) & 1) | (((b >> 4) & 1) << 1));
      return true;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      if (b & 0x20) return false;
      if (op1 == 6 && ra == 15) return false;
      in.flags = std::uint8_t(op1 == 3 ? ((b >> 4) & 1) << 1 : (b >> 4) & 1);
      in.fn = op1 == 2   ? Chained<op_mul32<kSmlad>>
              : op1 == 3 ? Chained<op_mul32<kSmlawy>>
              : op1 == 4 ? Chained<op_mul32<kSmlsd>>
              : op1 == 5 ? Chained<op_mul32<kSmmla>>
                         : Chained<op_mul32<kSmmls>>;
      return true;
    case 7:
      if (b & 0x30) return false;
      in.fn = Chained<op_usad8>;
      in.cycles = std::uint8_t(cycle_costs::kAlu);
      return true;
    default: return false;  // MUL, MLA, MLS: the multiply group
  }
}

// ------------------------------------------------------------ DSP multiplies (64-bit result)

// RdLo in rd, RdHi in ra (as the multiply group's long multiplies).
enum Mul64 : std::uint8_t { kSmlalxy, kSmlald, kSmlsld, kUmaal };

template <Mul64 K>
void op_mul64(Cpu& c, const Insn& in) {
  const std::uint32_t rn = c.r[in.rn], rm = c.r[in.rm];
  const std::uint64_t acc = (std::uint64_t(c.r[in.ra]) << 32) | c.r[in.rd];
  std::uint64_t result;
  if constexpr (K == kSmlalxy) {  // A7.7.159 SMLALBB...
    const std::int64_t a = in.flags & 1 ? hi16(rn) : lo16(rn), m = in.flags & 2 ? hi16(rm) : lo16(rm);
    result = std::uint64_t(a * m) + acc;
  } else if constexpr (K == kSmlald || K == kSmlsld) {  // A7.7.160 SMLALD, A7.7.163 SMLSLD
    const std::uint32_t op2 = in.flags & 1 ? ror(rm, 16) : rm;
    const std::int64_t p1 = std::int64_t(lo16(rn)) * lo16(op2), p2 = std::int64_t(hi16(rn)) * hi16(op2);
    result = std::uint64_t(K == kSmlald ? p1 + p2 : p1 - p2) + acc;
  } else {  // A7.7.182 UMAAL: Rn * Rm + RdHi + RdLo (never overflows 64 bits)
    result = std::uint64_t(rn) * rm + c.r[in.ra] + c.r[in.rd];
  }
  c.r[in.rd] = std::uint32_t(result);
  c.r[in.ra] = std::uint32_t(result >> 32);
}

bool decode_mul64(std::uint32_t b, Insn& in) {
  const unsigned op1 = (b >> 20) & 7, op2 = (b >> 4) & 0xF;
  in.rn = std::uint8_t((b >> 16) & 0xF);
  in.rd = std::uint8_t((b >> 12) & 0xF);  // RdLo
  in.ra = std::uint8_t((b >> 8) & 0xF);   // RdHi
  in.rm = std::uint8_t(b & 0xF);
  in.cycles = std::uint8_t(cycle_costs::kMultiplyAccumulate);
  if (op1 == 4 && (op2 & 0xC) == 0x8) {
    in.fn = Chained<op_mul64<kSmlalxy>>;
    in.flags = std::uint8_t(((op2 >> 1) & 1) | ((op2 & 1) << 1));
    return true;
  }
  if ((op1 == 4 || op1 == 5) && (op2 & 0xE) == 0xC) {
    in.fn = op1 == 4 ? Chained<op_mul64<kSmlald>> : Chained<op_mul64<kSmlsld>>;
    in.flags = std::uint8_t(op2 & 1);
    return true;
  }
  if (op1 == 6 && op2 == 6) {
    in.fn = Chained<op_mul64<kUmaal>>;
    return true;
  }
  return false;  // SMULL, UMULL, SMLAL, UMLAL, the divides: the multiply group
}

// ------------------------------------------------------------ packing and packed extends

// A7.7.91 PKHBT, PKHTB: in.op 1 for TB (ASR), shift in shift/shift_n.
void op_pkh(Cpu& c, const Insn& in) {
  const std::uint32_t rn = c.r[in.rn], operand2 = Shift(c.r[in.rm], in.shift, in.shift_n, c.c);
  c.r[in.rd] = in.op ? (rn & 0xFFFF0000u) | (operand2 & 0xFFFF) : (operand2 & 0xFFFF0000u) | (rn & 0xFFFF);
}

bool decode_pkh(std::uint32_t b, Insn& in) {
  const unsigned imm5 = (((b >> 12) & 7) << 2) | ((b >> 6) & 3);
  in.rn = std::uint8_t((b >> 16) & 0xF);
  in.rd = std::uint8_t((b >> 8) & 0xF);
  in.rm = std::uint8_t(b & 0xF);
  in.op = std::uint8_t((b >> 5) & 1);
  if (in.op)
    DecodeImmShift(2, imm5, in.shift, in.shift_n);  // ASR, #0 meaning 32
  else
    DecodeImmShift(0, imm5, in.shift, in.shift_n);
  in.fn = Chained<op_pkh>;
  in.cycles = std::uint8_t(cycle_costs::kAlu);
  return true;
}

// A7.7.142 SXTAB16, A7.7.146 SXTB16, A7.7.185 UXTAB16, A7.7.189 UXTB16:
// bytes 0 and 2 of ROR(Rm, rotation), extended to halfwords and added to
// Rn's halfwords (Rn = 15: no add).
template <bool SIGNED>
void op_extend16(Cpu& c, const Insn& in) {
  const std::uint32_t rotated = ror(c.r[in.rm], in.shift_n);
  const auto ext = [](std::uint32_t byte) { return SIGNED ? std::uint32_t(std::int32_t(std::int8_t(byte))) : byte; };
  std::uint32_t lo = ext(rotated & 0xFF), hi = ext((rotated >> 16) & 0xFF);
  if (in.rn != 15) {
    lo += c.r[in.rn] & 0xFFFF;
    hi += c.r[in.rn] >> 16;
  }
  c.r[in.rd] = (lo & 0xFFFF) | (hi << 16);
}

bool decode_extend16(std::uint32_t b, Insn& in) {
  in.rn = std::uint8_t((b >> 16) & 0xF);
  in.rd = std::uint8_t((b >> 8) & 0xF);
  in.rm = std::uint8_t(b & 0xF);
  in.shift_n = std::uint8_t(((b >> 4) & 3) * 8);
  in.fn = (b >> 20) & 1 ? Chained<op_extend16<false>> : Chained<op_extend16<true>>;
  in.cycles = std::uint8_t(cycle_costs::kAlu);
  return true;
}

const Encoding kEncodings[] = {
    {0xFF508020, 0xF3000000, decode_saturate, "SSAT, SSAT16, USAT, USAT16"},
    {0xFFF0F0C0, 0xFA80F080, decode_qaddsub, "QADD, QDADD, QSUB, QDSUB"},
    {0xFF80F080, 0xFA80F000, decode_parallel, "parallel add and subtract"},
    {0xFFF0F0F0, 0xFAA0F080, decode_sel, "SEL"},
    {0xFF8000C0, 0xFB000000, decode_mul32, "SMLAxy, SMLAD, SMLAWy, SMLSD, SMMLA, SMMLS, USADA8 and forms"},
    {0xFF800000, 0xFB800000, decode_mul64, "SMLALxy, SMLALD, SMLSLD, UMAAL"},
    {0xFFF08010, 0xEAC00000, decode_pkh, "PKHBT, PKHTB"},
    {0xFFE0F0C0, 0xFA20F080, decode_extend16, "SXTAB16, UXTAB16, SXTB16, UXTB16"},
};

}  // namespace

const EncodingTable kDsp32{kEncodings, std::size(kEncodings)};

}  // namespace vboard::cpu::native
