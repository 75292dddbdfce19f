#include "telemetry/harmonics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

namespace telemetry {
namespace {

constexpr std::size_t kMinSamples = 16;
constexpr double kMinSamplesPerPeriod = 4.0;
constexpr double kHysteresisOfRms = 0.1;
constexpr int kGoldenIterations = 32;  // brackets the peak to 1e-6 of a bin
constexpr unsigned kMinPeriods = 2;
// Harmonics fitted with the fundamental while its frequency is searched:
// enough for the dead time's 5th and 7th, cheap enough for a live report.
constexpr unsigned kSearchHarmonics = 7;

struct Window {
  std::size_t first = 0;  // first sample inside
  double start = 0.0, span = 0.0;
  unsigned periods = 0;
};

// The last whole `f`-periods of the record.
std::optional<Window> window_for(const std::vector<double>& t, double f) {
  const double record = t.back() - t.front();
  const double periods = std::floor(record * f + 1e-9);
  if (!(periods >= kMinPeriods)) return std::nullopt;
  Window w;
  w.periods = static_cast<unsigned>(periods);
  w.span = periods / f;
  w.start = t.back() - w.span;
  w.first = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), w.start - 1e-12 * w.span) - t.begin());
  return w;
}

double hann(double t, const Window& w) {
  return 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * (t - w.start) / w.span));
}

// Weighted least squares of v over DC and harmonics 1..h_max of f: solves
// the normal equations by Cholesky. Coefficients: [0] DC, then cos and sin
// of each harmonic. Empty if the system is singular (too few samples).
// `residual` gets the weighted residual sum of squares.
std::optional<std::vector<double>> fit(const std::vector<double>& t, const std::vector<double>& v, const Window& w,
                                       double f, unsigned h_max, double* residual = nullptr) {
  const std::size_t n = 1 + 2 * static_cast<std::size_t>(h_max);
  std::vector<double> a(n * n, 0.0), b(n, 0.0), phi(n);
  double vv = 0.0;
  for (std::size_t k = w.first; k < t.size(); ++k) {
    const double wk = hann(t[k], w);
    if (wk == 0.0) continue;
    const double theta = 2.0 * std::numbers::pi * f * (t[k] - w.start);
    const double c1 = std::cos(theta), s1 = std::sin(theta);
    phi[0] = 1.0;
    double c = 1.0, s = 0.0;
    for (unsigned h = 1; h <= h_max; ++h) {
      const double cn = c * c1 - s * s1;  // cos and sin of h theta by rotation
      s = s * c1 + c * s1;
      c = cn;
      phi[2 * h - 1] = c;
      phi[2 * h] = s;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double wp = wk * phi[i];
      b[i] += wp * v[k];
      for (std::size_t j = 0; j <= i; ++j) a[i * n + j] += wp * phi[j];
    }
    vv += wk * v[k] * v[k];
  }
  // Cholesky: a = L L^T in the lower triangle.
  for (std::size_t j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (std::size_t m = 0; m < j; ++m) d -= a[j * n + m] * a[j * n + m];
    if (!(d > 1e-12 * (a[0] > 0.0 ? a[0] : 1.0))) return std::nullopt;
    const double l = std::sqrt(d);
    a[j * n + j] = l;
    for (std::size_t i = j + 1; i < n; ++i) {
      double x = a[i * n + j];
      for (std::size_t m = 0; m < j; ++m) x -= a[i * n + m] * a[j * n + m];
      a[i * n + j] = x / l;
    }
  }
  std::vector<double> y(n), x(n);
  for (std::size_t i = 0; i < n; ++i) {
    double r = b[i];
    for (std::size_t m = 0; m < i; ++m) r -= a[i * n + m] * y[m];
    y[i] = r / a[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    double r = y[i];
    for (std::size_t m = i + 1; m < n; ++m) r -= a[m * n + i] * x[m];
    x[i] = r / a[i * n + i];
  }
  if (residual) {
    // Weighted residual = v'Wv - b'x for the least-squares solution.
    double bx = 0.0;
    for (std::size_t i = 0; i < n; ++i) bx += b[i] * x[i];
    *residual = vv - bx;
  }
  return x;
}

double residual_at(const std::vector<double>& t, const std::vector<double>& v, const Window& w, double f,
                   unsigned harmonics) {
  double r = 0.0;
  if (!fit(t, v, w, f, harmonics, &r)) return std::numeric_limits<double>::infinity();
  return r;
}

// The frequency of the best fit within one bin of the guess.
double refine(const std::vector<double>& t, const std::vector<double>& v, const Window& w, double guess,
              unsigned harmonics) {
  auto residual = [&](double f) { return residual_at(t, v, w, f, harmonics); };
  const double bin = 1.0 / w.span;
  const double g = (std::sqrt(5.0) - 1.0) / 2.0;
  double a = guess - bin, b = guess + bin;
  double c = b - g * (b - a), d = a + g * (b - a);
  double rc = residual(c), rd = residual(d);
  for (int i = 0; i < kGoldenIterations; ++i) {
    if (rc < rd) {
      b = d;
      d = c;
      rd = rc;
      c = b - g * (b - a);
      rc = residual(c);
    } else {
      a = c;
      c = d;
      rc = rd;
      d = a + g * (b - a);
      rd = residual(d);
    }
  }
  return (a + b) / 2.0;
}

}  // namespace

std::optional<Harmonics> analyse_harmonics(std::span<const double> times, std::span<const double> values) {
  std::vector<double> t, v;
  const std::size_t n_in = std::min(times.size(), values.size());
  for (std::size_t k = 0; k < n_in; ++k) {
    if (!std::isfinite(times[k]) || !std::isfinite(values[k])) continue;
    if (!t.empty() && !(times[k] > t.back())) return std::nullopt;
    t.push_back(times[k]);
    v.push_back(values[k]);
  }
  if (t.size() < kMinSamples) return std::nullopt;
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double ac = 0.0;
  for (double& x : v) {
    x -= mean;
    ac += x * x;
  }
  const double rms = std::sqrt(ac / static_cast<double>(v.size()));
  if (!(rms > 0.0)) return std::nullopt;

  // 1. Rising zero crossings of the signal less its mean.
  const double hysteresis = kHysteresisOfRms * rms;
  bool armed = false;
  unsigned crossings = 0;
  double first = 0.0, last = 0.0;
  for (std::size_t k = 1; k < t.size(); ++k) {
    if (v[k - 1] < -hysteresis) armed = true;
    if (armed && v[k - 1] < 0.0 && v[k] >= 0.0) {
      const double c = t[k - 1] + (t[k] - t[k - 1]) * (-v[k - 1] / (v[k] - v[k - 1]));
      if (crossings == 0) first = c;
      last = c;
      ++crossings;
      armed = false;
    }
  }
  if (crossings < 2 || !(last > first)) return std::nullopt;
  double f = static_cast<double>(crossings - 1) / (last - first);

  // 2-3. Whole periods, Hann weights, best fit of the low harmonics; twice.
  std::optional<Window> w;
  for (int round = 0; round < 2; ++round) {
    w = window_for(t, f);
    if (!w) return std::nullopt;
    const double samples_per_period = static_cast<double>(t.size() - w->first) / w->periods;
    const auto below_nyquist = static_cast<unsigned>(std::max(1.0, std::ceil(samples_per_period / 2.0) - 1.0));
    f = refine(t, v, *w, f, std::min(kSearchHarmonics, below_nyquist));
  }
  w = window_for(t, f);
  if (!w) return std::nullopt;
  const std::size_t count = t.size() - w->first;
  const double covered = t.back() - t[w->first];
  if (count < kMinSamples || !(covered > 0.0)) return std::nullopt;
  const double fs = static_cast<double>(count - 1) / covered;
  if (fs / f < kMinSamplesPerPeriod) return std::nullopt;

  // 4. All harmonics below the Nyquist limit in one fit. Strictly below: a
  // harmonic at fs/2 itself (to rounding) is out.
  const auto highest = static_cast<unsigned>(std::ceil(fs / 2.0 / f - 1e-6) - 1.0);
  const auto x = fit(t, v, *w, f, highest);
  if (!x) return std::nullopt;
  Harmonics h;
  h.frequency_hz = f;
  h.sample_rate_hz = fs;
  h.window_seconds = w->span;
  h.periods = w->periods;
  h.samples = count;
  h.mean = mean + (*x)[0];
  h.amplitude.assign(highest + 1, 0.0);
  double harmonic_power = 0.0;
  for (unsigned k = 1; k <= highest; ++k) {
    h.amplitude[k] = std::hypot((*x)[2 * k - 1], (*x)[2 * k]);
    if (k >= 2) harmonic_power += h.amplitude[k] * h.amplitude[k];
  }
  // 5.
  h.thd = h.amplitude[1] > 0.0 ? std::sqrt(harmonic_power) / h.amplitude[1] : 0.0;
  return h;
}

std::string describe_distortion(const Harmonics& h, std::size_t largest) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "THD %.2f %% (h2..h%u, < %.0f Hz)", 100.0 * h.thd, h.highest(),
                h.sample_rate_hz / 2.0);
  std::string out = buf;
  std::vector<unsigned> order;
  for (unsigned k = 2; k <= h.highest(); ++k) order.push_back(k);
  std::stable_sort(order.begin(), order.end(),
                   [&](unsigned a, unsigned b) { return h.amplitude[a] > h.amplitude[b]; });
  for (std::size_t i = 0; i < std::min(largest, order.size()); ++i) {
    const double pct = h.amplitude[1] > 0.0 ? 100.0 * h.amplitude[order[i]] / h.amplitude[1] : 0.0;
    std::snprintf(buf, sizeof buf, "%s h%u %.2f %%", i == 0 ? ":" : ",", order[i], pct);
    out += buf;
  }
  return out;
}

}  // namespace telemetry
