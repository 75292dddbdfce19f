// The telemetry program end to end on capture files: outputs, exit codes and
// its messages.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "frames.h"
#include "programs.h"

namespace {

using namespace telemetry_test;

Result run(const std::string& args) { return run_program(TELEMETRY_CLI, args); }

std::string write_capture(const std::string& name, const Bytes& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

TEST(TelemetryCliTest, CaptureFileGivesCsvPlotAndStatistics) {
  Bytes s = garbage(5, 9);
  for (int k = 0; k < 250; ++k) {  // 0.1 s at 2500 frames/s
    const float ia = static_cast<float>(2.0 * std::sin(2.0 * 3.14159265358979 * 50.0 * k / 2500.0));
    append_frame(s, 0.0f, ia, -ia, 0.0f);
  }
  const std::string in = write_capture("cli_capture.bin", s);
  const std::string csv = ::testing::TempDir() + "cli_out.csv", png = ::testing::TempDir() + "cli_out.png";
  const Result r = run("--in " + in + " --csv " + csv + " --plot " + png + " --stats --duration 0.05");
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string text = slurp(csv);
  // 0.05 s at 50000 bytes/s: frames starting before byte 2500, the 5 bytes
  // of garbage included: 125 frames.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 126);
  EXPECT_EQ(text.substr(0, text.find('\n')), "frame,time_s,iaref,ia,ib,ic");
  EXPECT_NE(text.find("\n1,0.0005,0,"), std::string::npos) << text.substr(0, 200);
  EXPECT_EQ(slurp(png).substr(1, 3), "PNG");
  EXPECT_NE(r.output.find("frames 125 in 0.050 s (line time: 2505 bytes at 50000 bytes/s): 2495.0 frames/s"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("electrical frequency 50.0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ia    fundamental 2.0000 A at 50.000 Hz (2 periods"), std::string::npos) << r.output;

  // The same capture timed by its frame count, drawn as SVG.
  const std::string svg = ::testing::TempDir() + "cli_out.svg";
  const std::string spectrum = ::testing::TempDir() + "cli_spectrum.png";
  const Result counted = run("--in " + in + " --plot " + svg + " --spectrum " + spectrum + " --stats --frame-rate 5000");
  EXPECT_EQ(counted.status, 0) << counted.output;
  EXPECT_NE(counted.output.find("frames 250 in 0.050 s (frame count at the given 5000 frames/s): 5000.0 frames/s"),
            std::string::npos)
      << counted.output;
  EXPECT_NE(counted.output.find("electrical frequency 100.0"), std::string::npos) << counted.output;
  EXPECT_NE(slurp(svg).find("<svg"), std::string::npos);
  EXPECT_EQ(slurp(spectrum).substr(1, 3), "PNG");
}

// Half the line's byte rate (--baud 250000) doubles every time: the line time
// follows the programmed baud.
TEST(TelemetryCliTest, LineTimeFollowsTheBaud) {
  Bytes s;
  for (int k = 0; k < 100; ++k) append_frame(s, 0.0f, 1.0f, 0.0f, 0.0f);
  const std::string in = write_capture("cli_baud.bin", s);
  const Result r = run("--in " + in + " --stats --baud 250000");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("frames 100 in 0.080 s (line time: 2000 bytes at 25000 bytes/s): 1250.0 frames/s"),
            std::string::npos)
      << r.output;
}

TEST(TelemetryCliTest, ExitCodesAndMessages) {
  const std::string noise = write_capture("cli_noise.bin", garbage(5000, 4));
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"--in " + noise,
       1, "no telemetry frames found in 5000 bytes: check the baud rate (500000) and the wiring"},
      {"--device /dev/ttyUSB_missing --stats", 1, "no such device /dev/ttyUSB_missing"},
      {"--in /nonexistent/capture.bin", 1, "cannot read /nonexistent/capture.bin"},
      {"--in " + noise + " --enable on", 2, "--enable needs a port"},
      {"--enable maybe --pty /dev/null", 2, "telemetry: --enable: takes on or off, not 'maybe'"},
      {"--duration -1", 2, "telemetry: --duration: needs a positive number up to 1e+07, not '-1'"},
      {"--duration nan", 2, "--duration: needs a positive number"},
      {"--plot-window -5", 2, "--plot-window: needs a non-negative number"},
      {"--timeout 1e400", 2, "--timeout: needs a positive number"},
      {"--frame-rate 2,5", 2, "--frame-rate: needs a positive number up to 1e+07, not '2,5'"},
      {"--baud 1e3", 2, "--baud: needs a whole number from 300 to 12000000, not '1e3'"},
      {"--baud -500000", 2, "--baud: needs a whole number"},
      {"--plot out.jpg", 2, "--plot: the file must end in .png or .svg, not 'out.jpg'"},
      {"--spectrum out.pdf", 2, "--spectrum: the file must end in .png or .svg"},
      {"--in a --in b", 2, "telemetry: --in: given 2 times; give it once"},
      {"--stats=3", 2, "--stats: takes no value"},
      {"--in", 2, "--in"},
      {"--in ''", 2, "--in: needs a file name"},
      {"--frame-rate 2500 --bytes-per-second 50000", 2, "--bytes-per-second excludes --frame-rate"},
      {"--in a --device b", 2, "give only one of"},
      {"--bogus", 2, "unknown option or argument: --bogus"},
      {"stray", 2, "unknown option or argument: stray"},
      {"--in " + noise + " --plot /nonexistent/p.png", 1, "cannot write /nonexistent/p.png"},
      {"--help", 0, "usage: telemetry"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
    if (c.status == 2) {
      EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;  // one line
    }
  }
}

// A live source faster than real time (a virtual board, here a test that
// writes 20000 frames as fast as the pseudo-terminal takes them): the rates
// come from the stream's own time, at most the 2500 frames/s the line
// carries, and the wall clock only says how much faster than real time the
// stream ran.
TEST(TelemetryCliTest, LiveRatesComeFromTheStreamNotTheWallClock) {
  int board = -1, client = -1;
  char name[256];
  ASSERT_EQ(openpty(&board, &client, name, nullptr, nullptr), 0);
  // Not inherited by the program: closing the board's side must hang up.
  fcntl(board, F_SETFD, FD_CLOEXEC);
  fcntl(client, F_SETFD, FD_CLOEXEC);
  termios raw{};
  ASSERT_EQ(tcgetattr(client, &raw), 0);
  cfmakeraw(&raw);  // no echo back into the board's side while nobody reads it
  ASSERT_EQ(tcsetattr(client, TCSANOW, &raw), 0);
  const std::string cmd = std::string(TELEMETRY_CLI) + " --pty " + name + " --stats 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  Bytes frames;
  for (int k = 0; k < 20000; ++k) append_frame(frames, 0.0f, 1.0f, -1.0f, 0.0f);
  for (std::size_t at = 0; at < frames.size();) {
    const ssize_t n = write(board, frames.data() + at, frames.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
  close(board);  // hang-up: the end of the stream
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  close(client);
  EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 0) << out;
  // A pty's hang-up discards what the reader had not taken yet, so the count
  // of frames varies; the time base does not.
  std::size_t frames_seen = 0, bytes_seen = 0;
  double seconds = 0.0;
  const auto report = out.rfind("\nframes ");
  ASSERT_NE(report, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + report, "\nframes %zu in %lf s (line time: %zu bytes at 50000 bytes/s)",
                        &frames_seen, &seconds, &bytes_seen),
            3)
      << out;
  EXPECT_GT(frames_seen, 15000u);
  EXPECT_NEAR(seconds, static_cast<double>(bytes_seen) / 50000.0, 0.0005);
  const auto wall = out.find("wall clock ");
  ASSERT_NE(wall, std::string::npos) << out;
  const double factor = std::strtod(out.c_str() + out.find(" ran at ", wall) + 8, nullptr);
  EXPECT_GT(factor, 1.0) << out;  // 8 s of line time go through in far less
  // No report, periodic or final, claims more than the line carries.
  for (std::size_t at = out.find(" frames/s"); at != std::string::npos; at = out.find(" frames/s", at + 1)) {
    const std::size_t start = out.rfind(' ', at - 1) + 1;
    EXPECT_LE(std::strtod(out.c_str() + start, nullptr), 2500.0) << out.substr(start, at - start);
  }
}

}  // namespace
