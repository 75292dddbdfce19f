// No guest input crashes the host: random bytes as code, wild jumps and
// images whose vector table is garbage end as the silicon would (a fault,
// an escalation to HardFault, a lockup) on the native and lockstep engines.
// Seeded, so a failure replays.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "seam_engine.h"
#include "vboard/cortex_m4.h"
#include "vboard/cpu/engine.h"
#include "vboard/cycle_model.h"

namespace vboard {
namespace {

using engine_diff::QuietHost;

constexpr std::uint32_t kCode = 0x08000000, kCodeSize = 0x1000, kRam = 0x20000000, kRamSize = 0x2000;

// Device space that answers reads with noise and swallows writes.
class NoiseDevice : public cpu::MmioHandler {
 public:
  explicit NoiseDevice(std::uint64_t seed) : g_(seed) {}
  std::uint32_t mmio_read(std::uint32_t, unsigned) override { return std::uint32_t(g_()); }
  void mmio_write(std::uint32_t, std::uint32_t, unsigned) override {}

 private:
  std::mt19937_64 g_;
};

TEST(Robustness, RandomCodeAndWildJumpsEndInFaultsNotInTheHost) {
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    std::mt19937_64 g(seed);
    std::vector<std::uint8_t> code(kCodeSize), ram(kRamSize);
    for (auto& b : code) b = std::uint8_t(g());
    for (auto& b : ram) b = std::uint8_t(g());
    NoiseDevice device(seed);
    auto engine = cpu::make_engine(cpu::EngineKind::kNative);
    engine->map_memory(kCode, kCodeSize, code.data(), false);
    engine->map_memory(kRam, kRamSize, ram.data(), true);
    engine->map_mmio(0x40000000, 0x1000, &device);
    for (unsigned i = 0; i < 13; ++i) engine->set_reg(cpu::reg_r(i), std::uint32_t(g()));
    engine->set_reg(cpu::Reg::kSp, kRam + kRamSize / 2);
    engine->set_reg(cpu::Reg::kControl, 4);
    QuietHost host;
    host.fp = g() & 1;
    host.traps = g() & 1;
    // Wherever a run stops, the next one starts somewhere else: inside the
    // code, in RAM, in device space, outside every map, or where it stopped.
    for (unsigned run = 0; run < 12; ++run) {
      std::uint32_t pc;
      switch (g() % 5) {
        case 0: pc = kCode + std::uint32_t(g() % kCodeSize); break;
        case 1: pc = kRam + std::uint32_t(g() % kRamSize); break;
        case 2: pc = 0x40000000 + std::uint32_t(g() % 0x1000); break;
        case 3: pc = std::uint32_t(g()); break;
        default: pc = engine->reg(cpu::Reg::kPc); break;
      }
      engine->set_reg(cpu::Reg::kPc, pc & ~1u);
      engine->set_reg(cpu::Reg::kXpsr, cpu::xpsr_bits::kThumb | (std::uint32_t(g()) & 0xF80F0000));
      const cpu::StopInfo st = engine->run(host, 2000);
      ASSERT_NE(st.stop, cpu::Stop::kError) << "seed " << seed << " run " << run << ": " << st.message;
    }
  }
}

// Garbage images on the whole core (exception model included): whatever
// the vector table and the code say, the run returns at its end time or in
// lockup, with the reason reported.
TEST(Robustness, GarbageImagesRunToTheirEndOrLockUp) {
  for (const cpu::EngineKind kind : {cpu::EngineKind::kNative, cpu::EngineKind::kLockstep}) {
    unsigned lockups = 0;
    for (std::uint64_t seed = 0; seed < (kind == cpu::EngineKind::kNative ? 60u : 15u); ++seed) {
      std::mt19937_64 g(seed ^ 0x5EED);
      Scheduler sched;
      GuestErrors errors;
      FixedClockTree clocks(16'000'000);
      CortexM4 cpu(sched, errors, kind);
      cpu.attach_clock_tree(&clocks);
      std::vector<std::uint8_t> flash(8192);
      for (auto& b : flash) b = std::uint8_t(g());
      // Half the images get a plausible vector table: the stack in SRAM and
      // every vector an odd address inside the garbage.
      if (seed % 2) {
        const std::uint32_t sp = 0x20001000;
        std::memcpy(flash.data(), &sp, 4);
        for (unsigned v = 1; v < 64; ++v) {
          const std::uint32_t target = (memory_map::kFlashBase + 256 + 2 * std::uint32_t(g() % 3900)) | 1u;
          std::memcpy(flash.data() + 4 * v, &target, 4);
        }
      }
      ASSERT_TRUE(cpu.write_memory(memory_map::kFlashBase, flash.data(), flash.size()));
      cpu.reset();
      const Picoseconds end = 200 * kPsPerUs;
      cpu.run_until(end);
      if (cpu.locked_up()) {
        ++lockups;
        EXPECT_FALSE(cpu.lockup_reason().empty());
        EXPECT_EQ(cpu.lockup_reason().find("lockstep"), std::string::npos) << "seed " << seed << ":\n"
                                                                              << cpu.lockup_reason();
      } else {
        EXPECT_GE(sched.now(), end) << "seed " << seed;
      }
    }
    EXPECT_GT(lockups, 0u) << "garbage vector tables lock the core up";
  }
}

}  // namespace
}  // namespace vboard
