#include "command_line.h"

#include <cmath>
#include <cstdlib>

namespace vboard::cli {

Picoseconds parse_duration(const std::string& text) {
  struct Unit {
    const char* suffix;
    double ps;
  };
  static const Unit units[] = {{"ps", 1.0}, {"ns", 1e3}, {"us", 1e6}, {"ms", 1e9}, {"s", 1e12}};
  for (const Unit& u : units) {
    const std::string suf = u.suffix;
    if (text.size() > suf.size() && text.compare(text.size() - suf.size(), suf.size(), suf) == 0) {
      const std::string number = text.substr(0, text.size() - suf.size());
      char* end = nullptr;
      const double v = std::strtod(number.c_str(), &end);
      if (end == number.c_str() || *end != '\0' || !(v >= 0) || !std::isfinite(v))
        throw UsageError("bad time '" + text + "'");
      return Picoseconds(std::llround(v * u.ps));
    }
  }
  throw UsageError("bad time '" + text + "' (use a unit: ns, us, ms or s)");
}

namespace {

std::pair<std::string, std::string> split_at(const std::string& s, char sep, const char* what) {
  const auto p = s.rfind(sep);
  if (p == std::string::npos || p == 0 || p + 1 == s.size())
    throw UsageError(std::string("bad ") + what + " '" + s + "'");
  return {s.substr(0, p), s.substr(p + 1)};
}

std::vector<std::uint8_t> parse_hex_bytes(const std::string& h) {
  if (h.empty() || h.size() % 2) throw UsageError("bad RX bytes '" + h + "' (an even number of hex digits)");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    const std::string pair = h.substr(i, 2);
    char* end = nullptr;
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') throw UsageError("bad RX bytes '" + h + "'");
    out.push_back(std::uint8_t(v));
  }
  return out;
}

}  // namespace

Options parse(int argc, char** argv) {
  Options o;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw UsageError(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--for") {
      o.duration = parse_duration(value(i));
    } else if (a == "--poke") {
      const auto [assign, when] = split_at(value(i), '@', "--poke");
      const auto [sym, val] = split_at(assign, '=', "--poke");
      o.pokes.push_back({sym, val, parse_duration(when)});
    } else if (a == "--peek") {
      const auto [sym, when] = split_at(value(i), '@', "--peek");
      o.peeks.push_back({sym, parse_duration(when)});
    } else if (a == "--adc") {
      const auto [pin, volts] = split_at(value(i), '=', "--adc");
      if (pin.size() < 3 || pin[0] != 'P' || pin[1] < 'A' || pin[1] > 'H') throw UsageError("bad pin '" + pin + "'");
      char* end = nullptr;
      const unsigned n = unsigned(std::strtoul(pin.c_str() + 2, &end, 10));
      const double v = std::strtod(volts.c_str(), nullptr);
      if (*end != '\0' || n > 15) throw UsageError("bad pin '" + pin + "'");
      o.adcs.push_back({pin[1], n, v});
    } else if (a == "--rx") {
      const auto [hex, when] = split_at(value(i), '@', "--rx");
      o.rxs.push_back({parse_hex_bytes(hex), parse_duration(when)});
    } else if (a == "--no-crystal") {
      o.no_crystal = true;
    } else if (a == "--crystal-fail") {
      o.crystal_fail = parse_duration(value(i));
    } else if (a == "--tx-out") {
      o.tx_out = value(i);
    } else if (a == "--pty") {
      o.pty = true;
    } else if (a == "--vcd") {
      o.vcd = value(i);
    } else if (a == "--vcd-all-pins") {
      o.vcd_all_pins = true;
    } else if (a == "--summary-json") {
      o.summary_json = value(i);
    } else if (a == "--dump-registers") {
      const std::string v = value(i);
      const auto p = v.rfind('@');
      if (p != std::string::npos) {
        o.dump_registers = v.substr(0, p);
        o.dump_at = parse_duration(v.substr(p + 1));
      } else {
        o.dump_registers = v;
      }
    } else if (a == "--load") {
      o.load = value(i);
      if (o.load != "none" && o.load != "rl" && o.load != "induction")
        throw UsageError("unknown load '" + o.load + "' (none, rl or induction)");
    } else if (a == "--dc-link") {
      char* end = nullptr;
      const std::string v = value(i);
      o.dc_link = std::strtod(v.c_str(), &end);
      if (*end != '\0') throw UsageError("bad --dc-link '" + v + "'");
    } else if (a == "--no-fast-forward") {
      o.fast_forward = false;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (!a.empty() && a[0] == '-') {
      throw UsageError("unknown option '" + a + "'");
    } else if (o.image.empty()) {
      o.image = a;
    } else {
      throw UsageError("more than one image given ('" + o.image + "' and '" + a + "')");
    }
  }
  if (o.help) return o;
  if (o.image.empty()) throw UsageError("no ELF image given");
  if (o.duration == 0) throw UsageError("--for DURATION is required");
  return o;
}

const char* help_text() {
  return R"(usage: vboard IMAGE.elf --for DURATION [options]

Runs a firmware ELF image on the virtual STM32F411 inverter board in virtual
time. Times and durations take a unit: 3000ns, 200us, 50ms, 1.5s.

  --for DURATION            virtual time to run (required)
  --poke SYMBOL=VALUE@TIME  write VALUE into a RAM variable at TIME: a float
                            for 4-byte symbols unless VALUE is an integer
                            (decimal or 0x..), else an integer of its size
  --peek SYMBOL@TIME        record a variable's value at TIME in the summary
  --adc PIN=VOLTS           constant voltage on an analog pin (PA0=1.51)
  --rx HEXBYTES@TIME        bytes on the USART1 RX line from TIME, back to back
                            at the bit rate USART1 is programmed for at TIME
  --no-crystal              no 25 MHz crystal fitted
  --crystal-fail TIME       the crystal stops at TIME (clock security system)
  --tx-out FILE             write the TX byte stream to FILE ('-' = stdout)
  --pty                     offer the serial line on a pseudo-terminal (path
                            printed on stderr, raw mode): TX bytes are written
                            to it; bytes a program writes to it are read every
                            1 ms of virtual time and sent on the RX line from
                            that moment, back to back at the bit rate USART1
                            is programmed for. The run then depends on when
                            the other program writes (not repeatable)
  --vcd FILE                VCD trace (1 ns) of the pins the firmware uses
  --vcd-all-pins            trace every pin of ports A, B, C instead
  --summary-json FILE       summary as JSON ('-' = stdout)
  --dump-registers FILE[@TIME]
                            JSON dump of every modelled register at the end
                            (or at TIME)
  --load none|rl|induction  electrical load on the inverter (default none)
  --dc-link VOLTS           DC-link voltage of the load model (default 24)
  --no-fast-forward         execute idle polling loops instead of skipping
                            them to the next event (same results, slower)
  --quiet                   no progress and no text summary on stderr
  --help                    this text

Exit codes: 0 run completed, 1 the core locked up, 2 bad arguments or image.
)";
}

}  // namespace vboard::cli
