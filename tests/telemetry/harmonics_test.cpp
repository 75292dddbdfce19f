// Harmonic analysis on synthetic currents with known content: frequency,
// amplitudes and THD against their exact values, whatever the record's
// length, start phase, offset, gaps and noise; the Nyquist limit; and
// records too short to hold two periods.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "telemetry/harmonics.h"

namespace {

struct Component {
  unsigned order;
  double amplitude, phase;
};

struct Record {
  std::vector<double> t, v;
};

// sum of A sin(2 pi h f t + phase) + offset, sampled at fs for `seconds`;
// samples with index in [gap_from, gap_to) are missing; `noise` adds a
// deterministic pseudo-random value in +-noise.
Record synthesise(double f, double fs, double seconds, const std::vector<Component>& parts, double offset = 0.0,
                  std::size_t gap_from = 0, std::size_t gap_to = 0, double noise = 0.0) {
  Record r;
  std::uint32_t x = 12345;
  const auto n = static_cast<std::size_t>(seconds * fs);
  for (std::size_t k = 0; k < n; ++k) {
    x = x * 1664525u + 1013904223u;
    if (k >= gap_from && k < gap_to) continue;
    const double t = 0.0123 + static_cast<double>(k) / fs;
    double v = offset + noise * (static_cast<double>(x >> 8) / 8388608.0 - 1.0);
    for (const auto& c : parts) v += c.amplitude * std::sin(2.0 * std::numbers::pi * c.order * f * t + c.phase);
    r.t.push_back(t);
    r.v.push_back(v);
  }
  return r;
}

TEST(HarmonicsTest, KnownContentIsRecovered) {
  struct Case {
    const char* name;
    double f, fs, seconds;
    std::vector<Component> parts;
    double offset = 0.0;
    std::size_t gap_from = 0, gap_to = 0;
    double noise = 0.0;
    double tolerance = 1e-5;  // amplitudes (A) and THD (ratio)
  };
  const Case cases[] = {
      {"pure sine, the drive's rates", 50.05, 2490.0, 1.0, {{1, 2.0, 0.3}}},
      {"dead-time signature: 5th and 7th", 50.05, 2490.0, 0.5, {{1, 0.46, 1.0}, {5, 0.0046, 0.2}, {7, 0.0023, 2.9}}},
      {"every low harmonic, offset, odd length", 49.3, 2500.0, 0.777,
       {{1, 1.0, 0.0}, {2, 0.05, 1.0}, {3, 0.03, 2.0}, {4, 0.02, 3.0}, {11, 0.01, 0.5}, {24, 0.004, 0.1}}, 0.25},
      {"a gap of 40 lost frames (resync)", 50.05, 2490.0, 1.0, {{1, 1.5, 0.7}, {5, 0.06, 0.0}}, 0.0, 900, 940},
      {"two periods only", 50.0, 2500.0, 0.045, {{1, 2.0, 0.0}, {3, 0.1, 1.0}}},
      {"noise", 50.05, 2490.0, 1.0, {{1, 1.0, 0.0}, {7, 0.02, 0.0}}, 0.0, 0, 0, 0.01, 1e-3},
      {"slow sampling, 9 harmonics", 50.0, 1000.0, 2.0, {{1, 1.0, 0.4}, {9, 0.1, 0.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Record r = synthesise(c.f, c.fs, c.seconds, c.parts, c.offset, c.gap_from, c.gap_to, c.noise);
    const auto h = telemetry::analyse_harmonics(r.t, r.v);
    ASSERT_TRUE(h.has_value());
    EXPECT_NEAR(h->frequency_hz, c.f, c.f * 2e-6 + c.noise * 1e-2);
    // Harmonics strictly below half the sample rate, and no higher.
    EXPECT_LT(h->highest() * h->frequency_hz, c.fs / 2.0);
    EXPECT_GE((h->highest() + 1) * h->frequency_hz, c.fs / 2.0 * (1.0 - 1e-6));
    EXPECT_EQ(h->periods, static_cast<unsigned>(std::floor((r.t.back() - r.t.front()) * c.f)));
    EXPECT_NEAR(h->mean, c.offset, c.tolerance);
    double power = 0.0;
    for (unsigned k = 1; k <= h->highest(); ++k) {
      double expected = 0.0;
      for (const auto& p : c.parts) expected += p.order == k ? p.amplitude : 0.0;
      if (k >= 2) power += expected * expected;
      EXPECT_NEAR(h->amplitude[k], expected, c.tolerance) << "h" << k;
    }
    EXPECT_NEAR(h->thd, std::sqrt(power) / c.parts[0].amplitude, c.tolerance * 4);
  }
}

TEST(HarmonicsTest, DescriptionNamesTheLargestHarmonics) {
  const Record r = synthesise(50.0, 2500.0, 1.0, {{1, 1.0, 0.0}, {5, 0.03, 0.0}, {7, 0.04, 0.0}, {11, 0.01, 0.0}});
  const auto h = telemetry::analyse_harmonics(r.t, r.v);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(telemetry::describe_distortion(*h), "THD 5.10 % (h2..h24, < 1250 Hz): h7 4.00 %, h5 3.00 %, h11 1.00 %");
}

TEST(HarmonicsTest, RecordsWithoutTwoWholePeriodsGiveNothing) {
  const std::vector<Component> sine = {{1, 1.0, 0.0}};
  const Record short_record = synthesise(50.0, 2500.0, 0.035, sine);  // 1.75 periods
  const Record flat = synthesise(50.0, 2500.0, 1.0, {});
  const Record undersampled = synthesise(50.0, 120.0, 2.0, sine);    // 2.4 samples a period
  Record backwards = synthesise(50.0, 2500.0, 1.0, sine);
  std::swap(backwards.t[100], backwards.t[101]);
  for (const Record* r : {&short_record, &flat, &undersampled, static_cast<const Record*>(&backwards)}) {
    EXPECT_FALSE(telemetry::analyse_harmonics(r->t, r->v).has_value());
  }
  EXPECT_TRUE(telemetry::analyse_harmonics(synthesise(50.0, 2500.0, 0.045, sine).t,
                                           synthesise(50.0, 2500.0, 0.045, sine).v).has_value());
}

}  // namespace
