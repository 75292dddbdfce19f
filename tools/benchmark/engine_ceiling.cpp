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

EngineCeiling measure_engine_ceiling(const std::string& elf, double uref, double activations_per_second,
                                     std::uint32_t activations, unsigned repeats) {
  std::vector<std::uint8_t> flash(kFlashSize), sram(kSramSize);
  {
    vboard::Board board;
    board.load_elf(elf);
    board.poke_at(5 * vboard::kPsPerMs, "uref", uref, true);
    board.run_for(20 * vboard::kPsPerMs);
    if (!board.read_memory(kFlashBase, flash.data(), flash.size()) ||
        !board.read_memory(kSramBase, sram.data(), sram.size()))
      throw std::runtime_error("engine ceiling: cannot read the board's memory");
  }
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
