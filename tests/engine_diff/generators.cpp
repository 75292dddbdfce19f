#include "generators.h"

#include <algorithm>
#include <bit>

namespace vboard::engine_diff {
namespace {

using cpu::ArchState;
namespace xb = cpu::xpsr_bits;
namespace fb = cpu::fpscr_bits;

constexpr std::uint32_t kIntEdges[] = {0,          1,          0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0x80000001,
                                       0x7FFFFFFE, 0x000000FF, 0x00000080, 0x0000007F, 0x0000FFFF, 0x00008000,
                                       0x00007FFF, 0xFFFF8000, 0xFFFFFF80, 0x00010000, 0x7F7F7F7F, 0x80808080,
                                       0x80007FFF, 0x7FFF8000, 31,         32,         33,         0xFFFFFFE0};
constexpr std::uint32_t kFloatEdges[] = {
    0x00000000, 0x80000000,  // +-0
    0x00000001, 0x807FFFFF, 0x00400000, 0x80000001,  // denormals
    0x00800000, 0x80800000,  // smallest normals
    0x7F800000, 0xFF800000,  // +-inf
    0x7FC00000, 0xFFC00001, 0x7FC12345,  // quiet NaNs
    0x7F800001, 0xFFA00000, 0x7FBFFFFF,  // signalling NaNs
    0x3F800000, 0xBF800000, 0x3F000000, 0x3FC00000, 0x40200000, 0xBF000000, 0xBFC00000,  // +-1, +-0.5, 1.5, 2.5
    0x7F7FFFFF, 0xFF7FFFFF,  // +-max
    0x4F000000, 0xCF000000, 0x4F800000, 0x4EFFFFFF, 0xCF000001,  // 2^31, -2^31, 2^32, integer limits
    0x477FE000, 0x477FF000, 0x47800000, 0x387FC000, 0x33800000, 0x33000000,  // half-precision limits
    0x3EAAAAAB, 0x40490FDB,
};


struct Builder {
  Rng& rng;
  Case c;
  std::vector<std::uint16_t> code;
  bool in_it = false;  // generating an instruction an IT block governs
  std::vector<std::pair<std::uint32_t, std::uint32_t>> data_words;  // set after the random fill
  explicit Builder(Rng& r) : rng(r) {
    ArchState& s = c.state;
    for (unsigned i = 0; i < 13; ++i) s.r[i] = rng.edge32();
    s.r[ArchState::kLr] = rng.chance(50) ? rng.edge32() : (kCodeBase + rng.below(kCodeSize)) | 1u;
    s.r[ArchState::kSp] = kDataBase + 0x1000 + 8 * rng.below(64);
    s.msp = s.r[ArchState::kSp];
    s.psp = kDataBase + 0x1800 + 8 * rng.below(64);
    s.r[ArchState::kPc] = kCodeEntry;
    s.xpsr = xb::kThumb | (rng.bits(5) << 27) | (rng.bits(4) << xb::kGeShift);
    for (unsigned i = 0; i < 32; ++i) s.s[i] = rng.edge_float();
    s.fpscr = rng.fpscr();
    // CONTROL.FPCA set: an FP context is active, so no FP instruction
    // loads FPSCR from FPDSCR (the system class clears it at times).
    s.control = 4;
  }
  void emit16(std::uint32_t hw) { code.push_back(std::uint16_t(hw)); }
  void emit32(std::uint32_t hw1, std::uint32_t hw2) {
    code.push_back(std::uint16_t(hw1));
    code.push_back(std::uint16_t(hw2));
  }
  std::uint32_t& r(unsigned i) { return c.state.r[i]; }
  // A data address with room for n bytes, aligned to `align` most of the time.
  std::uint32_t data_address(unsigned n, unsigned align) {
    std::uint32_t a = kDataBase + 0x400 + rng.below(kDataSize - 0x800 - n);
    if (rng.chance(85)) a &= ~(align - 1);
    return a;
  }
  Case finish() {
    cpu::MemoryRegion code_region{kCodeBase, std::vector<std::uint8_t>(kCodeSize)};
    for (auto& b : code_region.bytes) b = std::uint8_t(rng.bits(8));
    std::uint8_t* at = code_region.bytes.data() + (kCodeEntry - kCodeBase);
    for (std::size_t i = 0; i < code.size(); ++i) {
      at[2 * i] = std::uint8_t(code[i]);
      at[2 * i + 1] = std::uint8_t(code[i] >> 8);
    }
    // A NOP after the case so that a step that runs past it is visible.
    at[2 * code.size()] = 0x00;
    at[2 * code.size() + 1] = 0xBF;
    cpu::MemoryRegion data{kDataBase, std::vector<std::uint8_t>(kDataSize)};
    for (auto& b : data.bytes) b = std::uint8_t(rng.bits(8));
    for (const auto& [address, value] : data_words)
      if (address >= kDataBase && address - kDataBase <= kDataSize - 4)
        for (unsigned i = 0; i < 4; ++i) data.bytes[address - kDataBase + i] = std::uint8_t(value >> (8 * i));
    // The banked copy of the stack pointer in use follows SP.
    ArchState& s = c.state;
    const bool psp = (s.xpsr & xb::kIpsrMask) == 0 && (s.control & 2);
    (psp ? s.psp : s.msp) = s.r[ArchState::kSp];
    c.memory = {std::move(code_region), std::move(data)};
    return std::move(c);
  }
};

// ------------------------------------------------------------ 16-bit data processing

void dp16_one(Builder& b) {
  Rng& g = b.rng;
  const unsigned d = g.low_reg(), n = g.low_reg(), m = g.low_reg();
  switch (g.below(12)) {
    case 0: {  // LSL/LSR/ASR (immediate); LSL #0 is MOVS, which no IT block may govern
      const unsigned op = g.below(3);
      const unsigned imm5 = op == 0 && b.in_it ? 1 + g.below(31) : g.bits(5);
      b.emit16((op << 11) | (imm5 << 6) | (m << 3) | d);
      break;
    }
    case 1:  // ADD/SUB (register)
      b.emit16(0x1800 | (g.bits(1) << 9) | (m << 6) | (n << 3) | d);
      break;
    case 2:  // ADD/SUB (3-bit immediate)
      b.emit16(0x1C00 | (g.bits(1) << 9) | (g.bits(3) << 6) | (n << 3) | d);
      break;
    case 3:  // MOV/CMP/ADD/SUB (8-bit immediate)
      b.emit16(0x2000 | (g.bits(2) << 11) | (d << 8) | g.bits(8));
      break;
    case 4:
    case 5:  // data processing (register), MUL included
      b.emit16(0x4000 | (g.bits(4) << 6) | (m << 3) | d);
      break;
    case 6: {  // ADD/MOV (high registers), CMP with at least one high register
      const unsigned op = g.below(3);
      unsigned rd = g.reg(), rm = g.reg();
      if (op == 1 && rd < 8 && rm < 8) rd = 8 + g.below(5);
      const unsigned opbits = op == 0 ? 0 : op == 1 ? 1 : 2;
      b.emit16(0x4400 | (opbits << 8) | ((rd >> 3) << 7) | (rm << 3) | (rd & 7));
      break;
    }
    case 7:  // ADR, ADD Rd, SP, #imm
      b.emit16((g.chance(50) ? 0xA000 : 0xA800) | (d << 8) | g.bits(8));
      break;
    case 8:  // ADD/SUB SP, SP, #imm7
      b.emit16(0xB000 | (g.bits(1) << 7) | g.bits(7));
      break;
    case 9:  // SXTH, SXTB, UXTH, UXTB
      b.emit16(0xB200 | (g.bits(2) << 6) | (m << 3) | d);
      break;
    case 10: {  // REV, REV16, REVSH
      constexpr unsigned ops[] = {0, 1, 3};
      b.emit16(0xBA00 | (g.pick(ops) << 6) | (m << 3) | d);
      break;
    }
    default:  // MOV (register) between low registers, encoding T2 (MOVS) outside IT blocks
      if (b.in_it) b.emit16(0x4600 | (m << 3) | d);
      else b.emit16(0x0000 | (m << 3) | d);
      break;
  }
}

Case gen_dp16(Rng& g) {
  Builder b(g);
  dp16_one(b);
  return b.finish();
}

// ------------------------------------------------------------ 32-bit data processing

void modified_immediate(Builder& b, unsigned& i, unsigned& imm3, unsigned& imm8) {
  Rng& g = b.rng;
  i = g.bits(1);
  imm3 = g.bits(3);
  imm8 = g.bits(8);
  // Patterns 1..3 with a zero byte are UNPREDICTABLE.
  if (i == 0 && imm3 != 0 && imm3 < 4 && imm8 == 0) imm8 = 1 + g.below(255);
}

void dp32_imm_one(Builder& b) {
  Rng& g = b.rng;
  unsigned d = g.reg(), n = g.reg();
  const unsigned s = g.bits(1);
  if (g.chance(60)) {
    // Modified immediate.
    constexpr unsigned ops[] = {0x0, 0x1, 0x2, 0x3, 0x4, 0x8, 0xA, 0xB, 0xD, 0xE};
    const unsigned op = g.pick(ops);
    unsigned i, imm3, imm8;
    modified_immediate(b, i, imm3, imm8);
    const bool compare_form = op == 0x0 || op == 0x4 || op == 0x8 || op == 0xD;
    unsigned ss = s;
    if (compare_form && g.chance(25)) {
      d = 15;  // TST, TEQ, CMN, CMP
      ss = 1;
    }
    if ((op == 0x2 || op == 0x3) && g.chance(30)) n = 15;  // MOV, MVN
    b.emit32(0xF000 | (i << 10) | (op << 5) | (ss << 4) | n, (imm3 << 12) | (d << 8) | imm8);
  } else {
    const unsigned i = g.bits(1), imm3 = g.bits(3), imm8 = g.bits(8), imm4 = g.bits(4);
    switch (g.below(5)) {
      case 0:  // ADDW (SP allowed as the base)
        b.emit32(0xF200 | (i << 10) | (g.chance(20) ? 13 : n), (imm3 << 12) | (d << 8) | imm8);
        break;
      case 1:  // SUBW
        b.emit32(0xF2A0 | (i << 10) | n, (imm3 << 12) | (d << 8) | imm8);
        break;
      case 2:  // ADR (add or subtract)
        b.emit32((g.chance(50) ? 0xF20F : 0xF2AF) | (i << 10), (imm3 << 12) | (d << 8) | imm8);
        break;
      case 3:  // MOVW
        b.emit32(0xF240 | (i << 10) | imm4, (imm3 << 12) | (d << 8) | imm8);
        break;
      default:  // MOVT
        b.emit32(0xF2C0 | (i << 10) | imm4, (imm3 << 12) | (d << 8) | imm8);
        break;
    }
  }
}

Case gen_dp32_imm(Rng& g) {
  Builder b(g);
  dp32_imm_one(b);
  return b.finish();
}

void dp32_reg_one(Builder& b) {
  Rng& g = b.rng;
  unsigned d = g.reg(), n = g.reg();
  const unsigned m = g.reg(), s = g.bits(1);
  if (g.chance(70)) {
    // Shifted register, every shift type and amount (type 3 with 0 is RRX).
    constexpr unsigned ops[] = {0x0, 0x1, 0x2, 0x3, 0x4, 0x8, 0xA, 0xB, 0xD, 0xE};
    const unsigned op = g.pick(ops);
    const bool compare_form = op == 0x0 || op == 0x4 || op == 0x8 || op == 0xD;
    unsigned ss = s;
    if (compare_form && g.chance(25)) {
      d = 15;
      ss = 1;
    }
    if ((op == 0x2 || op == 0x3) && g.chance(30)) n = 15;
    const unsigned imm5 = g.chance(20) ? 0 : g.bits(5);
    b.emit32(0xEA00 | (op << 5) | (ss << 4) | n, ((imm5 >> 2) << 12) | (d << 8) | ((imm5 & 3) << 6) | (g.bits(2) << 4) | m);
  } else {
    // LSL/LSR/ASR/ROR (register).
    b.emit32(0xFA00 | (g.bits(2) << 5) | (s << 4) | n, 0xF000 | (d << 8) | m);
  }
}

Case gen_dp32_reg(Rng& g) {
  Builder b(g);
  dp32_reg_one(b);
  // Shift amounts by register at their interesting values.
  if (g.chance(50)) b.r(b.code[1] & 0xF) = g.below(70);
  return b.finish();
}

Case gen_bitfield(Rng& g) {
  Builder b(g);
  const unsigned d = g.reg(), n = g.reg();
  const unsigned lsb = g.bits(5);
  const unsigned imm3 = lsb >> 2, imm2 = lsb & 3;
  switch (g.below(6)) {
    case 0:
    case 1: {  // SBFX, UBFX: lsb + width <= 32
      const unsigned widthm1 = g.below(32 - lsb);
      b.emit32((g.chance(50) ? 0xF340 : 0xF3C0) | n, (imm3 << 12) | (d << 8) | (imm2 << 6) | widthm1);
      break;
    }
    case 2:
    case 3: {  // BFI, BFC (Rn = 15): msb >= lsb
      const unsigned msb = lsb + g.below(32 - lsb);
      b.emit32(0xF360 | (g.chance(25) ? 15 : n), (imm3 << 12) | (d << 8) | (imm2 << 6) | msb);
      break;
    }
    case 4: {  // REV, REV16, RBIT, REVSH
      const unsigned m = g.reg();
      b.emit32(0xFA90 | m, 0xF080 | (d << 8) | (g.bits(2) << 4) | m);
      break;
    }
    default: {  // CLZ
      const unsigned m = g.reg();
      b.emit32(0xFAB0 | m, 0xF080 | (d << 8) | m);
      break;
    }
  }
  return b.finish();
}

// ------------------------------------------------------------ multiply and divide

Case gen_multiply(Rng& g) {
  Builder b(g);
  const unsigned d = g.reg(), n = g.reg(), m = g.reg(), a = g.reg();
  unsigned lo = g.reg(), hi = g.reg();
  while (hi == lo) hi = g.reg();
  switch (g.below(9)) {
    case 0: b.emit32(0xFB00 | n, (15u << 12) | (d << 8) | m); break;       // MUL
    case 1: b.emit32(0xFB00 | n, (a << 12) | (d << 8) | m); break;         // MLA
    case 2: b.emit32(0xFB00 | n, (a << 12) | (d << 8) | 0x10 | m); break;  // MLS
    case 3: b.emit32(0xFB80 | n, (lo << 12) | (hi << 8) | m); break;       // SMULL
    case 4: b.emit32(0xFBA0 | n, (lo << 12) | (hi << 8) | m); break;       // UMULL
    case 5: b.emit32(0xFBC0 | n, (lo << 12) | (hi << 8) | m); break;       // SMLAL
    case 6: b.emit32(0xFBE0 | n, (lo << 12) | (hi << 8) | m); break;       // UMLAL
    default: {
      // SDIV, UDIV (zero divisors now and then: the result is 0 without the trap)
      b.emit32((g.chance(50) ? 0xFB90 : 0xFBB0) | n, 0xF0F0 | (d << 8) | m);
      if (g.chance(15)) b.r(m) = 0;
      break;
    }
  }
  return b.finish();
}

// ------------------------------------------------------------ load and store

// Loads and stores of one item, every size and addressing mode, the 16-bit
// forms included. `base_fixed` ties the base register to a data address.
void load_store_one(Builder& b) {
  Rng& g = b.rng;
  struct Kind {
    unsigned size;
    bool load;
    std::uint32_t t2_imm12;  // first halfword of the 12-bit immediate form
    std::uint32_t t_imm8;    // first halfword of the imm8 and register forms
  };
  static constexpr Kind kinds[] = {
      {1, false, 0xF880, 0xF800}, {2, false, 0xF8A0, 0xF820}, {4, false, 0xF8C0, 0xF840},
      {1, true, 0xF890, 0xF810},  {2, true, 0xF8B0, 0xF830},  {4, true, 0xF8D0, 0xF850},
      {1, true, 0xF990, 0xF910},  {2, true, 0xF9B0, 0xF930},
  };
  const Kind& k = g.pick(kinds);
  unsigned t = g.reg(), n = g.reg();
  const unsigned form = g.below(6);
  if (form == 0) {  // 12-bit immediate offset
    const unsigned imm12 = g.bits(12);
    b.r(n) = b.data_address(k.size, k.size) - imm12;
    b.emit32(k.t2_imm12 | n, (t << 12) | imm12);
  } else if (form == 1) {  // 8-bit immediate: offset, pre-indexed or post-indexed, up or down
    constexpr unsigned puw[] = {0b100, 0b101, 0b111, 0b001, 0b011, 0b110};  // 110: unprivileged
    const unsigned mode = g.pick(puw);
    const bool wb = mode & 1, p = mode & 4, u = mode & 2;
    if (wb) while (t == n) t = g.reg();
    const unsigned imm8 = g.bits(8);
    const std::uint32_t addr = b.data_address(k.size, k.size);
    if (p) b.r(n) = u ? addr - imm8 : addr + imm8;
    else b.r(n) = addr;
    b.emit32(k.t_imm8 | n, (t << 12) | 0x800 | (mode << 8) | imm8);
  } else if (form == 2) {  // register offset, LSL #0..3
    unsigned m = g.reg();
    while (m == n) m = g.reg();
    const unsigned sh = g.bits(2);
    b.r(m) = g.below(64);
    b.r(n) = b.data_address(k.size, k.size) - (b.r(m) << sh);
    b.emit32(k.t_imm8 | n, (t << 12) | (sh << 4) | m);
  } else if (form == 3) {  // literal (loads only)
    const std::uint32_t first = k.load ? k.t_imm8 : kinds[5].t_imm8;
    b.emit32((first | 0xF) | (g.bits(1) << 7), (t << 12) | g.bits(12));
  } else if (form == 4) {  // 16-bit register offset
    const unsigned lt = g.low_reg(), ln = g.low_reg();
    unsigned lm = g.low_reg();
    while (lm == ln) lm = g.low_reg();
    const unsigned op = g.bits(3);
    static constexpr unsigned sizes[] = {4, 2, 1, 1, 4, 2, 1, 2};
    b.r(lm) = g.below(32);
    b.r(ln) = b.data_address(sizes[op], sizes[op]) - b.r(lm);
    b.emit16(0x5000 | (op << 9) | (lm << 6) | (ln << 3) | lt);
  } else {  // 16-bit immediate offset (word, byte, halfword, SP-relative) and literal
    const unsigned lt = g.low_reg(), ln = g.low_reg(), imm5 = g.bits(5), l = g.bits(1);
    switch (g.below(5)) {
      case 0:
        b.r(ln) = b.data_address(4, 4) - imm5 * 4;
        b.emit16(0x6000 | (l << 11) | (imm5 << 6) | (ln << 3) | lt);
        break;
      case 1:
        b.r(ln) = b.data_address(1, 1) - imm5;
        b.emit16(0x7000 | (l << 11) | (imm5 << 6) | (ln << 3) | lt);
        break;
      case 2:
        b.r(ln) = b.data_address(2, 2) - imm5 * 2;
        b.emit16(0x8000 | (l << 11) | (imm5 << 6) | (ln << 3) | lt);
        break;
      case 3:
        b.emit16(0x9000 | (l << 11) | (lt << 8) | g.bits(8));
        break;
      default:
        b.emit16(0x4800 | (lt << 8) | g.bits(8));
        break;
    }
  }
}

Case gen_load_store(Rng& g) {
  Builder b(g);
  load_store_one(b);
  return b.finish();
}

Case gen_load_store_dual(Rng& g) {
  Builder b(g);
  unsigned t = g.reg(), t2 = g.reg(), n = g.reg();
  switch (g.below(4)) {
    case 0:
    case 1: {  // LDRD/STRD (immediate): offset, pre- or post-indexed
      const unsigned l = g.bits(1), mode = g.below(3);  // offset, pre, post
      const unsigned p = mode != 2, w = mode != 0, u = g.bits(1), imm8 = g.bits(8);
      if (l) while (t2 == t) t2 = g.reg();
      if (w) {
        while (n == t) n = g.reg();
        while (n == t2 || n == t) n = g.reg();
      }
      const std::uint32_t addr = b.data_address(8, 4);
      b.r(n) = p ? (u ? addr - 4 * imm8 : addr + 4 * imm8) : addr;
      b.emit32(0xE840 | (p << 8) | (u << 7) | (w << 5) | (l << 4) | n, (t << 12) | (t2 << 8) | imm8);
      break;
    }
    case 2:  // LDRD (literal)
      while (t2 == t) t2 = g.reg();
      b.emit32(0xE95F | (g.bits(1) << 7), (t << 12) | (t2 << 8) | g.bits(8));
      break;
    default: {  // LDREX/STREX of every size, as a pair on one address or a lone STREX
      const unsigned size_sel = g.below(3);
      const std::uint32_t addr = b.data_address(4, 1u << (2 - size_sel)) & ~((1u << (2 - size_sel)) - 1);
      unsigned d = g.reg();
      while (d == n || d == t) d = g.reg();
      b.r(n) = addr;
      unsigned lt = g.reg();
      while (lt == n) lt = g.reg();
      const bool pair = g.chance(70);
      if (size_sel == 0) {
        if (pair) b.emit32(0xE850 | n, (lt << 12) | 0xF00);
        b.emit32(0xE840 | n, (t << 12) | (d << 8));
      } else {
        const unsigned h = size_sel == 1;  // byte 0, halfword 1 (size_sel 2 byte)
        if (pair) b.emit32(0xE8D0 | n, (lt << 12) | 0xF0F | (0x40 + (h << 4)));
        b.emit32(0xE8C0 | n, (t << 12) | 0xF00 | (0x40 + (h << 4)) | d);
      }
      if (pair && g.chance(20)) {
        // CLREX between them: the store fails.
        const auto store = std::vector<std::uint16_t>(b.code.end() - 2, b.code.end());
        b.code.resize(b.code.size() - 2);
        b.emit32(0xF3BF, 0x8F2F);
        b.code.insert(b.code.end(), store.begin(), store.end());
      }
      b.c.steps = unsigned(b.code.size()) / 2;
      break;
    }
  }
  return b.finish();
}

std::uint32_t register_list(Rng& g, unsigned max_reg, unsigned min_count, unsigned exclude) {
  for (;;) {
    std::uint32_t list = g.bits(max_reg + 1) & ~(1u << exclude);
    if (unsigned(std::popcount(list)) >= min_count) return list;
  }
}

Case gen_load_store_multiple(Rng& g) {
  Builder b(g);
  switch (g.below(5)) {
    case 0: {  // 16-bit STMIA/LDMIA (write-back unless the base is loaded)
      const unsigned n = g.low_reg(), l = g.bits(1);
      const std::uint32_t list = l && g.chance(30) ? register_list(g, 7, 1, 8) | (1u << n) : register_list(g, 7, 1, n);
      b.r(n) = b.data_address(32, 4);
      b.emit16(0xC000 | (l << 11) | (n << 8) | list);
      break;
    }
    case 1: {  // PUSH, POP (POP into the PC branches to an odd address of the code, or an even one)
      const unsigned l = g.bits(1), extra = g.bits(1);
      const std::uint32_t list = register_list(g, 7, extra ? 0 : 1, 8);
      b.emit16((l ? 0xBC00 : 0xB400) | (extra << 8) | list);
      if (l && extra)  // the PC loaded: an address in the code, Thumb bit set, now and then clear
        b.data_words.emplace_back(b.r(13) + 4 * unsigned(std::popcount(list)),
                                  (kCodeBase + 2 * g.below(kCodeSize / 2)) | (g.chance(85) ? 1u : 0u));
      break;
    }
    default: {  // 32-bit STM/LDM IA and DB, with and without write-back
      const unsigned n = g.reg(), l = g.bits(1), db = g.bits(1), w = g.bits(1);
      std::uint32_t list = register_list(g, 12, 2, w ? n : 16);
      if (l && g.chance(20)) list |= 1u << 14;  // LR
      if (!l && g.chance(20)) list |= 1u << 14;
      const unsigned count = unsigned(std::popcount(list));
      const std::uint32_t addr = b.data_address(4 * count, 4);
      b.r(n) = db ? addr + 4 * count : addr;
      b.emit32((db ? 0xE900 : 0xE880) | (w << 5) | (l << 4) | n, list);
      break;
    }
  }
  return b.finish();
}

// ------------------------------------------------------------ branches

std::uint32_t condition_for(Rng& g) { return g.below(14); }  // EQ..LE (AL only where allowed)

Case gen_branch(Rng& g) {
  Builder b(g);
  switch (g.below(8)) {
    case 0:  // B<cond> (16-bit)
      b.emit16(0xD000 | (condition_for(g) << 8) | g.bits(8));
      break;
    case 1:  // B (16-bit)
      b.emit16(0xE000 | g.bits(11));
      break;
    case 2:  // B<cond>.W
      b.emit32(0xF000 | (g.bits(1) << 10) | (condition_for(g) << 6) | g.bits(6),
               0x8000 | (g.bits(1) << 13) | (g.bits(1) << 11) | g.bits(11));
      break;
    case 3:  // B.W, BL
      b.emit32(0xF000 | g.bits(11), 0x9000 | (g.bits(1) << 14) | (g.bits(1) << 13) | (g.bits(1) << 11) | g.bits(11));
      break;
    case 4: {  // BX, BLX (register): odd targets in the code, now and then an even one (INVSTATE next)
      const unsigned m = g.chance(10) ? 14 : g.reg();
      b.r(m) = (kCodeBase + 2 * g.below(kCodeSize / 2)) | (g.chance(85) ? 1u : 0u);
      if (g.chance(15)) {
        // EXC_RETURN values: an exception return in Handler mode, a plain
        // branch in Thread mode.
        constexpr std::uint32_t returns[] = {0xFFFFFFF1, 0xFFFFFFF9, 0xFFFFFFFD, 0xFFFFFFE9, 0xFFFFFFED};
        b.r(m) = g.pick(returns);
        if (g.chance(50)) b.c.state.xpsr |= 15;
      }
      b.emit16((g.chance(50) ? 0x4700 : 0x4780) | (m << 3));
      break;
    }
    case 5: {  // CBZ, CBNZ
      const unsigned n = g.low_reg();
      if (g.chance(50)) b.r(n) = 0;
      b.emit16(0xB100 | (g.bits(1) << 11) | (g.bits(1) << 9) | (g.bits(5) << 3) | n);
      break;
    }
    default: {  // TBB, TBH
      const unsigned h = g.bits(1);
      unsigned n = g.reg(), m = g.reg();
      while (m == n) m = g.reg();
      b.r(m) = g.below(16);
      b.r(n) = b.data_address(64, 2) & ~1u;
      b.emit32(0xE8D0 | n, 0xF000 | (h << 4) | m);
      break;
    }
  }
  return b.finish();
}

// ------------------------------------------------------------ IT blocks

// An IT instruction with 1 to 4 instructions it governs (data processing,
// loads and stores), under random flags.
Case gen_it_block(Rng& g) {
  Builder b(g);
  const unsigned count = 1 + g.below(4);
  const unsigned firstcond = g.below(14);
  // mask: the then/else bits for instructions 2..count, then a 1.
  unsigned mask = 1u << (4 - count);
  for (unsigned i = 1; i < count; ++i) mask |= g.bits(1) << (4 - i);
  b.emit16(0xBF00 | (firstcond << 4) | mask);
  b.in_it = true;
  for (unsigned i = 0; i < count; ++i) {
    if (i + 1 == count && g.chance(15)) {  // the last instruction may branch
      if (g.chance(50)) {
        b.emit16(0xE000 | g.bits(11));  // B
      } else {
        const unsigned m = g.reg();
        b.r(m) = (kCodeBase + 2 * g.below(kCodeSize / 2)) | 1u;
        b.emit16(0x4700 | (m << 3));  // BX
      }
      break;
    }
    switch (g.below(5)) {
      case 0:
      case 1: dp16_one(b); break;
      case 2: dp32_imm_one(b); break;
      case 3: dp32_reg_one(b); break;
      default: load_store_one(b); break;
    }
  }
  b.c.steps = 1 + count;
  // Flags that make the condition pass and fail about equally.
  return b.finish();
}

// ------------------------------------------------------------ system

Case gen_system(Rng& g) {
  Builder b(g);
  const unsigned d = g.reg();
  switch (g.below(6)) {
    case 0:
    case 1: {  // MRS of every special register
      constexpr unsigned sysm[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 17, 18, 19, 20};
      b.emit32(0xF3EF, 0x8000 | (d << 8) | g.pick(sysm));
      break;
    }
    case 2:
    case 3: {  // MSR: APSR with each mask; the masks, stack pointers and CONTROL
      constexpr unsigned sysm[] = {0, 0, 0, 1, 2, 3, 8, 9, 16, 17, 18, 19, 20};
      const unsigned sm = g.pick(sysm);
      unsigned mask = 2;
      if (sm <= 3) mask = 1 + g.below(3);
      if (sm == 8 || sm == 9) b.r(d) = kDataBase + 0x1000 + 4 * g.below(256) + (g.chance(20) ? 2 : 0);
      if (sm == 17 || sm == 18) b.r(d) = g.chance(50) ? g.bits(8) : g.edge32();
      if (sm == 20) b.r(d) = g.bits(3);  // nPRIV, SPSEL, FPCA
      b.emit32(0xF380 | d, 0x8000 | (mask << 10) | sm);
      break;
    }
    case 4:  // CPSIE/CPSID i, f
      b.emit16(0xB660 | (g.bits(1) << 4) | (g.chance(50) ? 2 : g.chance(50) ? 1 : 3));
      break;
    default: {  // NOP, YIELD, WFE, SEV (16- and 32-bit) and the barriers
      constexpr std::uint32_t hw2[] = {0x8000, 0x8001, 0x8002, 0x8004, 0x8F4F, 0x8F5F, 0x8F6F};
      constexpr std::uint32_t hints16[] = {0xBF00, 0xBF10, 0xBF20, 0xBF40};
      const std::uint32_t second = g.pick(hw2);
      if (g.chance(30)) b.emit16(g.pick(hints16));
      else b.emit32(second < 0x8F00 ? 0xF3AF : 0xF3BF, second);
      break;
    }
  }
  // Special registers at interesting values (and sometimes Handler mode).
  ArchState& s = b.c.state;
  s.primask = g.bits(1);
  s.faultmask = g.chance(20);
  s.basepri = g.chance(50) ? 0 : g.bits(8) & 0xF0;
  s.control = (g.chance(30) ? 2 : 0) | (g.chance(15) ? 1 : 0) | (g.chance(70) ? 4 : 0);  // SPSEL, nPRIV, FPCA
  if (s.control & 2) s.r[13] = s.psp;
  if (g.chance(25)) {
    constexpr unsigned handlers[] = {3, 4, 5, 6, 11, 12, 14, 15, 16, 40};
    s.xpsr |= g.pick(handlers);
    s.control &= ~2u;  // SPSEL reads as written but Handler mode uses MSP
    s.r[13] = s.msp;
  }
  return b.finish();
}

// ------------------------------------------------------------ DSP, SIMD, saturating

Case gen_dsp(Rng& g) {
  Builder b(g);
  const unsigned d = g.reg(), n = g.reg(), m = g.reg(), a = g.reg();
  unsigned lo = g.reg(), hi = g.reg();
  while (hi == lo) hi = g.reg();
  switch (g.below(11)) {
    case 0: {  // SSAT, USAT with LSL or ASR
      const unsigned u = g.bits(1);
      unsigned sh = g.bits(1), amount = g.bits(5);
      if (sh && amount == 0) amount = 1;  // ASR #0 there would be the 16-bit form
      b.emit32((u ? 0xF380 : 0xF300) | (sh << 5) | n, ((amount >> 2) << 12) | (d << 8) | ((amount & 3) << 6) | g.bits(5));
      break;
    }
    case 1:  // SSAT16, USAT16
      b.emit32((g.chance(50) ? 0xF3A0 : 0xF320) | n, (d << 8) | g.bits(4));
      break;
    case 2:  // QADD, QDADD, QSUB, QDSUB
      b.emit32(0xFA80 | n, 0xF080 | (d << 8) | (g.bits(2) << 4) | m);
      break;
    case 3:
    case 4: {  // parallel add and subtract: signed, saturating, halving; unsigned of each
      constexpr unsigned op1s[] = {0b001, 0b010, 0b110, 0b101, 0b000, 0b100};
      b.emit32(0xFA80 | (g.pick(op1s) << 4) | n, 0xF000 | (d << 8) | (g.bits(1) << 6) | (g.below(3) << 4) | m);
      break;
    }
    case 5:  // SEL, USAD8, USADA8
      if (g.chance(33)) b.emit32(0xFAA0 | n, 0xF080 | (d << 8) | m);
      else b.emit32(0xFB70 | n, ((g.chance(50) ? 15u : a) << 12) | (d << 8) | m);
      break;
    case 6:
    case 7: {  // 32-bit result multiplies
      switch (g.below(6)) {
        case 0: b.emit32(0xFB10 | n, ((g.chance(40) ? 15u : a) << 12) | (d << 8) | (g.bits(2) << 4) | m); break;  // SMLAxy, SMULxy
        case 1: b.emit32(0xFB20 | n, ((g.chance(40) ? 15u : a) << 12) | (d << 8) | (g.bits(1) << 4) | m); break;  // SMLAD(X), SMUAD(X)
        case 2: b.emit32(0xFB30 | n, ((g.chance(40) ? 15u : a) << 12) | (d << 8) | (g.bits(1) << 4) | m); break;  // SMLAWy, SMULWy
        case 3: b.emit32(0xFB40 | n, ((g.chance(40) ? 15u : a) << 12) | (d << 8) | (g.bits(1) << 4) | m); break;  // SMLSD(X), SMUSD(X)
        case 4: b.emit32(0xFB50 | n, ((g.chance(40) ? 15u : a) << 12) | (d << 8) | (g.bits(1) << 4) | m); break;  // SMMLA(R), SMMUL(R)
        default: b.emit32(0xFB60 | n, (a << 12) | (d << 8) | (g.bits(1) << 4) | m); break;  // SMMLS(R)
      }
      break;
    }
    case 8: {  // 64-bit accumulate: SMLALxy, SMLALD(X), SMLSLD(X), UMAAL
      switch (g.below(4)) {
        case 0: b.emit32(0xFBC0 | n, (lo << 12) | (hi << 8) | 0x80 | (g.bits(2) << 4) | m); break;
        case 1: b.emit32(0xFBC0 | n, (lo << 12) | (hi << 8) | 0xC0 | (g.bits(1) << 4) | m); break;
        case 2: b.emit32(0xFBD0 | n, (lo << 12) | (hi << 8) | 0xC0 | (g.bits(1) << 4) | m); break;
        default: b.emit32(0xFBE0 | n, (lo << 12) | (hi << 8) | 0x60 | m); break;
      }
      break;
    }
    case 9: {  // PKHBT, PKHTB
      const unsigned tb = g.bits(1), imm5 = g.bits(5);
      b.emit32(0xEAC0 | n, ((imm5 >> 2) << 12) | (d << 8) | ((imm5 & 3) << 6) | (tb << 5) | m);
      break;
    }
    default: {  // SXTAB16, UXTAB16, SXTB16, UXTB16, SXTAB, SXTAH, UXTAB, UXTAH and the .W extends
      const unsigned op1 = g.below(6);
      b.emit32(0xFA00 | (op1 << 4) | (g.chance(30) ? 15u : n), 0xF080 | (d << 8) | (g.bits(2) << 4) | m);
      break;
    }
  }
  return b.finish();
}

// ------------------------------------------------------------ floating point

unsigned sreg(Rng& g) { return g.below(32); }
// Vd:D style split of a single-precision register number.
std::uint32_t vd_hi(unsigned s) { return s >> 1; }
std::uint32_t vd_lo(unsigned s) { return s & 1; }

Case gen_vfp_arith(Rng& g) {
  Builder b(g);
  const unsigned sd = sreg(g), sn = sreg(g), sm = sreg(g);
  struct Op {
    unsigned opc1;  // bit 23 and bits 21:20 of the instruction (as 3 bits)
    unsigned op;    // bit 6
  };
  static constexpr Op ops[] = {{0b000, 0}, {0b000, 1}, {0b001, 0}, {0b001, 1}, {0b010, 0}, {0b010, 1}, {0b011, 0},
                               {0b011, 1}, {0b100, 0}, {0b101, 0}, {0b101, 1}, {0b110, 0}, {0b110, 1}};
  const Op& o = g.pick(ops);
  b.emit32(0xEE00 | ((o.opc1 >> 2) << 7) | (vd_lo(sd) << 6) | ((o.opc1 & 3) << 4) | vd_hi(sn),
           (vd_hi(sd) << 12) | 0xA00 | (vd_lo(sn) << 7) | (o.op << 6) | (vd_lo(sm) << 5) | vd_hi(sm));
  return b.finish();
}

Case gen_vfp_other(Rng& g) {
  Builder b(g);
  const unsigned sd = sreg(g), sm = sreg(g);
  auto other = [&](unsigned opc2, unsigned opc3_hi, unsigned m) {
    b.emit32(0xEEB0 | (vd_lo(sd) << 6) | opc2, (vd_hi(sd) << 12) | 0xA40 | (opc3_hi << 7) | (vd_lo(m) << 5) | vd_hi(m));
  };
  switch (g.below(10)) {
    case 0:  // VMOV (immediate)
      b.emit32(0xEEB0 | (vd_lo(sd) << 6) | g.bits(4), (vd_hi(sd) << 12) | 0xA00 | g.bits(4));
      break;
    case 1: other(0b0000, g.bits(1), sm); break;  // VMOV (register), VABS
    case 2: other(0b0001, g.bits(1), sm); break;  // VNEG, VSQRT
    case 3: other(0b0010 | g.bits(1), g.bits(1), sm); break;  // VCVTB, VCVTT (to and from half precision)
    case 4: other(0b0100, g.bits(1), sm); break;  // VCMP, VCMPE
    case 5: other(0b0101, g.bits(1), 0); break;   // VCMP, VCMPE with #0
    case 6: other(0b1000, g.bits(1), sm); break;  // VCVT to float from signed or unsigned
    case 7: other(0b1100 | g.bits(1), g.bits(1), sm); break;  // VCVT(R) to signed or unsigned
    default: {  // VCVT between float and fixed point, 16 and 32 bits, either way
      const unsigned op = g.bits(1), u = g.bits(1), sx = g.bits(1);
      const unsigned imm5 = sx ? g.bits(5) : g.below(17);
      b.emit32(0xEEBA | (vd_lo(sd) << 6) | (op << 2) | u, (vd_hi(sd) << 12) | 0xA40 | (sx << 7) | ((imm5 & 1) << 5) | (imm5 >> 1));
      break;
    }
  }
  // Integer-valued sources for the conversions now and then.
  if (g.chance(25)) b.c.state.s[sm] = g.edge32();
  if (g.chance(25)) b.c.state.s[sd] = g.edge32();
  return b.finish();
}

Case gen_vfp_transfer(Rng& g) {
  Builder b(g);
  const unsigned t = g.reg(), sn = sreg(g);
  unsigned t2 = g.reg();
  while (t2 == t) t2 = g.reg();
  switch (g.below(6)) {
    case 0:  // VMOV between a core and an S register
      b.emit32(0xEE00 | (g.bits(1) << 4) | vd_hi(sn), (t << 12) | 0xA10 | (vd_lo(sn) << 7));
      break;
    case 1: {  // VMOV between two core and two S registers
      const unsigned sm = g.below(31);
      b.emit32(0xEC40 | (g.bits(1) << 4) | t2, (t << 12) | 0xA10 | (vd_lo(sm) << 5) | vd_hi(sm));
      break;
    }
    case 2:  // VMOV between two core registers and a D register
      b.emit32(0xEC40 | (g.bits(1) << 4) | t2, (t << 12) | 0xB10 | g.bits(4));
      break;
    case 3:  // VMRS (APSR_nzcv too), VMSR
      if (g.chance(50)) b.emit32(0xEEF1, ((g.chance(40) ? 15u : t) << 12) | 0xA10);
      else b.emit32(0xEEE1, (t << 12) | 0xA10);
      break;
    default: {  // VMOV between an S register and a core register, within IT-free code; VMSR with random bits
      b.emit32(0xEEE1, (t << 12) | 0xA10);
      b.r(t) = g.raw() & 0xFFFFFFFF;
      break;
    }
  }
  return b.finish();
}

Case gen_vfp_load_store(Rng& g) {
  Builder b(g);
  const unsigned n = g.reg(), l = g.bits(1);
  switch (g.below(4)) {
    case 0:
    case 1: {  // VLDR, VSTR of S and D registers, up or down, literal for loads
      const unsigned dbl = g.bits(1), u = g.bits(1), imm8 = g.bits(8);
      const unsigned vd = dbl ? g.bits(4) : vd_hi(sreg(g)), dbit = dbl ? 0 : g.bits(1);
      unsigned base = n;
      if (l && g.chance(20)) base = 15;
      else b.r(n) = u ? b.data_address(8, 4) - 4 * imm8 : b.data_address(8, 4) + 4 * imm8;
      b.emit32(0xED00 | (u << 7) | (dbit << 6) | (l << 4) | base, (vd << 12) | (dbl ? 0xB00 : 0xA00) | imm8);
      break;
    }
    default: {  // VLDM, VSTM: IA, IA!, DB!; VPUSH, VPOP; S and D register lists
      const unsigned mode = g.below(3);  // 0 IA, 1 IA!, 2 DB!
      const unsigned p = mode == 2, u = mode != 2, w = mode != 0;
      const unsigned dbl = g.bits(1);
      unsigned first, count;
      if (dbl) {
        first = g.bits(4);
        count = 1 + g.below(16 - first);
      } else {
        first = sreg(g);
        count = 1 + g.below(32 - first);
      }
      unsigned base = g.chance(25) ? 13u : n;
      const std::uint32_t bytes = 4 * count * (dbl ? 2 : 1);
      const std::uint32_t addr = b.data_address(bytes, 4) & ~3u;
      b.r(base) = p ? addr + bytes : addr;
      const unsigned vd = dbl ? first : first >> 1, dbit = dbl ? 0 : first & 1;
      b.emit32(0xEC00 | (p << 8) | (u << 7) | (dbit << 6) | (w << 5) | (l << 4) | base,
               (vd << 12) | (dbl ? 0xB00 : 0xA00) | (dbl ? 2 * count : count));
      break;
    }
  }
  return b.finish();
}

// ------------------------------------------------------------ coprocessors

// The coprocessor space (CDP, MCR, MRC, LDC, STC, MCRR, MRRC and their
// second forms) for every coprocessor the core does not have: NOCP.
Case gen_coprocessor(Rng& g) {
  Builder b(g);
  constexpr unsigned absent[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15};
  unsigned op1;  // bits 9:4: not 00000x nor 11xxxx (UNDEFINED)
  do op1 = g.bits(6);
  while ((op1 >> 1) == 0 || (op1 >> 4) == 3);
  const std::uint32_t hw1 = 0xEC00 | (g.bits(1) << 12) | (op1 << 4) | g.bits(4);
  const std::uint32_t hw2 = (g.bits(16) & ~0x0F00u) | (g.pick(absent) << 8);
  b.emit32(hw1, hw2);
  if ((hw1 & 0xF) != 15) b.r(hw1 & 0xF) = b.data_address(64, 4);
  return b.finish();
}

}  // namespace

std::uint32_t Rng::edge32() {
  if (chance(45)) return std::uint32_t(g_());
  return pick(kIntEdges);
}

std::uint32_t Rng::edge_float() {
  if (chance(30)) return std::uint32_t(g_());
  if (chance(15)) {
    // A random value in the range of everyday magnitudes.
    return (bits(1) << 31) | ((100 + below(60)) << 23) | bits(23);
  }
  return pick(kFloatEdges);
}

std::uint32_t Rng::fpscr() {
  std::uint32_t v = bits(4) << 28;                      // NZCV
  v |= below(4) << fb::kRModeShift;                     // RMode
  if (chance(30)) v |= fb::kFz;
  if (chance(30)) v |= fb::kDn;
  if (chance(30)) v |= fb::kAhp;
  if (chance(30)) v |= bits(8) & (fb::kIdc | fb::kIxc | fb::kUfc | fb::kOfc | fb::kDzc | fb::kIoc);
  return v;
}

const std::vector<InstructionClass>& instruction_classes() {
  static const std::vector<InstructionClass> classes = {
      {"dp16", "16-bit data processing", gen_dp16},
      {"dp32_imm", "32-bit data processing, modified and plain immediates", gen_dp32_imm},
      {"dp32_reg", "32-bit data processing, shifted and register-shifted registers", gen_dp32_reg},
      {"bitfield", "bit-field, bit-reverse and count-leading-zeros", gen_bitfield},
      {"multiply", "multiplies, long multiplies and divides", gen_multiply},
      {"load_store", "single loads and stores of every size and addressing mode", gen_load_store},
      {"load_store_dual", "LDRD/STRD and the exclusives", gen_load_store_dual},
      {"load_store_multiple", "LDM/STM, PUSH/POP", gen_load_store_multiple},
      {"branch", "branches and table branches", gen_branch},
      {"it_block", "IT blocks with the instructions they govern", gen_it_block},
      {"system", "MRS, MSR, CPS, hints and barriers", gen_system},
      {"dsp", "DSP, SIMD and saturating", gen_dsp},
      {"vfp_arith", "VFP three-register arithmetic", gen_vfp_arith},
      {"vfp_other", "VFP moves, compares, square root and conversions", gen_vfp_other},
      {"vfp_transfer", "VFP register transfers, VMRS and VMSR", gen_vfp_transfer},
      {"vfp_load_store", "VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP", gen_vfp_load_store},
      {"coprocessor", "coprocessor instructions for absent coprocessors", gen_coprocessor},
  };
  return classes;
}

const InstructionClass* find_class(const std::string& name) {
  for (const InstructionClass& c : instruction_classes())
    if (name == c.name) return &c;
  return nullptr;
}

Case make_case(const InstructionClass& cls, std::uint64_t seed, std::uint64_t index) {
  // One generator stream per case, so a case can be replayed on its own.
  std::uint32_t name_hash = 2166136261u;  // FNV-1a, the same in every build
  for (const char* p = cls.name; *p; ++p) name_hash = (name_hash ^ std::uint8_t(*p)) * 16777619u;
  std::seed_seq seq{std::uint32_t(seed), std::uint32_t(seed >> 32), std::uint32_t(index), std::uint32_t(index >> 32),
                    name_hash};
  std::uint64_t s = 0;
  std::uint32_t words[2];
  seq.generate(words, words + 2);
  s = (std::uint64_t(words[0]) << 32) | words[1];
  Rng g(s);
  return cls.generate(g);
}

}  // namespace vboard::engine_diff
