/*
 * Wires a Cortex-M4 to its clock, the line device and the guest ELF when the bench is constructed.
 * Tests then reach guest variables by symbol name and advance simulated time, while guest stores
 * to the device become interrupt levels on the same core. The constructor does not call
 * cpu.reset(), so a test that starts from the vector table does so itself.
 */
#pragma once
// A core without the STM32 device models: the guest program, a fixed clock
// and a device that drives interrupt lines 0..3 from guest writes.
#include <cstring>
#include <string>

#include "vboard/cortex_m4.h"
#include "vboard/elf_image.h"

namespace vboard::test {

class LineDriver : public Peripheral {
 public:
  explicit LineDriver(InterruptController& irq) : irq_(irq) {}
  const char* name() const override { return "LINES"; }
  std::uint32_t base() const override { return 0x40000000; }
  std::uint32_t size() const override { return 8; }
  std::uint32_t read(std::uint32_t, unsigned) override { return level_; }
  // Offset 0 raises the lines whose bits are set, another offset lowers them, and zero bits change
  // nothing. With level_ at 1, writing 6 to offset 0 gives 7; writing 2 to offset 4 then gives 5.
  void write(std::uint32_t offset, std::uint32_t value, unsigned) override {
    for (unsigned i = 0; i < 4; ++i) {
      if (!(value >> i & 1)) continue;
      const bool high = offset == 0;
      level_ = high ? (level_ | 1u << i) : (level_ & ~(1u << i));
      irq_.set_irq_level(i, high);
    }
  }
  void reset() override { level_ = 0; }
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override { return {{"LEVEL", level_}}; }

 private:
  InterruptController& irq_;
  std::uint32_t level_ = 0;
};

struct CoreBench {
  explicit CoreBench(std::uint64_t hclk = 100'000'000) : clocks(hclk), lines(cpu.interrupts()) {
    cpu.attach_clock_tree(&clocks);
    cpu.map(lines);
    cpu.load_image(image);
  }
  std::uint32_t symbol(const std::string& name) const { return image.symbol(name).value().address; }
  void poke(const std::string& sym, std::uint32_t offset, std::uint32_t v) {
    cpu.write_memory(symbol(sym) + offset, &v, 4);
  }
  void poke_byte(const std::string& sym, std::uint32_t offset, std::uint8_t v) {
    cpu.write_memory(symbol(sym) + offset, &v, 1);
  }
  std::uint32_t peek(const std::string& sym, std::uint32_t offset = 0) const {
    std::uint32_t v = 0;
    cpu.read_memory(symbol(sym) + offset, &v, 4);
    return v;
  }
  float peek_float(const std::string& sym, std::uint32_t offset) const {
    const std::uint32_t v = peek(sym, offset);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }
  void run_for(Picoseconds t) { cpu.run_until(sched.now() + t); }

  // Declaration order matters: cpu is built from sched and errors, and lines from cpu's interrupt
  // controller.
  Scheduler sched;
  GuestErrors errors;
  CortexM4 cpu{sched, errors};
  FixedClockTree clocks;
  LineDriver lines;
  ElfImage image = ElfImage::from_file(CORE_GUEST_ELF);
};

}  // namespace vboard::test
