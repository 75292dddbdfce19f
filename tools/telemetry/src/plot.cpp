#include "telemetry/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace telemetry {
namespace {

constexpr int kMarginLeft = 90, kMarginRight = 24, kMarginTop = 56, kMarginBottom = 64;
constexpr int kFontScale = 2;
constexpr int kTickLength = 6;
constexpr int kTraceThickness = 2;
constexpr double kRangePadding = 0.08;  // fraction of the current span added above and below
constexpr Rgb kAxisColour{0, 0, 0};
constexpr Rgb kGridColour{225, 225, 225};
constexpr Rgb kTextColour{30, 30, 30};
constexpr double kMsPerSecond = 1e3;

std::string tick_label(double v, double step) {
  const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(v) < step * 1e-6 ? 0.0 : v);
  return buf;
}

double tick_step(double lo, double hi, unsigned target) {
  // Of 1, 2, 5 and 10 times the decade below the ideal step, the one whose
  // interval count comes closest to the target.
  const double span = hi - lo;
  const double decade = std::pow(10.0, std::floor(std::log10(span / std::max(1u, target))));
  double best = decade;
  for (double m : {2.0, 5.0, 10.0}) {
    if (std::fabs(span / (m * decade) - target) < std::fabs(span / best - target)) best = m * decade;
  }
  return best;
}

}  // namespace

std::vector<double> axis_ticks(double lo, double hi, unsigned target) {
  std::vector<double> ticks;
  if (!(hi > lo)) return ticks;
  const double step = tick_step(lo, hi, target);
  for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k += 1.0) ticks.push_back(k * step);
  return ticks;
}

Image plot_phase_currents(const std::vector<PlotSample>& samples, const PlotOptions& o) {
  Image img(o.width, o.height, kPlotBackground);
  const int left = kMarginLeft, right = static_cast<int>(o.width) - kMarginRight;
  const int top = kMarginTop, bottom = static_cast<int>(o.height) - kMarginBottom;

  double t0 = 0.0, t1 = 1.0, lo = 0.0, hi = 0.0;
  bool any = false;
  if (!samples.empty()) {
    t0 = samples.front().time_seconds * kMsPerSecond;
    t1 = samples.back().time_seconds * kMsPerSecond;
  }
  for (const auto& s : samples) {
    for (float v : {s.ia, s.ib, s.ic}) {
      if (!std::isfinite(v)) continue;
      lo = any ? std::min(lo, static_cast<double>(v)) : v;
      hi = any ? std::max(hi, static_cast<double>(v)) : v;
      any = true;
    }
  }
  if (!(t1 > t0)) t1 = t0 + 1.0;
  if (!(hi - lo > 1e-6)) {
    lo -= 1.0;
    hi += 1.0;
  }
  const double pad = kRangePadding * (hi - lo);
  lo -= pad;
  hi += pad;
  auto px = [&](double t_ms) { return left + (t_ms - t0) / (t1 - t0) * (right - left); };
  auto py = [&](double amps) { return bottom - (amps - lo) / (hi - lo) * (bottom - top); };

  // Grid and ticks.
  const auto xt = axis_ticks(t0, t1), yt = axis_ticks(lo, hi);
  const double xstep = xt.size() > 1 ? xt[1] - xt[0] : 1.0, ystep = yt.size() > 1 ? yt[1] - yt[0] : 1.0;
  for (double t : xt) {
    const int x = static_cast<int>(std::lround(px(t)));
    img.line(x, top, x, bottom, kGridColour);
    img.line(x, bottom, x, bottom + kTickLength, kAxisColour);
    const std::string label = tick_label(t, xstep);
    img.text(x - Image::text_width(label, kFontScale) / 2, bottom + kTickLength + 4, label, kTextColour, kFontScale);
  }
  for (double a : yt) {
    const int y = static_cast<int>(std::lround(py(a)));
    img.line(left, y, right, y, kGridColour);
    img.line(left - kTickLength, y, left, y, kAxisColour);
    const std::string label = tick_label(a, ystep);
    img.text(left - kTickLength - 4 - Image::text_width(label, kFontScale), y - Image::text_height(kFontScale) / 2,
             label, kTextColour, kFontScale);
  }
  if (lo < 0.0 && hi > 0.0) {
    const int y0 = static_cast<int>(std::lround(py(0.0)));
    img.line(left, y0, right, y0, {160, 160, 160});
  }

  // Traces, broken at non-finite values.
  for (unsigned phase = 0; phase < 3; ++phase) {
    bool have_prev = false;
    double xp = 0.0, yp = 0.0;
    for (const auto& s : samples) {
      const float v = phase == 0 ? s.ia : phase == 1 ? s.ib : s.ic;
      if (!std::isfinite(v)) {
        have_prev = false;
        continue;
      }
      const double x = px(s.time_seconds * kMsPerSecond), y = py(v);
      if (have_prev) img.line(xp, yp, x, y, kPhaseColours[phase], kTraceThickness);
      xp = x;
      yp = y;
      have_prev = true;
    }
  }

  // Frame, labels, title, legend.
  img.line(left, top, right, top, kAxisColour);
  img.line(left, bottom, right, bottom, kAxisColour);
  img.line(left, top, left, bottom, kAxisColour);
  img.line(right, top, right, bottom, kAxisColour);
  const std::string xlabel = "time [ms]";
  img.text((left + right - Image::text_width(xlabel, kFontScale)) / 2,
           static_cast<int>(o.height) - Image::text_height(kFontScale) - 8, xlabel, kTextColour, kFontScale);
  img.text(8, top - Image::text_height(kFontScale) - 10, "current [A]", kTextColour, kFontScale);
  img.text((left + right - Image::text_width(o.title, kFontScale)) / 2, 12, o.title, kTextColour, kFontScale);

  const char* names[3] = {"ia", "ib", "ic"};
  const int entry_width = 90;
  const int lx = right - 3 * entry_width, ly = top - Image::text_height(kFontScale) - 10;
  for (unsigned phase = 0; phase < 3; ++phase) {
    const int x = lx + static_cast<int>(phase) * entry_width;
    const int ymid = ly + Image::text_height(kFontScale) / 2;
    img.fill_rect(x, ymid - 2, x + 28, ymid + 1, kPhaseColours[phase]);
    img.text(x + 36, ly, names[phase], kTextColour, kFontScale);
  }
  return img;
}

}  // namespace telemetry
