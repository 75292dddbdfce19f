// vboard_soak: the main job for a long stretch of virtual time (an hour by
// default) on one board, with a line of figures per report interval: frames
// decoded, interrupts per second, the electrical frequency from the zero
// crossings of ia, the rotor speed, and the process's resident and peak
// memory. The TX bytes are decoded as they arrive and kept nowhere, so the
// memory stays flat however long the run.
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "vboard/board.h"

namespace {

using vboard::Board;
using vboard::BoardOptions;
using vboard::kPsPerMs;
using vboard::kPsPerSecond;
using vboard::Picoseconds;
using vboard::TxByte;

// Four 4-byte values (iaref, ia, ib, ic) and the 4-byte tail: 4 * 4 + 4 = 20.
constexpr std::size_t kFrameBytes = 20;
constexpr std::array<std::uint8_t, 4> kTail = {0x00, 0x00, 0x80, 0x7F};
constexpr double kSecondsPerPs = 1e-12;

// Frames by their tail at the 20-byte period; ia's rising zero crossings
// with a hysteresis band, each placed by linear interpolation between the
// frames around it (times: the end of each frame's last byte on the line).
class FrameCounter {
 public:
  explicit FrameCounter(double hysteresis_a) : hysteresis_(hysteresis_a) {}

  // Takes one byte and tests for the tail at the end of what has gathered. A tail seen before 20
  // bytes are in does not end a frame: if the stream starts with the last 8 bytes of a frame, they
  // stay in the buffer, and the next tail comes at 28 bytes, giving one frame and 8 dropped bytes.
  void byte(const TxByte& b) {
    buf_[fill_++] = b.value;
    if (fill_ >= 4 && std::memcmp(buf_.data() + fill_ - 4, kTail.data(), 4) == 0 && fill_ >= kFrameBytes) {
      dropped_ += fill_ - kFrameBytes;
      frame(buf_.data() + fill_ - kFrameBytes, b.end);
      fill_ = 0;
    } else if (fill_ == buf_.size()) {
      // No tail in a whole buffer: keep the last frame's worth and go on.
      dropped_ += fill_ - kFrameBytes;
      std::memmove(buf_.data(), buf_.data() + fill_ - kFrameBytes, kFrameBytes);
      fill_ = kFrameBytes;
    }
  }

  std::uint64_t frames() const { return frames_; }
  // Bytes still waiting in the buffer are not included.
  std::uint64_t dropped_bytes() const { return dropped_; }
  // Rising zero crossings since the last call, and their span.
  struct Crossings {
    std::uint64_t count = 0;
    double first_s = 0, last_s = 0;
  };
  // Clears only the count and the span. The previous sample and the armed state stay, so a
  // crossing between two frames on either side of a report is still found.
  Crossings take_crossings() {
    Crossings c = crossings_;
    crossings_ = {};
    return c;
  }

 private:
  void frame(const std::uint8_t* f, Picoseconds end) {
    ++frames_;
    float ia;
    std::memcpy(&ia, f + 4, 4);  // iaref, ia, ib, ic
    const double t = double(end) * kSecondsPerPs;
    // A non-finite ia counts as a frame but leaves the previous sample in place, so the next
    // interpolation spans the gap.
    if (std::isfinite(ia)) {
      // A crossing counts only after ia has been below the band since the last one, so noise
      // around zero does not count twice.
      if (ia < -hysteresis_) armed_ = true;
      if (armed_ && prev_ia_ <= 0 && ia > 0 && have_prev_) {
        // The straight line between the two samples, solved for zero. From -0.3 A at 1.000 s to
        // 0.1 A at 1.004 s: 1.000 + 0.004 * 0.3 / 0.4 = 1.003 s. The divisor is positive, as the
        // previous value is at most zero and ia is above it.
        const double at = prev_t_ + (t - prev_t_) * (0 - prev_ia_) / (double(ia) - prev_ia_);
        if (crossings_.count == 0) crossings_.first_s = at;
        crossings_.last_s = at;
        ++crossings_.count;
        armed_ = false;
      }
      prev_ia_ = ia;
      prev_t_ = t;
      have_prev_ = true;
    }
  }

  double hysteresis_;
  std::array<std::uint8_t, 4 * kFrameBytes> buf_{};
  std::size_t fill_ = 0;
  std::uint64_t frames_ = 0, dropped_ = 0;
  bool armed_ = false, have_prev_ = false;
  double prev_ia_ = 0, prev_t_ = 0;
  Crossings crossings_;
};

// statm counts in pages, hence the page size. If it cannot be read, both numbers stay 0 and so
// does the result.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The larger of the two figures, so that the peak does not come out below the resident size
// measured in the same call.
double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // KiB on Linux; counted a little differently from statm's resident pages.
  return std::max(double(u.ru_maxrss) / 1024.0, resident_mb());
}

std::uint64_t total(const std::map<std::string, std::uint64_t>& m) {
  std::uint64_t n = 0;
  for (const auto& [name, count] : m) n += count;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the main job (induction motor, uref set at 5 ms, enable byte at 10 ms, the load step "
               "half-way) for a long stretch of virtual time and prints frames, interrupts per second, the "
               "electrical frequency, the rotor speed and the memory at every report interval.",
               "vboard_soak"};
  std::string image = FIRMWARE_ELF;
  double seconds = 3600, every = 60, uref = 0.6, load_torque = 0.01;
  std::string engine;
  app.add_option("--image", image, "firmware image")->check(CLI::ExistingFile)->default_val(image);
  app.add_option("--seconds", seconds, "virtual seconds to run")->check(CLI::Range(1e-3, 1e7))->default_val(seconds);
  app.add_option("--report-every", every, "virtual seconds between report lines")
      ->check(CLI::Range(1e-3, 1e7))
      ->default_val(every);
  app.add_option("--uref", uref, "amplitude poked into uref at 5 ms")->check(CLI::Range(-4.0, 4.0))->default_val(uref);
  app.add_option("--load-torque", load_torque, "N m on the shaft from half-way (0: none)")
      ->check(CLI::Range(0.0, 10.0))
      ->default_val(load_torque);
  app.add_option("--engine", engine, "native or unicorn (default: the board's default)")
      ->check(CLI::IsMember({"native", "unicorn"}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  try {
    BoardOptions options;
    options.plant.load = "induction";
    options.keep_tx_log = false;
    // A torque of 0 adds no step at all. Otherwise the step falls at half the requested run, 1800
    // s for the default hour.
    if (load_torque > 0) options.plant.load_torque.steps.push_back({seconds / 2, load_torque});
    if (!engine.empty()) vboard::cpu::parse_engine_kind(engine, options.engine);
    Board board(options);
    board.load_elf(image);
    board.poke_at(5 * kPsPerMs, "uref", uref, true);
    board.uart_rx_burst(10 * kPsPerMs, {vboard::SerialChar{0x01}});
    FrameCounter frames(0.02);
    // The callback holds a reference to frames, so frames must live as long as the board runs. It
    // is set before the first run_until so that the counter sees the bytes from the start.
    board.on_tx([&frames](const TxByte& b) { frames.byte(b); });

    std::printf("soak: %s, %g s of virtual time on the %s engine, a report every %g s\n", image.c_str(), seconds,
                board.cpu().engine_name(), every);
    std::printf("%10s %10s %10s %12s %10s %10s %9s %9s %8s\n", "virtual_s", "frames", "frames/s", "interrupts/s",
                "f_el_Hz", "speed_rpm", "rss_MiB", "peak_MiB", "rt_factor");
    const auto t0 = std::chrono::steady_clock::now();
    const Picoseconds end = Picoseconds(std::llround(seconds * double(kPsPerSecond)));
    const Picoseconds step = std::max<Picoseconds>(1, Picoseconds(std::llround(every * double(kPsPerSecond))));
    std::uint64_t frames_before = 0, interrupts_before = 0;
    Picoseconds before = 0;
    // Each target is one step past the present time, cut off at the end: 150 s with a report every
    // 60 s aims at 60, 120 and 150 s. Rates are divided by the time that really passed, so a
    // shorter last interval is still right. A lockup ends the loop after its report line.
    while (board.now() < end && !board.cpu().locked_up()) {
      board.run_until(std::min(end, board.now() + step));
      const double span = double(board.now() - before) * kSecondsPerPs;
      const std::uint64_t interrupts = total(board.interrupts_taken());
      const FrameCounter::Crossings c = frames.take_crossings();
      // n crossings enclose n - 1 periods: four at 0.1, 0.2, 0.3 and 0.4 s give 3 / 0.3 = 10 Hz.
      // With fewer than two there is no period to measure and 0 is printed.
      const double f_el = c.count >= 2 ? double(c.count - 1) / (c.last_s - c.first_s) : 0.0;
      // Stays 0 when there is no plant or it has no figure of this name.
      double speed = 0;
      if (board.plant())
        for (const auto& [key, v] : board.plant()->figures().values)
          if (key == "rotor_speed_rpm") speed = v;
      // Measured from the start of the run, so rt_factor is the average so far and not that of
      // this interval.
      const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("%10.1f %10llu %10.1f %12.1f %10.3f %10.1f %9.1f %9.1f %8.2f\n", double(board.now()) * kSecondsPerPs,
                  static_cast<unsigned long long>(frames.frames()), double(frames.frames() - frames_before) / span,
                  double(interrupts - interrupts_before) / span, f_el, speed, resident_mb(), peak_mb(),
                  real > 0 ? double(board.now()) * kSecondsPerPs / real : 0.0);
      // Output to a pipe or a file is buffered in blocks; flushing makes each line show up when
      // its interval ends.
      std::fflush(stdout);
      // The counters run from the start of the run; these copies turn them into the next
      // interval's differences and must be taken after the line is printed.
      frames_before = frames.frames();
      interrupts_before = interrupts;
      before = board.now();
    }
    const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("soak: %llu frames (%llu bytes outside frames), %llu TX bytes, %llu guest errors, %s; "
                "%.1f s of host time (%.2fx real time); peak RSS %.1f MiB\n",
                static_cast<unsigned long long>(frames.frames()),
                static_cast<unsigned long long>(frames.dropped_bytes()),
                static_cast<unsigned long long>(board.tx_count()),
                static_cast<unsigned long long>(board.guest_error_count()),
                board.cpu().locked_up() ? ("LOCKED UP: " + board.cpu().lockup_reason()).c_str() : "no lockup", real,
                real > 0 ? double(board.now()) * kSecondsPerPs / real : 0.0, peak_mb());
    // 0 for a completed run, 1 for a locked-up core, 2 for an exception.
    return board.cpu().locked_up() ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard_soak: %s\n", e.what());
    return 2;
  }
}
