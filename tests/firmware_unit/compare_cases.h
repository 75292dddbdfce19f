#pragma once
// Helpers of the compare-value and table-index tests: neighbouring floats,
// the sine table as its arithmetic defines it, and a tally of which path
// decided a case.
#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

namespace fw_test {

inline float next_up(float f) { return std::nextafter(f, std::numeric_limits<float>::infinity()); }
inline float next_down(float f) { return std::nextafter(f, -std::numeric_limits<float>::infinity()); }

// Entry i: sin of (i * PI) / 180 in single, computed in double.
inline std::vector<float> literal_sine_table() {
  std::vector<float> t(360);
  for (int i = 0; i < 360; ++i) {
    const float a = (static_cast<float>(i) * 3.1415926536f) / 180.0f;
    t[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(static_cast<double>(a)));
  }
  return t;
}

struct PathCount {
  long windowed = 0;  // decided by the windows
  long located = 0;   // D located near a boundary
  long general = 0;   // inside |ual|, |ube| <= 2, left to the general path
  long outside = 0;   // outside that domain
};

inline std::ostream& operator<<(std::ostream& os, const PathCount& c) {
  return os << "windowed " << c.windowed << ", located " << c.located << ", general " << c.general
            << ", outside the domain " << c.outside;
}

}  // namespace fw_test
