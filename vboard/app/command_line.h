#pragma once
// Command line of the `vboard` program.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vboard/scheduler.h"

namespace vboard::cli {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Poke {
  std::string symbol;
  std::string value;  // as written: float, integer or 0x..
  Picoseconds when;
};
struct Peek {
  std::string symbol;
  Picoseconds when;
};
struct Rx {
  std::vector<std::uint8_t> bytes;
  Picoseconds when;
};
struct Adc {
  char port;
  unsigned pin;
  double volts;
};

struct Options {
  std::string image;
  Picoseconds duration = 0;
  std::vector<Poke> pokes;
  std::vector<Peek> peeks;
  std::vector<Adc> adcs;
  std::vector<Rx> rxs;
  bool no_crystal = false;
  std::optional<Picoseconds> crystal_fail;
  std::string tx_out;
  bool pty = false;
  std::string vcd;
  bool vcd_all_pins = false;
  std::string summary_json;
  std::string dump_registers;
  std::optional<Picoseconds> dump_at;
  std::string load = "none";
  double dc_link = 24.0;
  bool fast_forward = true;
  bool quiet = false;
  bool help = false;
};

// "200us", "50ms", "1.5s", "3000ns", "10ps".
Picoseconds parse_duration(const std::string& text);
Options parse(int argc, char** argv);
const char* help_text();

}  // namespace vboard::cli
