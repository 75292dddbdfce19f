/*
 * Turns phase current samples and their harmonic analyses into chart figures, without rendering
 * them. One function plots the three currents over time, the other draws the harmonics from the
 * second up as bars in percent of each phase's own fundamental. Both take the colours from the
 * same table, so a phase keeps its colour across the two figures.
 */
#include "telemetry/plot.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace telemetry {

chart::Figure plot_phase_currents(const std::vector<PlotSample>& samples, const PlotOptions& o) {
  chart::Figure fig;
  fig.width = o.width;
  fig.height = o.height;
  chart::Panel& p = fig.add_panel();
  p.title = o.title;
  p.x = {"time", "ms"};
  p.y = {"current", "A"};
  const char* names[3] = {"ia", "ib", "ic"};
  for (int k = 0; k < 3; ++k) {
    chart::Series s(names[k], {}, {}, kPhaseColours[k]);
    s.x.reserve(samples.size());
    s.y.reserve(samples.size());
    for (const auto& v : samples) {
      s.x.push_back(v.time_seconds * 1e3);
      s.y.push_back(k == 0 ? v.ia : k == 1 ? v.ib : v.ic);
    }
    p.series.push_back(std::move(s));
  }
  return fig;
}

chart::Figure plot_harmonics(const std::array<std::optional<Harmonics>, 3>& phases, const PlotOptions& o) {
  chart::Figure fig;
  fig.width = o.width;
  fig.height = o.height;
  chart::Panel& p = fig.add_panel();
  const char* names[3] = {"ia", "ib", "ic"};
  unsigned highest = 0;
  double f = 0.0, fs = 0.0;
  for (const auto& h : phases) {
    if (!h) continue;
    highest = std::max(highest, h->highest());
    // The title has room for one frequency and one rate, which come from the last phase that has a
    // result.
    f = h->frequency_hz;
    fs = h->sample_rate_hz;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, "harmonics of the phase currents (fundamental %.3f Hz, %.1f frames/s)", f, fs);
  p.title = highest > 0 ? buf : "harmonics of the phase currents: not seen (fewer than two whole periods)";
  // The margins make room for bars shifted by up to 0.22 from their order. Without any result the
  // axis still spans 1.4 to 2.6.
  p.x = {"harmonic order", "", 1.4, std::max(2.0, static_cast<double>(highest)) + 0.6};
  p.y = {"amplitude", "% of the fundamental"};
  p.y.min = 0.0;
  p.x.grid = false;
  for (unsigned k = 2; k <= highest; ++k) p.x.ticks.push_back({static_cast<double>(k), std::to_string(k)});
  double top = 0.0;
  for (int k = 0; k < 3; ++k) {
    const auto& h = phases[k];
    if (!h || h->amplitude[1] <= 0.0) continue;
    std::snprintf(buf, sizeof buf, "%s (THD %.2f %%)", names[k], 100.0 * h->thd);
    chart::Series s(buf, {}, {}, kPhaseColours[k]);
    s.width = 5.0;
    const double offset = 0.22 * (k - 1);  // the three bars of an order side by side
    for (unsigned n = 2; n <= h->highest(); ++n) {
      const double pct = 100.0 * h->amplitude[n] / h->amplitude[1];
      top = std::max(top, pct);
      // A bar is a vertical stroke from 0 to pct. The third point has a NaN height, so no finite
      // segment joins this bar to the next. For ia, order 5 stands at x = 4.78.
      s.x.insert(s.x.end(), {n + offset, n + offset, n + offset});
      s.y.insert(s.y.end(), {0.0, pct, std::numeric_limits<double>::quiet_NaN()});
    }
    p.series.push_back(std::move(s));
  }
  // A tenth of headroom above the tallest bar; the 1.0 keeps the range from collapsing when there
  // are no bars.
  p.y.max = top > 0.0 ? top * 1.1 : 1.0;
  return fig;
}

}  // namespace telemetry
