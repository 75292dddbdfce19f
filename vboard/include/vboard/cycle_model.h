#pragma once
// Cortex-M4 cycle model: the cost of a translated block, computed once from
// its instructions (capstone) with the timings of the Cortex-M4 TRM, chapter
// "Instruction set summary" (r0p1). Costs are in core clock (HCLK) cycles.
//
//   Data processing, MOV, shifts, compares, IT, NOP, barriers ........ 1
//   MUL, UMULL/SMULL/UMLAL/SMLAL, DSP multiplies (SMLAxy, SMMUL...) ... 1
//     (the M4 has a single-cycle 32x32->64 multiplier; the M3 figures
//      of 3-7 cycles do not apply)
//   MLA, MLS ......................................................... 2
//   SDIV, UDIV ....................................................... 7
//     (2..12 on silicon, early-terminating on the operand sizes; 7 is the
//      middle of the range and keeps the model data-independent)
//   LDR/LDRB/LDRH/LDRSB/LDRSH/LDREX .................................. 2
//     a load that directly follows another single load or store ...... 1
//     (address and data phases pipeline, TRM "Load/store timings")
//   STR/STRB/STRH/STREX .............................................. 1
//   LDRD, STRD ....................................................... 3
//   LDM/STM/PUSH/POP with N registers ................................ 1+N
//   POP/LDM that loads PC ............................................ 1+N+P
//   B, BL, BX, BLX, CBZ/CBNZ, writes to PC: not taken 1, taken ....... 1+P
//   TBB, TBH ......................................................... 2+P
//   VADD/VSUB/VMUL/VNMUL/VABS/VNEG/VCMP/VCVT/VMOV/VMRS/VMSR .......... 1
//   VMLA/VMLS/VNMLA/VNMLS, VFMA/VFMS/VFNMA/VFNMS ..................... 3
//   VDIV, VSQRT ...................................................... 14
//   VLDR, VSTR ....................................................... 2
//   VLDM/VSTM/VPUSH/VPOP with N words ................................ 1+N
//   VMOV between two core registers and a double register ............ 2
//
// P, the pipeline refill after a taken branch, is 1..3 on silicon; the model
// uses P = 1. The flash wait states (3 WS at 100 MHz) are taken as hidden by
// the ART accelerator (instruction cache and prefetch), so a fetch costs
// nothing beyond the table. The block hook cannot see whether a block's final
// conditional branch was taken: the block's cost counts it as not taken and
// the core adds P when the next block does not start at the fall-through
// address. Exception entry costs 12 cycles (29 with the extended FP frame,
// stacked eagerly), exception return 10 (27), tail-chaining 6.

#include <cstdint>
#include <functional>
#include <optional>

namespace vboard {

// The table above, used by the block analysis (Unicorn) and by the native
// engine's decoder alike.
namespace cycle_costs {
inline constexpr std::uint32_t kPipelineRefill = 1;  // P
inline constexpr std::uint32_t kAlu = 1;
inline constexpr std::uint32_t kMultiply = 1;
inline constexpr std::uint32_t kMultiplyAccumulate = 2;
inline constexpr std::uint32_t kLoad = 2;
inline constexpr std::uint32_t kLoadPipelined = 1;
inline constexpr std::uint32_t kStore = 1;
inline constexpr std::uint32_t kLoadStoreDouble = 3;
inline constexpr std::uint32_t kMultipleBase = 1;  // + 1 per register
inline constexpr std::uint32_t kBranch = 1;       // + P when taken
inline constexpr std::uint32_t kTableBranch = 2;  // + P
inline constexpr std::uint32_t kFpAlu = 1;
inline constexpr std::uint32_t kFpMultiplyAccumulate = 3;
inline constexpr std::uint32_t kFpDivideSqrt = 14;
inline constexpr std::uint32_t kFpLoadStore = 2;
inline constexpr std::uint32_t kFpMoveDouble = 2;
// An instruction skipped by its condition (IT block, conditional branch not
// taken): issued and discarded in one cycle.
inline constexpr std::uint32_t kConditionFailed = 1;
inline constexpr std::uint32_t kDivide = 7;
inline constexpr std::uint32_t kExceptionEntry = 12;
inline constexpr std::uint32_t kExceptionReturn = 10;
inline constexpr std::uint32_t kFpFrameExtra = 17;
inline constexpr std::uint32_t kTailChain = 6;
}  // namespace cycle_costs

struct BlockInfo {
  std::uint32_t address = 0;
  std::uint32_t size = 0;  // bytes
  std::uint32_t instructions = 0;
  std::uint32_t cycles = 0;  // with a final conditional branch not taken
  // Extra cycles when the next block is not the fall-through (the final
  // branch was taken); 0 if the block does not end in a branch.
  std::uint32_t taken_penalty = 0;
  // Address of the first floating-point instruction, if any (CPACR check).
  std::optional<std::uint32_t> first_fp_instruction;
  // The block branches back to its own start, stores nothing and carries no
  // register value from one iteration into the next: running it again gives
  // the same result until some event changes the memory it reads.
  bool idempotent_self_loop = false;
  // The block may write memory or change core state beyond the registers
  // (stores, exclusive access, MSR/CPS, SVC, WFI, barriers, undecodable bytes).
  bool stores_or_side_effects = true;
  // The block reads memory (loads, table branches).
  bool loads = false;
  // The memory reads the block makes when every instruction executes: one
  // per single load or table branch, two for LDRD, one per register of
  // LDM/POP, per word of VLDR/VLDM. kUnknownLoads when a load is
  // conditional, the block reads special registers (MRS) or is not decoded.
  static constexpr std::uint32_t kUnknownLoads = 0xFFFFFFFF;
  std::uint32_t load_accesses = 0;
  // Core registers the block may write, one bit each in the order R0-R12,
  // SP, LR, APSR (bit 15, always set: flags follow from the values read).
  // All set when an instruction's register effects are not known.
  std::uint16_t core_writes = 0xFFFF;
  // What the idle-loop detection needs to tell a pass whose registers and
  // flags come back the same from its first run on: masks of R0-R14 (bits
  // 0-14) and the flags at their APSR positions (N 31, Z 30, C 29, V 28,
  // Q 27, GE 19:16). Locations the block may read before it has certainly
  // written them; those it certainly writes (unconditional instructions, a
  // flag every form of the instruction sets); those it may write before it
  // has certainly written them (conditional instructions, flags some forms
  // leave as they were). The defaults say nothing is known.
  std::uint32_t reads_first = 0xFFFFFFFF;
  std::uint32_t sure_writes = 0;
  std::uint32_t unsure_writes_first = 0xFFFFFFFF;
  bool decoded = false;  // false if capstone could not decode every byte
  // Tag of the core's block cache: the code generation (bumped whenever
  // flash is written) the costs were computed for.
  std::uint32_t generation = 0;
};

// The flag bits of those masks.
namespace location_bits {
inline constexpr std::uint32_t kCoreRegisters = 0x7FFF;  // R0-R14
inline constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28, kQ = 1u << 27;
inline constexpr std::uint32_t kGe = 0xFu << 16;
inline constexpr std::uint32_t kNzcv = kN | kZ | kC | kV;
inline constexpr std::uint32_t kFlags = kNzcv | kQ | kGe;
}  // namespace location_bits

class CycleModel {
 public:
  CycleModel();
  ~CycleModel();
  CycleModel(const CycleModel&) = delete;
  CycleModel& operator=(const CycleModel&) = delete;

  BlockInfo analyse(std::uint32_t address, const std::uint8_t* code, std::uint32_t size) const;

  // The instruction of a block that accessed `fault_address`, found by
  // evaluating each load/store's address with the current register values
  // (the CPU stops before the faulting instruction, so its operands are
  // current). `reg` reads a core register by capstone register id.
  std::optional<std::uint32_t> locate_access(std::uint32_t block_address, const std::uint8_t* code, std::uint32_t size,
                                             std::uint32_t fault_address,
                                             const std::function<std::uint32_t(int capstone_reg)>& reg) const;

 private:
  std::size_t handle_;  // capstone csh
};

}  // namespace vboard
