// vboard: runs a firmware image on the virtual board (see --help).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "command_line.h"
#include "pty_link.h"
#include "plant_options.h"
#include "debug_run.h"
#include "vboard/board.h"
#include "vboard/run_report.h"
#include "vboard/vcd_writer.h"

namespace {

// kExitUsage is wider than its name: main returns it for every exception it catches, so an output
// that cannot be written also ends with 2. kExitLockup is left for a run that completed its
// reports with the core locked up.
constexpr int kExitOk = 0, kExitLockup = 1, kExitUsage = 2;
constexpr double kVirtualSecondsPerPs = 1e-12;
constexpr unsigned kProgressSteps = 10;

// Base 0 lets strtoll take decimal, 0x hex and leading-zero octal, with an optional sign. The
// whole text must be consumed: "0x10" passes, while "1.5" stops at the point and fails. Empty text
// needs its own test, because there the end pointer already sits on the terminator.
bool is_integer_literal(const std::string& v) {
  if (v.empty()) return false;
  char* end = nullptr;
  std::strtoll(v.c_str(), &end, 0);
  return *end == '\0';
}

void write_text(const std::string& path, const std::string& text) {
  if (path == "-") {
    std::cout << text;
    return;
  }
  std::ofstream out(path);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << text;
}

// Output files written at the end are checked before the run, so that a
// long run never ends in "cannot write".
void check_writable(const char* option, const std::string& path) {
  if (path.empty() || path == "-") return;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw vboard::cli::UsageError(std::string(option) + ": '" + path + "' is a directory");
  // Append mode leaves the content of an existing file alone during the probe. A file that did not
  // exist is created empty and stays there even if the run fails later.
  std::ofstream probe(path, std::ios::app);
  if (!probe) throw vboard::cli::UsageError(std::string(option) + ": cannot write '" + path + "'");
}

// The order matters: options are checked, the image is loaded, inputs are scheduled and listeners
// attached before virtual time moves. Afterwards the output files are finished first and the
// summary is built last.
int run(const vboard::cli::Options& o) {
  using namespace vboard;
  check_writable("--summary-json", o.summary_json);
  check_writable("--dump-registers", o.dump_registers);
  BoardOptions bo;
  bo.crystal.fitted = !o.no_crystal;
  bo.crystal.fails_at = o.crystal_fail;
  bo.plant = cli::plant_options(o);
  if (o.engine) cpu::parse_engine_kind(*o.engine, bo.engine);
  bo.keep_tx_log = false;  // --tx-out and --pty take the bytes as they go
  Board board(bo);
  board.cpu().set_fast_forward(o.fast_forward);
  try {
    board.load_elf(o.image);
  } catch (const ElfError& e) {
    std::cerr << "vboard: " << e.what() << "\n";
    return kExitUsage;
  }

  for (const auto& a : o.adcs) board.set_pin_voltage(PinId{a.port, std::uint8_t(a.pin)}, a.volts);
  // Variables by their declared types from the image's debug information;
  // without it, plain symbols typed by their size (4-byte ones as float
  // unless an integer is written).
  if (!board.image()->debug_info() && (!o.pokes.empty() || !o.peeks.empty()))
    std::cerr << "vboard: warning: " << o.image
              << " has no debug information: --poke and --peek type variables by their size\n";
  // Rewraps a lookup failure as a UsageError, so that the message names the option the bad path
  // came from.
  const auto variable = [&](const std::string& option, const std::string& path) {
    try {
      return find_variable(*board.image(), path);
    } catch (const VariableError& e) {
      throw cli::UsageError(option + ": " + e.what());
    }
  };
  for (const auto& p : o.pokes) {
    Variable v = variable("--poke", p.symbol);
    // Without type information the written text decides: a poke of 3 asks for the integer 3,
    // whereas 3.0 keeps the kind that find_variable chose.
    if (!v.typed && is_integer_literal(p.value)) v.kind = ValueKind::kUnsigned;
    try {
      board.poke_at(p.when, v, encode_value(v, p.value));
    } catch (const std::invalid_argument& e) {
      throw cli::UsageError(std::string("--poke: ") + e.what());
    }
  }
  for (const auto& p : o.peeks) {
    Variable v = variable("--peek", p.symbol);
    // A peek has no written value to go by, so size alone decides: untyped symbols of 4 bytes keep
    // their kind and other sizes are read as unsigned.
    if (!v.typed && v.size != 4) v.kind = ValueKind::kUnsigned;
    try {
      board.peek_at(p.when, v);
    } catch (const std::invalid_argument& e) {
      throw cli::UsageError(std::string("--peek: ") + e.what());
    }
  }
  for (const auto& r : o.rxs) {
    std::vector<SerialChar> chars;
    for (std::uint8_t b : r.bytes) chars.push_back(SerialChar{b});
    board.uart_rx_burst(r.when, std::move(chars));
  }
  for (const auto& f : o.rx_faults) {
    SerialChar c{f.data};
    c.line_break = f.kind == cli::RxFault::Kind::kBreak;
    c.framing_error = f.kind == cli::RxFault::Kind::kFraming;
    c.noise = f.kind == cli::RxFault::Kind::kNoise;
    board.uart_rx_burst(f.when, {c});
  }

  std::unique_ptr<cli::PlantTraceWriter> plant_trace;
  // Dereferencing the plant relies on plant_options having refused --plant-trace when the load is
  // "none".
  if (!o.plant_trace.empty()) plant_trace = std::make_unique<cli::PlantTraceWriter>(*board.plant(), o.plant_trace);
  std::unique_ptr<VcdWriter> vcd;
  if (!o.vcd.empty()) {
    std::vector<PinId> pins = VcdWriter::firmware_pins();
    if (o.vcd_all_pins) {
      pins.clear();
      for (char port : {'A', 'B', 'C'})
        for (std::uint8_t n = 0; n < 16; ++n) pins.push_back({port, n});
    }
    vcd = std::make_unique<VcdWriter>(o.vcd, pins, VcdWriter::analog_inputs());
    // These listeners refer to the local vcd pointer, so the board must not run after vcd has been
    // destroyed.
    board.on_pin_change([&vcd](PinId p, PinDrive d, Picoseconds t) { vcd->change(p, d, t); });
    board.on_input_change([&vcd](PinId p, bool level, Picoseconds t) { vcd->external(p, level, t); });
    board.on_analog_sample([&vcd](PinId p, double v, Picoseconds t) { vcd->analog(p, v, t); });
  }

  std::FILE* tx_file = nullptr;
  if (!o.tx_out.empty()) {
    // With "-" the handle is stdout itself, which is why the end of the run flushes it instead of
    // closing it.
    tx_file = o.tx_out == "-" ? stdout : std::fopen(o.tx_out.c_str(), "wb");
    if (!tx_file) throw std::runtime_error("cannot write " + o.tx_out);
  }
  std::unique_ptr<cli::PtyLink> pty;
  if (o.pty) {
    pty = std::make_unique<cli::PtyLink>(o.pty_queue_limit);
    std::cerr << "vboard: serial line on " << pty->path() << "\n";
  }
  // Bytes written to the pseudo-terminal go out on the RX line from the
  // virtual time they are read, after the ones already on their way.
  Picoseconds rx_free_at = 0;
  // A burst starts at the current time or when the previous one ends, whichever is later, so
  // successive reads never overlap on the line. Five bytes at 2 us a bit occupy 5 * 10 * 2 = 100
  // us, and bytes polled within that time are queued behind them.
  auto poll_pty = [&] {
    pty->flush();
    const std::vector<std::uint8_t> in = pty->receive();
    if (in.empty()) return;
    std::vector<SerialChar> chars;
    for (std::uint8_t b : in) chars.push_back(SerialChar{b});
    constexpr unsigned kBitsPerChar = 10;
    // 2 us a bit is 500000 baud, the same fallback that uart_rx_burst uses, so rx_free_at agrees
    // with the line when no baud clock is set.
    constexpr Picoseconds kDefaultBit = 2 * kPsPerUs;
    const Picoseconds bit = board.uart_bit_time() ? board.uart_bit_time() : kDefaultBit;
    const Picoseconds start = std::max(board.now(), rx_free_at);
    rx_free_at = start + Picoseconds(in.size()) * kBitsPerChar * bit;
    board.uart_rx_burst(start, std::move(chars));
  };
  constexpr Picoseconds kPtyPoll = kPsPerMs;
  // With a pseudo-terminal the run is cut at whole milliseconds of virtual time so that it can be
  // polled: from 2.3 ms the next stop is (2 + 1) * 1 ms = 3 ms, or the target if that comes first.
  // A lock-up leaves the loop before the target.
  auto advance = [&](Picoseconds target) {
    if (!pty) {
      board.run_until(target);
      return;
    }
    while (board.now() < target && !board.cpu().locked_up()) {
      board.run_until(std::min(target, (board.now() / kPtyPoll + 1) * kPtyPoll));
      poll_pty();
    }
  };
  board.on_tx([&](const TxByte& b) {
    if (tx_file) std::fputc(b.value, tx_file);
    if (pty) pty->send(b.value);
  });

  const auto t0 = std::chrono::steady_clock::now();
  const Picoseconds end = o.duration;
  bool dumped = false;
  // The flag keeps the dump to one per run, whichever of the three callers reaches it first.
  auto dump = [&] {
    write_text(o.dump_registers, register_dump_json(board));
    dumped = true;
  };
  if (o.gdb_port) {
    // The mark is passed on only when there is a file to write. It makes a slice end at the
    // requested time, so the callback sees the registers then and not at some later slice end.
    const bool dump_at = o.dump_at && !o.dump_registers.empty();
    app::run_under_gdb(
        board, *o.gdb_port, o.gdb_once, end,
        [&] {
          if (pty) poll_pty();
          if (dump_at && !dumped && board.now() >= *o.dump_at) dump();
        },
        dump_at ? o.dump_at : std::nullopt);
  }
  // Skipped entirely under the debugger, where run_under_gdb has already driven the board.
  for (unsigned step = 1; !o.gdb_port && step <= kProgressSteps && !board.cpu().locked_up(); ++step) {
    // The remainder of the division goes to the last step so that the run ends exactly at the
    // requested time: for 1005 ps the steps end at 100, 200 and so on to 900, then 1000 + 5.
    // Dividing first also keeps the product from exceeding the duration.
    const Picoseconds target = end / kProgressSteps * step + (step == kProgressSteps ? end % kProgressSteps : 0);
    // The step is split at the dump time, because advancing straight to the target would record a
    // later state.
    if (o.dump_at && !dumped && *o.dump_at <= target && !o.dump_registers.empty()) {
      advance(*o.dump_at);
      dump();
    }
    advance(target);
    if (!o.quiet) {
      const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double virt = double(board.now()) * kVirtualSecondsPerPs;
      std::fprintf(stderr, "vboard: %3u%%  %.6f s virtual  real-time factor %.2f\n", step * 100 / kProgressSteps, virt,
                   real > 0 ? virt / real : 0.0);
    }
  }
  // Measured before the outputs are closed, so the time spent finishing files does not count
  // against the simulation speed.
  const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (vcd) vcd->finish(board.now());
  if (tx_file && tx_file != stdout) std::fclose(tx_file);
  if (tx_file == stdout) std::fflush(stdout);
  // Covers a dump without --dump-at as well as a dump time the run never reached; both record the
  // final state.
  if (!o.dump_registers.empty() && !dumped) dump();
  if (plant_trace) plant_trace->finish();

  RunSummary s = summarize(board, real);
  if (pty) {
    // Last chance for waiting bytes to leave. It must come before stats(), so that what is
    // reported as still queued is what the terminal really refused.
    pty->flush();
    const cli::PtyLink::Stats p = pty->stats();
    s.pty = {true, p.written, p.queued_max, p.dropped, p.queued, p.queue_limit};
    // Never silently: on stderr even with --quiet.
    if (p.dropped || p.queued)
      std::cerr << "vboard: warning: the pseudo-terminal lost TX bytes: " << p.dropped << " dropped beyond the queue of "
                << p.queue_limit << " bytes (--pty-queue), " << p.queued << " still queued when the run ended; "
                << p.written << " of " << s.tx_bytes << " written\n";
  }
  if (!o.summary_json.empty()) write_text(o.summary_json, summary_json(s));
  if (!o.quiet) std::cerr << summary_text(s);
  return s.locked_up ? kExitLockup : kExitOk;
}

}  // namespace

// UsageError is itself a runtime_error, and all three handlers print one line and return the same
// code. Only run() can yield the lock-up code.
int main(int argc, char** argv) {
  try {
    const vboard::cli::Options o = vboard::cli::parse(argc, argv);
    if (o.help) {
      std::cout << vboard::cli::help_text();
      return kExitOk;
    }
    return run(o);
  } catch (const vboard::cli::UsageError& e) {
    std::cerr << "vboard: " << e.what() << "\n";
    return kExitUsage;
  } catch (const std::invalid_argument& e) {
    std::cerr << "vboard: " << e.what() << "\n";
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "vboard: " << e.what() << "\n";
    return kExitUsage;
  }
}
