#pragma once
// Plot of the three phase currents against time: x axis in ms, y axis in A,
// grid, tick labels, legend.

#include <string>
#include <vector>

#include "telemetry/image.h"

namespace telemetry {

struct PlotSample {
  double time_seconds;
  float ia, ib, ic;
};

struct PlotOptions {
  unsigned width = 1000;
  unsigned height = 560;
  std::string title = "phase currents";
};

inline constexpr Rgb kPlotBackground{255, 255, 255};
inline constexpr Rgb kPhaseColours[3] = {{214, 39, 40}, {44, 160, 44}, {31, 119, 180}};

// Tick positions for an axis from lo to hi: a step of 1, 2 or 5 times a power
// of ten giving about `target` intervals.
std::vector<double> axis_ticks(double lo, double hi, unsigned target = 6);

Image plot_phase_currents(const std::vector<PlotSample>& samples, const PlotOptions& options = {});

}  // namespace telemetry
