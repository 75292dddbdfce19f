// Branch and system group: B (every form), BL, BX, BLX (register), CBZ and
// CBNZ, IT, MRS/MSR, CPS, SVC, BKPT, UDF, the hints (NOP, YIELD, WFE, WFI,
// SEV), CLREX and the barriers DMB/DSB/ISB (Armv7-M A5.2.3, A5.2.5, A5.2.6,
// A5.3.4, B5.2). TBB/TBH are in the load/store group.

#include "native.h"

namespace vboard::cpu::native {
namespace {

using cycle_costs::kBranch;
using cycle_costs::kPipelineRefill;

// B/BL/CBZ targets are known at decode; the taken branch pays P.
void op_branch(Cpu& c, const Insn& in) {
  c.add_cycles(kPipelineRefill);
  c.branch_to(in.imm);
}
void op_bl(Cpu& c, const Insn& in) {
  c.r[14] = (in.pc + in.size) | 1;
  c.add_cycles(kPipelineRefill);
  c.branch_to(in.imm);
}
void op_bx(Cpu& c, const Insn& in) {
  const std::uint32_t target = c.r[in.rm];
  c.add_cycles(kPipelineRefill);
  c.bx_write_pc(target);
}
// BLX (register) writes the PC with BLXWritePC: interworking only, never
// an exception return (Armv7-M A2.3.1), even to 0xFxxxxxxx in Handler mode.
void op_blx(Cpu& c, const Insn& in) {
  const std::uint32_t target = c.r[in.rm];
  c.r[14] = (in.pc + in.size) | 1;
  c.add_cycles(kPipelineRefill);
  c.set_thumb((target & 1) != 0);
  c.branch_to(target & ~1u);
}
template <bool NONZERO>
void op_cbz(Cpu& c, const Insn& in) {
  if ((c.r[in.rn] != 0) == NONZERO) {
    c.add_cycles(kPipelineRefill);
    c.branch_to(in.imm);
  }
}

void op_nop(Cpu&, const Insn&) {}
void op_svc(Cpu& c, const Insn&) { c.stop_after(Stop::kSvc); }
void op_wfi(Cpu& c, const Insn&) { c.stop_after(Stop::kWfi); }
// WFE sleeps until an event; with no event register modelled the core goes
// on at once (architecturally allowed: WFE may wake spuriously). SEV and
// YIELD have no effect on a single core. The block ends so that the board
// looks at pending exceptions.
void op_end_block(Cpu& c, const Insn&) { c.stop_after(Stop::kHost); }
void op_bkpt(Cpu&, const Insn&) { throw GuestFault{Stop::kBkpt}; }
void op_clrex(Cpu& c, const Insn&) { c.exclusive_valid_ = false; }

// CPS (B5.2.1): privileged only; ID/IE on PRIMASK (I) and FAULTMASK (F).
void op_cps(Cpu& c, const Insn& in) {
  if (!c.privileged()) return;
  const bool disable = in.op;
  if (in.imm & 2) c.primask_ = disable ? 1 : 0;
  if ((in.imm & 1) && (disable || true)) {
    // FAULTMASK can be set only below priority -1 (not in NMI/HardFault).
    if (!disable)
      c.faultmask_ = 0;
    else if (c.ipsr_ != exception::kNmi && c.ipsr_ != exception::kHardFault)
      c.faultmask_ = 1;
  }
  c.stop_after(Stop::kHost);
}

// MRS (B5.2.2): SYSm selects the register.
void op_mrs(Cpu& c, const Insn& in) {
  const unsigned sysm = in.imm;
  std::uint32_t v = 0;
  switch (sysm >> 3) {
    case 0: {  // xPSR views: bit 0 IPSR, bit 1 EPSR (reads as zero), bit 2 clear: APSR
      if (sysm & 1) v |= c.ipsr_;
      if (!(sysm & 4)) v |= c.apsr();
      break;
    }
    case 1:
      if (!c.privileged()) break;
      if (sysm == 8) v = c.reg(Reg::kMsp);
      if (sysm == 9) v = c.reg(Reg::kPsp);
      break;
    case 2:
      switch (sysm & 7) {
        case 0: v = c.privileged() ? c.primask_ : 0; break;
        case 1:
        case 2: v = c.privileged() ? c.basepri_ : 0; break;
        case 3: v = c.privileged() ? c.faultmask_ : 0; break;
        case 4: v = c.control_; break;
        default: break;
      }
      break;
    default: break;
  }
  c.r[in.rd] = v;
}

// MSR (B5.2.3): mask bits 2 (APSR.NZCVQ) and 1 (APSR.GE) for the APSR
// views; the special registers only when privileged.
void op_msr(Cpu& c, const Insn& in) {
  const unsigned sysm = in.imm;
  const std::uint32_t v = c.r[in.rn];
  const unsigned mask = in.op;
  switch (sysm >> 3) {
    case 0:
      if (!(sysm & 4)) c.set_apsr(v, (mask & 2) != 0, (mask & 1) != 0);
      break;
    case 1:
      if (!c.privileged()) break;
      if (sysm == 8) c.set_reg(Reg::kMsp, v);
      if (sysm == 9) c.set_reg(Reg::kPsp, v);
      break;
    case 2:
      if (!c.privileged()) break;
      switch (sysm & 7) {
        case 0: c.primask_ = v & 1; break;
        case 1: c.basepri_ = v & 0xFF; break;
        case 2: {  // BASEPRI_MAX: raises the priority only
          const std::uint32_t nv = v & 0xFF;
          if (nv != 0 && (nv < c.basepri_ || c.basepri_ == 0)) c.basepri_ = nv;
          break;
        }
        case 3:
          if (c.ipsr_ != exception::kNmi && c.ipsr_ != exception::kHardFault) c.faultmask_ = v & 1;
          break;
        case 4: {
          std::uint32_t control = (c.control_ & ~1u) | (v & 1);           // nPRIV
          if (c.ipsr_ == 0) control = (control & ~2u) | (v & 2);        // SPSEL in thread mode
          control = (control & ~4u) | (v & 4);                           // FPCA
          c.write_control(control);
          break;
        }
        default: break;
      }
      break;
    default: break;
  }
  c.stop_after(Stop::kHost);
}

// ---------------------------------------------------------------- 16-bit

bool b16_bx(std::uint32_t b, Insn& in) {
  if (b & 7) return false;
  in.rm = std::uint8_t((b >> 3) & 0xF);
  in.fn = (b & 0x80) ? Chained<op_blx> : Chained<op_bx>;
  in.cycles = std::uint8_t(kBranch);
  in.ends_block = 1;
  return true;
}

bool b16_cbz(std::uint32_t b, Insn& in) {
  in.rn = std::uint8_t(b & 7);
  in.imm = in.pc + 4 + ((((b >> 9) & 1) << 6) | (((b >> 3) & 0x1F) << 1));
  in.fn = (b & 0x800) ? Chained<op_cbz<true>> : Chained<op_cbz<false>>;
  in.cycles = std::uint8_t(kBranch);
  in.ends_block = 1;
  return true;
}

bool b16_cps(std::uint32_t b, Insn& in) {
  if (b & 0x8) return false;
  in.fn = Chained<op_cps>;
  in.op = (b >> 4) & 1;  // 1: CPSID
  in.imm = b & 3;        // I (bit 1), F (bit 0)
  in.ends_block = 1;
  return true;
}

bool b16_bkpt(std::uint32_t, Insn& in) {
  in.fn = Chained<op_bkpt>;
  in.ends_block = 1;
  return true;
}

// IT and the hints (A5.2.5). IT is marked for the block decoder (op 0xFF
// and no handler): imm holds firstcond:mask, the EPSR.IT it sets.
bool b16_it_hint(std::uint32_t b, Insn& in) {
  const unsigned mask = b & 0xF, firstcond = (b >> 4) & 0xF;
  if (mask != 0) {
    if (firstcond == 0xF || in.itstate != 0) return false;
    in.op = 0xFF;
    in.fn = nullptr;
    in.imm = b & 0xFF;
    return true;
  }
  switch (firstcond) {
    case 0: in.fn = Chained<op_nop>; return true;                          // NOP
    case 1: in.fn = Chained<op_end_block>; in.ends_block = 1; return true;  // YIELD
    case 2: in.fn = Chained<op_end_block>; in.ends_block = 1; return true;  // WFE
    case 3: in.fn = Chained<op_wfi>; in.ends_block = 1; return true;        // WFI
    case 4: in.fn = Chained<op_end_block>; in.ends_block = 1; return true;  // SEV
    default: in.fn = Chained<op_nop>; return true;                          // unallocated hints execute as NOP
  }
}

// B<c> (T1), UDF (cond 1110), SVC (cond 1111).
bool b16_conditional(std::uint32_t b, Insn& in) {
  const unsigned cond = (b >> 8) & 0xF;
  if (cond == 0xE) return false;  // UDF: undefined
  if (cond == 0xF) {
    in.fn = Chained<op_svc>;
    in.ends_block = 1;
    return true;
  }
  if (in.itstate != 0) return false;  // UNPREDICTABLE in an IT block
  in.fn = Chained<op_branch>;
  in.cond = std::uint8_t(cond);
  in.imm = in.pc + 4 + SignExtend((b & 0xFF) << 1, 9);
  in.cycles = std::uint8_t(kBranch);
  in.ends_block = 1;
  return true;
}

bool b16_branch(std::uint32_t b, Insn& in) {
  in.fn = Chained<op_branch>;
  in.imm = in.pc + 4 + SignExtend((b & 0x7FF) << 1, 12);
  in.cycles = std::uint8_t(kBranch);
  in.ends_block = 1;
  return true;
}

const Encoding kEncodings16[] = {
    {0xFF00, 0x4700, b16_bx, "BX/BLX"},
    {0xF500, 0xB100, b16_cbz, "CBZ/CBNZ"},
    {0xFFE0, 0xB660, b16_cps, "CPS"},
    {0xFF00, 0xBE00, b16_bkpt, "BKPT"},
    {0xFF00, 0xBF00, b16_it_hint, "IT, hints"},
    {0xF000, 0xD000, b16_conditional, "B<c>, UDF, SVC"},
    {0xF800, 0xE000, b16_branch, "B"},
};

// ---------------------------------------------------------------- 32-bit

// A5.3.4: branches and miscellaneous control.
bool b32_branch_misc(std::uint32_t b, Insn& in) {
  const unsigned op = (b >> 20) & 0x7F, op1 = (b >> 12) & 7;
  const std::uint32_t s = (b >> 26) & 1, j1 = (b >> 13) & 1, j2 = (b >> 11) & 1;
  if (op1 & 1) {  // B (T4) or BL: imm32 = S:I1:I2:imm10:imm11:0, In = NOT(Jn XOR S)
    const std::uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    const std::uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | (((b >> 16) & 0x3FF) << 12) | ((b & 0x7FF) << 1);
    in.imm = in.pc + 4 + SignExtend(imm, 25);
    in.cycles = std::uint8_t(kBranch);
    in.ends_block = 1;
    if (op1 & 4) {
      in.fn = Chained<op_bl>;
      return true;
    }
    in.fn = Chained<op_branch>;
    return true;
  }
  if (op1 & 4) return false;  // BLX (immediate): not on M-profile
  if ((op & 0x38) != 0x38) {  // B<c> (T3): imm32 = S:J2:J1:imm6:imm11:0
    if (in.itstate != 0) return false;
    const unsigned cond = (b >> 22) & 0xF;
    const std::uint32_t imm = (s << 20) | (j2 << 19) | (j1 << 18) | (((b >> 16) & 0x3F) << 12) | ((b & 0x7FF) << 1);
    in.fn = Chained<op_branch>;
    in.cond = std::uint8_t(cond);
    in.imm = in.pc + 4 + SignExtend(imm, 21);
    in.cycles = std::uint8_t(kBranch);
    in.ends_block = 1;
    return true;
  }
  if (op1 == 2 && op == 0x7F) return false;  // UDF (T2)
  if (op1 != 0 && op1 != 2) return false;
  switch (op) {
    case 0x38:
    case 0x39:  // MSR
      in.fn = Chained<op_msr>;
      in.rn = std::uint8_t((b >> 16) & 0xF);
      in.imm = b & 0xFF;
      in.op = std::uint8_t((b >> 10) & 3);
      in.ends_block = 1;
      return true;
    case 0x3A: {  // hints
      if ((b & 0x700) != 0) return false;
      switch (b & 0xFF) {
        case 0: in.fn = Chained<op_nop>; return true;
        case 1:
        case 2:
        case 4: in.fn = Chained<op_end_block>; in.ends_block = 1; return true;
        case 3: in.fn = Chained<op_wfi>; in.ends_block = 1; return true;
        default: in.fn = Chained<op_nop>; return true;
      }
    }
    case 0x3B:  // miscellaneous control
      switch ((b >> 4) & 0xF) {
        case 2: in.fn = Chained<op_clrex>; return true;
        case 4:
        case 5: in.fn = Chained<op_nop>; return true;  // DSB, DMB: one bus, in order
        case 6: in.fn = Chained<op_end_block>; in.ends_block = 1; return true;  // ISB
        default: return false;
      }
    case 0x3E:
    case 0x3F:  // MRS
      in.fn = Chained<op_mrs>;
      in.rd = std::uint8_t((b >> 8) & 0xF);
      in.imm = b & 0xFF;
      return true;
    default: return false;
  }
}

const Encoding kEncodings32[] = {
    {0xF8008000, 0xF0008000, b32_branch_misc, "branches and miscellaneous control"},
};

}  // namespace

// B<c> (and B inside an IT block, which ends it): the condition tested
// and the branch taken or not in the record itself, as op_conditional<COND>
// with Chained<op_branch> as its own handler would; the record is its
// block's last, so either way the chain leaves the block there.
template <unsigned COND>
void op_branch_if(Cpu& c, const Insn& in, std::uint32_t, std::uint32_t) {
  if (c.condition_passed<COND>()) {
    c.add_cycles(kPipelineRefill);
    c.branch_to(in.imm);
    return c.leave_taken(in);
  }
  c.extra_cycles_ += std::uint32_t(cycle_costs::kConditionFailed) - in.cycles;
  return c.leave_fall(in);
}

bool is_direct_branch(Handler h) { return h == Chained<op_branch>; }

Handler conditional_branch(unsigned cond) {
  static constexpr Handler k[14] = {op_branch_if<kEq>, op_branch_if<kNe>, op_branch_if<kCs>, op_branch_if<kCc>,
                                    op_branch_if<kMi>, op_branch_if<kPl>, op_branch_if<kVs>, op_branch_if<kVc>,
                                    op_branch_if<kHi>, op_branch_if<kLs>, op_branch_if<kGe>, op_branch_if<kLt>,
                                    op_branch_if<kGt>, op_branch_if<kLe>};
  return k[cond];
}

const EncodingTable kBranchSystem16{kEncodings16, std::size(kEncodings16)};
const EncodingTable kBranchSystem32{kEncodings32, std::size(kEncodings32)};

}  // namespace vboard::cpu::native
