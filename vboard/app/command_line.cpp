/*
 * Builds an Options value from the command line, or throws UsageError with a message for the user.
 * The parse_* functions turn one piece of text into a typed value; the add_*_options functions
 * bind them to option names through typed_option, with lambdas that write into the caller's
 * Options. A parser's UsageError travels through CLI11 as a validation error, and parse() turns it
 * back into a UsageError. The Options object must therefore outlive the parsing of the app that
 * refers to it. parse() and help_text() share configure(), so the help lists the same options that
 * are accepted.
 */
#include "command_line.h"
#include "cli_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "plant_options.h"
#include "vboard/cpu/engine.h"

#include "vboard/peripherals/adc.h"

namespace vboard::cli {

namespace {

// strtod, strtoll and strtoull skip leading white space by themselves, so the callers that want
// none have to test for it first.
bool starts_with_space(const std::string& s) { return !s.empty() && std::isspace(static_cast<unsigned char>(s[0])); }

}  // namespace

// The whole text must be one finite number. "1.5V" is refused because strtod stops at the 'V',
// "inf" and "nan" by isfinite, and "1e999" because it overflows.
double parse_number(const std::string& text) {
  if (text.empty() || starts_with_space(text)) throw UsageError(in_quotes(text) + " is not a number");
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would be
  // mistaken for one.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') throw UsageError(in_quotes(text) + " is not a number");
  if (!std::isfinite(v) || errno == ERANGE) throw UsageError(in_quotes(text) + " is not a finite number");
  return v;
}

Picoseconds parse_duration(const std::string& text) {
  struct Unit {
    const char* suffix;
    double ps;
  };
  // "s" has to stay last: "50ms" also ends in "s", and trying that first would leave "50m", which
  // is not a number.
  static const Unit units[] = {{"ps", 1.0}, {"ns", 1e3}, {"us", 1e6}, {"ms", 1e9}, {"s", 1e12}};
  for (const Unit& u : units) {
    const std::string suf = u.suffix;
    // The strict comparison demands at least one character before the suffix, so a bare "ms" does
    // not match its own unit. It then matches "s" with "m" as the number and is refused as a bad
    // time.
    if (text.size() > suf.size() && text.compare(text.size() - suf.size(), suf.size(), suf) == 0) {
      const std::string number = text.substr(0, text.size() - suf.size());
      double v = 0;
      try {
        v = parse_number(number);
      } catch (const UsageError&) {
        // Rethrown so that the message quotes the whole time, not just the part before the unit.
        throw UsageError("bad time " + in_quotes(text));
      }
      if (v < 0) throw UsageError("bad time " + in_quotes(text) + " (negative)");
      // Tested before the conversion, while the value is still a double: 10^6 s is 10^18 ps, which
      // fits in 64 bits, but llround on a much larger number would not have a defined result.
      if (v * u.ps > kMaxSeconds * 1e12)
        throw UsageError("time " + in_quotes(text) + " is longer than the limit of 10^6 s");
      // Rounds to the nearest picosecond: "1.5ns" is 1500, and "0.4ps" becomes 0.
      return Picoseconds(std::llround(v * u.ps));
    }
  }
  throw UsageError("bad time " + in_quotes(text) + " (use a unit: ns, us, ms or s)");
}

// Each pair of digits becomes one byte, in the order written: "A5FF" gives 0xA5, 0xFF. Empty text
// and an odd number of digits are refused.
std::vector<std::uint8_t> parse_hex_bytes(const std::string& h) {
  const auto bad = [&] { return UsageError("bad RX bytes " + in_quotes(h) + " (pairs of hex digits, e.g. 01 or A5FF)"); };
  if (h.empty() || h.size() % 2) throw bad();
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    // Both characters are checked beforehand because stoul would accept a sign or a space, as in
    // "+5", and would stop quietly at a bad second digit.
    if (!std::isxdigit(static_cast<unsigned char>(h[i])) || !std::isxdigit(static_cast<unsigned char>(h[i + 1])))
      throw bad();
    out.push_back(std::uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Splits at the last '@', so the first part may contain one itself: "a@b@5ms" gives "a@b" and 5
// ms. Both sides must be non-empty; `what` is the expected form, used in the error message.
std::pair<std::string, Picoseconds> parse_timed(const std::string& text, const char* what) {
  const auto p = text.rfind('@');
  if (p == std::string::npos || p == 0 || p + 1 == text.size())
    throw UsageError(in_quotes(text) + " is not " + what);
  return {text.substr(0, p), parse_duration(text.substr(p + 1))};
}

namespace {

// The board drives two analog inputs, the phase-current sense voltages on
// PA0 and PA1 (ADC1 channels 0 and 1); no other pin is wired to a source.
Adc parse_adc(const std::string& text) {
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
    throw UsageError(in_quotes(text) + " is not PIN=VOLTS");
  const std::string pin = text.substr(0, eq);
  std::optional<PinId> found;
  // The pin names come from the ADC's own channel table, so the text is compared with what the
  // peripheral model calls these channels.
  for (unsigned ch : {0u, 1u})
    if (const auto p = periph::Adc1::channel_pin(ch); p && p->name() == pin) found = p;
  if (!found) throw UsageError(in_quotes(pin) + " is not an analog input of the board (PA0, PA1)");
  const double v = parse_number(text.substr(eq + 1));
  // Both ends of the range are allowed. NaN cannot slip past these comparisons because
  // parse_number has already refused it.
  if (v < 0 || v > kAnalogMaxVolts)
    throw UsageError(in_quotes(text.substr(eq + 1)) + " V is outside the analog input range 0..3.3 V");
  return {found->port, found->pin, v};
}

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. Text such as "1.5" or "abc"
// leaves end on a character that is not the terminator, and a number beyond the signed 64-bit
// range fails on ERANGE.
bool is_integer_literal(const std::string& v) {
  if (v.empty() || starts_with_space(v)) return false;
  char* end = nullptr;
  errno = 0;
  std::strtoll(v.c_str(), &end, 0);
  return *end == '\0' && errno != ERANGE;
}

// "uref=1@5ms" gives the symbol "uref", the value "1" and 5 ms. The value stays text here, because
// how it is to be read depends on the variable's type.
Poke parse_poke(const std::string& text) {
  const auto [assign, when] = parse_timed(text, "SYMBOL=VALUE@TIME");
  const auto eq = assign.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == assign.size())
    throw UsageError(in_quotes(text) + " is not SYMBOL=VALUE@TIME");
  const std::string value = assign.substr(eq + 1);
  // Any number, infinities and NaN included (a float variable can hold
  // them); whether it fits the variable's type is checked against the image.
  char* end = nullptr;
  // Only full consumption by strtod is tested, so "1e999" passes here although parse_number
  // refuses it. The comma operator makes sure that end is set before it is read.
  if (!is_integer_literal(value) && (starts_with_space(value) || (std::strtod(value.c_str(), &end), *end != '\0')))
    throw UsageError("bad value " + in_quotes(value) + " for " + assign.substr(0, eq) + " (a number)");
  return {assign.substr(0, eq), value, when};
}

std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw UsageError(in_quotes(path) + " is a directory, not a file of bytes");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + in_quotes(path));
  // Stream-buffer iterators take the bytes as they are, while formatted reading would drop white
  // space. An empty file gives an empty vector.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw UsageError("cannot read " + in_quotes(path));
  return bytes;
}

// Splits off the time first, then the optional data byte: "framing=01@12ms" gives kind framing,
// data 0x01, at 12 ms. Without '=' the data stays 0.
RxFault parse_rx_fault(const std::string& text) {
  const auto [fault, when] = parse_timed(text, "KIND[=HEX]@TIME");
  const auto eq = fault.find('=');
  // With no '=' eq is npos, and substr then takes the whole text as the kind.
  const std::string kind = fault.substr(0, eq);
  RxFault f{RxFault::Kind::kBreak, 0, when};
  if (kind == "break") {
    if (eq != std::string::npos) throw UsageError("a break carries no data (" + in_quotes(text) + ")");
    return f;
  }
  if (kind == "framing") f.kind = RxFault::Kind::kFraming;
  else if (kind == "noise") f.kind = RxFault::Kind::kNoise;
  else throw UsageError("unknown line fault " + in_quotes(kind) + " (break, framing or noise)");
  if (eq != std::string::npos) {
    // An '=' with nothing after it ends here too, since parse_hex_bytes refuses empty text.
    const auto b = parse_hex_bytes(fault.substr(eq + 1));
    if (b.size() != 1) throw UsageError("one data byte per fault character (" + in_quotes(text) + ")");
    f.data = b[0];
  }
  return f;
}

}  // namespace

// The lambdas keep a reference to o and run only when the app parses, so nothing is written to o
// by these calls themselves. The same holds for the other add_*_options functions.
void add_run_options(CLI::App& app, Options& o) {
  const std::string group = "Run";
  app.add_option("IMAGE", o.image, "firmware ELF image to run")->type_name("IMAGE.elf");
  typed_option<Picoseconds>(app, "--for", "DURATION", "virtual time to run (required)",
                            [](const std::string& s) {
                              const Picoseconds t = parse_duration(s);
                              // parse() takes a duration of 0 to mean that --for was not given, so
                              // a zero from the user has to be refused here with its own message.
                              // This also catches times that round to 0, such as "0.4ps".
                              if (t == 0) throw UsageError("a run of " + in_quotes(s) + " does nothing (longer than 0)");
                              return t;
                            },
                            [&o](Picoseconds t) { o.duration = t; }, false)
      ->group(group);
  app.add_flag_callback("--no-fast-forward", [&o] { o.fast_forward = false; },
                        "execute idle polling loops instead of skipping them to the next event (same results, "
                        "slower)")
      ->group(group);
  app.add_flag("--quiet", o.quiet, "no progress and no text summary on stderr")->group(group);
  typed_option<std::string>(
      app, "--engine", "native|unicorn|lockstep",
      "the core's execution engine: native (the default; VBOARD_ENGINE in the environment sets it too), unicorn, "
      "or lockstep (native with Unicorn checking every instruction; the first divergence stops the run)",
      [](const std::string& v) {
        // The parsed kind serves only to check the name; Options stores the text.
        vboard::cpu::EngineKind k;
        if (!vboard::cpu::parse_engine_kind(v, k))
          throw UsageError("unknown engine " + in_quotes(v) + " (native, unicorn or lockstep)");
        return v;
      },
      [&o](std::string v) { o.engine = std::move(v); }, false)
      ->group(group);
}

// These options may be repeated, and each occurrence appends one entry to its list in Options, in
// the order given for that option.
void add_input_options(CLI::App& app, Options& o) {
  const std::string group = "Inputs";
  typed_option<Poke>(app, "--poke", "SYMBOL=VALUE@TIME",
                     "write VALUE into a RAM variable at TIME, as its declared type says (from the image's debug "
                     "information; uref=1 writes 1.0f); SYMBOL may be a path into an aggregate: hadc1.Instance, "
                     "RxBuffer[0]. Without debug information: a float for 4-byte symbols unless VALUE is an integer "
                     "(decimal or 0x..), else an integer of its size",
                     parse_poke, [&o](Poke p) { o.pokes.push_back(std::move(p)); })
      ->group(group);
  typed_option<Peek>(app, "--peek", "SYMBOL@TIME", "record a variable's value at TIME in the summary, by its type",
                     [](const std::string& s) {
                       auto [sym, when] = parse_timed(s, "SYMBOL@TIME");
                       return Peek{sym, when};
                     },
                     [&o](Peek p) { o.peeks.push_back(std::move(p)); })
      ->group(group);
  typed_option<Adc>(app, "--adc", "PIN=VOLTS",
                    "constant voltage on an analog input of the board (PA0, PA1: the phase-current sense inputs), 0 to 3.3 V: PA0=1.51",
                    parse_adc, [&o](Adc a) { o.adcs.push_back(a); })
      ->group(group);
  typed_option<Rx>(app, "--rx", "HEXBYTES@TIME",
                   "bytes on the USART1 RX line from TIME, back to back at the bit rate USART1 is programmed for at "
                   "TIME",
                   [](const std::string& s) {
                     auto [hex, when] = parse_timed(s, "HEXBYTES@TIME");
                     return Rx{parse_hex_bytes(hex), when};
                   },
                   [&o](Rx r) { o.rxs.push_back(std::move(r)); })
      ->group(group);
  // Appends to the same list as --rx, so the bytes of a file are treated from here on like bytes
  // typed in hex. The file is read while the command line is parsed, and a read failure is
  // therefore reported as a usage error.
  typed_option<Rx>(app, "--rx-file", "FILE@TIME", "the bytes of FILE (any length) on the RX line from TIME, as --rx",
                   [](const std::string& s) {
                     auto [path, when] = parse_timed(s, "FILE@TIME");
                     return Rx{read_file_bytes(path), when};
                   },
                   [&o](Rx r) { o.rxs.push_back(std::move(r)); })
      ->group(group);
  typed_option<RxFault>(app, "--rx-fault", "KIND[=HEX]@TIME",
                        "one faulty character on the RX line at TIME: break (a frame of zeros, stop bit included), "
                        "framing (the stop bit low) or noise (samples disagree inside a bit), the last two carrying "
                        "the data byte HEX (default 00): break@12ms, framing=01@12ms",
                        parse_rx_fault, [&o](RxFault f) { o.rx_faults.push_back(f); })
      ->group(group);
}

void add_clock_options(CLI::App& app, Options& o) {
  const std::string group = "Clock";
  app.add_flag("--no-crystal", o.no_crystal, "no 25 MHz crystal fitted")->group(group);
  // Unlike --for, a time of 0 is accepted here.
  typed_option<Picoseconds>(app, "--crystal-fail", "TIME", "the crystal stops at TIME (clock security system)",
                            parse_duration, [&o](Picoseconds t) { o.crystal_fail = t; }, false)
      ->group(group);
}

void add_output_options(CLI::App& app, Options& o) {
  const std::string group = "Outputs";
  // Shared by the options that take a plain file name. It only refuses an empty one: the file is
  // not opened here, and "-" passes through unchanged.
  const auto path = [](const std::string& s) {
    if (s.empty()) throw UsageError("empty file name");
    return s;
  };
  typed_option<std::string>(app, "--tx-out", "FILE", "write the TX byte stream to FILE ('-' = stdout)", path,
                            [&o](std::string s) { o.tx_out = std::move(s); }, false)
      ->group(group);
  app.add_flag("--pty", o.pty,
               "offer the serial line on a pseudo-terminal (path printed on stderr, raw mode): TX bytes are written "
               "to it, queued while its buffer is full; bytes a program writes to it are read every 1 ms of virtual "
               "time and sent on the RX line from that moment, back to back at the bit rate USART1 is programmed "
               "for. The run then depends on when the other program writes (not repeatable)")
      ->group(group);
  typed_option<std::size_t>(app, "--pty-queue", "BYTES",
                            "TX bytes held for the pseudo-terminal while nobody reads it (default 1048576); bytes "
                            "beyond it are dropped, counted in the summary and reported on stderr",
                            [](const std::string& s) {
                              // The sign has to be refused before strtoull, which would wrap "-1"
                              // to a huge count. As is_integer_literal has limited the number to
                              // the signed 64-bit range, the unsigned conversion cannot overflow.
                              if (!is_integer_literal(s) || s[0] == '-') throw UsageError(in_quotes(s) + " is not a count");
                              // Base 0 matches the check above, so a hexadecimal count works too:
                              // 0x100000 is 1048576.
                              const unsigned long long v = std::strtoull(s.c_str(), nullptr, 0);
                              if (v == 0 || v > (1ull << 30)) throw UsageError(in_quotes(s) + " is outside 1..2^30");
                              return std::size_t(v);
                            },
                            [&o](std::size_t n) { o.pty_queue_limit = n; }, false)
      ->group(group);
  typed_option<std::string>(app, "--vcd", "FILE",
                            "VCD trace (1 ns) of the pins the firmware uses, with the levels the board drives into "
                            "the chip (RX line) and the analog inputs PA0, PA1 as real variables",
                            path, [&o](std::string s) { o.vcd = std::move(s); }, false)
      ->group(group);
  app.add_flag("--vcd-all-pins", o.vcd_all_pins, "trace every pin of ports A, B, C instead")->group(group);
  typed_option<std::string>(app, "--summary-json", "FILE", "summary as JSON ('-' = stdout)", path,
                            [&o](std::string s) { o.summary_json = std::move(s); }, false)
      ->group(group);
  typed_option<std::string>(app, "--dump-registers", "FILE[@TIME]",
                            "JSON dump of every modelled register at the end (or at TIME)",
                            [](const std::string& s) {
                              if (s.empty()) throw UsageError("empty file name");
                              return s;
                            },
                            [&o](std::string s) {
                              const auto p = s.rfind('@');
                              if (p != std::string::npos) {
                                auto [file, when] = parse_timed(s, "FILE@TIME");
                                o.dump_registers = file;
                                o.dump_at = when;
                              } else {
                                o.dump_registers = s;
                              }
                            },
                            false)
      ->group(group);
}

void add_load_options(CLI::App& app, Options& o) {
  const std::string group = "Load";
  typed_option<std::string>(app, "--load", "none|rl|induction", "electrical load on the inverter (default none)",
                            [](const std::string& s) {
                              if (s != "none" && s != "rl" && s != "induction")
                                throw UsageError("unknown load " + in_quotes(s) + " (none, rl or induction)");
                              return s;
                            },
                            [&o](std::string s) {
                              o.load = std::move(s);
                              // Recorded separately because the value alone cannot tell an
                              // explicit "--load none" from the default. dc_link_set does the same
                              // for --dc-link.
                              o.load_set = true;
                            },
                            false)
      ->group(group);
  typed_option<double>(app, "--dc-link", "VOLTS",
                       "DC-link voltage of the load model, 0 to 60 V (a low-voltage stage; default 24)",
                       [](const std::string& s) {
                         const double v = parse_number(s);
                         // Both 0 and the upper limit are accepted.
                         if (v < 0 || v > kDcLinkMaxVolts)
                           throw UsageError(in_quotes(s) + " V is outside 0..60 V (the power stage's limit)");
                         return v;
                       },
                       [&o](double v) {
                         o.dc_link = v;
                         o.dc_link_set = true;
                       },
                       false)
      ->group(group);
}

void add_debug_options(CLI::App& app, Options& o) {
  const std::string group = "Debugging";
  // The returned option is kept so that --gdb-once can name it in needs(): giving --gdb-once
  // without --gdb is then an error from CLI11.
  auto* gdb = typed_option<std::uint16_t>(
      app, "--gdb", "PORT",
      "GDB server on 127.0.0.1:PORT (0: a free port; the port is printed): the core waits halted at the reset "
      "vector until the debugger continues; connect with target extended-remote :PORT",
      [](const std::string& s) {
        const double v = parse_number(s);
        // The range is tested first because converting an out-of-range double to a 16-bit integer
        // is undefined. The round trip then refuses fractions: 80.5 converts to 80, which differs.
        if (v < 0 || v > 65535 || v != double(std::uint16_t(v)))
          throw UsageError(in_quotes(s) + " is not a TCP port (0 to 65535)");
        return std::uint16_t(v);
      },
      [&o](std::uint16_t p) { o.gdb_port = p; }, false);
  gdb->group(group);
  app.add_flag("--gdb-once", o.gdb_once,
               "with --gdb: one debugger session only; when its debugger detaches the run goes on to --for, "
               "when it disappears the run ends")
      ->needs(gdb)
      ->group(group);
}

void add_all_options(CLI::App& app, Options& o) {
  add_run_options(app, o);
  add_input_options(app, o);
  add_clock_options(app, o);
  add_output_options(app, o);
  add_load_options(app, o);
  add_plant_options(app, o);
  add_debug_options(app, o);
}

namespace {

// CLI11's formatter with the descriptions wrapped to 80 columns.
class WrappingFormatter : public CLI::Formatter {
 public:
  // Builds one help entry: the option name on the left and the description from the column width
  // onwards. `at` is the length of the current output line and has to follow each append, as both
  // the padding and the line breaks depend on it.
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    constexpr std::size_t kWidth = 80;
    const std::size_t column = get_column_width();
    std::string left = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    std::string out = left;
    std::size_t at = left.size();
    // A left part that reaches into the description column gets a line of its own, and the
    // description starts on the next one.
    if (at >= column) {
      out += "\n";
      at = 0;
    }
    // Reading word by word also turns line breaks and repeated spaces in a description into single
    // spaces.
    std::istringstream words(make_option_desc(opt));
    std::string word;
    bool first = true;
    while (words >> word) {
      // The 1 is the space before the word: at 75, a word of 4 ends exactly at 80 and stays, one
      // of 5 moves to the next line. The first word of a line is never moved, so a word too long
      // for the column overflows instead of breaking forever.
      if (!first && at + 1 + word.size() > kWidth) {
        out += "\n";
        at = 0;
        first = true;
      }
      // True only for the first word of a line, which gets padding up to the column; later words
      // get a single space.
      if (at < column) {
        out.append(column - at, ' ');
        at = column;
      } else if (!first) {
        out += ' ';
        ++at;
      }
      out += word;
      at += word.size();
      first = false;
    }
    return out + "\n";
  }
};

void configure(CLI::App& app, Options& o) {
  app.description(
      "Runs a firmware ELF image on the virtual STM32F411 inverter board in virtual time.\n"
      "Times and durations take a unit: 3000ns, 200us, 50ms, 1.5s (at most 10^6 s).");
  app.footer("Exit codes: 0 run completed, 1 the core locked up, 2 bad arguments or image.");
  app.allow_extras();  // reported below, with our own words
  auto formatter = std::make_shared<WrappingFormatter>();
  // The width at which descriptions start; make_option() reads it back through get_column_width().
  formatter->column_width(32);
  app.formatter(formatter);
  add_all_options(app, o);
}

}  // namespace

Options parse(int argc, char** argv) {
  // Declared before the app, so it is destroyed after it: the app's callbacks refer to this
  // object.
  Options o;
  CLI::App app("", "vboard");
  configure(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    o.help = true;
    return o;
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  // Each path through the body throws, so the first leftover argument decides the message: a
  // leading '-' marks an unknown option, anything else is a further image after the one already
  // taken.
  for (const std::string& extra : app.remaining()) {
    if (!extra.empty() && extra[0] == '-') throw UsageError("unknown option " + in_quotes(extra));
    throw UsageError("more than one image given (" + in_quotes(o.image) + " and " + in_quotes(extra) + ")");
  }
  // Checked after the leftovers, so a mistyped option is named before anything missing is
  // reported.
  if (o.image.empty()) throw UsageError("no ELF image given");
  if (o.duration == 0) throw UsageError("--for DURATION is required");
  return o;
}

// Needs no earlier parse(): it configures a fresh app on a throwaway Options, which is never
// filled as nothing is parsed.
std::string help_text() {
  Options o;
  CLI::App app("", "vboard");
  configure(app, o);
  return app.help();
}

}  // namespace vboard::cli
