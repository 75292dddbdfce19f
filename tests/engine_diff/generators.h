#pragma once
// Seeded generators of valid ARMv7E-M Thumb and FPv4-SP encodings, one per
// instruction class, each case with the architectural state and memory it
// starts from. Register operands are drawn from edge values (0, +-1,
// INT_MIN, INT_MAX, byte and halfword limits) and random words; FP operands
// from +-0, denormals, the smallest normals, +-inf, quiet and signalling
// NaNs, values at the integer and half-precision limits and random bits;
// FPSCR from every RMode with FZ, DN and AHP on and off. Encodings the
// architecture calls UNPREDICTABLE are not generated.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vboard/cpu/arch_state.h"
#include "vboard/cpu/reference_stepper.h"

namespace vboard::engine_diff {

// Where a case's code and data live.
inline constexpr std::uint32_t kCodeBase = 0x08000000;
inline constexpr std::uint32_t kCodeSize = 0x2000;
inline constexpr std::uint32_t kCodeEntry = kCodeBase + 0x1000;  // PC-relative loads reach both ways
inline constexpr std::uint32_t kDataBase = 0x20000000;
inline constexpr std::uint32_t kDataSize = 0x2000;

struct Case {
  std::vector<cpu::MemoryRegion> memory;  // code (instructions at kCodeEntry) and data
  cpu::ArchState state;
  unsigned steps = 1;  // an IT block steps the IT and each instruction it governs
};

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : g_(seed) {}
  std::uint32_t bits(unsigned n) { return n >= 32 ? std::uint32_t(g_()) : std::uint32_t(g_()) & ((1u << n) - 1); }
  std::uint32_t below(std::uint32_t n) { return std::uint32_t(g_() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T, std::size_t N>
  T pick(const T (&a)[N]) {
    return a[below(N)];
  }
  unsigned reg() { return below(13); }  // R0-R12
  unsigned low_reg() { return below(8); }
  std::uint32_t edge32();  // integer operand
  std::uint32_t edge_float();  // single-precision operand bits
  std::uint32_t fpscr();  // random NZCV, cumulative flags and mode bits
  std::uint64_t raw() { return g_(); }

 private:
  std::mt19937_64 g_;
};

using Generator = Case (*)(Rng&);

struct InstructionClass {
  const char* name;
  const char* what;
  Generator generate;
};

// Every class, in a fixed order.
const std::vector<InstructionClass>& instruction_classes();
const InstructionClass* find_class(const std::string& name);

// Case `index` of `cls` under `seed`: the same arguments give the same case.
Case make_case(const InstructionClass& cls, std::uint64_t seed, std::uint64_t index);

}  // namespace vboard::engine_diff
