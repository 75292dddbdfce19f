/*
 * Builds capture streams in memory: whole frames of four floats plus tail, with noise or
 * hand-picked bytes appended around them.
 */
#pragma once
// Byte streams for the telemetry tests.

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "telemetry/frame_decoder.h"

namespace telemetry_test {

using Bytes = std::vector<std::uint8_t>;

inline float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

inline void append_frame(Bytes& out, float a, float b, float c, float d) {
  for (float v : {a, b, c, d}) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    // Least significant byte first on any host: 1.0f, 0x3F800000, goes out as 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  for (std::uint8_t t : telemetry::kTail) out.push_back(t);
}

inline void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) out.push_back(b);
}

// Pseudo-random bytes that never contain the tail.
inline Bytes garbage(std::size_t n, std::uint32_t seed) {
  Bytes out;
  std::uint32_t x = seed;
  while (out.size() < n) {
    x = x * 1664525u + 1013904223u;
    // The low bits of this generator repeat quickly, so the top byte is taken.
    const auto b = static_cast<std::uint8_t>(x >> 24);
    // 0x7F ends the tail, so without it no tail can finish inside the noise.
    out.push_back(b == 0x7F ? 0x7E : b);
  }
  return out;
}

}  // namespace telemetry_test
