// Reports of one step: the instruction disassembled (capstone), the state
// and the differences between two results of the same step.
#include <capstone/capstone.h>

#include <cstdio>
#include <sstream>

#include "vboard/cpu/reference_stepper.h"

namespace vboard::cpu {
namespace {

std::string hex(std::uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// The active stack pointer's banked copy is SP itself; compare it once.
ArchState normalised(ArchState s) {
  // PSP is active only in Thread mode (IPSR 0) with SPSEL set. With SP 0x20001000 and an
  // out-of-date psp of 0x20000FF8, psp becomes 0x20001000, so a side that does not update the
  // banked copy still compares equal.
  const bool psp = (s.xpsr & xpsr_bits::kIpsrMask) == 0 && (s.control & 2);
  (psp ? s.psp : s.msp) = s.r[ArchState::kSp];
  return s;
}

// Equal values add nothing, so the report holds only the lines that differ.
void diff_field(std::ostringstream& o, const char* name, std::uint32_t ref, std::uint32_t got) {
  if (ref != got) o << "  " << name << ": reference " << hex(ref) << ", tested " << hex(got) << "\n";
}

// Every field compare_results reports, compared at once: the lockstep engine
// asks after every instruction, and nearly always nothing differs.
bool same_fields(const ArchState& a, const ArchState& b) {
  // A field added to the report in compare_results() must be added here too; otherwise a
  // difference in that field alone would return the empty string.
  for (unsigned i = 0; i < 16; ++i)
    if (a.r[i] != b.r[i]) return false;
  for (unsigned i = 0; i < 32; ++i)
    if (a.s[i] != b.s[i]) return false;
  return a.xpsr == b.xpsr && a.msp == b.msp && a.psp == b.psp && a.primask == b.primask &&
         a.basepri == b.basepri && a.faultmask == b.faultmask && a.control == b.control && a.fpscr == b.fpscr;
}

}  // namespace

std::string describe_writes(const std::vector<MemoryWrite>& w) {
  std::ostringstream o;
  if (w.empty()) return "    (none)\n";
  // The value is printed with eight digits whatever the size: a one-byte store of 0x7F shows as
  // 0000007F.
  for (const auto& x : w) o << "    [" << hex(x.address) << "] <- " << hex(x.value) << " (" << x.size << " bytes)\n";
  return o.str();
}

// Lists up to count instructions, reading code through the callback, and ends early at the first
// address that cannot be fetched.
std::string disassemble(const FetchHalfword& fetch, std::uint32_t address, unsigned count) {
  csh h;
  if (cs_open(CS_ARCH_ARM, cs_mode(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK) return "(no disassembler)";
  std::ostringstream o;
  // Accepts an address with the Thumb bit set: 0x08000101 is listed from 0x08000100.
  std::uint32_t at = address & ~1u;
  for (unsigned i = 0; i < count; ++i) {
    std::uint16_t hw[2] = {};
    if (!fetch(at, hw[0])) break;
    const bool wide = (hw[0] & 0xF800) >= 0xE800;
    if (wide) fetch(at + 2, hw[1]);
    // Capstone takes bytes in memory order, so each halfword is split low byte first: 0xF3BF
    // 0x8F2F becomes BF F3 2F 8F.
    const std::uint8_t bytes[4] = {std::uint8_t(hw[0]), std::uint8_t(hw[0] >> 8), std::uint8_t(hw[1]),
                                   std::uint8_t(hw[1] >> 8)};
    const unsigned len = wide ? 4 : 2;
    cs_insn* insn = nullptr;
    const std::size_t n = cs_disasm(h, bytes, len, at, 1, &insn);
    // Both encodings print nine characters, the narrow one padded with five spaces, so the
    // mnemonics line up.
    char enc[16];
    if (wide)
      std::snprintf(enc, sizeof enc, "%04X %04X", bytes[1] << 8 | bytes[0], bytes[3] << 8 | bytes[2]);
    else
      std::snprintf(enc, sizeof enc, "%04X     ", bytes[1] << 8 | bytes[0]);
    o << "  " << hex(at) << ":  " << enc << "  ";
    if (n) o << insn[0].mnemonic << " " << insn[0].op_str;
    else o << "(capstone: no decoding)";
    o << "\n";
    // Capstone allocates the instruction only when it decodes one, so there is something to free
    // only if n is not zero.
    if (n) cs_free(insn, n);
    // The length comes from the first halfword, not from capstone, so the listing continues past
    // an encoding it cannot decode.
    at += len;
  }
  cs_close(&h);
  return o.str();
}

std::string describe(const ArchState& s) {
  std::ostringstream o;
  for (unsigned i = 0; i < 16; ++i) {
    static const char* names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                    "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    char b[24];
    std::snprintf(b, sizeof b, "%4s=%08X", names[i], s.r[i]);
    o << b << ((i % 4 == 3) ? "\n" : " ");
  }
  o << "  xpsr=" << hex(s.xpsr) << " msp=" << hex(s.msp) << " psp=" << hex(s.psp) << " primask=" << s.primask
    << " basepri=" << hex(s.basepri) << " faultmask=" << s.faultmask << " control=" << s.control << "\n";
  for (unsigned i = 0; i < 32; ++i) {
    char b[24];
    // The register number is padded to two places, so s5 and s15 take the same width and the eight
    // columns stay aligned.
    std::snprintf(b, sizeof b, "%4s%-2u=%08X", "s", i, s.s[i]);
    o << b << ((i % 8 == 7) ? "\n" : " ");
  }
  o << "  fpscr=" << hex(s.fpscr) << "\n";
  return o.str();
}

// Returns an empty string when the results agree. Outcomes are compared first, and a mismatch
// there is reported alone. The logged reads and the fault address are not compared.
std::string compare_results(const StepResult& reference, const StepResult& tested) {
  if (reference.outcome != tested.outcome)
    return std::string("  outcome: reference ") + to_string(reference.outcome) + ", tested " +
           to_string(tested.outcome) + "\n";
  if (reference.outcome != StepOutcome::kCompleted && reference.outcome != StepOutcome::kSupervisorCall &&
      reference.outcome != StepOutcome::kBreakpoint && reference.outcome != StepOutcome::kExceptionReturn)
    return "";  // a fault: the state is the exception entry's business
  const ArchState a = normalised(reference.state), b = normalised(tested.state);
  // Stores are compared in order, so the same stores in another sequence count as a difference.
  // Returning here also avoids building a stream for each matching step.
  if (same_fields(a, b) && reference.writes == tested.writes) return "";
  std::ostringstream o;
  static const char* names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                  "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  for (unsigned i = 0; i < 16; ++i) diff_field(o, names[i], a.r[i], b.r[i]);
  diff_field(o, "xpsr", a.xpsr, b.xpsr);
  diff_field(o, "msp", a.msp, b.msp);
  diff_field(o, "psp", a.psp, b.psp);
  diff_field(o, "primask", a.primask, b.primask);
  diff_field(o, "basepri", a.basepri, b.basepri);
  diff_field(o, "faultmask", a.faultmask, b.faultmask);
  diff_field(o, "control", a.control, b.control);
  for (unsigned i = 0; i < 32; ++i) {
    char n[8];
    std::snprintf(n, sizeof n, "s%u", i);
    diff_field(o, n, a.s[i], b.s[i]);
  }
  diff_field(o, "fpscr", a.fpscr, b.fpscr);
  if (reference.writes != tested.writes)
    o << "  memory writes differ:\n   reference:\n" << describe_writes(reference.writes) << "   tested:\n"
      << describe_writes(tested.writes);
  return o.str();
}

}  // namespace vboard::cpu
