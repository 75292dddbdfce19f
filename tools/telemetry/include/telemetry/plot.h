#pragma once
// Plot of the three phase currents against time: x axis in ms, y axis in A,
// grid, tick labels, legend; PNG or SVG by the file's extension.

#include <string>
#include <vector>

#include <array>
#include <optional>

#include "chart/chart.h"
#include "telemetry/harmonics.h"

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

// Bars of harmonics 2..H of ia, ib, ic in % of each one's fundamental, THD
// in the legend; a phase without harmonics is left out.
chart::Figure plot_harmonics(const std::array<std::optional<Harmonics>, 3>& phases, const PlotOptions& options = {});

}  // namespace telemetry
