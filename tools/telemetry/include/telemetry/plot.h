#pragma once
// Plot of the three phase currents against time: x axis in ms, y axis in A,
// grid, tick labels, legend; PNG or SVG by the file's extension.

#include <string>
#include <vector>

#include "chart/chart.h"

namespace telemetry {

struct PlotSample {
  double time_seconds;
  float ia, ib, ic;
};

struct PlotOptions {
  int width = 1000;
  int height = 560;
  std::string title = "phase currents";
};

// Series colours of ia, ib, ic.
inline const chart::Colour kPhaseColours[3] = {chart::palette(0), chart::palette(1), chart::palette(2)};

chart::Figure plot_phase_currents(const std::vector<PlotSample>& samples, const PlotOptions& options = {});

}  // namespace telemetry
