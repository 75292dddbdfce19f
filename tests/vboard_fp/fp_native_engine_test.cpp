// The FP group inside the native engine, through the engine seam: the CPACR
// check (NOCP for every CP10/CP11 encoding, before UNDEFINED), double
// precision UNDEFINED, ExecuteFPCheck's new FP context (CONTROL.FPCA and
// FPSCR's mode from FPDSCR under FPCCR.ASPEN), VMRS to APSR, faults of FP
// loads, the cycles charged per instruction, the engine's inline FP paths
// against the pseudocode's integer arithmetic, and the inline paths of the
// multiple transfers (core and FP) against the general ones.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "fp_arith.h"

#include "vboard/cpu/engine.h"
#include "vboard/cycle_model.h"
#include "vboard/system_control.h"

namespace {

using namespace vboard;
using cpu::Reg;
using cpu::Stop;
namespace fb = cpu::fpscr_bits;

constexpr std::uint32_t kCode = 0x08000000, kRam = 0x20000000;
constexpr std::uint32_t kFpca = 1u << 2;

class Host : public cpu::EngineHost {
 public:
  const BlockInfo& block_start(std::uint32_t address, std::uint32_t size) override {
    info_.address = address;
    info_.size = size;
    return info_;
  }
  void retire(std::uint64_t, std::uint64_t c) override { cycles += c; }
  bool fp_access_enabled() const override { return fp_access; }
  bool unaligned_trap() const override { return false; }
  bool divide_by_zero_trap() const override { return false; }
  bool fp_automatic_preservation() const override { return aspen; }
  std::uint32_t fp_default_status() const override { return fpdscr; }

  bool fp_access = true, aspen = true;
  std::uint32_t fpdscr = 0;
  std::uint64_t cycles = 0;

 private:
  BlockInfo info_;
};

struct Fixture {
  std::vector<std::uint8_t> code = std::vector<std::uint8_t>(0x1000), ram = std::vector<std::uint8_t>(0x1000);
  std::unique_ptr<cpu::ExecutionEngine> e = cpu::make_engine(cpu::EngineKind::kNative);
  Host host;

  explicit Fixture(std::initializer_list<std::uint16_t> halfwords) {
    std::size_t i = 0;
    for (std::uint16_t h : halfwords) {
      std::memcpy(code.data() + i, &h, 2);
      i += 2;
    }
    e->map_memory(kCode, 0x1000, code.data(), false);
    e->map_memory(kRam, 0x1000, ram.data(), true);
    e->set_reg(Reg::kMsp, kRam + 0x800);
    e->set_reg(Reg::kControl, kFpca);
    e->set_reg(Reg::kPc, kCode);
  }
  cpu::StopInfo step(unsigned n = 1) { return e->run(host, n); }
};

TEST(FpNativeEngine, CpacrDenialIsNocpEvenForUndefinedEncodings) {
  for (const auto& insn : {std::pair<std::uint16_t, std::uint16_t>{0xEE71, 0x0A21},  // vadd.f32
                           {0xEE32, 0x1B03},                                          // vadd.f64
                           {0xEDD2, 0x1A02}}) {                                       // vldr
    Fixture f{insn.first, insn.second};
    f.host.fp_access = false;
    const cpu::StopInfo s = f.step();
    EXPECT_EQ(s.stop, Stop::kUsageFault);
    EXPECT_EQ(s.value, fault_status::kNoCp) << std::hex << insn.first;
    EXPECT_EQ(f.e->reg(Reg::kPc), kCode);
  }
  Fixture f{0xEE32, 0x1B03};  // vadd.f64 with access: UNDEFINSTR
  const cpu::StopInfo s = f.step();
  EXPECT_EQ(s.stop, Stop::kUsageFault);
  EXPECT_EQ(s.value, fault_status::kUndefInstr);
}

// An FP store can write CPACR: the FP instruction after it in the same
// block asks for the access again and takes NOCP once it is withdrawn; with
// the store to SRAM the same instructions run through.
TEST(FpNativeEngine, AnFpStoreToCpacrIsSeenByTheNextFpInstruction) {
  struct Scs : cpu::MmioHandler {
    Host* host = nullptr;
    std::uint32_t mmio_read(std::uint32_t, unsigned) override { return 0; }
    void mmio_write(std::uint32_t address, std::uint32_t, unsigned) override {
      if (address == 0xE000ED88) host->fp_access = false;  // CPACR: CP10/CP11 denied
    }
  };
  for (const bool to_cpacr : {true, false}) {
    // vmov.f32 s4, s5; vstr s0, [r0]; vadd.f32 s0, s1, s2; b .
    Fixture f{0xEEB0, 0x2A62, 0xED80, 0x0A00, 0xEE30, 0x0A81, 0xE7FE};
    Scs scs;
    scs.host = &f.host;
    f.e->map_mmio(0xE000E000, 0x1000, &scs);
    f.e->set_reg(Reg::kR0, to_cpacr ? 0xE000ED88 : kRam + 0x100);
    f.e->set_reg(cpu::reg_s(1), 0x3F800000);  // 1.0f
    f.e->set_reg(cpu::reg_s(2), 0x40000000);  // 2.0f
    const cpu::StopInfo s = f.step(3);
    if (to_cpacr) {
      EXPECT_EQ(s.stop, Stop::kUsageFault);
      EXPECT_EQ(s.value, fault_status::kNoCp);
      EXPECT_EQ(f.e->reg(Reg::kPc), kCode + 8);
    } else {
      EXPECT_EQ(s.stop, Stop::kInstructionLimit);
      EXPECT_EQ(f.e->reg(cpu::reg_s(0)), 0x40400000u);  // 3.0f
    }
  }
}

TEST(FpNativeEngine, FirstFpInstructionCreatesTheContext) {
  const std::uint32_t mode = fb::kFz | (3u << fb::kRModeShift);
  {
    Fixture f{0xEE71, 0x0A21};  // vadd.f32 s1, s2, s3
    f.e->set_reg(Reg::kControl, 0);
    f.e->set_reg(Reg::kFpscr, 0xA0000000u | fb::kDn | fb::kIxc);
    f.host.fpdscr = mode;
    f.step();
    EXPECT_EQ(f.e->reg(Reg::kControl) & kFpca, kFpca);
    EXPECT_EQ(f.e->reg(Reg::kFpscr), 0xA0000000u | mode | fb::kIxc);  // flags and NZCV kept
  }
  {
    Fixture f{0xEE71, 0x0A21};  // FPCA already set: FPSCR untouched
    f.e->set_reg(Reg::kFpscr, fb::kDn);
    f.host.fpdscr = mode;
    f.step();
    EXPECT_EQ(f.e->reg(Reg::kFpscr), fb::kDn);
  }
  {
    Fixture f{0xEE71, 0x0A21};  // ASPEN clear: no context is created
    f.e->set_reg(Reg::kControl, 0);
    f.host.aspen = false;
    f.host.fpdscr = mode;
    f.step();
    EXPECT_EQ(f.e->reg(Reg::kControl) & kFpca, 0u);
    EXPECT_EQ(f.e->reg(Reg::kFpscr), 0u);
  }
}

TEST(FpNativeEngine, ArithmeticCompareAndApsrTransfer) {
  // vdiv.f32 s1, s2, s3; vcmp.f32 s1, #0; vmrs APSR_nzcv, fpscr
  Fixture f{0xEEC1, 0x0A21, 0xEEF5, 0x0A40, 0xEEF1, 0xFA10};
  f.e->set_reg(cpu::reg_s(2), 0xBF800000);  // -1
  f.e->set_reg(cpu::reg_s(3), 0x40400000);  // 3
  f.step(3);
  EXPECT_EQ(f.e->reg(cpu::reg_s(1)), 0xBEAAAAABu);
  EXPECT_EQ(f.e->reg(Reg::kFpscr), 0x80000000u | fb::kIxc);
  EXPECT_EQ(f.e->reg(Reg::kApsr) >> 28, 0x8u);  // N from the compare
  EXPECT_EQ(f.host.cycles, std::uint64_t(cycle_costs::kFpDivideSqrt + 2 * cycle_costs::kFpAlu));
}

TEST(FpNativeEngine, PushPopAndFaultingLoads) {
  // vpush {d8-d9}; vpop {s16-s19}; vldr s3, [r2]
  Fixture f{0xED2D, 0x8B04, 0xECBD, 0x8A04, 0xED92, 0x1A00};
  for (unsigned i = 16; i < 20; ++i) f.e->set_reg(cpu::reg_s(i), 0x100 + i);
  f.step(1);
  EXPECT_EQ(f.e->reg(Reg::kSp), kRam + 0x800 - 16);
  std::uint32_t w;
  std::memcpy(&w, f.ram.data() + 0x800 - 16, 4);
  EXPECT_EQ(w, 0x110u);
  for (unsigned i = 16; i < 20; ++i) f.e->set_reg(cpu::reg_s(i), 0);
  f.step(1);
  EXPECT_EQ(f.e->reg(cpu::reg_s(19)), 0x113u);
  EXPECT_EQ(f.e->reg(Reg::kSp), kRam + 0x800);
  EXPECT_EQ(f.host.cycles, std::uint64_t(2 * (cycle_costs::kMultipleBase + 4)));

  f.e->set_reg(cpu::reg_r(2), kRam + 2);  // unaligned: UsageFault whatever CCR says
  cpu::StopInfo s = f.step(1);
  EXPECT_EQ(s.stop, Stop::kUsageFault);
  EXPECT_EQ(s.value, fault_status::kUnaligned);
  f.e->set_reg(cpu::reg_r(2), 0x40000000);  // unmapped: BusFault at the address
  s = f.step(1);
  EXPECT_EQ(s.stop, Stop::kBusFault);
  EXPECT_EQ(s.address, 0x40000000u);
  EXPECT_EQ(f.e->reg(Reg::kPc), kCode + 8);
}

// Every data-processing instruction with an inline path in the engine (the
// host arithmetic, taken where it gives the pseudocode's bits and flags),
// run on the engine with operands from every class (zeros, denormals,
// normals near 1, 2^-126 and the overflow threshold, infinities, quiet and
// signalling NaNs, values around the integer bounds of the conversions) in
// every FPSCR mode, against the integer path of the pseudocode's
// functions: S0 and FPSCR afterwards must be the same bits.
TEST(FpNativeEngine, InlinePathsEqualThePseudocode) {
  namespace soft = cpu::fp::soft;
  using cpu::fp::FPNeg;
  using Expect = std::function<std::uint32_t(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t& fpscr)>;
  const auto compare = [](bool with_zero, bool e) {
    return [=](std::uint32_t d, std::uint32_t, std::uint32_t m, std::uint32_t& f) {
      const std::uint32_t nzcv = soft::FPCompare(d, with_zero ? 0u : m, e, f);
      f = (f & 0x0FFFFFFFu) | nzcv;
      return d;
    };
  };
  struct Case {
    const char* name;
    std::uint16_t hw1, hw2;  // Vd = S0, Vn = S1, Vm = S2 (fixed point: S0 both)
    Expect expect;
    // Followed by VMRS APSR_nzcv, FPSCR (which a compare's inline path runs
    // with it): APSR's flags must be FPSCR's, also where the run stops
    // between the two.
    bool then_vmrs = false;
  };
  const Case cases[] = {
      {"vadd.f32 s0, s1, s2", 0xEE30, 0x0A81, [](auto, auto n, auto m, auto& f) { return soft::FPAdd(n, m, f); }},
      {"vsub.f32 s0, s1, s2", 0xEE30, 0x0AC1, [](auto, auto n, auto m, auto& f) { return soft::FPSub(n, m, f); }},
      {"vmul.f32 s0, s1, s2", 0xEE20, 0x0A81, [](auto, auto n, auto m, auto& f) { return soft::FPMul(n, m, f); }},
      {"vnmul.f32 s0, s1, s2", 0xEE20, 0x0AC1,
       [](auto, auto n, auto m, auto& f) { return FPNeg(soft::FPMul(n, m, f)); }},
      {"vdiv.f32 s0, s1, s2", 0xEE80, 0x0A81, [](auto, auto n, auto m, auto& f) { return soft::FPDiv(n, m, f); }},
      {"vsqrt.f32 s0, s2", 0xEEB1, 0x0AC1, [](auto, auto, auto m, auto& f) { return soft::FPSqrt(m, f); }},
      {"vmla.f32 s0, s1, s2", 0xEE00, 0x0A81,
       [](auto d, auto n, auto m, auto& f) { return soft::FPAdd(d, soft::FPMul(n, m, f), f); }},
      {"vmls.f32 s0, s1, s2", 0xEE00, 0x0AC1,
       [](auto d, auto n, auto m, auto& f) { return soft::FPAdd(d, FPNeg(soft::FPMul(n, m, f)), f); }},
      {"vnmla.f32 s0, s1, s2", 0xEE10, 0x0AC1,
       [](auto d, auto n, auto m, auto& f) {
         const std::uint32_t p = soft::FPMul(n, m, f);
         return soft::FPAdd(FPNeg(d), FPNeg(p), f);
       }},
      {"vnmls.f32 s0, s1, s2", 0xEE10, 0x0A81,
       [](auto d, auto n, auto m, auto& f) {
         const std::uint32_t p = soft::FPMul(n, m, f);
         return soft::FPAdd(FPNeg(d), p, f);
       }},
      {"vfma.f32 s0, s1, s2", 0xEEA0, 0x0A81, [](auto d, auto n, auto m, auto& f) { return soft::FPMulAdd(d, n, m, f); }},
      {"vfms.f32 s0, s1, s2", 0xEEA0, 0x0AC1,
       [](auto d, auto n, auto m, auto& f) { return soft::FPMulAdd(d, FPNeg(n), m, f); }},
      {"vfnma.f32 s0, s1, s2", 0xEE90, 0x0AC1,
       [](auto d, auto n, auto m, auto& f) { return soft::FPMulAdd(FPNeg(d), FPNeg(n), m, f); }},
      {"vfnms.f32 s0, s1, s2", 0xEE90, 0x0A81,
       [](auto d, auto n, auto m, auto& f) { return soft::FPMulAdd(FPNeg(d), n, m, f); }},
      {"vcmp.f32 s0, s2", 0xEEB4, 0x0A41, compare(false, false)},
      {"vcmpe.f32 s0, s2", 0xEEB4, 0x0AC1, compare(false, true)},
      {"vcmp.f32 s0, #0.0", 0xEEB5, 0x0A40, compare(true, false)},
      {"vcmpe.f32 s0, #0.0", 0xEEB5, 0x0AC0, compare(true, true)},
      {"vcmp.f32 s0, s2; vmrs", 0xEEB4, 0x0A41, compare(false, false), true},
      {"vcmpe.f32 s0, s2; vmrs", 0xEEB4, 0x0AC1, compare(false, true), true},
      {"vcmp.f32 s0, #0.0; vmrs", 0xEEB5, 0x0A40, compare(true, false), true},
      {"vcmpe.f32 s0, #0.0; vmrs", 0xEEB5, 0x0AC0, compare(true, true), true},
      {"vcvt.s32.f32 s0, s2", 0xEEBD, 0x0AC1,
       [](auto, auto, auto m, auto& f) { return soft::FPToFixed(m, 32, 0, false, true, f); }},
      {"vcvt.u32.f32 s0, s2", 0xEEBC, 0x0AC1,
       [](auto, auto, auto m, auto& f) { return soft::FPToFixed(m, 32, 0, true, true, f); }},
      {"vcvtr.s32.f32 s0, s2", 0xEEBD, 0x0A41,
       [](auto, auto, auto m, auto& f) { return soft::FPToFixed(m, 32, 0, false, false, f); }},
      {"vcvt.f32.s32 s0, s2", 0xEEB8, 0x0AC1,
       [](auto, auto, auto m, auto& f) { return soft::FixedToFP(m, 32, 0, false, false, f); }},
      {"vcvt.f32.u32 s0, s2", 0xEEB8, 0x0A41,
       [](auto, auto, auto m, auto& f) { return soft::FixedToFP(m, 32, 0, true, false, f); }},
      {"vcvt.s32.f32 s0, s0, #9", 0xEEBE, 0x0AEB,
       [](auto d, auto, auto, auto& f) { return soft::FPToFixed(d, 32, 9, false, true, f); }},
      {"vcvt.u16.f32 s0, s0, #3", 0xEEBF, 0x0A66,
       [](auto d, auto, auto, auto& f) { return soft::FPToFixed(d, 16, 3, true, true, f); }},
      {"vcvt.s16.f32 s0, s0, #16", 0xEEBE, 0x0A40,
       [](auto d, auto, auto, auto& f) { return soft::FPToFixed(d, 16, 16, false, true, f); }},
      {"vcvt.f32.s32 s0, s0, #9", 0xEEBA, 0x0AEB,
       [](auto d, auto, auto, auto& f) { return soft::FixedToFP(d, 32, 9, false, false, f); }},
      {"vcvt.f32.u16 s0, s0, #3", 0xEEBB, 0x0A66,
       [](auto d, auto, auto, auto& f) { return soft::FixedToFP(d, 16, 3, true, false, f); }},
      {"vcvt.f32.u32 s0, s0, #32", 0xEEBB, 0x0AC0,
       [](auto d, auto, auto, auto& f) { return soft::FixedToFP(d, 32, 32, true, false, f); }},
  };
  std::mt19937_64 g(2024);
  const auto operand = [&]() -> std::uint32_t {
    const std::uint32_t sign = std::uint32_t(g() & 1) << 31, r = std::uint32_t(g()), frac = r & 0x7FFFFFu;
    switch (g() % 10) {
      case 0: return sign | 0x7F800000u | frac | 1u;                           // NaN, quiet or signalling
      case 1: return sign | (frac >> (g() % 24));                              // denormal or zero
      case 2: return sign | 0x7F800000u;                                       // infinity
      case 3: return sign | ((1 + std::uint32_t(g() % 3)) << 23) | frac;       // near 2^-126
      case 4: return sign | ((60 + std::uint32_t(g() % 8)) << 23) | frac;      // products near 2^-126
      case 5: return sign | ((190 + std::uint32_t(g() % 64)) << 23) | frac;    // near overflow
      case 6: return sign | ((142 + std::uint32_t(g() % 18)) << 23) | frac;    // around 2^15 .. 2^32
      case 7: return r;                                                         // any bits (integers too)
      default: return sign | ((118 + std::uint32_t(g() % 20)) << 23) | frac;   // near 1
    }
  };
  for (const Case& c : cases) {
    // The engine asks for CP10/CP11 access at the first FP instruction of a
    // run (vmov.f32 s4, s5 here, on the general path); the one under test
    // then takes its inline path wherever that applies.
    Fixture f = c.then_vmrs ? Fixture{0xEEB0, 0x2A62, c.hw1, c.hw2, 0xEEF1, 0xFA10, 0xE7FE}
                            : Fixture{0xEEB0, 0x2A62, c.hw1, c.hw2, 0xE7FE};
    int failures = 0;
    // First the operands whose exact product is just below 2^-126 and
    // rounds to it ((1 + 2^-23) times the largest denormal), with only IXC
    // set before: tiny before rounding, so UFC too.
    const std::uint32_t edges[][3] = {{0x3F800000u, 0x3F800001u, 0x007FFFFFu}, {0x3F800000u, 0x807FFFFFu, 0x3F800001u}};
    constexpr int kEdges = int(std::size(edges));
    for (int i = -kEdges; i < 4000 && failures < 5; ++i) {
      std::uint32_t d, n, m;
      if (i < 0) {
        d = edges[i + kEdges][0], n = edges[i + kEdges][1], m = edges[i + kEdges][2];
      } else {
        d = operand(), n = operand(), m = g() % 4 ? operand() : n ^ 0x80000000u;
      }
      // One in four in round to nearest without FZ with IXC already set
      // (cumulative: the inline add, subtract and multiply then skip the
      // exactness test); the rest in any mode.
      const std::uint32_t mode = i < 0        ? fb::kIxc
                                 : i % 4 == 0 ? (std::uint32_t(g()) & 0x8Fu) | fb::kIxc | (std::uint32_t(g()) & 0xF0000000u)
                                              : (std::uint32_t(g()) & 0x07C0009Fu) | (std::uint32_t(g()) & 0xF0000000u);
      std::uint32_t want_fpscr = mode;
      const std::uint32_t want = c.expect(d, n, m, want_fpscr);
      f.e->set_reg(cpu::reg_s(0), d);
      f.e->set_reg(cpu::reg_s(1), n);
      f.e->set_reg(cpu::reg_s(2), m);
      f.e->set_reg(Reg::kFpscr, mode);
      f.e->set_reg(Reg::kPc, kCode);
      const std::uint32_t apsr_before = std::uint32_t(g()) & 0xF0000000u;
      f.e->set_reg(Reg::kApsr, apsr_before);
      if (!c.then_vmrs) {
        f.step(2);
      } else if (i % 2) {
        f.step(3);
      } else {
        f.step(2);
        f.step(1);
      }
      const std::uint32_t got = f.e->reg(cpu::reg_s(0)), got_fpscr = f.e->reg(Reg::kFpscr);
      const std::uint32_t got_apsr = f.e->reg(Reg::kApsr) & 0xF0000000u;
      const std::uint32_t want_apsr = c.then_vmrs ? want_fpscr & 0xF0000000u : apsr_before;
      if (got == want && got_fpscr == want_fpscr && got_apsr == want_apsr) continue;
      ++failures;
      ADD_FAILURE() << c.name << std::hex << " d " << d << " n " << n << " m " << m << " fpscr " << mode << ": s0 "
                    << got << " (pseudocode " << want << "), fpscr " << got_fpscr << " (pseudocode " << want_fpscr
                    << "), APSR flags " << got_apsr << " (want " << want_apsr << ")";
    }
  }
}

// LDM/STM/PUSH/POP, LDRD/STRD and VLDM/VSTM/VPUSH/VPOP take an inline path
// for SRAM (LDM/STM: one for a run of registers with LR or PC, another for
// any list);
// a watchpoint anywhere turns the inline paths off, so the same instruction
// on the same state runs the general path beside it. Random registers,
// memory and bases (in SRAM, unaligned, across the end of SRAM): the
// registers, SRAM and the stop must agree.
TEST(FpNativeEngine, MultipleTransfersAgreeOnTheInlineAndTheGeneralPath) {
  struct Case {
    const char* name;
    std::uint16_t hw1, hw2;  // hw2 0: a 16-bit instruction
    unsigned base;           // the base register
    bool flash = false;      // the base in the code (flash) instead of SRAM: loads only
  };
  const Case cases[] = {
      {"push {r0-r7, lr}", 0xB5FF, 0, 13},       {"pop {r0-r7, pc}", 0xBDFF, 0, 13},
      {"stmia r0!, {r1-r3}", 0xC00E, 0, 0},      {"ldmia r0!, {r1-r3}", 0xC80E, 0, 0},
      {"ldmia r0, {r0, r1}", 0xC803, 0, 0},      {"stmdb r1!, {r2-r12, lr}", 0xE921, 0x5FFC, 1},
      {"ldmdb r1, {r2-r5}", 0xE911, 0x003C, 1},  {"ldmia.w r1!, {r2-r9}", 0xE8B1, 0x03FC, 1},
      {"ldm.w r1, {r1, r2}", 0xE891, 0x0006, 1}, {"stm.w r1, {r2, r3}", 0xE881, 0x000C, 1},
      {"push {r4, r6, lr}", 0xB550, 0, 13},      {"ldmia.w r1!, {r2, r5, r7, lr}", 0xE8B1, 0x40A4, 1},
      {"pop {pc}", 0xBD00, 0, 13},               {"stmia.w r1, {r3, lr}", 0xE881, 0x4008, 1},
      {"ldrd r2, r3, [r1, #8]", 0xE9D1, 0x2302, 1}, {"strd r2, r3, [r1], #-8", 0xE861, 0x2302, 1},
      {"ldrd r2, r3, [r1, #-4]!", 0xE971, 0x2301, 1}, {"ldrd r2, r3, [r1, #8] (flash)", 0xE9D1, 0x2302, 1, true},
      {"vpush {s0-s7}", 0xED2D, 0x0A08, 13},     {"vpop {s0-s7}", 0xECBD, 0x0A08, 13},
      {"vldmia r1!, {s2-s5}", 0xECB1, 0x1A04, 1}, {"vstmdb r1!, {d0-d3}", 0xED21, 0x0B08, 1},
      {"vldmia r1, {d4-d5}", 0xEC91, 0x4B04, 1}, {"vstmia r1, {s7-s31}", 0xECC1, 0x3A19, 1},
  };
  std::mt19937_64 g(77);
  for (const Case& c : cases) {
    // The first instruction asks for the FP access (see above); then the one under test.
    const std::uint16_t hw2 = c.hw2 ? c.hw2 : 0xBF00;  // a 16-bit one is followed by a NOP
    Fixture inline_path{0xEEB0, 0x2A62, c.hw1, hw2, 0xE7FE}, general{0xEEB0, 0x2A62, c.hw1, hw2, 0xE7FE};
    general.e->set_watchpoints({cpu::Watchpoint{kCode + 0xF00, 4, cpu::WatchKind::kAccess}});  // never reached
    for (int trial = 0; trial < 300; ++trial) {
      std::uint32_t base;
      switch (c.flash ? 8 + g() % 2 : g() % 8) {
        case 8: base = kCode + 4 * std::uint32_t(g() % 0x400) + (g() % 4 ? 0 : 1 + std::uint32_t(g() % 3)); break;
        case 9: base = kCode + 0xFF0 + 4 * std::uint32_t(g() % 8); break;  // up to and across the end
        case 0: base = kRam + 0x100 + 4 * std::uint32_t(g() % 0x340) + 1 + std::uint32_t(g() % 3); break;  // unaligned
        case 1: base = kRam + 0xFF0 + 4 * std::uint32_t(g() % 8); break;  // up to and across the end
        default: base = kRam + 0x100 + 4 * std::uint32_t(g() % 0x340); break;
      }
      std::vector<std::uint8_t> memory(0x1000);
      for (auto& b : memory) b = std::uint8_t(g());
      std::uint32_t regs[15], sregs[32];
      for (auto& r : regs) r = std::uint32_t(g());
      for (auto& r : sregs) r = std::uint32_t(g());
      regs[c.base] = base;
      cpu::StopInfo stops[2];
      Fixture* fixtures[2] = {&inline_path, &general};
      for (int k = 0; k < 2; ++k) {
        Fixture& f = *fixtures[k];
        f.ram = memory;
        for (unsigned i = 0; i < 15; ++i) f.e->set_reg(cpu::reg_r(i), regs[i]);
        for (unsigned i = 0; i < 32; ++i) f.e->set_reg(cpu::reg_s(i), sregs[i]);
        f.e->set_reg(Reg::kPc, kCode);
        stops[k] = f.step(2);
      }
      EXPECT_EQ(stops[0].stop, stops[1].stop) << c.name << " base " << std::hex << base;
      for (unsigned i = 0; i < 16; ++i)
        EXPECT_EQ(inline_path.e->reg(cpu::reg_r(i)), general.e->reg(cpu::reg_r(i))) << c.name << " r" << i;
      for (unsigned i = 0; i < 32; ++i)
        EXPECT_EQ(inline_path.e->reg(cpu::reg_s(i)), general.e->reg(cpu::reg_s(i))) << c.name << " s" << i;
      EXPECT_EQ(inline_path.e->reg(Reg::kXpsr), general.e->reg(Reg::kXpsr)) << c.name;
      ASSERT_TRUE(inline_path.ram == general.ram) << c.name << " base " << std::hex << base;
    }
  }
}

// LDR and VLDR of a literal in flash become moves of its value on their
// first run: a host write to flash (reported through invalidate_code) must
// show its new value, and a read watchpoint set later must still see the
// read.
TEST(FpNativeEngine, FlashLiteralsFollowHostWritesAndWatchpoints) {
  // vmov.f32 s4, s5; ldr r0, [pc, #4]; vldr s0, [pc, #8]; b .; .word 0x12345678, 0x3F800000
  Fixture f{0xEEB0, 0x2A62, 0x4801, 0xED9F, 0x0A02, 0xE7FE, 0x5678, 0x1234, 0x0000, 0x3F80};
  const auto run = [&f] {
    f.e->set_reg(Reg::kPc, kCode);
    return f.step(4);
  };
  for (int i = 0; i < 2; ++i) {
    run();
    EXPECT_EQ(f.e->reg(cpu::reg_r(0)), 0x12345678u);
    EXPECT_EQ(f.e->reg(cpu::reg_s(0)), 0x3F800000u);
  }
  const std::uint32_t words[2] = {0xCAFEF00D, 0x40000000};
  std::memcpy(f.code.data() + 12, words, 8);
  f.e->invalidate_code(kCode + 12, kCode + 20);
  run();
  EXPECT_EQ(f.e->reg(cpu::reg_r(0)), 0xCAFEF00Du);
  EXPECT_EQ(f.e->reg(cpu::reg_s(0)), 0x40000000u);

  for (const std::uint32_t literal : {kCode + 12, kCode + 16}) {
    f.e->set_watchpoints({cpu::Watchpoint{literal, 4, cpu::WatchKind::kRead}});
    const cpu::StopInfo s = run();
    EXPECT_EQ(s.stop, Stop::kWatchpoint) << std::hex << literal;
    EXPECT_EQ(s.address, literal);
    EXPECT_EQ(f.e->reg(Reg::kPc), literal == kCode + 12 ? kCode + 6 : kCode + 10);
  }
}

}  // namespace
