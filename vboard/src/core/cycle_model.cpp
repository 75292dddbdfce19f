/*
 * Disassembles a block of Thumb code with capstone and works out facts about it before it runs: a
 * cycle estimate, the registers and flags it reads before writing, its load count, and whether it
 * loops on itself without lasting effect. classify() sorts each instruction into a Kind, which
 * drives both the cost switch and the memory tests in analyse(). The register and flag helpers
 * feed masks that build up in program order, so instructions must be visited first to last. If
 * decoding or the register lookup fails, the read and possible-write masks widen to everything.
 * locate_access() reuses the same classification to trace a fault address to an instruction.
 */
#include "vboard/cycle_model.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <stdexcept>

namespace vboard {
namespace {

using namespace cycle_costs;

enum class Kind { kAlu, kMulAcc, kDivide, kLoad, kStore, kLoadStoreDouble, kLoadMultiple, kStoreMultiple,
                  kBranch, kTableBranch, kFpAlu, kFpMac, kFpDivSqrt, kFpLoadStore, kFpMultiple, kFpMoveDouble,
                  kSideEffect };

// Goes by capstone's instruction id first and by the mnemonic only for what is left, so the order
// matters: VLDR or VMLA would fall into the general FP group if the 'v' test came first.
Kind classify(const cs_insn& in) {
  switch (in.id) {
    case ARM_INS_MLA: case ARM_INS_MLS: return Kind::kMulAcc;
    case ARM_INS_SDIV: case ARM_INS_UDIV: return Kind::kDivide;
    case ARM_INS_LDR: case ARM_INS_LDRB: case ARM_INS_LDRH: case ARM_INS_LDRSB: case ARM_INS_LDRSH:
    case ARM_INS_LDRT: case ARM_INS_LDRBT: case ARM_INS_LDRHT: case ARM_INS_LDRSBT: case ARM_INS_LDRSHT:
      return Kind::kLoad;
    // An exclusive load also changes the exclusive monitor, so it is grouped with the side
    // effects. That keeps a block containing one from being reported as an idempotent self loop.
    case ARM_INS_LDREX: case ARM_INS_LDREXB: case ARM_INS_LDREXH: return Kind::kSideEffect;
    case ARM_INS_STR: case ARM_INS_STRB: case ARM_INS_STRH: case ARM_INS_STRT: case ARM_INS_STRBT:
    case ARM_INS_STRHT:
      return Kind::kStore;
    case ARM_INS_LDRD: case ARM_INS_STRD: return Kind::kLoadStoreDouble;
    case ARM_INS_LDM: case ARM_INS_LDMDB: case ARM_INS_POP: return Kind::kLoadMultiple;
    case ARM_INS_STM: case ARM_INS_STMDB: case ARM_INS_PUSH: return Kind::kStoreMultiple;
    case ARM_INS_B: case ARM_INS_BL: case ARM_INS_BX: case ARM_INS_BLX: case ARM_INS_CBZ: case ARM_INS_CBNZ:
      return Kind::kBranch;
    case ARM_INS_TBB: case ARM_INS_TBH: return Kind::kTableBranch;
    case ARM_INS_VMLA: case ARM_INS_VMLS: case ARM_INS_VNMLA: case ARM_INS_VNMLS: case ARM_INS_VFMA:
    case ARM_INS_VFMS: case ARM_INS_VFNMA: case ARM_INS_VFNMS:
      return Kind::kFpMac;
    case ARM_INS_VDIV: case ARM_INS_VSQRT: return Kind::kFpDivSqrt;
    case ARM_INS_VLDR: case ARM_INS_VSTR: return Kind::kFpLoadStore;
    case ARM_INS_VLDMIA: case ARM_INS_VLDMDB: case ARM_INS_VSTMIA: case ARM_INS_VSTMDB: case ARM_INS_VPUSH:
    case ARM_INS_VPOP:
      return Kind::kFpMultiple;
    case ARM_INS_SVC: case ARM_INS_BKPT: case ARM_INS_MSR: case ARM_INS_CPS: case ARM_INS_WFI:
    case ARM_INS_WFE: case ARM_INS_SEV: case ARM_INS_STREX: case ARM_INS_STREXB: case ARM_INS_STREXH:
    case ARM_INS_CLREX: case ARM_INS_UDF:
      return Kind::kSideEffect;
    default: break;
  }
  if (in.mnemonic[0] == 'v') {
    // The three-operand VMOV moves a D register to or from two core registers, as in vmov r0, r1,
    // d0, and has its own cost. Reading op_count needs capstone's detail mode.
    if (in.id == ARM_INS_VMOV && in.detail->arm.op_count == 3) return Kind::kFpMoveDouble;
    return Kind::kFpAlu;
  }
  return Kind::kAlu;
}

// Looks at explicit operands only. This catches pop {r4, pc} or mov pc, r3, which classify() files
// under loads or ALU work although they end the block like a branch.
bool writes_pc(const cs_insn& in) {
  const cs_arm& a = in.detail->arm;
  for (unsigned i = 0; i < a.op_count; ++i)
    if (a.operands[i].type == ARM_OP_REG && a.operands[i].reg == ARM_REG_PC && (a.operands[i].access & CS_AC_WRITE))
      return true;
  return false;
}

// Capstone gives each register of a list its own operand, with the base first for LDM and STM. So
// ldm r0!, {r1, r2, r3} has four register operands and yields 3 with skip_base, while push {r4,
// lr} has no base operand and yields 2 without it.
unsigned register_list_count(const cs_insn& in, bool skip_base) {
  const cs_arm& a = in.detail->arm;
  unsigned n = 0;
  for (unsigned i = skip_base ? 1 : 0; i < a.op_count; ++i)
    if (a.operands[i].type == ARM_OP_REG) ++n;
  return n;
}

// Counts 32-bit words, not registers: vpush {d8, d9} gives 4 and vldmia r0, {s0, s1, s2} gives 3
// once the base is skipped. For VLDR and VSTR the memory operand is not a register operand, so
// only the data register counts.
unsigned fp_words(const cs_insn& in, bool skip_base) {
  const cs_arm& a = in.detail->arm;
  unsigned n = 0;
  for (unsigned i = skip_base ? 1 : 0; i < a.op_count; ++i) {
    if (a.operands[i].type != ARM_OP_REG) continue;
    const int r = a.operands[i].reg;
    n += (r >= ARM_REG_D0 && r <= ARM_REG_D31) ? 2 : 1;
  }
  return n;
}

// Two of these kinds cover a single direction, but the double and FP kinds mix loads with stores,
// so there the instruction id has to decide.
bool is_store(const cs_insn& in, Kind k) {
  if (k == Kind::kStore || k == Kind::kStoreMultiple) return true;
  if (k == Kind::kLoadStoreDouble) return in.id == ARM_INS_STRD;
  if (k == Kind::kFpLoadStore) return in.id == ARM_INS_VSTR;
  if (k == Kind::kFpMultiple) return in.id == ARM_INS_VSTMIA || in.id == ARM_INS_VSTMDB || in.id == ARM_INS_VPUSH;
  return false;
}

// Bit of a capstone register in BlockInfo::core_writes; -1 for registers
// outside that set (FP registers, PC).
int core_write_bit(unsigned reg) {
  // The subtraction relies on capstone numbering R0 to R12 consecutively, so R7 becomes bit 7. SP
  // and LR lie outside that run and are mapped by hand.
  if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) return int(reg - ARM_REG_R0);
  switch (reg) {
    case ARM_REG_SP: return 13;
    case ARM_REG_LR: return 14;
    default: return -1;
  }
}

// Bit 15 would be PC's place, but core_write_bit() never returns 15, so the flags can use it
// without a clash.
constexpr std::uint16_t kApsrBit = 1u << 15;
constexpr std::uint16_t kAllCoreRegisters = 0xFFFF;
constexpr int kSpBit = 13;

// Registers an instruction may write: the writes capstone reports for it
// (`ww`, its explicit and implicit ones), its register operands marked
// written, a written-back base register, and SP for PUSH/POP.
std::uint16_t core_writes_of(const cs_insn& in, const cs_regs ww, std::uint8_t nw) {
  // The flags bit is set for every instruction, whether or not it touches them. This mask is
  // therefore an upper bound; the finer split into certain and possible flag writes comes from
  // flag_writes().
  std::uint16_t mask = kApsrBit;
  const auto add = [&](unsigned reg) {
    const int bit = core_write_bit(reg);
    if (bit >= 0) mask |= std::uint16_t(1u << bit);
  };
  for (unsigned w = 0; w < nw; ++w) add(ww[w]);
  const cs_arm& a = in.detail->arm;
  for (unsigned i = 0; i < a.op_count; ++i) {
    const cs_arm_op& op = a.operands[i];
    if (op.type == ARM_OP_REG && (op.access & CS_AC_WRITE)) add(op.reg);
    // In ldr r0, [r1, #4]! the changed base r1 appears only inside the memory operand, so the
    // register test above would not see it.
    if (a.writeback && op.type == ARM_OP_MEM) add(op.mem.base);
  }
  // Block transfers with writeback name the base as their first operand.
  if (a.writeback && a.op_count > 0 && a.operands[0].type == ARM_OP_REG) add(a.operands[0].reg);
  if (in.id == ARM_INS_PUSH || in.id == ARM_INS_POP || in.id == ARM_INS_VPUSH || in.id == ARM_INS_VPOP)
    mask |= std::uint16_t(1u << kSpBit);
  return mask;
}

namespace lb = location_bits;

// The flags a condition code tests.
std::uint32_t condition_flags(arm_cc cc) {
  // A condition makes the instruction depend on flags set earlier, so analyse() counts these as
  // reads: bgt needs N, Z and V. An unconditional instruction takes the default and adds none.
  switch (cc) {
    case ARM_CC_EQ: case ARM_CC_NE: return lb::kZ;
    case ARM_CC_HS: case ARM_CC_LO: return lb::kC;
    case ARM_CC_MI: case ARM_CC_PL: return lb::kN;
    case ARM_CC_VS: case ARM_CC_VC: return lb::kV;
    case ARM_CC_HI: case ARM_CC_LS: return lb::kC | lb::kZ;
    case ARM_CC_GE: case ARM_CC_LT: return lb::kN | lb::kV;
    case ARM_CC_GT: case ARM_CC_LE: return lb::kN | lb::kZ | lb::kV;
    default: return 0;
  }
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Saturating, DSP and SIMD instructions (Q, GE), the status register
// moves: their flag effects are taken as unknown.
bool touches_q_or_ge(const cs_insn& in) {
  const char* m = in.mnemonic;
  if (m[0] == 'q') return true;
  for (const char* p : {"ssat", "usat", "sml", "smu", "sel", "mrs", "msr"})
    if (starts_with(m, p)) return true;
  // A substring search is needed here because these names carry extra letters before the
  // operation: uhadd8 and uqadd8 both contain add8. The first-letter test keeps the search away
  // from other mnemonics.
  if (m[0] == 's' || m[0] == 'u')
    for (const char* p : {"add8", "add16", "sub8", "sub16", "asx", "sax"})
      if (std::strstr(m, p)) return true;
  return false;
}

// The flags an unconditional flag-setting instruction certainly writes
// (`sure`) and may write (`unsure`), by the Armv7-M pseudocode of each
// group: the adds and subtracts set NZCV; shifts by a non-zero immediate
// set NZC; the logical operations and MUL set N and Z, and C only for some
// shifter operands.
void flag_writes(const cs_insn& in, std::uint32_t& sure, std::uint32_t& unsure) {
  const cs_arm& a = in.detail->arm;
  sure = unsure = 0;
  switch (in.id) {
    case ARM_INS_ADD: case ARM_INS_ADC: case ARM_INS_SUB: case ARM_INS_SBC: case ARM_INS_RSB: case ARM_INS_RSC:
    case ARM_INS_CMP: case ARM_INS_CMN:
      sure = lb::kNzcv;
      return;
    case ARM_INS_LSL: case ARM_INS_LSR: case ARM_INS_ASR: case ARM_INS_ROR:
      sure = lb::kN | lb::kZ;
      // The last operand is the shift amount. lsls r0, r1, #3 certainly writes C, but in lsls r0,
      // r1, r2 the amount may be zero at run time, which leaves C as it was.
      if (a.op_count > 0 && a.operands[a.op_count - 1].type == ARM_OP_IMM && a.operands[a.op_count - 1].imm != 0)
        sure |= lb::kC;
      else
        unsure = lb::kC;
      return;
    case ARM_INS_RRX: sure = lb::kN | lb::kZ | lb::kC; return;
    case ARM_INS_MOV: case ARM_INS_MVN: case ARM_INS_AND: case ARM_INS_ORR: case ARM_INS_EOR: case ARM_INS_BIC:
    case ARM_INS_ORN: case ARM_INS_TST: case ARM_INS_TEQ:
      sure = lb::kN | lb::kZ;
      unsure = lb::kC;
      return;
    case ARM_INS_MUL: sure = lb::kN | lb::kZ; return;
    // An instruction not listed may write any of the flags and is certain to write none, so
    // earlier flag values are still treated as possibly live after it.
    default: unsure = lb::kFlags; return;
  }
}

}  // namespace

CycleModel::CycleModel() {
  csh h = 0;
  if (cs_open(CS_ARCH_ARM, cs_mode(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK)
    throw std::runtime_error("capstone: cannot open the Thumb disassembler");
  // Detail mode makes capstone fill in.detail, which the helpers above dereference without a null
  // check. It has to be on before the first cs_disasm().
  cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
  handle_ = h;
}

CycleModel::~CycleModel() {
  // cs_close() takes a pointer and clears the handle through it, so it gets a local copy.
  csh h = handle_;
  cs_close(&h);
}

BlockInfo CycleModel::analyse(std::uint32_t address, const std::uint8_t* code, std::uint32_t size) const {
  BlockInfo b;
  b.address = address;
  b.size = size;
  cs_insn* insns = nullptr;
  // A count of 0 means decode as far as possible. Capstone stops at the first bytes it cannot
  // decode, and the sum of instruction sizes then falls short of size.
  const std::size_t count = cs_disasm(handle_, code, size, address, 0, &insns);
  std::uint32_t decoded_bytes = 0;
  bool prev_single_load_store = false;
  bool has_store_or_side_effect = false;
  // Loop-carried values: a register read before it is written, and written
  // somewhere in the block (or register effects capstone cannot tell).
  bool loop_carried = false;
  // These sets are indexed by capstone register number and include FP registers; they serve only
  // the loop-carried test. The masks in BlockInfo cover core registers and flags and are tracked
  // separately below.
  std::bitset<ARM_REG_ENDING> seen_write, read_first;
  b.core_writes = kApsrBit;
  b.reads_first = 0;
  b.sure_writes = 0;
  b.unsure_writes_first = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const cs_insn& in = insns[i];
    decoded_bytes += in.size;
    cs_regs rr, ww;
    std::uint8_t nr = 0, nw = 0;
    if (cs_regs_access(handle_, &in, rr, &nr, ww, &nw) == CS_ERR_OK) {
      // Reads must be recorded before this instruction's writes: add r0, r0, #1 uses the old r0,
      // and the reverse order would hide that. PC is left out because its value at a given
      // instruction is the same on each pass.
      for (unsigned r = 0; r < nr; ++r)
        if (rr[r] < read_first.size() && rr[r] != ARM_REG_PC && !seen_write[rr[r]]) read_first.set(rr[r]);
      for (unsigned w = 0; w < nw; ++w)
        if (ww[w] < seen_write.size()) seen_write.set(ww[w]);
      const std::uint16_t writes = core_writes_of(in, ww, nw);
      b.core_writes |= writes;
      // Reads come before the instruction's own writes.
      const cs_arm& a = in.detail->arm;
      const bool conditional = a.cc != ARM_CC_AL && a.cc != ARM_CC_INVALID;
      std::uint32_t reads = condition_flags(a.cc);
      for (unsigned r = 0; r < nr; ++r) {
        const int bit = core_write_bit(rr[r]);
        if (bit >= 0) reads |= 1u << bit;
        if (rr[r] == ARM_REG_CPSR || rr[r] == ARM_REG_APSR || rr[r] == ARM_REG_APSR_NZCV) reads |= lb::kFlags;
      }
      // These take the carry as an input without naming it as an operand.
      if (in.id == ARM_INS_ADC || in.id == ARM_INS_SBC || in.id == ARM_INS_RSC || in.id == ARM_INS_RRX)
        reads |= lb::kC;
      // An operand register that capstone does not list as read.
      for (unsigned o = 0; o < a.op_count; ++o) {
        const cs_arm_op& op = a.operands[o];
        if (op.type == ARM_OP_REG && (op.access & CS_AC_READ) && core_write_bit(op.reg) >= 0)
          reads |= 1u << core_write_bit(op.reg);
        if (op.type == ARM_OP_MEM) {
          if (core_write_bit(op.mem.base) >= 0) reads |= 1u << core_write_bit(op.mem.base);
          if (core_write_bit(op.mem.index) >= 0) reads |= 1u << core_write_bit(op.mem.index);
        }
      }
      std::uint32_t sure_flags = 0, unsure_flags = 0;
      const bool sets_flags = a.update_flags || std::any_of(ww, ww + nw, [](std::uint16_t r) {
        return r == ARM_REG_CPSR || r == ARM_REG_APSR || r == ARM_REG_APSR_NZCV;
      });
      if (sets_flags) flag_writes(in, sure_flags, unsure_flags);
      // With the effect on flags unknown, the instruction is assumed to need all of them and
      // possibly change all of them.
      if (touches_q_or_ge(in)) {
        reads |= lb::kFlags;
        unsure_flags |= lb::kFlags;
      }
      const std::uint32_t core = writes & lb::kCoreRegisters;
      // A conditional instruction may leave its destination alone, so nothing it writes is
      // certain. addne r0, r0, r1 puts r0 in unsure, and a later read of r0 still counts as
      // depending on the value from before the block.
      std::uint32_t sure = conditional ? 0 : core | sure_flags;
      std::uint32_t unsure = conditional ? core | sure_flags | unsure_flags : unsure_flags;
      // sure_writes is updated last, so an instruction's reads are held only against earlier
      // writes. For adds r0, r0, #1 then mov r1, r0, the first adds r0 to reads_first, and the
      // second's read of r0 is masked out.
      b.reads_first |= reads & ~b.sure_writes;
      b.unsure_writes_first |= unsure & ~b.sure_writes;
      b.sure_writes |= sure;
    } else {
      // Without register information, anything may have been read or written. Later instructions
      // only OR bits into these masks, so they stay full for the rest of the block.
      loop_carried = true;
      b.core_writes = kAllCoreRegisters;
      b.reads_first = b.unsure_writes_first = 0xFFFFFFFF;
    }
    const Kind k = classify(in);
    std::uint32_t c = 1;
    const bool last = i + 1 == count;
    switch (k) {
      case Kind::kAlu: c = kAlu; break;
      case Kind::kMulAcc: c = kMultiplyAccumulate; break;
      case Kind::kDivide: c = kDivide; break;
      // A load directly after another single load or store gets the pipelined cost, so two LDRs in
      // a row cost kLoad plus kLoadPipelined. Any other kind in between resets this.
      case Kind::kLoad: c = prev_single_load_store ? kLoadPipelined : kLoad; break;
      case Kind::kStore: c = kStore; break;
      case Kind::kLoadStoreDouble: c = kLoadStoreDouble; break;
      case Kind::kLoadMultiple: {
        // POP works on SP implicitly and has no base operand to skip. pop {r4, r5, pc} costs
        // kMultipleBase + 3, with the refill reported separately.
        const bool base = in.id != ARM_INS_POP;
        c = kMultipleBase + register_list_count(in, base);
        break;
      }
      case Kind::kStoreMultiple: c = kMultipleBase + register_list_count(in, in.id != ARM_INS_PUSH); break;
      case Kind::kBranch: c = kBranch; break;
      case Kind::kTableBranch: c = kTableBranch; break;
      case Kind::kFpAlu: c = kFpAlu; break;
      case Kind::kFpMac: c = kFpMultiplyAccumulate; break;
      case Kind::kFpDivSqrt: c = kFpDivideSqrt; break;
      case Kind::kFpLoadStore: c = kFpLoadStore; break;
      case Kind::kFpMultiple:
        c = kMultipleBase + fp_words(in, in.id != ARM_INS_VPUSH && in.id != ARM_INS_VPOP);
        break;
      case Kind::kFpMoveDouble: c = kFpMoveDouble; break;
      case Kind::kSideEffect: c = kAlu; break;
    }
    b.cycles += c;
    prev_single_load_store = (k == Kind::kLoad || k == Kind::kStore);
    // MRS reads state outside the registers and flags the masks name: what
    // the block computes is not a function of those and its reads alone.
    if (in.id == ARM_INS_MRS) b.load_accesses = BlockInfo::kUnknownLoads;
    // Zero stands for none found yet, so later FP instructions leave the first address in place.
    if (in.mnemonic[0] == 'v' && !b.first_fp_instruction) b.first_fp_instruction = std::uint32_t(in.address);
    if (k == Kind::kSideEffect || is_store(in, k)) has_store_or_side_effect = true;
    if (k == Kind::kLoad || k == Kind::kLoadMultiple || k == Kind::kFpLoadStore || k == Kind::kFpMultiple ||
        (k == Kind::kLoadStoreDouble && in.id == ARM_INS_LDRD) || k == Kind::kTableBranch) {
      b.loads = true;
      const cs_arm& a = in.detail->arm;
      const bool conditional = a.cc != ARM_CC_AL && a.cc != ARM_CC_INVALID;
      std::uint32_t n = 1;
      if (k == Kind::kLoadMultiple) n = register_list_count(in, in.id != ARM_INS_POP);
      if (k == Kind::kLoadStoreDouble) n = 2;
      if (k == Kind::kFpMultiple) n = fp_words(in, in.id != ARM_INS_VPOP);
      if (k == Kind::kFpLoadStore) n = fp_words(in, false);
      // A conditional load may not happen, so no fixed count would be right. kUnknownLoads is a
      // marker and must stick: adding n to it would turn it into an ordinary-looking number.
      if (conditional || b.load_accesses == BlockInfo::kUnknownLoads)
        b.load_accesses = BlockInfo::kUnknownLoads;
      else
        b.load_accesses += n;
    }

    const bool transfers_control = k == Kind::kBranch || k == Kind::kTableBranch || writes_pc(in);
    // The refill is kept apart from cycles because it applies only when the transfer is taken, and
    // only the last instruction can set it.
    if (last && transfers_control) b.taken_penalty = kPipelineRefill;

  }

  seen_write.reset(ARM_REG_PC);
  // A countdown such as subs r0, r0, #1 with bne reads r0 and then changes it, so each pass
  // differs. A polling loop of ldr r1, [r0], cmp r1, #0 and beq is not caught: r0 is never
  // written, and r1 and the flags are written before they are read.
  if ((read_first & seen_write).any()) loop_carried = true;

  b.instructions = std::uint32_t(count);
  // An empty block passes as decoded, with 0 of 0 bytes; the count test further down keeps it from
  // indexing insns[-1].
  b.decoded = decoded_bytes == size;
  b.stores_or_side_effects = has_store_or_side_effect || !b.decoded;
  if (!b.decoded) {
    b.load_accesses = BlockInfo::kUnknownLoads;
    b.core_writes = kAllCoreRegisters;
    b.reads_first = b.unsure_writes_first = 0xFFFFFFFF;
  }
  if (count > 0 && b.decoded) {
    const cs_insn& last = insns[count - 1];
    const cs_arm& a = last.detail->arm;
    // Only branches with the target in the instruction qualify. BX takes it from a register, and
    // BL also changes LR.
    const bool direct_branch = (last.id == ARM_INS_B || last.id == ARM_INS_CBZ || last.id == ARM_INS_CBNZ);
    const cs_arm_op* target = nullptr;
    // CBZ and CBNZ name a register first, so the immediate is searched for rather than taken from
    // a fixed position.
    for (unsigned i = 0; i < a.op_count; ++i)
      if (a.operands[i].type == ARM_OP_IMM) target = &a.operands[i];
    b.idempotent_self_loop = direct_branch && target && std::uint32_t(target->imm) == address &&
                             !has_store_or_side_effect && !loop_carried;
  }
  if (insns) cs_free(insns, count);
  // For a 10-byte block of which 6 bytes decoded, this adds 2 cycles.
  if (!b.decoded) {
    // Undecodable bytes (data, UDF): count one cycle per halfword.
    b.cycles += (size - decoded_bytes) / 2;
  }
  return b;
}

// Recomputes each instruction's address range from the register values that reg supplies and
// returns the first one covering fault_address. The values are used as given, with no allowance
// for changes made earlier in the block. If nothing matches, the first memory instruction is the
// fallback; a block without one gives nullopt.
std::optional<std::uint32_t> CycleModel::locate_access(
    std::uint32_t block_address, const std::uint8_t* code, std::uint32_t size, std::uint32_t fault_address,
    const std::function<std::uint32_t(int capstone_reg)>& reg) const {
  cs_insn* insns = nullptr;
  const std::size_t count = cs_disasm(handle_, code, size, block_address, 0, &insns);
  std::optional<std::uint32_t> first_memory, found;
  constexpr std::uint32_t kWord = 4;
  for (std::size_t i = 0; i < count && !found; ++i) {
    const cs_insn& in = insns[i];
    const cs_arm& a = in.detail->arm;
    const Kind k = classify(in);
    const auto reg_value = [&](int r) -> std::uint32_t {
      // Thumb reads PC as the instruction's address plus 4, and literal loads round that down to a
      // word: at 0x102 the base is 0x104.
      if (r == ARM_REG_PC) return (std::uint32_t(in.address) + 4) & ~3u;
      return reg(r);
    };
    if (k == Kind::kLoadMultiple || k == Kind::kStoreMultiple || k == Kind::kFpMultiple) {
      if (!first_memory) first_memory = std::uint32_t(in.address);
      const bool implicit_sp = in.id == ARM_INS_PUSH || in.id == ARM_INS_POP || in.id == ARM_INS_VPUSH ||
                               in.id == ARM_INS_VPOP;
      const std::uint32_t base = implicit_sp ? reg(ARM_REG_SP) : reg_value(a.operands[0].reg);
      const std::uint32_t words = (k == Kind::kFpMultiple) ? fp_words(in, !implicit_sp)
                                                           : register_list_count(in, !implicit_sp);
      const std::uint32_t span = words * kWord;
      // The transfer may run up or down from the base, and the base may already have been written
      // back, so both sides are accepted. With a base of 0x20000100 and four words, the range is
      // 0x200000F0 up to but not including 0x20000110.
      if (fault_address >= base - span && fault_address < base + span) found = std::uint32_t(in.address);
      continue;
    }
    for (unsigned o = 0; o < a.op_count; ++o) {
      if (a.operands[o].type != ARM_OP_MEM) continue;
      if (!first_memory) first_memory = std::uint32_t(in.address);
      const arm_op_mem& m = a.operands[o].mem;
      std::uint32_t addr = reg_value(m.base);
      if (m.index != ARM_REG_INVALID) {
        const std::uint32_t idx = reg_value(m.index) << m.lshift;
        // Capstone marks a subtracted index register with a negative scale.
        addr = m.scale < 0 ? addr - idx : addr + idx;
      }
      // Post-indexed forms access the base address itself.
      const std::uint32_t with_disp = addr + std::uint32_t(m.disp);
      // Eight bytes covers LDRD, STRD and a D register. Narrower accesses use the same window, so
      // a match can be a few bytes off.
      constexpr std::uint32_t kMaxAccess = 8;
      if ((fault_address >= with_disp && fault_address < with_disp + kMaxAccess) ||
          (fault_address >= addr && fault_address < addr + kMaxAccess))
        found = std::uint32_t(in.address);
    }
  }
  if (insns) cs_free(insns, count);
  return found ? found : first_memory;
}

}  // namespace vboard
