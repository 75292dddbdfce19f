// telemetry: decode the drive's telemetry stream from a capture file,
// standard input, a serial adapter or the virtual board's pseudo-terminal;
// write CSV, a PNG plot of the phase currents and statistics; send the
// enable command.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/csv_writer.h"
#include "telemetry/frame_decoder.h"
#include "telemetry/plot.h"
#include "telemetry/serial_port.h"
#include "telemetry/statistics.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNoFrames = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kReadChunk = 4096;
// A live source that delivers this many bytes without one frame is wrong.
constexpr std::uint64_t kLiveSearchBytes = 4096;
constexpr double kLineBytesPerSecond = 50000.0;  // 500000 baud, 10 bits a byte
constexpr double kDefaultPlotWindowMs = 100.0;
constexpr double kDefaultTimeoutSeconds = 5.0;
constexpr int kPollMs = 100;
constexpr double kLiveReportSeconds = 1.0;
constexpr std::uint8_t kEnableOn = 0x01;
constexpr std::uint8_t kEnableOff = 0x00;

const char* const kUsage =
    "usage: telemetry [SOURCE] [--csv FILE] [--plot FILE] [--stats] [OPTIONS]\n"
    "\n"
    "Decodes the drive's telemetry: 20-byte frames of four little-endian floats\n"
    "(iaref, ia, ib, ic) and the tail 00 00 80 7F, 500000 baud 8N1.\n"
    "\n"
    "Source (one; default standard input):\n"
    "  --in FILE            capture file, '-' for standard input\n"
    "  --device PATH        serial adapter, e.g. /dev/ttyUSB0, set to 500000 baud\n"
    "  --pty PATH           pseudo-terminal of the virtual board\n"
    "Outputs:\n"
    "  --csv FILE           frame,time_s,iaref,ia,ib,ic with %.9g values\n"
    "  --plot FILE          ia, ib, ic against time (ms, A); .png or .svg\n"
    "  --plot-window MS     plot the last MS milliseconds (default 100, 0 = all)\n"
    "  --stats              frame rate, per-channel mean/rms/min/max, electrical\n"
    "                       frequency; every second for a live port, and at the end\n"
    "Options:\n"
    "  --duration S         stop after S seconds of telemetry (stream time)\n"
    "  --bytes-per-second N byte rate for the time estimate (default 50000)\n"
    "  --frame-rate HZ      time estimate from a known frame rate instead\n"
    "  --enable on|off      send the enable command (0x01 or 0x00) to the port\n"
    "  --baud N             rate of --device (default 500000)\n"
    "  --timeout S          give up on a silent live port after S s (default 5)\n"
    "  -h, --help           this text\n"
    "\n"
    "Exit status: 0 ok, 1 no frames or a source/output failure, 2 usage error.\n";

struct Options {
  std::string in;
  std::string device;
  std::string pty;
  std::string csv;
  std::string plot;
  double plot_window_ms = kDefaultPlotWindowMs;
  bool stats = false;
  std::optional<double> duration;
  double bytes_per_second = kLineBytesPerSecond;
  std::optional<double> frame_rate;
  std::optional<std::uint8_t> enable;
  unsigned baud = telemetry::kDriveBaud;
  double timeout = kDefaultTimeoutSeconds;
};

struct UsageError {
  std::string what;
};

double parse_number(const std::string& opt, const char* text, bool allow_zero) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0.0 || (allow_zero && v == 0.0))) {
    throw UsageError{opt + " needs a " + (allow_zero ? "non-negative" : "positive") + " number, not '" + text + "'"};
  }
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int a = 1; a < argc; ++a) {
    const std::string opt = argv[a];
    if (opt == "-h" || opt == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(kExitOk);
    }
    if (opt == "--stats") {
      o.stats = true;
      continue;
    }
    if (a + 1 >= argc) throw UsageError{"unknown option or missing value: " + opt};
    const char* v = argv[++a];
    if (opt == "--in") o.in = v;
    else if (opt == "--device") o.device = v;
    else if (opt == "--pty") o.pty = v;
    else if (opt == "--csv") o.csv = v;
    else if (opt == "--plot") o.plot = v;
    else if (opt == "--plot-window") o.plot_window_ms = parse_number(opt, v, true);
    else if (opt == "--duration") o.duration = parse_number(opt, v, false);
    else if (opt == "--bytes-per-second") o.bytes_per_second = parse_number(opt, v, false);
    else if (opt == "--frame-rate" || opt == "--frame-rate-hint") o.frame_rate = parse_number(opt, v, false);
    else if (opt == "--baud") o.baud = static_cast<unsigned>(parse_number(opt, v, false));
    else if (opt == "--timeout") o.timeout = parse_number(opt, v, false);
    else if (opt == "--enable") {
      const std::string s = v;
      if (s == "on") o.enable = kEnableOn;
      else if (s == "off") o.enable = kEnableOff;
      else throw UsageError{"--enable takes on or off, not '" + s + "'"};
    } else {
      throw UsageError{"unknown option " + opt};
    }
  }
  const int sources = !o.in.empty() + !o.device.empty() + !o.pty.empty();
  if (sources > 1) throw UsageError{"give only one of --in, --device and --pty"};
  if (o.enable && o.device.empty() && o.pty.empty()) {
    throw UsageError{"--enable needs a port to send to: --device or --pty"};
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
    file_ = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!file_) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  }
  ~FileSource() override {
    if (file_ && file_ != stdin) std::fclose(file_);
  }
  long read(std::uint8_t* buf, std::size_t size) override {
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
  telemetry::SerialPort& port() { return port_; }

 private:
  telemetry::SerialPort port_;
};

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  std::fflush(stdout);
}

int run(const Options& o) {
  std::unique_ptr<Source> source;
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
    if (o.csv.empty() && o.plot.empty() && !o.stats && !o.duration) return kExitOk;
  }

  std::optional<telemetry::CsvWriter> csv;
  if (!o.csv.empty()) csv.emplace(o.csv);
  telemetry::FrameDecoder decoder;
  telemetry::Statistics stats;
  std::deque<telemetry::PlotSample> plot_samples;
  auto time_of = [&](const telemetry::Frame& f) {
    return o.frame_rate ? static_cast<double>(f.index) / *o.frame_rate
                        : static_cast<double>(f.offset) / o.bytes_per_second;
  };

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto last_data = started, last_report = started;
  std::vector<std::uint8_t> buf(kReadChunk);
  std::vector<telemetry::Frame> frames;
  double last_time = 0.0;
  bool done = false;
  auto consume = [&] {
    for (const auto& f : frames) {
      const double t = time_of(f);
      if (o.duration && t >= *o.duration) {
        done = true;
        break;
      }
      last_time = t;
      if (csv) csv->write(f, t);
      stats.add(f, t);
      if (!o.plot.empty()) {
        plot_samples.push_back({t, f.channels[1], f.channels[2], f.channels[3]});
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
    if (source->live() && decoder.counters().frames == 0 && decoder.counters().bytes >= kLiveSearchBytes) {
      std::fprintf(stderr, "telemetry: %s\n",
                   telemetry::no_frames_message(decoder.counters().bytes, o.baud).c_str());
      return kExitNoFrames;
    }
    if (o.stats && source->live() &&
        std::chrono::duration<double>(now - last_report).count() >= kLiveReportSeconds) {
      last_report = now;
      print_lines(stats.report(std::chrono::duration<double>(now - started).count()));
    }
  }
  if (!done) {
    decoder.finish(frames);
    consume();
  }

  const auto& c = decoder.counters();
  std::fprintf(stderr, "telemetry: %llu frames from %llu bytes, %llu bytes dropped, %llu resyncs\n",
               static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.bytes),
               static_cast<unsigned long long>(c.dropped_bytes), static_cast<unsigned long long>(c.resyncs));
  if (stats.frames() == 0) {
    std::fprintf(stderr, "telemetry: %s\n", telemetry::no_frames_message(c.bytes, o.baud).c_str());
    return kExitNoFrames;
  }
  if (csv) csv->close();
  if (!o.plot.empty()) {
    chart::write(telemetry::plot_phase_currents({plot_samples.begin(), plot_samples.end()}), o.plot);
  }
  if (o.stats) {
    const double elapsed = source->live() ? std::chrono::duration<double>(Clock::now() - started).count()
                           : o.frame_rate ? static_cast<double>(stats.frames()) / *o.frame_rate
                                          : static_cast<double>(c.bytes) / o.bytes_per_second;
    print_lines(stats.report(elapsed));
  }
  (void)last_time;
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    o = parse(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "telemetry: %s\n\n%s", e.what.c_str(), kUsage);
    return kExitUsage;
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "telemetry: %s\n", e.what());
    return kExitNoFrames;
  }
}
