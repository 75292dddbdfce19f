#pragma once
// How the board writes addresses and register values: "0x" and eight
// upper-case hex digits.
#include <cstdint>
#include <cstdio>
#include <string>

namespace vboard {

inline std::string hex32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
  return b;
}

}  // namespace vboard
