#include "telemetry/plot.h"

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

}  // namespace telemetry
