// Where Unicorn 2.0.1 (QEMU 5.0's M-profile) departs from the Armv7-M
// pseudocode, the reference's result is replaced by the pseudocode's answer.
// Each correction names the instructions, what Unicorn does and what the
// manual says.
#include <cstring>

#include "vboard/cpu/reference_stepper.h"

namespace vboard::cpu {
namespace {


// The instructions whose accesses go through MemA[] (Armv7-M A3.2.1, the
// table of alignment requirements): LDM, STM, PUSH, POP, LDRD, STRD, the
// exclusives, VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP. TBB and TBH use MemU[].
bool uses_aligned_access(std::uint16_t hw1, std::uint16_t hw2, bool wide) {
  if (!wide)
    return (hw1 & 0xF000) == 0xC000      // STMIA, LDMIA
           || (hw1 & 0xFE00) == 0xB400   // PUSH
           || (hw1 & 0xFE00) == 0xBC00;  // POP
  if ((hw1 & 0xFE40) == 0xE800) return true;  // LDM, STM (IA, DB)
  if ((hw1 & 0xFE40) == 0xE840) {              // LDRD, STRD, exclusives, table branches
    const bool table_branch = (hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0x00E0) == 0x0000;
    return !table_branch;
  }
  if ((hw1 & 0xEE00) == 0xEC00 && (hw2 & 0x0E00) == 0x0A00)  // coprocessor 10/11 loads and stores
    return (hw1 & 0xFFA0) != 0xEC00;                         // but not the two-register moves
  return false;
}

}  // namespace

const char* correct_to_pseudocode(const FetchHalfword& fetch, const ArchState& before, StepResult& result) {
  std::uint16_t hw1 = 0, hw2 = 0;
  const std::uint32_t pc = before.r[ArchState::kPc] & ~1u;
  if (!fetch(pc, hw1)) return nullptr;
  const bool wide = (hw1 & 0xF800) >= 0xE800;
  if (wide && !fetch(pc + 2, hw2)) return nullptr;

  // A5.3.18: the coprocessor space for a coprocessor the core does not have
  // (all but CP10/CP11) is GenerateCoprocessorException(), the UsageFault
  // NOCP. Unicorn calls some of it UNDEFINED and runs some (its CP14/CP15).
  if (wide && (hw1 & 0xEC00) == 0xEC00) {
    const unsigned op1 = (hw1 >> 4) & 0x3F, cp = (hw2 >> 8) & 0xF;
    if ((op1 >> 1) != 0 && (op1 >> 4) != 3 && (cp & 0xE) != 0xA && result.outcome != StepOutcome::kNoCoprocessor) {
      result.outcome = StepOutcome::kNoCoprocessor;
      result.state = before;
      result.writes.clear();
      return "coprocessor instruction for an absent coprocessor";
    }
  }

  // Unicorn lets LDM, STM, LDRD, STRD, VLDR, VSTR, VLDM and VSTM (and the
  // other MemA[] users) access unaligned words; MemA[] raises the UsageFault
  // UNALIGNED whatever CCR.UNALIGN_TRP says, before the access (so also
  // where Unicorn reports the access's BusFault).
  if ((result.outcome == StepOutcome::kCompleted || result.outcome == StepOutcome::kBusFault) &&
      uses_aligned_access(hw1, hw2, wide)) {
    bool unaligned = false;
    for (const auto& r : result.reads) unaligned |= r.size >= 2 && r.address % (r.size >= 4 ? 4 : r.size) != 0;
    for (const auto& w : result.writes) unaligned |= w.size >= 2 && w.address % (w.size >= 4 ? 4 : w.size) != 0;
    if (result.outcome == StepOutcome::kBusFault && (result.fault_address & 3)) unaligned = true;
    if (unaligned) {
      result.outcome = StepOutcome::kUnaligned;
      result.state = before;
      result.writes.clear();
      return "unaligned MemA access";
    }
  }
  // CPSID f and MSR FAULTMASK set FAULTMASK only if ExecutionPriority() >
  // -1 (B5.2.1, B5.2.3): not in the NMI or HardFault handler. Unicorn sets it.
  const unsigned ipsr = before.xpsr & xpsr_bits::kIpsrMask;
  const bool sets_faultmask = (!wide && (hw1 & 0xFFF1) == 0xB671) ||
                              (wide && (hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800 && (hw2 & 0xFF) == 19);
  if (sets_faultmask && (ipsr == 2 || ipsr == 3) && result.state.faultmask != before.faultmask &&
      result.outcome == StepOutcome::kCompleted) {
    result.state.faultmask = before.faultmask;
    return "FAULTMASK set at priority -1";
  }

  // MSR MSP/PSP writes R[n]<31:2>:'00' (B5.2.3); Unicorn keeps bits 1:0.
  if (wide && (hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800 && ((hw2 & 0xFF) == 8 || (hw2 & 0xFF) == 9) &&
      result.outcome == StepOutcome::kCompleted) {
    const bool psp = (hw2 & 0xFF) == 9;
    std::uint32_t& banked = psp ? result.state.psp : result.state.msp;
    if (banked & 3) {
      const bool current = psp == ((ipsr == 0) && (before.control & 2));
      banked &= ~3u;
      if (current) result.state.r[ArchState::kSp] &= ~3u;
      return "MSR of a stack pointer keeps bits 1:0";
    }
  }

  // MSR CONTROL writes SPSEL only in Thread mode (B5.2.3); Unicorn writes
  // it in Handler mode too.
  if (wide && (hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800 && (hw2 & 0xFF) == 20 && ipsr != 0 &&
      result.outcome == StepOutcome::kCompleted && ((result.state.control ^ before.control) & 2)) {
    result.state.control = (result.state.control & ~2u) | (before.control & 2);
    return "MSR CONTROL writes SPSEL in Handler mode";
  }

  // YIELD, WFE and SEV (16- and 32-bit hints) are UNDEFINED to Unicorn;
  // on Armv7-M they execute (as NOPs on a core without an event to wait
  // for: WFE returns at once when the event register is set).
  const bool hint16 = !wide && (hw1 == 0xBF10 || hw1 == 0xBF20 || hw1 == 0xBF40);
  const bool hint32 = wide && hw1 == 0xF3AF && (hw2 == 0x8001 || hw2 == 0x8002 || hw2 == 0x8004);
  if ((hint16 || hint32) && result.outcome == StepOutcome::kUndefined &&
      (before.xpsr & (xpsr_bits::kItLowMask | xpsr_bits::kItHighMask)) == 0) {
    result.outcome = StepOutcome::kCompleted;
    result.state = before;
    result.state.r[ArchState::kPc] = pc + (wide ? 4 : 2);
    return "hint taken as UNDEFINED";
  }

  // The first FP instruction with CONTROL.FPCA clear (and FPCCR.ASPEN set)
  // creates a new FP context: ExecuteFPCheck() (B1.5.? of the v7-M manual)
  // sets FPSCR<26:22> (AHP, DN, FZ, RMode) from FPDSCR and leaves the rest.
  // Unicorn loads the whole FPSCR from FPDSCR, clearing NZCV and the
  // cumulative flags: put back what the instruction did not change.
  constexpr std::uint32_t kFpscrMode = 0x07C00000, kFpscrFlags = 0x9F;
  if (result.outcome == StepOutcome::kCompleted && !(before.control & 4) && (result.state.control & 4) &&
      (before.fpscr & ~kFpscrMode) != 0) {
    const std::uint32_t keep = before.fpscr & ~kFpscrMode;
    const bool vmsr = wide && hw1 == 0xEEE1 && (hw2 & 0x0FFF) == 0x0A10;
    const bool vmrs = wide && hw1 == 0xEEF1 && (hw2 & 0x0FFF) == 0x0A10;
    const bool vcmp = wide && (hw1 & 0xFFBE) == 0xEEB4 && (hw2 & 0x0E50) == 0x0A40;
    if (vmsr) return nullptr;
    if (vmrs) {
      const unsigned t = hw2 >> 12;
      if (t == 15)
        result.state.xpsr = (result.state.xpsr & 0x0FFFFFFF) | (keep & 0xF0000000);
      else
        result.state.r[t] = (result.state.r[t] & kFpscrMode) | keep;
      result.state.fpscr |= keep;
    } else if (vcmp) {
      result.state.fpscr |= keep & kFpscrFlags;
    } else {
      result.state.fpscr |= keep;
    }
    return "new FP context loads all of FPSCR from FPDSCR";
  }

  // BXWritePC/LoadWritePC: only in Handler mode is a branch to 0xFxxxxxxx
  // an exception return; in Thread mode it is a branch like any other.
  // Unicorn's core (Armv8-M Secure state) takes it as an exception return.
  if (result.outcome == StepOutcome::kExceptionReturn && ipsr == 0) {
    result.outcome = StepOutcome::kCompleted;
    return "branch to EXC_RETURN in Thread mode";
  }

  // MRS of CONTROL: Unicorn's Cortex-M4 runs in the Secure state of
  // Armv8-M and shows CONTROL.SFPA (bit 3) beside FPCA; on Armv7-M the bits
  // above FPCA read as zero.
  if (wide && hw1 == 0xF3EF && (hw2 & 0xF0FF) == 0x8014 && result.outcome == StepOutcome::kCompleted) {
    const unsigned d = (hw2 >> 8) & 0xF;
    if (result.state.r[d] & ~0x7u) {
      result.state.r[d] &= 0x7u;
      return "MRS CONTROL shows SFPA";
    }
  }
  return nullptr;
}

}  // namespace vboard::cpu
