// The FP decoder against capstone's, on random encodings of the CP10/CP11
// space: everything decoded names the instruction and registers capstone
// names, and no three-register single-precision arithmetic capstone accepts
// is refused.
#include <gtest/gtest.h>

#include <capstone/capstone.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "fp_insn.h"

namespace {

using namespace vboard::cpu::fp;

// Draws halfword pairs from a fixed-seed generator and gives each pair both to DecodeFp and to
// capstone. When DecodeFp accepts a pair, Expected turns the resulting FpInsn into the text
// capstone should print, with CoreName and Fmt building the operands, and the two texts are
// compared. When DecodeFp refuses a pair, capstone's mnemonic goes through
// IsThreeRegisterArithmetic, and a match counts as a failure. Refusals of other instructions pass
// without complaint.
const char* CoreName(unsigned r) {
  // The spelling has to be capstone's because operands are compared as whole strings: registers 9
  // to 12 are sb, sl, fp and ip, not r9 to r12.
  static const char* const names[] = {"r0", "r1", "r2",  "r3", "r4", "r5", "r6", "r7",
                                      "r8", "sb", "sl", "fp", "ip", "sp", "lr", "pc"};
  return names[r & 15];
}

// snprintf rather than operator+ on strings: GCC 12 warns falsely (-Wrestrict) on the latter.
template <class... A>
std::string Fmt(const char* f, A... a) {
  // Output longer than 63 characters would be cut; the longest register triple, "s31, s31, s31",
  // takes 13.
  char b[64];
  std::snprintf(b, sizeof b, f, a...);
  return b;
}

// The mnemonic capstone gives an operation (without the data-type suffix
// for the moves and conversions), and the operands where they have one
// spelling.
struct Expect {
  std::string mnemonic;  // prefix that must match
  std::string operands;  // "" = not checked
};

// Builds the expected text from the decoded fields alone, so a wrong register or flag in FpInsn
// shows up as a text mismatch. Operations with empty operands are checked by mnemonic only.
Expect Expected(const FpInsn& i) {
  const std::string dnm = Fmt("s%u, s%u, s%u", i.d, i.n, i.m), dm = Fmt("s%u, s%u", i.d, i.m);
  switch (i.op) {
    case FpOp::kVmla: return {"vmla.f32", dnm};
    case FpOp::kVmls: return {"vmls.f32", dnm};
    case FpOp::kVnmla: return {"vnmla.f32", dnm};
    case FpOp::kVnmls: return {"vnmls.f32", dnm};
    case FpOp::kVnmul: return {"vnmul.f32", dnm};
    case FpOp::kVmul: return {"vmul.f32", dnm};
    case FpOp::kVadd: return {"vadd.f32", dnm};
    case FpOp::kVsub: return {"vsub.f32", dnm};
    case FpOp::kVdiv: return {"vdiv.f32", dnm};
    case FpOp::kVfma: return {"vfma.f32", dnm};
    case FpOp::kVfms: return {"vfms.f32", dnm};
    case FpOp::kVfnma: return {"vfnma.f32", dnm};
    case FpOp::kVfnms: return {"vfnms.f32", dnm};
    case FpOp::kVmovImm: return {"vmov.f32", ""};
    case FpOp::kVmovReg: return {"vmov.f32", dm};
    case FpOp::kVabs: return {"vabs.f32", dm};
    case FpOp::kVneg: return {"vneg.f32", dm};
    case FpOp::kVsqrt: return {"vsqrt.f32", dm};
    case FpOp::kVcvtFromHalf: return {i.top ? "vcvtt.f32.f16" : "vcvtb.f32.f16", dm};
    case FpOp::kVcvtToHalf: return {i.top ? "vcvtt.f16.f32" : "vcvtb.f16.f32", dm};
    case FpOp::kVcmp:
      return {i.quiet_nan_exc ? "vcmpe.f32" : "vcmp.f32", i.with_zero ? Fmt("s%u, #0", i.d) : dm};
    case FpOp::kVcvtFromInt: return {i.is_unsigned ? "vcvt.f32.u32" : "vcvt.f32.s32", dm};
    case FpOp::kVcvtToInt:
      return {Fmt("%s.%s32.f32", i.round_zero ? "vcvt" : "vcvtr", i.is_unsigned ? "u" : "s"), dm};
    case FpOp::kVcvtFromFixed:
    case FpOp::kVcvtToFixed: {
      const std::string fixed = Fmt("%s%u", i.is_unsigned ? "u" : "s", unsigned(i.size));
      // The type name is formatted first and then placed on the side the direction calls for:
      // unsigned with size 16 gives "u16", then "vcvt.u16.f32" or "vcvt.f32.u16".
      const std::string m = Fmt(i.op == FpOp::kVcvtToFixed ? "vcvt.%s.f32" : "vcvt.f32.%s", fixed.c_str());
      // The conversion works in place, so d is printed twice. Three fraction bits print as "#3",
      // sixteen as "#0x10".
      return {m, Fmt(i.imm < 10 ? "s%u, s%u, #%u" : "s%u, s%u, #0x%x", i.d, i.d, i.imm)};  // capstone's style
    }
    case FpOp::kVmovCoreToS: return {"vmov", Fmt("s%u, %s", i.n, CoreName(i.rt))};
    case FpOp::kVmovSToCore: return {"vmov", Fmt("%s, s%u", CoreName(i.rt), i.n)};
    case FpOp::kVmov2CoreToS:
    case FpOp::kVmov2SToCore: return {"vmov", ""};
    case FpOp::kVmovCoreToScalar:
      // Here d is a single-register index, so 7 becomes d3[1]: 7 / 2 picks the double and 7 % 2
      // its upper word.
      return {"vmov.32", Fmt("d%u[%u], %s", i.d / 2u, i.d % 2u, CoreName(i.rt))};
    case FpOp::kVmovScalarToCore:
      return {"vmov.32", Fmt("%s, d%u[%u]", CoreName(i.rt), i.d / 2u, i.d % 2u)};
    case FpOp::kVmrs: return {"vmrs", Fmt("%s, fpscr", CoreName(i.rt))};
    case FpOp::kVmrsApsr: return {"vmrs", "apsr_nzcv, fpscr"};
    case FpOp::kVmsr: return {"vmsr", Fmt("fpscr, %s", CoreName(i.rt))};
    case FpOp::kVldr: return {"vldr", ""};
    case FpOp::kVstr: return {"vstr", ""};
    // The stack names apply only when base r13, direction and writeback all fit; without writeback
    // the same load is a plain vldmia.
    case FpOp::kVldm: return {i.rn == 13 && i.add && i.writeback ? "vpop" : i.add ? "vldmia" : "vldmdb", ""};
    case FpOp::kVstm: return {i.rn == 13 && !i.add && i.writeback ? "vpush" : i.add ? "vstmia" : "vstmdb", ""};
  }
  // Reached when no case matches the operation; no mnemonic starts with "?", so the comparison
  // reports it.
  return {"?", ""};
}

// Compares the whole name, so "vadd.f64" does not match and refusing double-precision arithmetic
// is not counted as a failure.
bool IsThreeRegisterArithmetic(const std::string& m) {
  static const char* const ops[] = {"vmla.f32", "vmls.f32", "vnmla.f32", "vnmls.f32", "vnmul.f32", "vmul.f32",
                                    "vadd.f32", "vsub.f32", "vdiv.f32",  "vfma.f32",  "vfms.f32",  "vfnma.f32",
                                    "vfnms.f32"};
  for (const char* o : ops)
    if (m == o) return true;
  return false;
}

TEST(FpDecode, AgreesWithCapstone) {
  csh cs;
  ASSERT_EQ(cs_open(CS_ARCH_ARM, cs_mode(CS_MODE_THUMB | CS_MODE_MCLASS), &cs), CS_ERR_OK);
  std::mt19937_64 g(13);
  int failures = 0, decoded = 0;
  // Stops after ten failures, so a systematic error does not flood the log.
  for (int k = 0; k < 400000 && failures < 10; ++k) {
    const std::uint16_t hw1 = std::uint16_t(0xEC00u | (g() & 0x3FFu));
    // Clears bits 11 to 9 and sets them to 101, leaving bit 8 random, which selects coprocessor 10
    // or 11.
    const std::uint16_t hw2 = std::uint16_t((g() & 0xF1FFu) | 0x0A00u);
    FpInsn i;
    const FpDecode d = DecodeFp(hw1, hw2, i);
    // Thumb code is a sequence of little-endian halfwords: hw1 comes first, each with its low byte
    // leading.
    const std::uint8_t bytes[4] = {std::uint8_t(hw1), std::uint8_t(hw1 >> 8), std::uint8_t(hw2), std::uint8_t(hw2 >> 8)};
    cs_insn* insn = nullptr;
    const std::size_t n = cs_disasm(cs, bytes, 4, 0x1000, 1, &insn);
    // Copied into strings before cs_free releases the record that holds the text.
    const std::string mnemonic = n ? insn[0].mnemonic : "", operands = n ? insn[0].op_str : "";
    if (n) cs_free(insn, n);
    char where[64];
    std::snprintf(where, sizeof where, "%04X %04X", hw1, hw2);
    if (d == FpDecode::kOk) {
      ++decoded;
      const Expect e = Expected(i);
      // Only the leading part of the mnemonic must match, so "vmov" also accepts a name with a
      // data-type suffix.
      if (!n || mnemonic.compare(0, e.mnemonic.size(), e.mnemonic) != 0 ||
          (!e.operands.empty() && operands != e.operands)) {
        ++failures;
        ADD_FAILURE() << where << ": decoded as " << e.mnemonic << ' ' << e.operands << ", capstone: " << mnemonic
                      << ' ' << operands;
      }
    } else if (n && IsThreeRegisterArithmetic(mnemonic)) {
      ++failures;
      ADD_FAILURE() << where << ": UNDEFINED here, capstone: " << mnemonic << ' ' << operands;
    }
  }
  cs_close(&cs);
  // Without this floor, a decoder that refused nearly everything outside the arithmetic group
  // could pass.
  EXPECT_GT(decoded, 40000);  // the sample reaches every group
}

}  // namespace
