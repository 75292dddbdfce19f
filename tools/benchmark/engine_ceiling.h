#pragma once
// The engine's own ceiling on the virtual board's speed: how fast Unicorn
// alone runs the image's ADC interrupt handler, the work the firmware does
// 20 020 times a virtual second. The handler is called back to back from a
// five-instruction driver loop in a bare Unicorn instance (memory captured
// from a board run, the peripheral bus as a plain register file behind one
// MMIO window), with no hooks, no cycle model, no device models, no exception
// entry or return and no foreground code. Whatever the board adds, it cannot
// run faster than this.

#include <cstdint>
#include <string>

namespace benchmark {

struct EngineCeiling {
  double ns_per_activation = 0;          // fastest of the repeats
  double host_ms_per_virtual_second = 0;  // at `activations_per_second`
  double real_time_factor = 0;           // 1000 / host_ms_per_virtual_second
  std::uint32_t compare_writes = 0;      // TIM1 CCR1..3 writes of the last repeat (3 per activation)
  std::uint32_t activations = 0;         // per repeat
};

// Runs `elf` on a board for 20 ms with `uref` written at 5 ms, captures
// flash and SRAM, then times `activations` calls of the handler the vector
// table names for the ADC interrupt, `repeats` times. Throws
// std::runtime_error if Unicorn stops anywhere but the end of the driver.
EngineCeiling measure_engine_ceiling(const std::string& elf, double uref, double activations_per_second,
                                     std::uint32_t activations, unsigned repeats);

// The same handler, memory and driver on the board's native engine (behind
// the engine seam, a host whose block gate never asks for a call: no hooks,
// as in Unicorn's figure; the engine still counts every cycle); `unicorn_ns`
// of the same run's Unicorn figure gives the speed-up.
EngineCeiling measure_native_engine_ceiling(const std::string& elf, double uref, double activations_per_second,
                                            std::uint32_t activations, unsigned repeats);

// Straight-line guest code: a loop of 1024 data-processing instructions
// (adds, eors, lsls, subs in turn) and its two-instruction tail, run
// `iterations` times; millions of guest instructions per host second,
// fastest of `repeats`, on the native engine and on bare Unicorn.
struct StraightLine {
  double native_mips = 0, unicorn_mips = 0;
};
StraightLine measure_straight_line(std::uint32_t iterations, unsigned repeats);

// Host time of one guest word store and one word load to SRAM in a bare
// Unicorn loop (str/ldr, subs, bne), the loop's own two instructions
// included; fastest of `repeats` runs of `iterations`.
struct MemoryAccessCost {
  double store_ns = 0, load_ns = 0;
};
MemoryAccessCost measure_memory_access(std::uint32_t iterations, unsigned repeats);

}  // namespace benchmark
