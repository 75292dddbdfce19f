// Performance figures of the drive on the virtual board, each printed with its
// target:
//   - the control step: ADC interrupt cycles from exception entry (stacking
//     included) to return, and the PA11 high time, for the image and for the
//     image built with the literal soft-double arithmetic, over several
//     amplitudes;
//   - the telemetry: frames per second against the 2500/s line bound, and
//     idle gaps inside frames;
//   - the virtual board itself: real-time factor and instructions per second
//     for the full image driving the induction motor.
// All cycle figures come from the board's Cortex-M4 cycle model at 100 MHz.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine_ceiling.h"
#include "vboard/board.h"
#include "vboard/run_report.h"
#include "vboard/vcd_writer.h"

namespace {

using vboard::Board;
using vboard::BoardOptions;
using vboard::kPsPerMs;
using vboard::kPsPerNs;
using vboard::Picoseconds;
using vboard::PinDrive;
using vboard::PinId;

constexpr double kStepCycleTarget = 400;
constexpr double kTelemetryShareTarget = 0.98;
constexpr double kFrameBound = 2500;  // 500000 baud, 10 bits a byte, 20 bytes a frame
constexpr double kRealTimeTarget = 20;
constexpr std::size_t kFrameBytes = 20;
constexpr Picoseconds kCorePeriodPs = 10 * kPsPerNs;  // 100 MHz
constexpr PinId kStepPin{'A', 11};
// uref is written after start-up has begun, as a debug probe would.
constexpr Picoseconds kPokeAt = 5 * kPsPerMs;

struct StepFigures {
  double entry_mean = 0, entry_max = 0, entry_min = std::numeric_limits<double>::max();
  double pin_mean_cycles = 0, pin_max_cycles = 0;
};

struct Stats {
  double sum = 0, max = 0;
  std::uint64_t n = 0;
  void add(double v) {
    sum += v;
    max = std::max(max, v);
    ++n;
  }
  double mean() const { return n ? sum / static_cast<double>(n) : 0; }
};

// One run of `elf` per amplitude; the worst mean and the extremes over them.
StepFigures measure_step(const std::string& elf, const std::vector<double>& urefs, Picoseconds duration) {
  StepFigures f;
  Stats pin;
  for (double uref : urefs) {
    Board board;
    board.load_elf(elf);
    board.set_pin_voltage(PinId{'A', 0}, 1.51);
    board.set_pin_voltage(PinId{'A', 1}, 1.505);
    board.poke_at(kPokeAt, "uref", uref, true);
    Picoseconds rise = 0;
    board.on_pin_change([&](PinId p, PinDrive d, Picoseconds t) {
      if (!(p == kStepPin)) return;
      if (d == PinDrive::kHigh) {
        rise = t;
      } else if (d == PinDrive::kLow && rise != 0 && t > kPokeAt) {
        pin.add(static_cast<double>(t - rise) / static_cast<double>(kCorePeriodPs));
      }
    });
    board.run_for(duration);
    const auto summary = vboard::summarize(board, 0);
    const auto it = summary.exception_cycles.find("ADC");
    if (it == summary.exception_cycles.end() || it->second.count == 0) {
      throw std::runtime_error(elf + ": no ADC interrupt was taken");
    }
    f.entry_mean = std::max(f.entry_mean, it->second.mean);
    f.entry_max = std::max(f.entry_max, static_cast<double>(it->second.max));
    f.entry_min = std::min(f.entry_min, static_cast<double>(it->second.min));
  }
  f.pin_mean_cycles = pin.mean();
  f.pin_max_cycles = pin.max;
  return f;
}

struct TelemetryFigures {
  double frames_per_second = 0;
  std::uint64_t gaps_inside_frames = 0;
  double widest_gap_us = 0;
};

TelemetryFigures measure_telemetry(const std::string& elf, Picoseconds duration) {
  BoardOptions options;
  options.plant.load = "rl";
  Board board(options);
  board.load_elf(elf);
  board.poke_at(kPokeAt, "uref", 1.0, true);
  board.run_for(duration);
  const auto& tx = board.tx();
  const std::size_t frames = tx.size() / kFrameBytes;
  if (frames < 2) throw std::runtime_error(elf + ": fewer than two telemetry frames");
  TelemetryFigures f;
  // Frame rate from the start of the first frame to the start of the last.
  const Picoseconds first = tx.front().start;
  const Picoseconds last = tx[(frames - 1) * kFrameBytes].start;
  f.frames_per_second = static_cast<double>(frames - 1) / (static_cast<double>(last - first) / 1e12);
  for (std::size_t i = 1; i < frames * kFrameBytes; ++i) {
    if (i % kFrameBytes == 0) continue;  // the gap between frames belongs to the main loop
    if (tx[i].start > tx[i - 1].end) {
      ++f.gaps_inside_frames;
      f.widest_gap_us = std::max(f.widest_gap_us, static_cast<double>(tx[i].start - tx[i - 1].end) / 1e6);
    }
  }
  return f;
}

// Host time of one steady_clock read: what each measured call of the event
// queue adds to its own figure (the fastest of a few rounds).
double clock_read_ns() {
  double best = std::numeric_limits<double>::max();
  for (int round = 0; round < 5; ++round) {
    constexpr int kReads = 200000;
    std::chrono::steady_clock::rep sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i) sink += std::chrono::steady_clock::now().time_since_epoch().count() & 1;
    const auto t1 = std::chrono::steady_clock::now();
    if (sink == -1) std::printf(" ");  // keeps the reads
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / kReads);
  }
  return best;
}

struct BoardFigures {
  double real_time_factor = 0, instructions_per_second = 0, executed_per_second = 0;
  // Host milliseconds per virtual second: the whole run, event actions
  // (device models with the plant behind the pins), the plant alone.
  double total_ms = 0, events_ms = 0, plant_ms = 0, queue_ms = 0;
  double exceptions_per_second = 0;  // entries taken (each one returns)
};

// `traced`: with the outputs of the main job's traces, a VCD of the
// firmware's pins and the plant's 1 ms time series (kept in memory), so that
// the difference to an untraced run is the cost of tracing.
BoardFigures measure_board(const std::string& elf, Picoseconds duration, vboard::cpu::EngineKind engine,
                           bool profile, bool traced = false, bool lazy_events = true,
                           bool continue_in_run = true) {
  BoardOptions options;
  options.lazy_events = lazy_events;
  options.plant.load = "induction";
  options.engine = engine;
  options.keep_tx_log = false;
  options.profile = profile;
  if (traced) options.plant.trace_interval_s = 1e-3;
  Board board(options);
  board.cpu().set_continue_in_run(continue_in_run);
  board.load_elf(elf);
  board.poke_at(kPokeAt, "uref", 0.6, true);
  std::unique_ptr<vboard::VcdWriter> vcd;
  std::filesystem::path vcd_path;
  if (traced) {
    vcd_path = std::filesystem::temp_directory_path() / ("drive_benchmark_" + std::to_string(::getpid()) + ".vcd");
    vcd = std::make_unique<vboard::VcdWriter>(vcd_path.string(), vboard::VcdWriter::firmware_pins(),
                                              vboard::VcdWriter::analog_inputs());
    board.on_pin_change([&vcd](PinId p, PinDrive d, Picoseconds t) { vcd->change(p, d, t); });
    board.on_input_change([&vcd](PinId p, bool level, Picoseconds t) { vcd->external(p, level, t); });
    board.on_analog_sample([&vcd](PinId p, double v, Picoseconds t) { vcd->analog(p, v, t); });
  }
  struct RemoveFile {
    const std::filesystem::path& path;
    ~RemoveFile() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove(path, ec);
    }
  } remove_vcd{vcd_path};
  const auto t0 = std::chrono::steady_clock::now();
  board.run_for(duration);
  if (vcd) vcd->finish(board.now());
  const double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto s = vboard::summarize(board, host_s);
  const double virtual_s = static_cast<double>(duration) / 1e12;
  const vboard::HostTimeBreakdown h = board.host_time();
  std::uint64_t exceptions = 0;
  for (unsigned exc = 0; exc < vboard::exception::kCount; ++exc) exceptions += board.cpu().exceptions_taken(exc);
  return {s.real_time_factor,
          s.instructions_per_second,
          s.executed_instructions_per_second,
          host_s * 1e3 / virtual_s,
          static_cast<double>(h.event_actions_ns) / 1e6 / virtual_s,
          static_cast<double>(h.plant_ns) / 1e6 / virtual_s,
          std::max(0.0, static_cast<double>(h.queue_ns) - static_cast<double>(h.queue_calls) * clock_read_ns()) / 1e6 /
              virtual_s,
          static_cast<double>(exceptions) / virtual_s};
}

// The board on both engines in one run, alternated (the host is shared and
// its load changes): the fastest of `rounds` runs of each, and one profiled
// run of each for the breakdown.
struct BoardComparison {
  BoardFigures native, unicorn, native_profile, unicorn_profile, native_traced, unicorn_traced;
  BoardFigures native_eager;  // every lazy event an ordinary one
  BoardFigures native_stops;  // the engine stopped for every exception entry and return
};

BoardComparison compare_boards(const std::string& elf, Picoseconds duration, unsigned rounds) {
  using vboard::cpu::EngineKind;
  BoardComparison c;
  for (unsigned i = 0; i < rounds; ++i) {
    const BoardFigures n = measure_board(elf, duration, EngineKind::kNative, false);
    const BoardFigures u = measure_board(elf, duration, EngineKind::kUnicorn, false);
    const BoardFigures e = measure_board(elf, duration, EngineKind::kNative, false, false, false);
    if (n.real_time_factor > c.native.real_time_factor) c.native = n;
    if (u.real_time_factor > c.unicorn.real_time_factor) c.unicorn = u;
    if (e.real_time_factor > c.native_eager.real_time_factor) c.native_eager = e;
    const BoardFigures x = measure_board(elf, duration, EngineKind::kNative, false, false, true, false);
    if (x.real_time_factor > c.native_stops.real_time_factor) c.native_stops = x;
  }
  c.native_profile = measure_board(elf, duration, EngineKind::kNative, true);
  c.unicorn_profile = measure_board(elf, duration, EngineKind::kUnicorn, true);
  c.native_traced = measure_board(elf, duration, EngineKind::kNative, true, true);
  c.unicorn_traced = measure_board(elf, duration, EngineKind::kUnicorn, true, true);
  return c;
}

// A figure with a target says whether it is met; one without is for reference.
void row(const char* figure, const char* target, const std::string& measured, bool ok = true) {
  const char* verdict = *target == '\0' ? "" : ok ? "met" : "NOT MET";
  std::printf("  %-46s %-16s %-30s %s\n", figure, target, measured.c_str(), verdict);
}

std::string fmt(const char* f, double a, double b = 0, double c = 0) {
  char buf[96];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--image ELF] [--literal ELF] [--seconds S]\n"
               "Prints the control-step, telemetry and virtual-board figures with their targets.\n"
               "Defaults: the images of the firmware build (%s), 1 s of virtual time for the\n"
               "board speed.\n",
               argv0, FIRMWARE_ELF);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string image = FIRMWARE_ELF;
  std::string literal = std::filesystem::path(image).replace_filename("drive_firmware_literal.elf").string();
  double seconds = 1.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--image" || a == "--literal" || a == "--seconds") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--image") image = v;
      if (a == "--literal") literal = v;
      if (a == "--seconds") {
        char* end = nullptr;
        seconds = std::strtod(v.c_str(), &end);
        if (end == v.c_str() || *end != '\0' || !(seconds > 0)) {
          std::fprintf(stderr, "drive_benchmark: --seconds takes a positive number, not '%s'\n", v.c_str());
          return 2;
        }
      }
    } else {
      return usage(argv[0]);
    }
  }
  for (const auto& p : {image, literal}) {
    if (!std::filesystem::exists(p)) {
      std::fprintf(stderr, "drive_benchmark: %s not found; build the firmware first (scripts/build.sh)\n", p.c_str());
      return 1;
    }
  }

  try {
    const std::vector<double> urefs = {0.0, 0.5, 1.0, -1.2, 1.2, 0.3141};
    const Picoseconds step_run = 100 * kPsPerMs;
    std::printf("control step (%zu amplitudes, 100 ms each; cycles at 100 MHz)\n", urefs.size());
    const StepFigures fast = measure_step(image, urefs, step_run);
    const StepFigures lit = measure_step(literal, urefs, step_run);
    row("ADC interrupt entry to return, worst mean", "<= 400 cyc", fmt("%.0f (min %.0f, max %.0f)", fast.entry_mean, fast.entry_min, fast.entry_max),
        fast.entry_mean <= kStepCycleTarget);
    row("ADC interrupt entry to return, worst case", "<= 400 cyc", fmt("%.0f", fast.entry_max), fast.entry_max <= kStepCycleTarget);
    row("PA11 high time (step body), mean / max", "", fmt("%.0f / %.0f cyc", fast.pin_mean_cycles, fast.pin_max_cycles));
    row("literal soft-double step, entry to return", "", fmt("%.0f (min %.0f, max %.0f)", lit.entry_mean, lit.entry_min, lit.entry_max));
    row("speed-up over the literal step (means)", "", fmt("%.2fx", lit.entry_mean / fast.entry_mean));

    std::printf("telemetry (uref 1.0, R-L load, 1 s)\n");
    const TelemetryFigures tel = measure_telemetry(image, 1000 * kPsPerMs);
    row("frames per second", ">= 98 % of 2500", fmt("%.1f (%.2f %%)", tel.frames_per_second, 100.0 * tel.frames_per_second / kFrameBound),
        tel.frames_per_second >= kTelemetryShareTarget * kFrameBound);
    row("idle gaps inside a frame", "none", fmt("%.0f (widest %.2f us)", static_cast<double>(tel.gaps_inside_frames), tel.widest_gap_us),
        tel.gaps_inside_frames == 0);

    std::printf("virtual board (full image, induction motor, uref 0.6, %.3g s, one core; both engines alternated, "
                "fastest of 2 each)\n", seconds);
    const BoardComparison b = compare_boards(image, static_cast<Picoseconds>(seconds * 1e12), 2);
    row("real-time factor", ">= 20x", fmt("%.2fx (native engine)", b.native.real_time_factor),
        b.native.real_time_factor >= kRealTimeTarget);
    row("real-time factor, Unicorn engine", "", fmt("%.2fx", b.unicorn.real_time_factor));
    row("real-time factor, native, every edge an event", "",
        fmt("%.2fx (lazy events off: the same results)", b.native_eager.real_time_factor));
    row("real-time factor, native, stopping to move", "",
        fmt("%.2fx (exceptions, loop resumptions through stops: the same results)", b.native_stops.real_time_factor));
    row("host time saved by moving inside the run", "",
        fmt("%.0f ns per exception entry and return (%.0f a virtual second)",
            (b.native_stops.total_ms - b.native.total_ms) * 1e6 / std::max(1.0, b.native.exceptions_per_second),
            b.native.exceptions_per_second));
    row("native board against the Unicorn board", ">= 6x", fmt("%.2fx", b.native.real_time_factor / b.unicorn.real_time_factor),
        b.native.real_time_factor >= 6 * b.unicorn.real_time_factor);
    row("guest instructions per host second, native", "", fmt("%.1f M (%.1f M executed)", b.native.instructions_per_second / 1e6, b.native.executed_per_second / 1e6));
    row("guest instructions per host second, Unicorn", "", fmt("%.1f M (%.1f M executed)", b.unicorn.instructions_per_second / 1e6, b.unicorn.executed_per_second / 1e6));
    std::printf("host time per virtual second (one profiled run each, a clock read around every event; engine and\n"
                "core: instructions, MMIO accesses, exceptions, idle loops; event queue: its own work outside\n"
                "the actions, a clock read around each call, less the reads' own time; device models: the\n"
                "scheduled events less the plant; plant: inverter, motor and current sense; no trace asked)\n");
    for (const auto* p : {&b.native_profile, &b.unicorn_profile}) {
      const char* name = p == &b.native_profile ? "native" : "Unicorn";
      const double core = p->total_ms - p->events_ms - p->queue_ms;
      row((std::string(name) + ": whole board").c_str(), "", fmt("%.1f ms", p->total_ms));
      row((std::string(name) + ":   engine and core").c_str(), "",
          fmt("%.1f ms (%.0f %%)", core, 100 * core / p->total_ms));
      row((std::string(name) + ":   event queue").c_str(), "",
          fmt("%.1f ms (%.0f %%)", p->queue_ms, 100 * p->queue_ms / p->total_ms));
      row((std::string(name) + ":   device models (events)").c_str(), "",
          fmt("%.1f ms (%.0f %%)", p->events_ms - p->plant_ms, 100 * (p->events_ms - p->plant_ms) / p->total_ms));
      row((std::string(name) + ":   plant").c_str(), "",
          fmt("%.1f ms (%.0f %%)", p->plant_ms, 100 * p->plant_ms / p->total_ms));
      // With the traces every gate edge is an event (the VCD watches them):
      // the difference is what tracing costs, the writers and the events.
      const BoardFigures& t = p == &b.native_profile ? b.native_traced : b.unicorn_traced;
      row((std::string(name) + ": tracing (VCD, plant series)").c_str(), "",
          fmt("+%.1f ms (whole board %.1f ms)", t.total_ms - p->total_ms, t.total_ms));
    }

    // The steady-state rate of the control interrupt: one per 49.95 us PWM
    // period (a run's own average includes the start-up without it).
    constexpr double kNominalAdcRate = 1e6 / 49.95;
    const double adc_rate = kNominalAdcRate;
    const auto activations = static_cast<std::uint32_t>(std::max(1000.0, seconds * adc_rate));
    const benchmark::EngineCeiling c = benchmark::measure_engine_ceiling(image, 0.6, adc_rate, activations, 3);
    std::printf("engine ceiling (Unicorn alone running the ADC handler back to back, no board; fastest of 3)\n");
    row("host time per handler activation", "", fmt("%.0f ns (%.0f activations, %.0f compare writes)", c.ns_per_activation,
        static_cast<double>(c.activations), static_cast<double>(c.compare_writes)));
    row("host time per virtual second, handler alone", "<= 50 ms", fmt("%.1f ms (%.0f activations/s)", c.host_ms_per_virtual_second, adc_rate),
        c.host_ms_per_virtual_second <= 1000.0 / kRealTimeTarget);
    row("highest real-time factor the engine allows", ">= 20x", fmt("%.1fx", c.real_time_factor), c.real_time_factor >= kRealTimeTarget);
    const benchmark::EngineCeiling n = benchmark::measure_native_engine_ceiling(image, 0.6, adc_rate, activations, 3);
    std::printf("native engine (the same handler, memory and driver behind the engine seam; fastest of 3)\n");
    row("host time per handler activation", "", fmt("%.0f ns (%.0f compare writes)", n.ns_per_activation,
        static_cast<double>(n.compare_writes), 0.0));
    row("speed-up over Unicorn, handler back to back", ">= 5x", fmt("%.2fx", c.ns_per_activation / n.ns_per_activation),
        c.ns_per_activation >= 5 * n.ns_per_activation);
    row("highest real-time factor the engine allows", ">= 20x", fmt("%.1fx", n.real_time_factor), n.real_time_factor >= kRealTimeTarget);
    const benchmark::StraightLine line = benchmark::measure_straight_line(20'000, 3);
    row("straight-line code, native engine", ">= 300 M/s", fmt("%.0f M instructions/s", line.native_mips),
        line.native_mips >= 300);
    row("straight-line code, Unicorn", "", fmt("%.0f M instructions/s (native %.1fx)", line.unicorn_mips,
        line.native_mips / line.unicorn_mips));
    const benchmark::MemoryAccessCost m = benchmark::measure_memory_access(1'000'000, 3);
    row("guest SRAM word store / load (loop included)", "", fmt("%.1f ns / %.1f ns (%.0fx)", m.store_ns, m.load_ns, m.store_ns / m.load_ns));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drive_benchmark: %s\n", e.what());
    return 1;
  }
  return 0;
}
