#include "engine_ceiling.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "vboard/board.h"
#include "vboard/cpu/engine.h"
#include "vboard/cycle_model.h"

namespace benchmark {
namespace {

constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::uint32_t kFlashSize = 512 * 1024;
constexpr std::uint32_t kSramBase = 0x20000000;
constexpr std::uint32_t kSramSize = 128 * 1024;
constexpr std::uint32_t kPeripheralBase = 0x40000000;
constexpr std::uint32_t kPeripheralSize = 0x00080000;  // APB1, APB2, AHB1 (RCC, GPIO)
constexpr std::uint32_t kDriverBase = 0x10000000;     // outside the device's map
constexpr std::uint32_t kDriverSize = 0x1000;

// ADC1 (reference manual, ADC registers): SR.JEOC is what the handler tests
// and clears, CR1.JEOCIE enables it; JDR1/JDR2 hold the two phase samples.
constexpr std::uint32_t kAdc1 = 0x40012000;
constexpr std::uint32_t kAdcSr = 0x00, kAdcCr1 = 0x04, kAdcJdr1 = 0x3C, kAdcJdr2 = 0x40;
constexpr std::uint32_t kSrJeoc = 1u << 2, kSrJstrt = 1u << 3, kCr1Jeocie = 1u << 7;
constexpr std::uint32_t kMidScaleCount = 1872;  // about 1.51 V at 3.3 V full scale
// TIM1 CCR1..CCR3, which every step writes.
constexpr std::uint32_t kTim1Ccr1 = 0x40010034, kTim1Ccr3 = 0x4001003C;
// Vector table slot of the ADC interrupt (IRQ 18, exception 34).
constexpr std::uint32_t kAdcVector = kFlashBase + 4 * (16 + 18);

// Driver, Thumb:  loop: str r6,[r7] ; blx r5 ; subs r4,#1 ; bne loop ; end: b end
// r7 = &ADC1->SR, r6 = JEOC|JSTRT (the flags a finished injected group
// leaves), r5 = handler, r4 = activations.
constexpr std::array<std::uint16_t, 5> kDriver = {0x603E, 0x47A8, 0x3C01, 0xD1FB, 0xE7FE};
constexpr std::uint32_t kDriverEnd = kDriverBase + 8;

struct RegisterFile {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kPeripheralSize, 0);
  std::uint32_t compare_writes = 0;
};

std::uint64_t on_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto* f = static_cast<RegisterFile*>(user);
  std::uint32_t v = 0;
  std::memcpy(&v, &f->bytes[offset], std::min<unsigned>(size, 4));
  return v;
}

void on_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto* f = static_cast<RegisterFile*>(user);
  const auto v = static_cast<std::uint32_t>(value);
  std::memcpy(&f->bytes[offset], &v, std::min<unsigned>(size, 4));
  const std::uint64_t address = kPeripheralBase + offset;
  if (address >= kTim1Ccr1 && address <= kTim1Ccr3) ++f->compare_writes;
}

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw std::runtime_error(std::string("engine ceiling: ") + what + ": " + uc_strerror(e));
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t offset, std::uint32_t v) { std::memcpy(&b[offset], &v, 4); }

// A bare Unicorn Cortex-M4 with the driver code mapped at kDriverBase.
class BareCore {
 public:
  explicit BareCore(std::vector<std::uint8_t>& driver) {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    try {
      check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "select Cortex-M4");
      map(kDriverBase, driver, UC_PROT_READ | UC_PROT_EXEC, "map driver");
    } catch (...) {
      uc_close(uc_);
      throw;
    }
  }
  ~BareCore() { uc_close(uc_); }
  BareCore(const BareCore&) = delete;
  BareCore& operator=(const BareCore&) = delete;

  uc_engine* get() { return uc_; }
  void map(std::uint32_t base, std::vector<std::uint8_t>& bytes, std::uint32_t prot, const char* what) {
    check(uc_mem_map_ptr(uc_, base, bytes.size(), prot, bytes.data()), what);
  }
  void set(int reg, std::uint32_t v) { check(uc_reg_write(uc_, reg, &v), "register write"); }
  std::uint32_t get(int reg) {
    std::uint32_t v = 0;
    check(uc_reg_read(uc_, reg, &v), "register read");
    return v;
  }
  // Runs the driver from its start to `end`; host seconds taken.
  double run_to(std::uint32_t end) {
    const auto t0 = std::chrono::steady_clock::now();
    check(uc_emu_start(uc_, kDriverBase | 1, end, 0, 0), "run");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  uc_engine* uc_ = nullptr;
};

}  // namespace

namespace {

// Flash and SRAM of a board run of `elf` for 20 ms with `uref` written at 5 ms.
void capture(const std::string& elf, double uref, std::vector<std::uint8_t>& flash, std::vector<std::uint8_t>& sram) {
  flash.assign(kFlashSize, 0);
  sram.assign(kSramSize, 0);
  vboard::Board board;
  board.load_elf(elf);
  board.poke_at(5 * vboard::kPsPerMs, "uref", uref, true);
  board.run_for(20 * vboard::kPsPerMs);
  if (!board.read_memory(kFlashBase, flash.data(), flash.size()) ||
      !board.read_memory(kSramBase, sram.data(), sram.size()))
    throw std::runtime_error("engine ceiling: cannot read the board's memory");
}

// The peripheral register file behind the seam.
class SeamRegisterFile : public vboard::cpu::MmioHandler {
 public:
  RegisterFile file;
  std::uint32_t mmio_read(std::uint32_t address, unsigned size) override {
    return std::uint32_t(on_read(nullptr, address - kPeripheralBase, size, &file));
  }
  void mmio_write(std::uint32_t address, std::uint32_t value, unsigned size) override {
    on_write(nullptr, address - kPeripheralBase, size, value, &file);
  }
};

// A host with nothing to do at block starts: the engine alone. Its gate
// never asks for a block_start() call (no deadline, no loops followed), as
// Unicorn's ceiling runs without hooks; the engine still counts every
// instruction's cycles and retires them before each device access and at
// the end of the run.
class IdleHost : public vboard::cpu::EngineHost {
 public:
  IdleHost() {
    gate_.cycle_deadline = ~std::uint64_t(0);
    gate_.follow_backward = false;
  }
  vboard::cpu::BlockGate* block_gate() override { return &gate_; }
  const vboard::BlockInfo& block_start(std::uint32_t address, std::uint32_t size) override {
    info_.address = address;
    info_.size = size;
    return info_;
  }
  void retire(std::uint64_t instructions, std::uint64_t) override { retired += instructions; }
  bool fp_access_enabled() const override { return true; }
  bool unaligned_trap() const override { return false; }
  bool divide_by_zero_trap() const override { return false; }
  std::uint64_t retired = 0;

 private:
  vboard::BlockInfo info_;
  vboard::cpu::BlockGate gate_;
};

// Runs `engine` from `start` until the instruction at `end`; host seconds.
double run_native_to(vboard::cpu::ExecutionEngine& engine, std::uint32_t start, std::uint32_t end, IdleHost& host) {
  engine.set_reg(vboard::cpu::Reg::kPc, start);
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    engine.set_stop_address(end);
    const vboard::cpu::StopInfo st = engine.run(host, 0);
    if (engine.reg(vboard::cpu::Reg::kPc) == end) break;
    if (st.stop != vboard::cpu::Stop::kHost)
      throw std::runtime_error("engine ceiling: the native engine stopped before the driver's end: " + st.message);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

EngineCeiling measure_native_engine_ceiling(const std::string& elf, double uref, double activations_per_second,
                                            std::uint32_t activations, unsigned repeats) {
  std::vector<std::uint8_t> flash, sram;
  capture(elf, uref, flash, sram);
  std::uint32_t handler = 0;
  std::memcpy(&handler, &flash[kAdcVector - kFlashBase], 4);
  EngineCeiling result;
  result.activations = activations;
  double best_ns = std::numeric_limits<double>::max();
  for (unsigned r = 0; r < repeats + 1; ++r) {
    std::vector<std::uint8_t> ram = sram, code = flash;
    std::vector<std::uint8_t> driver(kDriverSize, 0);
    std::memcpy(driver.data(), kDriver.data(), sizeof kDriver);
    SeamRegisterFile regs;
    put32(regs.file.bytes, kAdc1 - kPeripheralBase + kAdcCr1, kCr1Jeocie);
    put32(regs.file.bytes, kAdc1 - kPeripheralBase + kAdcJdr1, kMidScaleCount);
    put32(regs.file.bytes, kAdc1 - kPeripheralBase + kAdcJdr2, kMidScaleCount);
    auto engine = vboard::cpu::make_engine(vboard::cpu::EngineKind::kNative);
    engine->map_memory(kDriverBase, kDriverSize, driver.data(), false);
    engine->map_memory(kFlashBase, kFlashSize, code.data(), false);
    engine->map_memory(kSramBase, kSramSize, ram.data(), true);
    engine->map_mmio(kPeripheralBase, kPeripheralSize, &regs);
    using vboard::cpu::Reg;
    engine->set_reg(Reg::kControl, 4);  // an FP context is active, as in the handler's caller
    engine->set_reg(Reg::kSp, kSramBase + kSramSize - 256);
    engine->set_reg(Reg::kR7, kAdc1 + kAdcSr);
    engine->set_reg(Reg::kR6, kSrJeoc | kSrJstrt);
    engine->set_reg(Reg::kR5, handler);
    engine->set_reg(Reg::kR4, activations);
    IdleHost host;
    const double s = run_native_to(*engine, kDriverBase, kDriverEnd, host);
    if (engine->reg(Reg::kR4) != 0) throw std::runtime_error("engine ceiling: the native driver loop did not finish");
    best_ns = std::min(best_ns, s * 1e9 / activations);
    result.compare_writes = regs.file.compare_writes;
  }
  result.ns_per_activation = best_ns;
  result.host_ms_per_virtual_second = best_ns * activations_per_second / 1e6;
  result.real_time_factor = 1000.0 / result.host_ms_per_virtual_second;
  return result;
}

StraightLine measure_straight_line(std::uint32_t iterations, unsigned repeats) {
  // loop: 1024 x (adds r0, r0, r1 | eors r2, r0 | lsls r3, r2, #3 | subs r1, r3, r0);
  //       subs r4, #1; beq end; b.w loop;  end: b .
  constexpr unsigned kBody = 1024;
  constexpr std::uint16_t kOps[4] = {0x1840, 0x4042, 0x00D3, 0x1A19};
  std::vector<std::uint8_t> driver(kDriverSize * 4, 0);
  std::vector<std::uint16_t> code;
  for (unsigned i = 0; i < kBody; ++i) code.push_back(kOps[i % 4]);
  code.push_back(0x3C01);  // subs r4, #1
  code.push_back(0xD001);  // beq end
  {
    // b.w loop: offset from the B.W's PC + 4 back to 0
    const std::int32_t at = std::int32_t(2 * code.size()), offset = -(at + 4);
    const std::uint32_t imm = std::uint32_t(offset) >> 1;
    const std::uint32_t s = (imm >> 23) & 1, i1 = (imm >> 22) & 1, i2 = (imm >> 21) & 1;
    const std::uint32_t j1 = (~(i1 ^ s)) & 1, j2 = (~(i2 ^ s)) & 1;
    code.push_back(std::uint16_t(0xF000 | (s << 10) | ((imm >> 11) & 0x3FF)));
    code.push_back(std::uint16_t(0x9000 | (j1 << 13) | (j2 << 11) | (imm & 0x7FF)));
  }
  const std::uint32_t end = kDriverBase + std::uint32_t(2 * code.size());
  code.push_back(0xE7FE);  // end: b .
  std::memcpy(driver.data(), code.data(), 2 * code.size());
  const double instructions = double(iterations) * (kBody + 3) - 1;

  StraightLine result;
  double best_native = std::numeric_limits<double>::max(), best_unicorn = best_native;
  for (unsigned r = 0; r < repeats + 1; ++r) {
    auto engine = vboard::cpu::make_engine(vboard::cpu::EngineKind::kNative);
    std::vector<std::uint8_t> mem = driver;
    engine->map_memory(kDriverBase, std::uint32_t(mem.size()), mem.data(), false);
    engine->set_reg(vboard::cpu::Reg::kR4, iterations);
    IdleHost host;
    best_native = std::min(best_native, run_native_to(*engine, kDriverBase, end, host));

    std::vector<std::uint8_t> umem = driver;
    BareCore core(umem);
    core.set(UC_ARM_REG_R4, iterations);
    best_unicorn = std::min(best_unicorn, core.run_to(end));
  }
  result.native_mips = instructions / best_native / 1e6;
  result.unicorn_mips = instructions / best_unicorn / 1e6;
  return result;
}

EngineCeiling measure_engine_ceiling(const std::string& elf, double uref, double activations_per_second,
                                     std::uint32_t activations, unsigned repeats) {
  std::vector<std::uint8_t> flash, sram;
  capture(elf, uref, flash, sram);
  std::uint32_t handler = 0;
  std::memcpy(&handler, &flash[kAdcVector - kFlashBase], 4);

  EngineCeiling result;
  result.activations = activations;
  double best_ns = std::numeric_limits<double>::max();
  // The first run also translates the code; it is timed like the others and
  // the fastest one counts.
  for (unsigned r = 0; r < repeats + 1; ++r) {
    std::vector<std::uint8_t> ram = sram;
    std::vector<std::uint8_t> driver(kDriverSize, 0);
    std::memcpy(driver.data(), kDriver.data(), sizeof kDriver);
    RegisterFile regs;
    put32(regs.bytes, kAdc1 - kPeripheralBase + kAdcCr1, kCr1Jeocie);
    put32(regs.bytes, kAdc1 - kPeripheralBase + kAdcJdr1, kMidScaleCount);
    put32(regs.bytes, kAdc1 - kPeripheralBase + kAdcJdr2, kMidScaleCount);

    BareCore core(driver);
    core.map(kFlashBase, flash, UC_PROT_READ | UC_PROT_EXEC, "map flash");
    core.map(kSramBase, ram, UC_PROT_ALL, "map SRAM");
    check(uc_mmio_map(core.get(), kPeripheralBase, kPeripheralSize, on_read, &regs, on_write, &regs), "map peripherals");
    core.set(UC_ARM_REG_SP, kSramBase + kSramSize - 256);
    core.set(UC_ARM_REG_R7, kAdc1 + kAdcSr);
    core.set(UC_ARM_REG_R6, kSrJeoc | kSrJstrt);
    core.set(UC_ARM_REG_R5, handler);
    core.set(UC_ARM_REG_R4, activations);
    const double s = core.run_to(kDriverEnd);
    if (core.get(UC_ARM_REG_PC) != kDriverEnd || core.get(UC_ARM_REG_R4) != 0)
      throw std::runtime_error("engine ceiling: the driver loop did not finish");
    best_ns = std::min(best_ns, s * 1e9 / activations);
    result.compare_writes = regs.compare_writes;
  }
  result.ns_per_activation = best_ns;
  result.host_ms_per_virtual_second = best_ns * activations_per_second / 1e6;
  result.real_time_factor = 1000.0 / result.host_ms_per_virtual_second;
  return result;
}

MemoryAccessCost measure_memory_access(std::uint32_t iterations, unsigned repeats) {
  // loop: str r1,[r0] (or ldr r1,[r0]) ; subs r4,#1 ; bne loop ; end: b end
  constexpr std::uint16_t kStore = 0x6001, kLoad = 0x6801;
  constexpr std::uint32_t kEnd = kDriverBase + 6;
  MemoryAccessCost cost;
  for (const bool store : {true, false}) {
    double best = std::numeric_limits<double>::max();
    for (unsigned r = 0; r < repeats + 1; ++r) {
      const std::array<std::uint16_t, 4> code = {store ? kStore : kLoad, 0x3C01, 0xD1FC, 0xE7FE};
      std::vector<std::uint8_t> driver(kDriverSize, 0), ram(kSramSize, 0);
      std::memcpy(driver.data(), code.data(), sizeof code);
      BareCore core(driver);
      core.map(kSramBase, ram, UC_PROT_ALL, "map SRAM");
      core.set(UC_ARM_REG_R0, kSramBase + 0x100);
      core.set(UC_ARM_REG_R4, iterations);
      best = std::min(best, core.run_to(kEnd) * 1e9 / iterations);
    }
    (store ? cost.store_ns : cost.load_ns) = best;
  }
  return cost;
}

}  // namespace benchmark
