// CSV formatting and capture statistics.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>

#include "frames.h"
#include "telemetry/csv_writer.h"
#include "telemetry/plot.h"
#include "telemetry/statistics.h"

namespace {

using telemetry::Frame;
using telemetry_test::from_bits;

TEST(CsvTest, ValuesKeepEveryBitAndSpellNonFiniteValues) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0"},
      {1.5f, "1.5"},
      {0.1f, "0.100000001"},
      {-3.58f, "-3.57999992"},
      {16777217.0f, "16777216"},
      {1e-40f, "9.9999461e-41"},  // subnormal
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {from_bits(0xFFC00000), "nan"},  // printf would write -nan
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    const std::string text = telemetry::format_value(c.value);
    EXPECT_EQ(text, c.text);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), c.value) << text;
    }
  }
}

TEST(CsvTest, FileHasHeaderAndOneRowPerFrame) {
  const std::string path = ::testing::TempDir() + "telemetry_csv_test.csv";
  {
    telemetry::CsvWriter w(path);
    Frame a{0, 0, {0.0f, 1.25f, -0.5f, -0.75f}};
    Frame b{1, 20, {0.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f, std::numeric_limits<float>::infinity()}};
    w.write(a, 0.0);
    w.write(b, 0.0004);
    w.close();
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "frame,time_s,iaref,ia,ib,ic\n"
            "0,0,0,1.25,-0.5,-0.75\n"
            "1,0.0004,0,nan,2,inf\n");
  std::remove(path.c_str());
  EXPECT_THROW(telemetry::CsvWriter("/nonexistent-dir/x.csv"), std::runtime_error);
}

// ia = A sin(2 pi f t + phase) sampled at `rate`, ib and ic at -120/+120 deg.
std::vector<std::pair<Frame, double>> sinusoid(double amplitude, double freq, double rate, double seconds,
                                                double noise = 0.0) {
  std::vector<std::pair<Frame, double>> out;
  const auto n = static_cast<int>(seconds * rate);
  for (int k = 0; k < n; ++k) {
    const double t = k / rate;
    const double w = 2.0 * std::numbers::pi * freq * t + 0.3;
    Frame f;
    f.index = static_cast<std::uint64_t>(k);
    // Alternating noise makes a sample near zero cross back and forth.
    const double jitter = (k % 2 ? noise : -noise);
    f.channels = {0.0f, static_cast<float>(amplitude * std::sin(w) + jitter),
                  static_cast<float>(amplitude * std::sin(w - 2.0 * std::numbers::pi / 3.0)),
                  static_cast<float>(amplitude * std::sin(w + 2.0 * std::numbers::pi / 3.0))};
    out.emplace_back(f, t);
  }
  return out;
}

TEST(StatisticsTest, SinusoidGivesItsRmsExtremesAndFrequency) {
  for (double noise : {0.0, 0.02}) {
    SCOPED_TRACE(noise);
    telemetry::Statistics s;
    // 2 A at 50.05 Hz, sampled at 2400 frames/s (the line's rate) for 1 s.
    for (const auto& [f, t] : sinusoid(2.0, 50.05, 2400.0, 1.0, noise)) s.add(f, t);
    EXPECT_EQ(s.frames(), 2400u);
    for (std::size_t k = 1; k < 4; ++k) {
      const auto c = s.channel(k);
      EXPECT_NEAR(c.rms, 2.0 / std::sqrt(2.0), 0.01) << k;
      EXPECT_NEAR(c.mean, 0.0, 0.02) << k;
      EXPECT_NEAR(c.max, 2.0, 0.01 + noise) << k;
      EXPECT_NEAR(c.min, -2.0, 0.01 + noise) << k;
    }
    ASSERT_TRUE(s.electrical_frequency_hz().has_value());
    EXPECT_NEAR(*s.electrical_frequency_hz(), 50.05, 0.05);
  }
}

// The frame rate comes from the stream's own time base, and a live source's
// wall clock only says how fast that time ran.
TEST(StatisticsTest, RatesComeFromTheStreamNeverTheWallClock) {
  telemetry::Statistics s;
  for (const auto& [f, t] : sinusoid(1.0, 50.0, 2500.0, 1.0)) {
    Frame g = f;
    g.offset = 20 * f.index;
    s.add(g, t);
  }
  const telemetry::TimeBase line{telemetry::TimeBase::Kind::kLineTime, 50000.0};
  // 2500 frames in 50000 bytes: one second of line time, however long it
  // took on the wall (a virtual board faster than real time: 0.58 s).
  const auto live = s.report(line, 50000, 0.58);
  EXPECT_EQ(live[0], "frames 2500 in 1.000 s (line time: 50000 bytes at 50000 bytes/s): 2500.0 frames/s");
  EXPECT_EQ(live[1], "wall clock 0.580 s: the stream's time ran at 1.72x real time");
  // With a frame rate given, the frame count is the clock.
  const auto counted = s.report({telemetry::TimeBase::Kind::kFrameCount, 2490.0}, 50000);
  EXPECT_EQ(counted[0], "frames 2500 in 1.004 s (frame count at the given 2490 frames/s): 2490.0 frames/s");
  EXPECT_EQ(counted[1].rfind("iaref", 0), 0u);  // no wall-clock line for a file
  // The harmonic lines of the three phases, over the default 0.5 s.
  const auto it = std::find_if(live.begin(), live.end(),
                               [](const std::string& l) { return l.rfind("harmonics over the last 0.5 s", 0) == 0; });
  ASSERT_NE(it, live.end());
  ASSERT_EQ(live.end() - it, 4);
  for (int p = 1; p <= 3; ++p) {
    EXPECT_NE(it[p].find("fundamental 1.0000 A at 50.000 Hz ("), std::string::npos) << it[p];
    EXPECT_NE(it[p].find("THD 0.00 %"), std::string::npos) << it[p];
  }
}

TEST(StatisticsTest, NonFiniteValuesAreCountedApartAndNoCrossingsNoFrequency) {
  telemetry::Statistics s;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  s.add(Frame{0, 0, {0.0f, 1.0f, nan, 3.0f}}, 0.0);
  s.add(Frame{1, 20, {inf, 3.0f, 2.0f, 1.0f}}, 0.001);
  const auto ia = s.channel(1), ib = s.channel(2), iaref = s.channel(0);
  EXPECT_DOUBLE_EQ(ia.mean, 2.0);
  EXPECT_DOUBLE_EQ(ia.rms, std::sqrt(5.0));
  EXPECT_EQ(ib.finite, 1u);
  EXPECT_EQ(ib.non_finite, 1u);
  EXPECT_DOUBLE_EQ(ib.min, 2.0);
  EXPECT_EQ(iaref.non_finite, 1u);
  EXPECT_FALSE(s.electrical_frequency_hz().has_value());
  const auto lines = s.report(telemetry::TimeBase{telemetry::TimeBase::Kind::kFrameCount, 2000.0}, 40);
  EXPECT_EQ(lines.front(), "frames 2 in 0.001 s (frame count at the given 2000 frames/s): 2000.0 frames/s");
  EXPECT_NE(lines[5].find("electrical frequency: not seen"), std::string::npos);
  EXPECT_NE(lines.back().find("ic    harmonics: not seen"), std::string::npos);
}

}  // namespace

namespace {

// The spectrum's bars stand at their order and reach their share of the
// fundamental; a phase without harmonics has no bars and no legend entry.
TEST(PlotTest, HarmonicBarsReachTheirShareOfTheFundamental) {
  telemetry::Harmonics h;
  h.frequency_hz = 50.0;
  h.sample_rate_hz = 2500.0;
  h.amplitude.assign(25, 0.0);
  h.amplitude[1] = 0.5;
  h.amplitude[5] = 0.01;   // 2 %
  h.amplitude[7] = 0.005;  // 1 %
  h.thd = std::sqrt(0.02 * 0.02 + 0.01 * 0.01);
  const chart::Figure fig = telemetry::plot_harmonics({h, std::nullopt, h});
  const chart::Panel& p = fig.rows.at(0).panels.at(0);
  ASSERT_EQ(p.series.size(), 2u);
  EXPECT_EQ(p.series[0].label, "ia (THD 2.24 %)");
  EXPECT_EQ(p.series[1].label, "ic (THD 2.24 %)");
  const chart::Raster r = chart::render(fig);
  const chart::PanelArea& a = r.areas[0][0];
  auto red_at = [&](double order, double pct) {
    const std::uint8_t* px = r.at(static_cast<int>(std::lround(a.px(order))), static_cast<int>(a.py(pct)));
    return px[0] > 180 && px[1] < 90 && px[2] < 90;
  };
  const double ia = -0.22;  // ia's bar sits left of the order
  EXPECT_TRUE(red_at(5 + ia, 1.9));
  EXPECT_FALSE(red_at(5 + ia, 2.1));
  EXPECT_TRUE(red_at(7 + ia, 0.9));
  EXPECT_FALSE(red_at(7 + ia, 1.1));
  EXPECT_FALSE(red_at(6 + ia, 0.1));
}

}  // namespace
