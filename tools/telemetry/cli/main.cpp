// telemetry: decode the drive's telemetry stream from a capture file,
// standard input, a serial adapter or the virtual board's pseudo-terminal;
// write CSV, a plot of the phase currents (PNG or SVG) and statistics with
// the currents' harmonic content; send the enable command.

#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chart/chart.h"
#include "telemetry/csv_writer.h"
#include "telemetry/frame_decoder.h"
#include "telemetry/plot.h"
#include "telemetry/serial_port.h"
#include "telemetry/statistics.h"

namespace {

constexpr int kExitOk = 0;
// Returned for a run without frames, and also by main() for an exception that leaves run(), such
// as a port that cannot be opened or a failed write.
constexpr int kExitNoFrames = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kReadChunk = 4096;
// A live source that delivers this many bytes without one frame is wrong.
constexpr std::uint64_t kLiveSearchBytes = 4096;
// Turns a baud rate into a byte rate: 500000 baud / 10 = 50000 bytes/s, so a 20-byte frame takes
// 0.4 ms on the line and 2500 of them fill a second.
constexpr unsigned kBitsPerByte = 10;  // 8N1: start, 8 data, stop
constexpr double kDefaultPlotWindowMs = 100.0;
constexpr double kDefaultTimeoutSeconds = 5.0;
constexpr int kPollMs = 100;
constexpr double kLiveReportSeconds = 1.0;
constexpr std::uint8_t kEnableOn = 0x01;
constexpr std::uint8_t kEnableOff = 0x00;
// Limits of the numeric options: beyond them a value is a typo.
constexpr double kMaxSeconds = 1e7;  // about 116 days
constexpr double kMaxByteRate = 1e8;
constexpr double kMaxFrameRate = 1e7;
// The harmonic fit takes about 1 s per phase for a minute of frames (150 000).
constexpr double kMaxHarmonicWindow = 600.0;
constexpr unsigned kMinBaud = 300, kMaxBaud = 12000000;

// What parse() hands to run(). The optional members tell "not given" from a given value, and an
// empty path means that the source or output was not asked for; parse() rejects an empty name
// typed by the user, so the two cannot be confused.
struct Options {
  std::string in;
  std::string device;
  std::string pty;
  std::string csv;
  std::string plot;
  std::string spectrum;
  double plot_window_ms = kDefaultPlotWindowMs;
  bool stats = false;
  double harmonic_window = telemetry::kDefaultHarmonicWindowSeconds;
  std::optional<double> duration;
  std::optional<double> bytes_per_second;
  std::optional<double> frame_rate;
  std::optional<std::uint8_t> enable;
  unsigned baud = telemetry::kDriveBaud;
  double timeout = kDefaultTimeoutSeconds;
};

// Does not derive from std::exception, so the handler in main() that maps runtime failures to
// status 1 would not catch it; it has its own handler, with status 2.
struct UsageError {
  std::string what;
};

// %g keeps the limits short in messages: 600 prints as "600" and 1e7 as "1e+07".
std::string format_limit(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A finite decimal number in [lo, hi] (lo excluded when `open`); the
// validator's message completes "--option: ".
CLI::Validator number_in(double lo, bool open, double hi) {
  // The text is built once and captured by value, because the validator runs during parsing, long
  // after this function has returned. With lo 0, open and hi 600 it reads "a positive number up to
  // 600".
  const std::string what = std::string(lo == 0.0 ? (open ? "a positive number" : "a non-negative number")
                                                 : "a number from " + format_limit(lo)) +
                           " up to " + format_limit(hi);
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so a value left by
        // an earlier call would make a good number fail.
        errno = 0;
        const double v = std::strtod(text.c_str(), &end);
        // strtod stops quietly at the first character it cannot use and skips leading blanks.
        // Comparing `end` with the end of the text rejects "5x", and the isspace test rejects "
        // 5".
        const bool whole = !text.empty() && end == text.c_str() + text.size() && !std::isspace(text[0]);
        if (!whole || errno == ERANGE || !std::isfinite(v) || v < lo || (open && v == lo) || v > hi) {
          return "needs " + what + ", not '" + text + "'";
        }
        return {};
      },
      "", "");
}

CLI::Validator whole_number_in(unsigned lo, unsigned hi) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        // Nine digits at most keep the value at or below 999999999, which fits a 32-bit unsigned
        // long, so stoul cannot throw. A sign, a blank or a decimal point counts as a non-digit
        // and is refused here.
        const bool digits = !text.empty() && text.size() <= 9 &&
                            text.find_first_not_of("0123456789") == std::string::npos;
        const unsigned long v = digits ? std::stoul(text) : 0;
        if (!digits || v < lo || v > hi) {
          return "needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" +
                 text + "'";
        }
        return {};
      },
      "", "");
}

// Lets chart::format_for judge the ending, so the command line accepts exactly the names that this
// function accepts, and a bad one is refused before any capture starts.
const CLI::Validator kPlotFile(
    [](std::string& path) -> std::string {
      try {
        chart::format_for(path);
      } catch (const std::invalid_argument&) {
        return "the file must end in .png or .svg, not '" + path + "'";
      }
      return {};
    },
    "", "");

// The options keep references to `o` and to the four loose variables, so all of these must outlive
// the returned app. The loose ones hold raw values that parse() moves into the optional members of
// Options once it has seen, by count(), that the option was given.
std::unique_ptr<CLI::App> make_app(Options& o, std::string& enable_text, double& bytes_per_second,
                                   double& frame_rate, double& duration) {
  auto app = std::make_unique<CLI::App>(
      "Decodes the drive's telemetry: 20-byte frames of four little-endian floats\n"
      "(iaref, ia, ib, ic) and the tail 00 00 80 7F, 500000 baud 8N1.",
      "telemetry");
  app->set_help_flag();  // added last, so that it closes the list
  app->get_formatter()->label("Usage", "usage");
  app->get_formatter()->column_width(30);
  app->footer(
      "Times come from the stream, never from the clock: by default from the byte\n"
      "count at the line's byte rate (baud / 10), with --frame-rate from the frame count.\n"
      "Exit status: 0 ok, 1 no frames or a source/output failure, 2 usage error.");

  const std::string source = "Source (one; default standard input)";
  app->add_option("--in", o.in, "capture file, '-' for standard input")->type_name("FILE")->group(source);
  app->add_option("--device", o.device, "serial adapter, e.g. /dev/ttyUSB0, set to --baud")
      ->type_name("PATH")
      ->group(source);
  app->add_option("--pty", o.pty, "pseudo-terminal of the virtual board")->type_name("PATH")->group(source);

  const std::string outputs = "Outputs";
  app->add_option("--csv", o.csv, "frame,time_s,iaref,ia,ib,ic with %.9g values")->type_name("FILE")->group(outputs);
  app->add_option("--plot", o.plot, "ia, ib, ic against time (ms, A); .png or .svg")
      ->type_name("FILE")
      ->check(kPlotFile)
      ->group(outputs);
  app->add_option("--spectrum", o.spectrum, "bars of the harmonics of ia, ib, ic (% of the fundamental)\n"
                                            "over --harmonic-window; .png or .svg")
      ->type_name("FILE")
      ->check(kPlotFile)
      ->group(outputs);
  app->add_option("--plot-window", o.plot_window_ms, "plot the last MS milliseconds (0: all)")
      ->type_name("MS")
      ->check(number_in(0.0, false, kMaxSeconds * 1e3))
      ->capture_default_str()
      ->group(outputs);
  app->add_flag("--stats", o.stats,
                "frame rate, mean/rms/min/max per channel, electrical frequency,\n"
                "fundamental and THD of ia, ib, ic (each second live, and at the end)")
      ->disable_flag_override()
      ->group(outputs);
  app->add_option("--harmonic-window", o.harmonic_window,
                  "harmonics over the last S seconds of the capture (0: all of it,\n"
                  "then only in the final report)")
      ->type_name("S")
      ->check(number_in(0.0, false, kMaxHarmonicWindow))
      ->capture_default_str()
      ->group(outputs);

  const std::string options = "Time base and port";
  app->add_option("--duration", duration, "stop after S seconds of telemetry (stream time)")
      ->type_name("S")
      ->check(number_in(0.0, true, kMaxSeconds))
      ->group(options);
  auto* bps = app->add_option("--bytes-per-second", bytes_per_second,
                              "byte rate of the line time (default: --baud / 10)")
                  ->type_name("N")
                  ->check(number_in(0.0, true, kMaxByteRate))
                  ->group(options);
  app->add_option("--frame-rate", frame_rate, "times from the frame count at HZ frames/s instead")
      ->type_name("HZ")
      ->check(number_in(0.0, true, kMaxFrameRate))
      ->excludes(bps)
      ->group(options);
  // The older spelling, kept working but not listed.
  app->add_option("--frame-rate-hint", frame_rate)
      ->check(number_in(0.0, true, kMaxFrameRate))
      ->group("");
  app->add_option("--enable", enable_text, "send the enable command (0x01 or 0x00) to the port")
      ->type_name("on|off")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return v == "on" || v == "off" ? std::string{} : "takes on or off, not '" + v + "'";
          },
          "", ""))
      ->group(options);
  app->add_option("--baud", o.baud, "line rate: of --device, and of the line time")
      ->type_name("N")
      ->check(whole_number_in(kMinBaud, kMaxBaud))
      ->capture_default_str()
      ->group(options);
  app->add_option("--timeout", o.timeout, "give up on a silent live port after S s")
      ->type_name("S")
      ->check(number_in(0.0, true, kMaxSeconds))
      ->capture_default_str()
      ->group(options);
  app->set_help_flag("-h,--help", "this text")->group(options);
  return app;
}

// Parses the command line; prints the help and exits for --help.
Options parse(int argc, char** argv) {
  Options o;
  std::string enable;
  double bytes_per_second = 0.0, frame_rate = 0.0, duration = 0.0;
  auto app = make_app(o, enable, bytes_per_second, frame_rate, duration);
  // The handlers go from special to general. The CLI11 types named first all derive from
  // ParseError, so a ParseError handler placed higher would take the help request and the reworded
  // cases too.
  try {
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app->help().c_str(), stdout);
    std::exit(kExitOk);
  } catch (const CLI::ExtrasError&) {
    std::string extras;
    for (const auto& a : app->remaining()) extras += (extras.empty() ? "" : " ") + a;
    throw UsageError{"unknown option or argument: " + extras};
  } catch (const CLI::ArgumentMismatch& e) {
    // CLI11 words these for a programmer; say what the user did.
    for (const CLI::Option* opt : app->get_options()) {
      // Looks for a single-value option that was repeated, so that `--csv a --csv b` is reported
      // as "--csv: given 2 times; give it once".
      if (opt->get_expected_max() == 1 && opt->count() > 1) {
        throw UsageError{opt->get_name() + ": given " + std::to_string(opt->count()) + " times; give it once"};
      }
    }
    const std::string what = e.what();
    if (what.find("disallowed flag override") != std::string::npos) {
      // The first word of CLI11's message is taken as the flag's name, so this depends on the
      // library's wording, as does the search above it. For --stats=1 the user reads "--stats:
      // takes no value".
      throw UsageError{"--" + what.substr(0, what.find(' ')) + ": takes no value"};
    }
    throw UsageError{what};
  } catch (const CLI::ParseError& e) {
    throw UsageError{e.what()};
  }
  // count() decides, not the value: the loose variables start at 0.0, which would otherwise look
  // like a given number.
  if (app->count("--duration")) o.duration = duration;
  if (app->count("--bytes-per-second")) o.bytes_per_second = bytes_per_second;
  if (app->count("--frame-rate") && app->count("--frame-rate-hint")) {
    throw UsageError{"--frame-rate-hint is the older spelling of --frame-rate: give one of them"};
  }
  if (app->count("--frame-rate-hint") && app->count("--bytes-per-second")) {
    throw UsageError{"--frame-rate-hint excludes --bytes-per-second"};
  }
  if (app->count("--frame-rate") || app->count("--frame-rate-hint")) o.frame_rate = frame_rate;
  if (app->count("--enable")) o.enable = enable == "on" ? kEnableOn : kEnableOff;

  const int sources = app->count("--in") + app->count("--device") + app->count("--pty");
  if (sources > 1) throw UsageError{"give only one of --in, --device and --pty"};
  if (o.enable && o.device.empty() && o.pty.empty()) {
    throw UsageError{"--enable needs a port to send to: --device or --pty"};
  }
  // An empty name given on purpose, as with --csv "" from an unset shell variable, would look to
  // run() like an option that was left out, and the output would be silently missing.
  const std::pair<const char*, const std::string*> files[] = {
      {"--in", &o.in}, {"--device", &o.device}, {"--pty", &o.pty}, {"--csv", &o.csv}, {"--plot", &o.plot}, {"--spectrum", &o.spectrum}};
  for (const auto& [name, value] : files) {
    if (app->count(name) && value->empty()) throw UsageError{std::string(name) + ": needs a file name, not ''"};
  }
  if (sources == 0) o.in = "-";
  return o;
}

// Where the bytes come from.
class Source {
 public:
  virtual ~Source() = default;
  // Bytes read, 0 if nothing arrived for now, -1 at the end of the stream.
  virtual long read(std::uint8_t* buf, std::size_t size) = 0;
  virtual bool live() const = 0;
};

class FileSource final : public Source {
 public:
  explicit FileSource(const std::string& path) : path_(path) {
    // On POSIX systems fopen can open a directory for reading and the failure shows up only at the
    // first read; testing first gives the reason at once.
    if (path != "-" && std::filesystem::is_directory(path)) {
      throw std::runtime_error("cannot read " + path + ": Is a directory");
    }
    file_ = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!file_) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  }
  ~FileSource() override {
    // stdin belongs to the process, so it is left open.
    if (file_ && file_ != stdin) std::fclose(file_);
  }
  long read(std::uint8_t* buf, std::size_t size) override {
    // fread blocks until the buffer is full or the stream ends or fails, so a short count is still
    // data. The end is reported by the next call, which reads nothing; ferror then separates a
    // failed read from a plain end.
    const std::size_t n = std::fread(buf, 1, size, file_);
    if (n > 0) return static_cast<long>(n);
    if (std::ferror(file_)) throw std::runtime_error("error reading " + path_);
    return -1;
  }
  bool live() const override { return false; }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

class PortSource final : public Source {
 public:
  explicit PortSource(telemetry::SerialPort port) : port_(std::move(port)) {}
  long read(std::uint8_t* buf, std::size_t size) override { return port_.read(buf, size, kPollMs); }
  bool live() const override { return true; }
  // Gives run() the port itself for what Source does not offer: sending the enable byte and naming
  // the path in the timeout message.
  telemetry::SerialPort& port() { return port_; }

 private:
  telemetry::SerialPort port_;
};

// The plot is drawn at the end; a path that cannot be written fails now,
// before a long capture, and a file made only for this check goes again
// if the run ends without a plot.
class PlotFileCheck {
 public:
  explicit PlotFileCheck(const std::string& path) : path_(path) {
    if (path.empty()) return;
    // Must be asked before fopen, which creates the file. Otherwise a file made by this check
    // would pass for the user's own and would be left behind empty.
    const bool existed = std::filesystem::exists(path);
    // Append mode proves that the path can be written without truncating it, so an earlier figure
    // keeps its content if this run fails before drawing.
    std::FILE* f = std::filesystem::is_directory(path) ? nullptr : std::fopen(path.c_str(), "ab");
    if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno ? errno : EISDIR));
    std::fclose(f);
    created_ = !existed;
  }
  ~PlotFileCheck() {
    if (created_ && !written_) std::remove(path_.c_str());
  }
  // Call it after chart::write has returned. If the drawing throws, the flag stays false and the
  // destructor removes a file that this check created.
  void written() { written_ = true; }

 private:
  std::string path_;
  bool created_ = false, written_ = false;
};

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  std::fflush(stdout);
}

// Opens the source, then loops: read a chunk, let the decoder append complete frames to `frames`,
// and let consume() pass each one to the CSV, the statistics and the plot samples. Figures and the
// final report come after the loop. Failures arrive as exceptions and are handled in main().
int run(const Options& o) {
  // Built first, so an unwritable figure path fails before a port is opened or a command is sent.
  // Being destroyed last, the two checks also clean up after each later return or exception.
  PlotFileCheck plot_file(o.plot), spectrum_file(o.spectrum);
  std::unique_ptr<Source> source;
  // Borrowed from `source`, which owns the object. It stays null for a file, so it may be used
  // only where a port is certain: under `enable`, and after a read that returned 0.
  PortSource* port = nullptr;
  if (!o.device.empty() || !o.pty.empty()) {
    auto p = std::make_unique<PortSource>(!o.device.empty() ? telemetry::SerialPort::open_device(o.device, o.baud)
                                                            : telemetry::SerialPort::open_pty(o.pty));
    port = p.get();
    source = std::move(p);
  } else {
    source = std::make_unique<FileSource>(o.in);
  }
  if (o.enable) {
    port->port().write_byte(*o.enable);
    // Only a command to send: done.
    if (o.csv.empty() && o.plot.empty() && o.spectrum.empty() && !o.stats && !o.duration) return kExitOk;
  }

  std::optional<telemetry::CsvWriter> csv;
  if (!o.csv.empty()) csv.emplace(o.csv);
  telemetry::TimeBase base;
  // A frame rate counts frames and ignores the bytes between them. Otherwise the byte offset sets
  // the time, at the given byte rate or at baud / 10; with 50000 bytes/s, 100000 bytes are 2 s.
  if (o.frame_rate) {
    base.kind = telemetry::TimeBase::Kind::kFrameCount;
    base.rate = *o.frame_rate;
  } else {
    base.rate = o.bytes_per_second.value_or(static_cast<double>(o.baud) / kBitsPerByte);
  }
  telemetry::FrameDecoder decoder;
  telemetry::Statistics stats(0.05, o.harmonic_window);
  std::deque<telemetry::PlotSample> plot_samples;

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto last_data = started, last_report = started;
  // Elapsed real time for the report, for live sources only: how fast a file is read says nothing
  // about the drive.
  auto wall = [&](Clock::time_point now) -> std::optional<double> {
    if (!source->live()) return std::nullopt;
    return std::chrono::duration<double>(now - started).count();
  };
  std::vector<std::uint8_t> buf(kReadChunk);
  std::vector<telemetry::Frame> frames;
  bool done = false;
  // Bytes up to the end of the last frame taken: what the figures cover.
  std::uint64_t covered_bytes = 0;
  // Empties `frames` on every call, because the decoder appends to the same vector. At a
  // --duration cut the rest of the chunk is dropped with it.
  auto consume = [&] {
    for (const auto& f : frames) {
      const double t = base.time_of(f);
      // The limit itself is excluded: with --duration 2 a frame at exactly 2.0 s is not taken.
      // Since this comes before all the outputs, CSV, statistics and plot end at the same frame.
      if (o.duration && t >= *o.duration) {
        done = true;
        break;
      }
      // The offset is that of the frame's first byte, so a 20-byte frame at offset 1000 covers the
      // stream up to 1020.
      covered_bytes = f.offset + telemetry::kFrameBytes;
      if (csv) csv->write(f, t);
      stats.add(f, t);
      if (!o.plot.empty()) {
        // Channel 0 is iaref, which the plot leaves out; 1 to 3 are ia, ib and ic.
        plot_samples.push_back({t, f.channels[1], f.channels[2], f.channels[3]});
        // Keeps memory bounded in a long capture: 100 ms at 2500 frames/s is about 250 samples.
        // The sample just added has time t and cannot be older than the window, so the deque does
        // not run empty. A window of 0 keeps everything.
        while (o.plot_window_ms > 0.0 && plot_samples.front().time_seconds < t - o.plot_window_ms * 1e-3) {
          plot_samples.pop_front();
        }
      }
    }
    frames.clear();
  };

  while (!done) {
    const long n = source->read(buf.data(), buf.size());
    if (n < 0) break;
    const auto now = Clock::now();
    if (n == 0) {
      // Measured from the last bytes received, or from the start if there were none, so a slow
      // stream does not trip it. Leaving the loop this way still finishes the decoder and writes
      // the outputs from the frames already taken.
      if (std::chrono::duration<double>(now - last_data).count() > o.timeout) {
        std::fprintf(stderr, "telemetry: no data from %s for %.0f s: is the board running and its TX wired to RX?\n",
                     port->port().path().c_str(), o.timeout);
        break;
      }
      continue;
    }
    last_data = now;
    decoder.feed({buf.data(), static_cast<std::size_t>(n)}, frames);
    consume();
    // Gives up early on a wrong baud rate or a wrong port: at 50000 bytes/s the 4096 bytes pass in
    // about 82 ms. A file is read to its end instead, since its frames may start late.
    if (source->live() && decoder.counters().frames == 0 && decoder.counters().bytes >= kLiveSearchBytes) {
      std::fprintf(stderr, "telemetry: %s\n",
                   telemetry::no_frames_message(decoder.counters().bytes, o.baud).c_str());
      return kExitNoFrames;
    }
    if (o.stats && source->live() &&
        std::chrono::duration<double>(now - last_report).count() >= kLiveReportSeconds) {
      // Set to the present time, not advanced by one second, so a pause in the data is followed by
      // one report and not by a burst of overdue ones.
      last_report = now;
      // Over the whole capture the fit grows with it: each second's report
      // leaves the harmonics out then, and the final one has them.
      print_lines(stats.report(base, decoder.counters().bytes, wall(now), o.harmonic_window > 0.0));
    }
  }
  // At the end of the stream the decoder may still hand out frames it held back. After a
  // --duration cut they would lie past the limit, so they are not asked for.
  if (!done) {
    decoder.finish(frames);
    consume();
  }

  // These are the decoder's own totals. After a --duration cut they include what the last chunk
  // held beyond the cut, so they can exceed the figures in the report.
  const auto& c = decoder.counters();
  std::fprintf(stderr, "telemetry: %llu frames from %llu bytes, %llu bytes dropped, %llu resyncs\n",
               static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.bytes),
               static_cast<unsigned long long>(c.dropped_bytes), static_cast<unsigned long long>(c.resyncs));
  if (stats.frames() == 0) {
    std::fprintf(stderr, "telemetry: %s\n", telemetry::no_frames_message(c.bytes, o.baud).c_str());
    return kExitNoFrames;
  }
  // Closed explicitly so that a write error surfaces as an exception. Coming before the figures,
  // it ends the run with status 1 and PlotFileCheck removes the figure files it created.
  if (csv) csv->close();
  if (!o.plot.empty()) {
    chart::write(telemetry::plot_phase_currents({plot_samples.begin(), plot_samples.end()}), o.plot);
    plot_file.written();
  }
  if (!o.spectrum.empty()) {
    // Here the phases count from 0 for ia, unlike Frame::channels, where ia is 1.
    chart::write(telemetry::plot_harmonics({stats.harmonics(0), stats.harmonics(1), stats.harmonics(2)}), o.spectrum);
    spectrum_file.written();
  }
  if (o.stats) {
    // A --duration cut ends the figures at the last frame taken; otherwise
    // they cover the whole stream.
    print_lines(stats.report(base, done ? covered_bytes : c.bytes, wall(Clock::now())));
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    o = parse(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "telemetry: %s (telemetry --help lists the options)\n", e.what.c_str());
    return kExitUsage;
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telemetry: %s\n", e.what());
    return kExitNoFrames;
  }
}
