#pragma once
// Command line of the `vboard` program, on CLI11. Every option is defined
// once, in the function of its group (command_line.cpp): its name, the
// spelling of its value, its check and where the value goes. `--help` is
// generated from the same definitions.
//
// To add options: add the fields to Options, then either extend a group's
// function or write a new `add_..._options(CLI::App&, Options&)` and call it
// from add_all_options. Typed values are checked with the parsers below
// (`typed_option`, cli_options.h), so that a bad value gives one line naming
// the option. CLI11 itself is included only where options are defined.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vboard/scheduler.h"

namespace CLI {
class App;
}  // namespace CLI

namespace vboard::cli {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Poke {
  std::string symbol;  // a variable, or a path into one: hadc1.Instance, RxBuffer[0]
  std::string value;   // as written: float, integer or 0x..
  Picoseconds when;
};
struct Peek {
  std::string symbol;
  Picoseconds when;
};
// A character on the RX line with a line fault: a break (a whole frame of
// zeros), a framing error (stop bit low) or noise (disagreeing samples).
struct RxFault {
  enum class Kind { kBreak, kFraming, kNoise } kind;
  std::uint8_t data;
  Picoseconds when;
};
struct Rx {
  std::vector<std::uint8_t> bytes;
  Picoseconds when;
};
// --load-torque NM@TIME
struct LoadStep {
  double torque_nm;
  Picoseconds when;
};
struct Adc {
  char port;
  unsigned pin;
  double volts;
};

struct Options {
  // run
  std::string image;
  Picoseconds duration = 0;
  bool fast_forward = true;
  bool quiet = false;
  std::optional<std::string> engine;  // "native" or "unicorn"; unset: VBOARD_ENGINE, else native
  // inputs
  std::vector<Poke> pokes;
  std::vector<Peek> peeks;
  std::vector<Adc> adcs;
  std::vector<Rx> rxs;  // every --rx, then every --rx-file
  std::vector<RxFault> rx_faults;
  // clock
  bool no_crystal = false;
  std::optional<Picoseconds> crystal_fail;
  // outputs
  std::string tx_out;
  bool pty = false;
  std::size_t pty_queue_limit = 1u << 20;
  std::string vcd;
  bool vcd_all_pins = false;
  std::string summary_json;
  std::string dump_registers;
  std::optional<Picoseconds> dump_at;
  // load
  std::string load = "none";
  double dc_link = 24.0;
  bool load_set = false, dc_link_set = false;  // given: they override the plant file
  std::string plant_file;
  std::vector<std::string> plant_sets;  // KEY=VALUE, in order
  std::vector<LoadStep> load_steps;
  std::string plant_trace;
  Picoseconds plant_trace_interval = kPsPerMs;
  // debugging
  std::optional<std::uint16_t> gdb_port;  // 0: an ephemeral port
  bool gdb_once = false;

  bool help = false;
};

// Limits of values, documented in --help.
inline constexpr double kMaxSeconds = 1e6;          // times and durations: 10^6 s (11.6 days)
inline constexpr double kAnalogMaxVolts = 3.3;      // ADC input range 0..VREF+ (VDDA = 3.3 V)
inline constexpr double kDcLinkMaxVolts = 60.0;     // low-voltage power stage: SELV limit, 60 V DC

// A value as the messages quote it: 'TEXT'.
inline std::string in_quotes(const std::string& s) { return "'" + s + "'"; }

// Value parsers: throw UsageError with a message that quotes the value.
// "200us", "50ms", "1.5s", "3000ns", "10ps"; at most kMaxSeconds.
Picoseconds parse_duration(const std::string& text);
// A number with nothing before or after it ("1.5", "-2", "1e3"); finite.
double parse_number(const std::string& text);
// Pairs of hex digits, nothing else: "01", "A5FF".
std::vector<std::uint8_t> parse_hex_bytes(const std::string& text);
// "TEXT@TIME" split at the last '@'.
std::pair<std::string, Picoseconds> parse_timed(const std::string& text, const char* what);

// The groups of options; add_all_options calls each.
void add_run_options(CLI::App& app, Options& o);
void add_input_options(CLI::App& app, Options& o);
void add_clock_options(CLI::App& app, Options& o);
void add_output_options(CLI::App& app, Options& o);
void add_load_options(CLI::App& app, Options& o);
void add_debug_options(CLI::App& app, Options& o);
void add_all_options(CLI::App& app, Options& o);

// Throws UsageError (one line, naming the option) for bad arguments.
Options parse(int argc, char** argv);
std::string help_text();

}  // namespace vboard::cli
