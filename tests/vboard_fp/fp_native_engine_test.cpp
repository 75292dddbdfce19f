// The FP group inside the native engine, through the engine seam: the CPACR
// check (NOCP for every CP10/CP11 encoding, before UNDEFINED), double
// precision UNDEFINED, ExecuteFPCheck's new FP context (CONTROL.FPCA and
// FPSCR's mode from FPDSCR under FPCCR.ASPEN), VMRS to APSR, faults of FP
// loads, and the cycles charged per instruction.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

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

}  // namespace
