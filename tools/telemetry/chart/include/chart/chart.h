#pragma once
// Charts of time series drawn with cairo: a figure is a stack of rows, each
// row one or more panels side by side; a panel has a title, an x and a y
// axis with units, series (lines or steps), a legend, and marks for
// measured intervals (shaded bands, dimension arrows, notes). Lines are
// anti-aliased and text is set in DejaVu Sans through fontconfig. The file
// format follows the extension: PNG (pixels) or SVG (vector, sizes in
// points).
//
//   chart::Figure fig;
//   fig.title = "motor";
//   chart::Panel& p = fig.add_panel();
//   p.x = {"time", "s"};
//   p.y = {"speed", "rpm"};
//   p.series.emplace_back("rotor", t, rpm);   // vectors of x and y
//   chart::write(fig, "out/motor.png");       // or .svg

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace chart {

struct Colour {
  double r = 0.0, g = 0.0, b = 0.0, a = 1.0;  // 0..1
};
// Ten colours that tell apart well (the default series colours, in order).
Colour palette(std::size_t k);
inline constexpr Colour kBlack{0.0, 0.0, 0.0, 1.0};
inline constexpr Colour kGrey{0.45, 0.45, 0.45, 1.0};

enum class Style {
  kLine,   // straight segments between the points
  kSteps,  // each y holds until the next x (logic levels, sampled values)
};

struct Series {
  Series() = default;
  Series(std::string label_, std::vector<double> x_, std::vector<double> y_, std::optional<Colour> colour_ = {})
      : label(std::move(label_)), x(std::move(x_)), y(std::move(y_)), colour(colour_) {}

  std::string label;              // legend entry; empty: not in the legend
  std::vector<double> x, y;       // same length; a non-finite y breaks the line
  std::optional<Colour> colour;   // default: palette(position in the panel)
  double width = 1.6;             // line width in pixels
  Style style = Style::kLine;
};

struct Tick {
  double value;
  std::string label;
};

struct Axis {
  Axis() = default;
  Axis(std::string label_, std::string unit_, std::optional<double> min_ = {}, std::optional<double> max_ = {})
      : label(std::move(label_)), unit(std::move(unit_)), min(min_), max(max_) {}

  std::string label;               // "time"
  std::string unit;                // "ms": the axis reads "time [ms]"
  std::optional<double> min, max;  // default: the data's range (y padded by 5 %)
  std::vector<Tick> ticks;         // default: round numbers, about six of them
  bool grid = true;
};

// A shaded x range, over the full height unless y0/y1 are given, with an
// optional label at its top.
struct Band {
  double x0 = 0.0, x1 = 0.0;
  std::optional<double> y0, y1;
  Colour colour{0.95, 0.6, 0.1, 0.28};
  std::string label;
};

// A measured interval: a double-headed arrow from (x0, y) to (x1, y) with
// thin extension lines and its text above the middle.
struct Dimension {
  double x0 = 0.0, x1 = 0.0, y = 0.0;
  std::string text;
  Colour colour = kBlack;
};

enum class Anchor { kLeft, kCentre, kRight };

// Text at a data position (its baseline at y).
struct Note {
  double x = 0.0, y = 0.0;
  std::string text;
  Colour colour = kBlack;
  Anchor anchor = Anchor::kLeft;
  double size = 12.0;  // font size in pixels
};

struct Panel {
  std::string title;
  Axis x, y;
  std::vector<Series> series;
  std::vector<Band> bands;
  std::vector<Dimension> dimensions;
  std::vector<Note> notes;
  bool legend = true;  // entries of the labelled series, right of the title
};

struct Row {
  std::vector<Panel> panels;  // side by side, equal widths
  double weight = 1.0;        // share of the figure's height
};

struct Figure {
  std::string title;
  int width = 1000, height = 560;  // pixels (PNG) or points (SVG)
  std::vector<Row> rows;
  // Appends a row holding one panel and returns that panel.
  Panel& add_panel(Panel panel = {}, double weight = 1.0);
};

enum class Format { kPng, kSvg };
// From the extension (.png or .svg, any case); std::invalid_argument naming
// the path for anything else.
Format format_for(const std::string& path);

// Draws the figure into the file; std::runtime_error naming the path and the
// reason if it cannot be written, std::invalid_argument for a figure that
// cannot be drawn (no rows, a size outside 16..16384, series whose x and y
// differ in length).
void write(const Figure& figure, const std::string& path);

// Where a panel's plot area ended up and the data range it shows.
struct PanelArea {
  double left = 0.0, top = 0.0, right = 0.0, bottom = 0.0;  // pixels
  double x_min = 0.0, x_max = 1.0, y_min = 0.0, y_max = 1.0;
  double px(double x) const { return left + (x - x_min) / (x_max - x_min) * (right - left); }
  double py(double y) const { return bottom - (y - y_min) / (y_max - y_min) * (bottom - top); }
};

// A figure drawn in memory: 8-bit RGB pixels, row by row, and the areas of
// its panels (rows, then panels within a row).
struct Raster {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::vector<std::vector<PanelArea>> areas;
  const std::uint8_t* at(int x, int y) const { return &rgb[3 * (static_cast<std::size_t>(y) * width + x)]; }
};
Raster render(const Figure& figure);

// Round tick values from lo to hi: a step of 1, 2 or 5 times a power of ten
// giving about `target` intervals.
std::vector<double> nice_ticks(double lo, double hi, unsigned target = 6);
// A tick value with as many decimals as the step needs ("0.05", "-2", "1250").
std::string tick_label(double value, double step);

}  // namespace chart
