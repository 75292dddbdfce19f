// FPv4-SP instruction decoding and execution: every single-precision
// encoding as the GNU assembler emits it for -mfpu=fpv4-sp-d16, the
// double-precision and malformed encodings that are UNDEFINED on FPv4-SP,
// and the register and memory effects of the transfers on a small core.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fp_insn.h"

namespace {

using namespace vboard::cpu::fp;
namespace fb = vboard::cpu::fpscr_bits;

// Tests DecodeFp and ExecuteFp on fixed encodings with known results. The decode tests run tables
// of halfword pairs: accepted ones are checked for operation, registers, cycles and variant flags,
// and refused ones for the right kind of refusal. The execution tests go through Exec, which
// decodes a pair and runs it on a TestCore, a plain structure that supplies registers, status
// words and a small RAM. Within one execution test the same core is kept from step to step, so
// later expectations often rest on values left by earlier instructions.
struct DecodeCase {
  std::uint16_t hw1, hw2;
  const char* text;
  FpOp op;
  // Indices count single registers, also for double operands: d3 is listed as 6, the index of its
  // low word.
  int d, n, m;  // -1: not checked
  // For the multiple transfers in the table this is one more than the number of words: {s3-s6}
  // gives 5 and {d8-d15}, sixteen words, gives 17.
  std::uint8_t cycles;
};

// Encodings from arm-none-eabi-as (Cortex-M4, fpv4-sp-d16).
const DecodeCase kDecode[] = {
    {0xEE41, 0x0A21, "vmla.f32 s1, s2, s3", FpOp::kVmla, 1, 2, 3, 3},
    {0xEE41, 0x0A61, "vmls.f32 s1, s2, s3", FpOp::kVmls, 1, 2, 3, 3},
    {0xEE51, 0x0A61, "vnmla.f32 s1, s2, s3", FpOp::kVnmla, 1, 2, 3, 3},
    {0xEE51, 0x0A21, "vnmls.f32 s1, s2, s3", FpOp::kVnmls, 1, 2, 3, 3},
    {0xEE61, 0x0A61, "vnmul.f32 s1, s2, s3", FpOp::kVnmul, 1, 2, 3, 1},
    {0xEE61, 0x0A21, "vmul.f32 s1, s2, s3", FpOp::kVmul, 1, 2, 3, 1},
    {0xEE71, 0x0A21, "vadd.f32 s1, s2, s3", FpOp::kVadd, 1, 2, 3, 1},
    {0xEE71, 0x0A61, "vsub.f32 s1, s2, s3", FpOp::kVsub, 1, 2, 3, 1},
    {0xEEC1, 0x0A21, "vdiv.f32 s1, s2, s3", FpOp::kVdiv, 1, 2, 3, 14},
    {0xEEE1, 0x0A21, "vfma.f32 s1, s2, s3", FpOp::kVfma, 1, 2, 3, 3},
    {0xEEE1, 0x0A61, "vfms.f32 s1, s2, s3", FpOp::kVfms, 1, 2, 3, 3},
    {0xEED1, 0x0A61, "vfnma.f32 s1, s2, s3", FpOp::kVfnma, 1, 2, 3, 3},
    {0xEED1, 0x0A21, "vfnms.f32 s1, s2, s3", FpOp::kVfnms, 1, 2, 3, 3},
    {0xEE7F, 0xFAEF, "vsub.f32 s31, s31, s31", FpOp::kVsub, 31, 31, 31, 1},
    {0xEEF7, 0x0A00, "vmov.f32 s1, #1.0", FpOp::kVmovImm, 1, -1, -1, 1},
    {0xEEF0, 0x0A61, "vmov.f32 s1, s3", FpOp::kVmovReg, 1, -1, 3, 1},
    {0xEEF0, 0x0AE1, "vabs.f32 s1, s3", FpOp::kVabs, 1, -1, 3, 1},
    {0xEEF1, 0x0A61, "vneg.f32 s1, s3", FpOp::kVneg, 1, -1, 3, 1},
    {0xEEF1, 0x0AE1, "vsqrt.f32 s1, s3", FpOp::kVsqrt, 1, -1, 3, 14},
    {0xEEF2, 0x0A61, "vcvtb.f32.f16 s1, s3", FpOp::kVcvtFromHalf, 1, -1, 3, 1},
    {0xEEF2, 0x0AE1, "vcvtt.f32.f16 s1, s3", FpOp::kVcvtFromHalf, 1, -1, 3, 1},
    {0xEEF3, 0x0A61, "vcvtb.f16.f32 s1, s3", FpOp::kVcvtToHalf, 1, -1, 3, 1},
    {0xEEF3, 0x0AE1, "vcvtt.f16.f32 s1, s3", FpOp::kVcvtToHalf, 1, -1, 3, 1},
    {0xEEF4, 0x0A61, "vcmp.f32 s1, s3", FpOp::kVcmp, 1, -1, 3, 1},
    {0xEEF4, 0x0AE1, "vcmpe.f32 s1, s3", FpOp::kVcmp, 1, -1, 3, 1},
    {0xEEF5, 0x0A40, "vcmp.f32 s1, #0.0", FpOp::kVcmp, 1, -1, -1, 1},
    {0xEEF5, 0x0AC0, "vcmpe.f32 s1, #0.0", FpOp::kVcmp, 1, -1, -1, 1},
    {0xEEF8, 0x0AE1, "vcvt.f32.s32 s1, s3", FpOp::kVcvtFromInt, 1, -1, 3, 1},
    {0xEEF8, 0x0A61, "vcvt.f32.u32 s1, s3", FpOp::kVcvtFromInt, 1, -1, 3, 1},
    {0xEEFD, 0x0AE1, "vcvt.s32.f32 s1, s3", FpOp::kVcvtToInt, 1, -1, 3, 1},
    {0xEEFC, 0x0AE1, "vcvt.u32.f32 s1, s3", FpOp::kVcvtToInt, 1, -1, 3, 1},
    {0xEEFD, 0x0A61, "vcvtr.s32.f32 s1, s3", FpOp::kVcvtToInt, 1, -1, 3, 1},
    {0xEEFC, 0x0A61, "vcvtr.u32.f32 s1, s3", FpOp::kVcvtToInt, 1, -1, 3, 1},
    {0xEEFE, 0x0A66, "vcvt.s16.f32 s1, s1, #3", FpOp::kVcvtToFixed, 1, -1, -1, 1},
    {0xEEFF, 0x0A66, "vcvt.u16.f32 s1, s1, #3", FpOp::kVcvtToFixed, 1, -1, -1, 1},
    {0xEEFE, 0x0AEE, "vcvt.s32.f32 s1, s1, #3", FpOp::kVcvtToFixed, 1, -1, -1, 1},
    {0xEEFF, 0x0AEE, "vcvt.u32.f32 s1, s1, #3", FpOp::kVcvtToFixed, 1, -1, -1, 1},
    {0xEEFA, 0x0A66, "vcvt.f32.s16 s1, s1, #3", FpOp::kVcvtFromFixed, 1, -1, -1, 1},
    {0xEEFB, 0x0AEE, "vcvt.f32.u32 s1, s1, #3", FpOp::kVcvtFromFixed, 1, -1, -1, 1},
    {0xEEFA, 0x0AC0, "vcvt.f32.s32 s1, s1, #32", FpOp::kVcvtFromFixed, 1, -1, -1, 1},
    {0xEEFB, 0x0A40, "vcvt.f32.u16 s1, s1, #16", FpOp::kVcvtFromFixed, 1, -1, -1, 1},
    {0xEE01, 0x2A90, "vmov s3, r2", FpOp::kVmovCoreToS, -1, 3, -1, 1},
    {0xEE11, 0x2A90, "vmov r2, s3", FpOp::kVmovSToCore, -1, 3, -1, 1},
    {0xEC45, 0x2A31, "vmov s3, s4, r2, r5", FpOp::kVmov2CoreToS, -1, -1, 3, 1},
    {0xEC55, 0x2A31, "vmov r2, r5, s3, s4", FpOp::kVmov2SToCore, -1, -1, 3, 1},
    {0xEC45, 0x2B13, "vmov d3, r2, r5", FpOp::kVmov2CoreToS, -1, -1, 6, 2},
    {0xEC55, 0x2B13, "vmov r2, r5, d3", FpOp::kVmov2SToCore, -1, -1, 6, 2},
    {0xEE23, 0x2B10, "vmov.32 d3[1], r2", FpOp::kVmovCoreToScalar, 7, -1, -1, 1},
    {0xEE33, 0x2B10, "vmov.32 r2, d3[1]", FpOp::kVmovScalarToCore, 7, -1, -1, 1},
    {0xEEF1, 0x2A10, "vmrs r2, fpscr", FpOp::kVmrs, -1, -1, -1, 1},
    {0xEEF1, 0xFA10, "vmrs APSR_nzcv, fpscr", FpOp::kVmrsApsr, -1, -1, -1, 1},
    {0xEEE1, 0x2A10, "vmsr fpscr, r2", FpOp::kVmsr, -1, -1, -1, 1},
    {0xEDD2, 0x1A02, "vldr s3, [r2, #8]", FpOp::kVldr, 3, -1, -1, 2},
    {0xED52, 0x1A02, "vldr s3, [r2, #-8]", FpOp::kVldr, 3, -1, -1, 2},
    {0xEDC2, 0x1A02, "vstr s3, [r2, #8]", FpOp::kVstr, 3, -1, -1, 2},
    {0xED92, 0x3B02, "vldr d3, [r2, #8]", FpOp::kVldr, 6, -1, -1, 2},
    {0xED82, 0x3B02, "vstr d3, [r2, #8]", FpOp::kVstr, 6, -1, -1, 2},
    {0xEDDF, 0x0A01, "vldr s1, [pc, #4]", FpOp::kVldr, 1, -1, -1, 2},
    {0xECD2, 0x1A04, "vldmia r2, {s3-s6}", FpOp::kVldm, 3, -1, -1, 5},
    {0xECF2, 0x1A04, "vldmia r2!, {s3-s6}", FpOp::kVldm, 3, -1, -1, 5},
    {0xED72, 0x1A04, "vldmdb r2!, {s3-s6}", FpOp::kVldm, 3, -1, -1, 5},
    {0xECE2, 0x1A04, "vstmia r2!, {s3-s6}", FpOp::kVstm, 3, -1, -1, 5},
    {0xED62, 0x1A04, "vstmdb r2!, {s3-s6}", FpOp::kVstm, 3, -1, -1, 5},
    {0xED2D, 0x8A10, "vpush {s16-s31}", FpOp::kVstm, 16, -1, -1, 17},
    {0xECBD, 0x8A10, "vpop {s16-s31}", FpOp::kVldm, 16, -1, -1, 17},
    {0xED2D, 0x8B10, "vpush {d8-d15}", FpOp::kVstm, 16, -1, -1, 17},
    {0xECBD, 0x8B10, "vpop {d8-d15}", FpOp::kVldm, 16, -1, -1, 17},
    {0xECB2, 0x3B06, "vldmia r2!, {d3-d5}", FpOp::kVldm, 6, -1, -1, 7},
};

// A row that fails to decode ends the test, since the fields of i would mean nothing; wrong fields
// are only recorded, so the remaining rows still run.
TEST(FpDecode, EverySinglePrecisionEncoding) {
  for (const DecodeCase& t : kDecode) {
    FpInsn i;
    ASSERT_EQ(DecodeFp(t.hw1, t.hw2, i), FpDecode::kOk) << t.text;
    // Compared as integers, so a mismatch prints operation numbers.
    EXPECT_EQ(int(i.op), int(t.op)) << t.text;
    if (t.d >= 0) {
      EXPECT_EQ(i.d, t.d) << t.text;
    }
    if (t.n >= 0) {
      EXPECT_EQ(i.n, t.n) << t.text;
    }
    if (t.m >= 0) {
      EXPECT_EQ(i.m, t.m) << t.text;
    }
    EXPECT_EQ(i.cycles, t.cycles) << t.text;
  }
}

// Covers the fields that tell apart instructions sharing one FpOp, which the table above does not
// compare.
TEST(FpDecode, FieldsOfTheVariants) {
  // One object serves every decode below, so DecodeFp must also clear flags: quiet_nan_exc is true
  // after the first call and has to be false after the second.
  FpInsn i;
  ASSERT_EQ(DecodeFp(0xEEF4, 0x0AE1, i), FpDecode::kOk);  // vcmpe
  EXPECT_TRUE(i.quiet_nan_exc);
  EXPECT_FALSE(i.with_zero);
  ASSERT_EQ(DecodeFp(0xEEF5, 0x0A40, i), FpDecode::kOk);  // vcmp #0
  EXPECT_FALSE(i.quiet_nan_exc);
  EXPECT_TRUE(i.with_zero);
  ASSERT_EQ(DecodeFp(0xEEF2, 0x0AE1, i), FpDecode::kOk);  // vcvtt
  EXPECT_TRUE(i.top);
  // Bit 7 of hw2 makes the difference in rounding: it is clear in 0x0A61 (vcvtr) and set in 0x0AE1
  // (vcvt, towards zero).
  ASSERT_EQ(DecodeFp(0xEEFC, 0x0A61, i), FpDecode::kOk);  // vcvtr.u32
  EXPECT_TRUE(i.is_unsigned);
  EXPECT_FALSE(i.round_zero);
  ASSERT_EQ(DecodeFp(0xEEFD, 0x0AE1, i), FpDecode::kOk);  // vcvt.s32
  EXPECT_FALSE(i.is_unsigned);
  EXPECT_TRUE(i.round_zero);
  ASSERT_EQ(DecodeFp(0xEEF8, 0x0A61, i), FpDecode::kOk);  // vcvt.f32.u32
  EXPECT_TRUE(i.is_unsigned);
  // The encoding holds the size minus the fraction bits. Here the five-bit field is 13, so imm
  // must come out as 16 - 13 = 3.
  ASSERT_EQ(DecodeFp(0xEEFE, 0x0A66, i), FpDecode::kOk);  // vcvt.s16.f32 #3
  EXPECT_EQ(i.size, 16);
  EXPECT_EQ(i.imm, 3u);
  EXPECT_FALSE(i.is_unsigned);
  // A zero field is the other end of the range: 32 - 0 gives 32 fraction bits.
  ASSERT_EQ(DecodeFp(0xEEFA, 0x0AC0, i), FpDecode::kOk);  // vcvt.f32.s32 #32
  EXPECT_EQ(i.size, 32);
  EXPECT_EQ(i.imm, 32u);
  ASSERT_EQ(DecodeFp(0xEEF7, 0x0A00, i), FpDecode::kOk);  // vmov #1.0
  // The immediate is already expanded to the single-precision bit pattern, 1.0 being 0x3F800000,
  // not left as the eight encoded bits.
  EXPECT_EQ(i.imm, 0x3F800000u);
  ASSERT_EQ(DecodeFp(0xEC55, 0x2A31, i), FpDecode::kOk);  // vmov r2, r5, s3, s4
  EXPECT_EQ(i.rt, 2);
  EXPECT_EQ(i.rt2, 5);
  // The offset is kept as a positive byte count, with its sign in add: the encoded 2 words become
  // 8 and add is false.
  ASSERT_EQ(DecodeFp(0xED52, 0x1A02, i), FpDecode::kOk);  // vldr [r2, #-8]
  EXPECT_FALSE(i.add);
  EXPECT_EQ(i.imm, 8u);
  EXPECT_EQ(i.rn, 2);
  // count is in words, not doubles, so eight double registers give 16.
  ASSERT_EQ(DecodeFp(0xED2D, 0x8B10, i), FpDecode::kOk);  // vpush {d8-d15}
  EXPECT_EQ(i.count, 16);
  EXPECT_TRUE(i.writeback);
  EXPECT_FALSE(i.add);
  ASSERT_EQ(DecodeFp(0xECD2, 0x1A04, i), FpDecode::kOk);  // vldmia r2
  EXPECT_FALSE(i.writeback);
}

// The cases cover double-precision arithmetic, registers beyond s31 or d15, sp or pc where they
// are not allowed, empty or odd register lists, and bit patterns with no instruction.
TEST(FpDecode, UndefinedOnFpv4Sp) {
  struct Case {
    std::uint16_t hw1, hw2;
    const char* text;
  } const cases[] = {
      {0xEE32, 0x1B03, "vadd.f64 d1, d2, d3"},
      {0xEEB1, 0x1BC2, "vsqrt.f64 d1, d2"},
      {0xEEB4, 0x1B42, "vcmp.f64 d1, d2"},
      {0xEEB7, 0x1B00, "vmov.f64 d1, #1.0"},
      {0xEEB7, 0x1AE1, "vcvt.f64.f32 d1, s3"},
      {0xEEF7, 0x0BC3, "vcvt.f32.f64 s1, d3"},
      {0xEEFD, 0x0BC2, "vcvt.s32.f64 s1, d2"},
      {0xEDD2, 0x0B00, "vldr d16, [r2]"},
      {0xEE00, 0x2B90, "vmov.32 d16[0], r2"},
      {0xED6D, 0x0B02, "vpush {d16}"},
      {0xEEF0, 0x2A10, "vmrs r2, fpsid"},
      {0xEEF7, 0x2A10, "vmrs r2, mvfr0"},
      {0xEEF1, 0xDA10, "vmrs sp, fpscr"},
      {0xEEE1, 0xFA10, "vmsr fpscr, pc"},
      {0xEE11, 0xFA90, "vmov pc, s3"},
      {0xEC55, 0x2A3F, "vmov r2, r5, s31, s32"},
      {0xEC52, 0x2A31, "vmov r2, r2, s3, s4"},
      {0xEDCF, 0x1A02, "vstr s3, [pc, #8]"},
      {0xECDF, 0x1A04, "vldmia pc, {s3-s6}"},
      {0xECD2, 0x1A00, "vldmia r2, {} (no registers)"},
      {0xECD2, 0xFA02, "vldmia r2, {s31-s32}"},
      {0xECB2, 0x3B07, "fldmiax r2!, {d3-d5}"},
      {0xEDF2, 0x1A04, "P = U = W = 1"},
      {0xEEC1, 0x0A61, "vdiv with op = 1"},
      {0xEEFF, 0x0A68, "vcvt.u16.f32 #-1 (imm5 = 17)"},
      {0xEEF5, 0x0A41, "vcmp.f32 s1, #0 with Vm = 1"},
      {0xEEF9, 0x0A61, "opc2 = 1001"},
      {0xFE71, 0x0A21, "vadd with T = 1"},
      {0xEF71, 0x0A21, "hw1 = 1110 1111"},
  };
  for (const Case& t : cases) {
    FpInsn i;
    // Checked apart from the decode result: the pair must be claimed as FP space and only then
    // refused, so kNotFp would be a wrong answer here.
    ASSERT_TRUE(IsFpSpace(t.hw1, t.hw2)) << t.text;
    EXPECT_EQ(DecodeFp(t.hw1, t.hw2, i), FpDecode::kUndefined) << t.text;
  }
  FpInsn i;
  // Coprocessor 9 and an ordinary push lie outside the FP space, and the answer must differ from
  // kUndefined.
  EXPECT_EQ(DecodeFp(0xEE00, 0x0910, i), FpDecode::kNotFp);  // mcr p9
  EXPECT_EQ(DecodeFp(0xE92D, 0x4000, i), FpDecode::kNotFp);  // push.w {lr}
}

// A small core: sixteen registers, S0-S31, FPSCR, xPSR and 64 bytes of RAM
// at 0x1000 (anything else is a bus fault).
struct TestCore {
  std::uint32_t regs[16] = {};
  std::uint32_t sregs[32] = {};
  std::uint32_t fpscr_ = 0, xpsr_ = 0;
  std::uint8_t ram[64] = {};
  // Addresses of successful stores in the order they were made; a refused store leaves no entry.
  std::vector<std::uint32_t> writes;

  std::uint32_t& r(unsigned i) { return regs[i]; }
  std::uint32_t* s() { return sregs; }
  std::uint32_t& fpscr() { return fpscr_; }
  // Takes the flags in the low four bits of f and keeps the other 28 bits of xPSR: f = 0xF on
  // 0x01000000 gives 0xF1000000.
  void set_apsr_nzcv(std::uint32_t f) { xpsr_ = (xpsr_ & 0x0FFFFFFFu) | (f << 28); }
  // The last word that fits starts at 0x103C; 0x1040 is refused. Alignment is not examined here,
  // so an unaligned result in the tests has to come from ExecuteFp.
  bool read32(std::uint32_t a, std::uint32_t& v) {
    if (a < 0x1000 || a + 4 > 0x1040) return false;
    std::memcpy(&v, ram + (a - 0x1000), 4);
    return true;
  }
  bool write32(std::uint32_t a, std::uint32_t v) {
    if (a < 0x1000 || a + 4 > 0x1040) return false;
    std::memcpy(ram + (a - 0x1000), &v, 4);
    writes.push_back(a);
    return true;
  }
  std::uint32_t word(std::uint32_t a) {
    std::uint32_t v;
    read32(a, v);
    return v;
  }
};

// pc is the address of the instruction itself, not the value the instruction reads as PC. The
// fault address is dropped, so a test that needs it calls ExecuteFp directly.
FpResult Exec(TestCore& c, std::uint16_t hw1, std::uint16_t hw2, std::uint32_t pc = 0x100) {
  FpInsn i;
  // An ASSERT macro cannot be used in a function that returns a value, so a decode failure is
  // recorded and execution still goes ahead.
  EXPECT_EQ(DecodeFp(hw1, hw2, i), FpDecode::kOk);
  std::uint32_t fault = 0;
  return ExecuteFp(i, pc, c, fault);
}

TEST(FpExecute, LoadStoreMultipleAndWriteback) {
  TestCore c;
  // Each register holds its own number in the low bits, so a value found in RAM tells which
  // register it came from.
  for (unsigned k = 0; k < 32; ++k) c.sregs[k] = 0xA0000000u + k;
  // One past the end of RAM, as for an empty full-descending stack: four words then fill 0x1030 to
  // 0x103F.
  c.regs[13] = 0x1040;
  ASSERT_EQ(Exec(c, 0xED2D, 0x8B04), FpResult::kOk);  // vpush {d8-d9}
  EXPECT_EQ(c.regs[13], 0x1030u);
  EXPECT_EQ(c.word(0x1030), 0xA0000010u);  // S16 (low word of D8) at the lowest address
  EXPECT_EQ(c.word(0x103C), 0xA0000013u);
  // Although the push moves the base down, the stores themselves must run upwards.
  EXPECT_EQ(c.writes, (std::vector<std::uint32_t>{0x1030, 0x1034, 0x1038, 0x103C}));
  // Cleared so that the values checked after the pop can only have come from memory.
  for (unsigned k = 16; k < 20; ++k) c.sregs[k] = 0;
  ASSERT_EQ(Exec(c, 0xECBD, 0x8B04), FpResult::kOk);  // vpop {d8-d9}
  EXPECT_EQ(c.regs[13], 0x1040u);
  EXPECT_EQ(c.sregs[16], 0xA0000010u);
  EXPECT_EQ(c.sregs[19], 0xA0000013u);

  // Decrement-before reads the four words from 0x1000 to 0x100F and leaves the base at the lowest,
  // 0x1010 - 16 = 0x1000.
  c.regs[2] = 0x1010;
  ASSERT_EQ(Exec(c, 0xED72, 0x1A04), FpResult::kOk);  // vldmdb r2!, {s3-s6}
  EXPECT_EQ(c.regs[2], 0x1000u);
  c.regs[2] = 0x1000;
  ASSERT_EQ(Exec(c, 0xECD2, 0x1A04), FpResult::kOk);  // vldmia r2, {s3-s6}: no writeback
  EXPECT_EQ(c.regs[2], 0x1000u);
  // The same four words with writeback move the base up by 16, unlike the load just before.
  ASSERT_EQ(Exec(c, 0xECE2, 0x1A04), FpResult::kOk);  // vstmia r2!, {s3-s6}
  EXPECT_EQ(c.regs[2], 0x1010u);
}

TEST(FpExecute, FaultsLeaveRegistersAndBase) {
  TestCore c;
  c.regs[2] = 0x1038;  // the third word of four is outside RAM
  // Non-zero values matter: RAM is all zeros, so a partial load of s3 or s4 would show.
  for (unsigned k = 0; k < 32; ++k) c.sregs[k] = k;
  FpInsn i;
  ASSERT_EQ(DecodeFp(0xECF2, 0x1A04, i), FpDecode::kOk);  // vldmia r2!, {s3-s6}
  std::uint32_t fault = 0;
  EXPECT_EQ(ExecuteFp(i, 0, c, fault), FpResult::kBusFault);
  // The words at 0x1038 and 0x103C can be read; the fault address is that of the first word that
  // cannot, not the base.
  EXPECT_EQ(fault, 0x1040u);
  EXPECT_EQ(c.regs[2], 0x1038u);
  // s3 and s4 belong to the two words that were readable, so a load must not commit registers
  // until the whole transfer has succeeded.
  EXPECT_EQ(c.sregs[3], 3u);
  EXPECT_EQ(c.sregs[4], 4u);

  c.regs[2] = 0x1002;  // VLDR/VSTR/VLDM need word alignment whatever CCR says
  // The address is 0x1002 + 8 = 0x100A, which lies inside RAM, so only the alignment can be the
  // cause.
  EXPECT_EQ(Exec(c, 0xEDD2, 0x1A02), FpResult::kUnaligned);
  EXPECT_EQ(Exec(c, 0xECE2, 0x1A04), FpResult::kUnaligned);
  EXPECT_EQ(c.regs[2], 0x1002u);
}

TEST(FpExecute, LiteralAndDoubleLoads) {
  TestCore c;
  // Only the lowest byte of each word is set; read as little-endian words they are 0x11 and 0x22.
  c.ram[0x10] = 0x11;
  c.ram[0x14] = 0x22;
  // vldr s1, [pc, #4] at 0x100A: base Align(0x100E, 4) = 0x100C, address 0x1010.
  ASSERT_EQ(Exec(c, 0xEDDF, 0x0A01, 0x100A), FpResult::kOk);
  EXPECT_EQ(c.sregs[1], 0x11u);
  // 0x1008 + 8 reaches the same word as the literal load; the low half of d3 goes to S6 and the
  // next word to S7.
  c.regs[2] = 0x1008;
  ASSERT_EQ(Exec(c, 0xED92, 0x3B02), FpResult::kOk);  // vldr d3, [r2, #8]
  EXPECT_EQ(c.sregs[6], 0x11u);
  EXPECT_EQ(c.sregs[7], 0x22u);
}

TEST(FpExecute, TransfersAndStatus) {
  TestCore c;
  c.regs[2] = 0x11111111;
  c.regs[5] = 0x55555555;
  ASSERT_EQ(Exec(c, 0xEC45, 0x2B13), FpResult::kOk);  // vmov d3, r2, r5
  EXPECT_EQ(c.sregs[6], 0x11111111u);
  EXPECT_EQ(c.sregs[7], 0x55555555u);
  c.regs[2] = 0xCAFE;
  ASSERT_EQ(Exec(c, 0xEE23, 0x2B10), FpResult::kOk);  // vmov.32 d3[1], r2
  EXPECT_EQ(c.sregs[7], 0xCAFEu);
  // s3 and s4 are still zero here, so r2 and r5 are cleared before the same transfer is repeated
  // with distinct values.
  ASSERT_EQ(Exec(c, 0xEC55, 0x2A31), FpResult::kOk);  // vmov r2, r5, s3, s4
  c.sregs[3] = 0x33;
  c.sregs[4] = 0x44;
  ASSERT_EQ(Exec(c, 0xEC55, 0x2A31), FpResult::kOk);
  EXPECT_EQ(c.regs[2], 0x33u);
  EXPECT_EQ(c.regs[5], 0x44u);

  // With all bits written, what FPSCR keeps is exactly the writable mask; the reserved bits must
  // be dropped.
  c.regs[2] = 0xFFFFFFFF;
  ASSERT_EQ(Exec(c, 0xEEE1, 0x2A10), FpResult::kOk);  // vmsr fpscr, r2
  EXPECT_EQ(c.fpscr_, fb::kWritableMask);
  // A bit outside the flags is set beforehand to show that the transfer replaces only the top four
  // bits of xPSR.
  c.xpsr_ = 0x01000000;
  ASSERT_EQ(Exec(c, 0xEEF1, 0xFA10), FpResult::kOk);  // vmrs APSR_nzcv, fpscr
  EXPECT_EQ(c.xpsr_, 0xF1000000u);
  ASSERT_EQ(Exec(c, 0xEEF1, 0x2A10), FpResult::kOk);  // vmrs r2, fpscr
  EXPECT_EQ(c.regs[2], fb::kWritableMask);

  c.fpscr_ = 0;
  c.sregs[1] = 0x3F800000;
  // A quiet NaN: vcmpe signals an invalid operation for it, where plain vcmp would not.
  c.sregs[3] = 0x7FC00000;
  ASSERT_EQ(Exec(c, 0xEEF4, 0x0AE1), FpResult::kOk);  // vcmpe s1, s3: unordered, IOC
  EXPECT_EQ(c.fpscr_, 0x30000000u | fb::kIoc);
  // 1.0 against zero sets only C, so the flags are replaced, while the exception bit from the
  // previous compare stays because it is cumulative.
  ASSERT_EQ(Exec(c, 0xEEF5, 0x0A40), FpResult::kOk);  // vcmp s1, #0: greater
  EXPECT_EQ(c.fpscr_, 0x20000000u | fb::kIoc);
}

TEST(FpExecute, ConversionsUseTheRightHalfAndRegister) {
  TestCore c;
  c.sregs[3] = 0x3C00C000;  // top half 1.0, bottom half -2.0
  ASSERT_EQ(Exec(c, 0xEEF2, 0x0AE1), FpResult::kOk);  // vcvtt.f32.f16 s1, s3
  EXPECT_EQ(c.sregs[1], 0x3F800000u);
  ASSERT_EQ(Exec(c, 0xEEF2, 0x0A61), FpResult::kOk);  // vcvtb.f32.f16 s1, s3
  EXPECT_EQ(c.sregs[1], 0xC0000000u);
  // A recognisable old value: writing the top half must leave 0x5678 below it.
  c.sregs[1] = 0x12345678;
  c.sregs[3] = 0x3F800000;
  ASSERT_EQ(Exec(c, 0xEEF3, 0x0AE1), FpResult::kOk);  // vcvtt.f16.f32 s1, s3: only the top half
  EXPECT_EQ(c.sregs[1], 0x3C005678u);
  // The top half still holds 0x3C00 from the previous step, so both halves now contain 1.0.
  ASSERT_EQ(Exec(c, 0xEEF3, 0x0A61), FpResult::kOk);  // vcvtb.f16.f32 s1, s3
  EXPECT_EQ(c.sregs[1], 0x3C003C00u);

  // Three fraction bits scale by 8, so -1.5 becomes -12; converting back divides by 8 and restores
  // the starting pattern.
  c.sregs[1] = 0xBFC00000;  // -1.5
  ASSERT_EQ(Exec(c, 0xEEFE, 0x0A66), FpResult::kOk);  // vcvt.s16.f32 s1, s1, #3
  EXPECT_EQ(c.sregs[1], 0xFFFFFFF4u);                  // -12, sign-extended
  ASSERT_EQ(Exec(c, 0xEEFA, 0x0A66), FpResult::kOk);  // vcvt.f32.s16 s1, s1, #3
  EXPECT_EQ(c.sregs[1], 0xBFC00000u);

  // Rounding towards plus infinity turns 1.5 into 2, while truncation gives 1, so the two
  // conversions below must differ.
  c.fpscr_ = 1u << fb::kRModeShift;  // RP
  c.sregs[3] = 0x3FC00000;           // 1.5
  ASSERT_EQ(Exec(c, 0xEEFD, 0x0A61), FpResult::kOk);  // vcvtr.s32.f32: FPSCR mode
  EXPECT_EQ(c.sregs[1], 2u);
  // The rounding mode in FPSCR is unchanged, so a result of 1 shows that this form ignores it.
  ASSERT_EQ(Exec(c, 0xEEFD, 0x0AE1), FpResult::kOk);  // vcvt.s32.f32: towards zero
  EXPECT_EQ(c.sregs[1], 1u);
}

}  // namespace
