#pragma once
// Reader of Value Change Dump files (IEEE 1364 section 18): the header's
// timescale, scopes and variables, then the value changes of every
// variable. Scalars keep their level (0, 1, x, z), reals their value and
// vectors their bits as an integer (x or z in any bit: level 'x').

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace telemetry {

struct VcdChange {
  std::int64_t time = 0;  // in timescale units
  char level = 'x';       // '0', '1', 'x', 'z'; for reals and vectors 'v' when `value` holds
  double value = 0.0;     // real value, or a vector's bits
};

struct VcdSignal {
  std::string name;   // reference name, e.g. PA8
  std::string scope;  // dotted scope path, e.g. board
  std::string type;   // wire, reg, real, ...
  unsigned width = 1;
  std::vector<VcdChange> changes;  // in time order
  // The level at `time` (the last change at or before it); 'x' before the first.
  char level_at(std::int64_t time) const;
};

struct VcdTrace {
  double seconds_per_tick = 1e-9;
  std::int64_t end_time = 0;  // the last time stamp in the file
  std::vector<VcdSignal> signals;
  // By reference name or by scope.name; nullptr if absent, std::runtime_error
  // if a bare name is in more than one scope.
  const VcdSignal* find(const std::string& name) const;
};

class VcdError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a trace. With `keep`, changes are stored only for the variables of
// those reference names (the others are parsed and checked, then dropped).
// Throws VcdError with "FILE:LINE: " and the fault, or the reason the file
// cannot be read.
VcdTrace read_vcd(const std::string& path, const std::optional<std::set<std::string>>& keep = std::nullopt);
// The same from text already in memory; `name` stands for the file in messages.
VcdTrace parse_vcd(const std::string& text, const std::string& name = "<vcd>",
                   const std::optional<std::set<std::string>>& keep = std::nullopt);

}  // namespace telemetry
