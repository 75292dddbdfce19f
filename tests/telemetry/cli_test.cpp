// The telemetry program end to end on capture files: outputs, exit codes and
// its messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "frames.h"

namespace {

using namespace telemetry_test;

struct Result {
  int status;
  std::string output;  // stdout and stderr
};

Result run(const std::string& args) {
  const std::string cmd = std::string(TELEMETRY_CLI) + " " + args + " 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

std::string write_capture(const std::string& name, const Bytes& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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
  EXPECT_NE(r.output.find("frames 125"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("electrical frequency 50.0"), std::string::npos) << r.output;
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
      {"--enable maybe --pty /dev/null", 2, "--enable takes on or off"},
      {"--duration -1", 2, "--duration needs a positive number"},
      {"--in a --device b", 2, "give only one of"},
      {"--bogus", 2, "unknown option"},
      {"--help", 0, "usage: telemetry"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
  }
}

}  // namespace
