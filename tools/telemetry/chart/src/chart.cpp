/*
 * Draws a figure with cairo, into a PNG or SVG file or into memory. A figure is first checked,
 * then divided into rows and cells, and each cell is laid out and painted in turn. The layout step
 * settles data ranges, ticks and the plot area, and the PanelArea it returns converts data to
 * pixels for all later painting. Colour, font, line width and the open path are state of the cairo
 * context, so a font has to be set before text is measured and a path stroked or filled before the
 * next one begins. File output passes through a callback that remembers the system's error.
 */
#include "chart/chart.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>

namespace chart {
namespace {

constexpr const char* kFontFamily = "DejaVu Sans";
constexpr double kTickFont = 12.0, kAxisFont = 13.0, kTitleFont = 14.0, kFigureTitleFont = 17.0;
constexpr double kLegendFont = 12.0, kBandFont = 11.0, kDimensionFont = 11.5;
constexpr double kTickLength = 5.0;
constexpr double kOuterMargin = 8.0;
constexpr double kFigureTitleHeight = 32.0;
constexpr double kHeaderHeight = 26.0;  // panel title and legend line
constexpr double kRangePadding = 0.05;
constexpr double kLegendLineLength = 22.0;
constexpr double kArrowLength = 7.0;
constexpr int kMinSize = 16, kMaxSize = 16384;
constexpr Colour kBackground{1.0, 1.0, 1.0, 1.0};
constexpr Colour kText{0.12, 0.12, 0.12, 1.0};
constexpr Colour kGridColour{0.88, 0.88, 0.88, 1.0};
constexpr Colour kFrameColour{0.25, 0.25, 0.25, 1.0};

using CairoPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

void set_colour(cairo_t* cr, const Colour& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

void set_font(cairo_t* cr, double size, bool bold = false) {
  cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

// The advance, not the inked width: it is how far the pen moves, so it includes spaces at the ends
// and fits text placed one after another.
double text_width(cairo_t* cr, const std::string& s) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  return e.x_advance;
}

// Cap height of the current font: the height of a digit, to centre labels.
double digit_height(cairo_t* cr) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, "0", &e);
  return e.height;
}

// y is the baseline. Font and colour are whatever was set last, and the width is measured in that
// same font.
void text_at(cairo_t* cr, double x, double y, const std::string& s, Anchor anchor) {
  const double w = text_width(cr, s);
  const double x0 = anchor == Anchor::kLeft ? x : anchor == Anchor::kCentre ? x - w / 2.0 : x - w;
  cairo_move_to(cr, x0, y);
  cairo_show_text(cr, s.c_str());
}

// Pixel centre, so that one-pixel lines are sharp.
double crisp(double v) { return std::floor(v) + 0.5; }

// Empty only if label and unit both are; layout_panel then reserves no room for the title.
std::string axis_title(const Axis& a) { return a.unit.empty() ? a.label : a.label + " [" + a.unit + "]"; }

// Smallest and largest finite value seen. lo and hi mean nothing until any is true.
struct Range {
  double lo = 0.0, hi = 0.0;
  bool any = false;
  void add(double v) {
    if (!std::isfinite(v)) return;
    lo = any ? std::min(lo, v) : v;
    hi = any ? std::max(hi, v) : v;
    any = true;
  }
};

// Settles the range an axis shows. No data gives 0..1; a single value is widened by a tenth, so 50
// gives 45..55, and 0 gives -1..1; with padding 0..100 becomes -5..105. Limits set on the axis
// then replace either end as they are, without padding.
void resolve_range(const Axis& axis, Range data, bool pad, double& lo, double& hi) {
  if (!data.any) {
    data.lo = 0.0;
    data.hi = 1.0;
  } else if (!(data.hi > data.lo)) {
    const double half = data.lo == 0.0 ? 1.0 : std::fabs(data.lo) * 0.1;
    data.lo -= half;
    data.hi += half;
  } else if (pad) {
    const double p = kRangePadding * (data.hi - data.lo);
    data.lo -= p;
    data.hi += p;
  }
  lo = axis.min.value_or(data.lo);
  hi = axis.max.value_or(data.hi);
  // Fixed limits can still contradict the data: a minimum of 10 over data ending at 8 would give
  // 10..8, and becomes 10..11. px and py divide by this difference.
  if (!(hi > lo)) hi = lo + 1.0;
}

std::vector<Tick> ticks_for(const Axis& axis, double lo, double hi, unsigned target) {
  std::vector<Tick> out;
  // Slack for rounding, so that a tick meant to sit exactly on an end of the range is kept.
  const double eps = (hi - lo) * 1e-9;
  if (!axis.ticks.empty()) {
    for (const auto& t : axis.ticks) {
      if (t.value >= lo - eps && t.value <= hi + eps) out.push_back(t);
    }
    // Ticks given by the caller replace the automatic ones, even if none of them lies in the
    // range.
    return out;
  }
  const auto values = nice_ticks(lo, hi, target);
  // With fewer than two ticks there is no spacing to take the decimals from, so the whole span
  // stands in for it.
  const double step = values.size() > 1 ? values[1] - values[0] : hi - lo;
  for (double v : values) out.push_back({v, tick_label(v, step)});
  return out;
}

// One tick per per_tick pixels, between 2 and 10: 800 pixels at 95 each give 8, and 500 at 42 each
// are held to 10. A negative length, possible in a tiny cell, gives 2.
unsigned tick_target(double pixels, double per_tick) {
  return static_cast<unsigned>(std::clamp(pixels / per_tick, 2.0, 10.0));
}

// Builds one path for the whole series and strokes it once, so a translucent line does not darken
// where it meets itself.
void draw_series(cairo_t* cr, const PanelArea& a, const Series& s, const Colour& colour) {
  set_colour(cr, colour);
  cairo_set_line_width(cr, s.width);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  bool open = false;
  double prev_y = 0.0;
  for (std::size_t i = 0; i < s.x.size(); ++i) {
    if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) {
      // Ends the run; the next finite point starts a new one with a move. A lone point between two
      // gaps therefore leaves no mark.
      open = false;
      continue;
    }
    const double x = a.px(s.x[i]), y = a.py(s.y[i]);
    if (!open) {
      cairo_move_to(cr, x, y);
      open = true;
    } else {
      // Holds the old level up to the new x, after which the line below rises or falls there.
      if (s.style == Style::kSteps) cairo_line_to(cr, x, prev_y);
      cairo_line_to(cr, x, y);
    }
    prev_y = y;
  }
  cairo_stroke(cr);
}

// A filled triangle with its tip at tip_x; direction 1 points right, -1 left. It relies on the
// path being empty, or the fill would take in what was left there.
void arrow_head(cairo_t* cr, double tip_x, double y, double direction) {
  cairo_move_to(cr, tip_x, y);
  cairo_line_to(cr, tip_x - direction * kArrowLength, y - 3.0);
  cairo_line_to(cr, tip_x - direction * kArrowLength, y + 3.0);
  cairo_close_path(cr);
  cairo_fill(cr);
}

void draw_dimension(cairo_t* cr, const PanelArea& a, const Dimension& d) {
  // The ends may be given in either order.
  const double x0 = a.px(std::min(d.x0, d.x1)), x1 = a.px(std::max(d.x0, d.x1)), y = a.py(d.y);
  set_colour(cr, d.colour);
  cairo_set_line_width(cr, 1.0);
  for (double x : {x0, x1}) {
    cairo_move_to(cr, x, y - 7.0);
    cairo_line_to(cr, x, y + 7.0);
  }
  cairo_stroke(cr);
  // 2.5 * 7 = 17.5 pixels: two heads take 14, which leaves a little of the shaft visible between
  // them.
  if (x1 - x0 >= 2.5 * kArrowLength) {
    cairo_move_to(cr, x0, y);
    cairo_line_to(cr, x1, y);
    cairo_stroke(cr);
    arrow_head(cr, x0, y, -1.0);
    arrow_head(cr, x1, y, 1.0);
  } else {
    // Too narrow for the heads inside: they point in from outside.
    cairo_move_to(cr, x0 - 2.0 * kArrowLength, y);
    cairo_line_to(cr, x1 + 2.0 * kArrowLength, y);
    cairo_stroke(cr);
    arrow_head(cr, x0, y, 1.0);
    arrow_head(cr, x1, y, -1.0);
  }
  if (d.text.empty()) return;
  set_font(cr, kDimensionFont);
  const double w = text_width(cr, d.text), h = digit_height(cr);
  const double cx = (x0 + x1) / 2.0, base = y - 6.0;
  // A nearly opaque white box behind the text keeps it readable over grid and series. The font is
  // set before this because the box is sized from the measured text.
  cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 0.85);
  cairo_rectangle(cr, cx - w / 2.0 - 2.0, base - h - 2.0, w + 4.0, h + 4.0);
  cairo_fill(cr);
  set_colour(cr, d.colour);
  text_at(cr, cx, base, d.text, Anchor::kCentre);
}

// Pixel rectangle given to a panel, with its titles, labels and margins; the plot area lies within
// it.
struct Cell {
  double x0, y0, x1, y1;
};

// The order matters: the height decides the y ticks, the widest y label decides the left edge, and
// only then is the width known that decides the x ticks. The ticks go back through xt and yt so
// that grid, marks and labels all use the same ones.
PanelArea layout_panel(cairo_t* cr, const Panel& p, const Cell& c, std::vector<Tick>& xt, std::vector<Tick>& yt) {
  PanelArea a;
  Range xr, yr;
  for (const auto& s : p.series) {
    for (std::size_t i = 0; i < s.x.size(); ++i) {
      // A gap in y is not drawn, so its x does not stretch the axis either.
      if (!std::isfinite(s.y[i])) continue;
      xr.add(s.x[i]);
      yr.add(s.y[i]);
    }
  }
  // x is not padded, so the curves run from edge to edge; y is, so that peaks stay clear of the
  // frame.
  resolve_range(p.x, xr, false, a.x_min, a.x_max);
  resolve_range(p.y, yr, true, a.y_min, a.y_max);

  const bool has_legend = p.legend && std::any_of(p.series.begin(), p.series.end(),
                                                  [](const Series& s) { return !s.label.empty(); });
  const double header = !p.title.empty() || has_legend ? kHeaderHeight : kOuterMargin;
  const double x_title = axis_title(p.x).empty() ? 0.0 : 20.0;
  const double y_title = axis_title(p.y).empty() ? 0.0 : 20.0;
  a.top = c.y0 + header;
  // Room below the plot for tick marks and labels, 5 + 12 + 8 = 25 pixels, and 20 more if the axis
  // has a title.
  a.bottom = c.y1 - kTickLength - kTickFont - 8.0 - x_title;
  yt = ticks_for(p.y, a.y_min, a.y_max, tick_target(a.bottom - a.top, 42.0));
  set_font(cr, kTickFont);
  double label_width = 0.0;
  for (const auto& t : yt) label_width = std::max(label_width, text_width(cr, t.label));
  a.left = c.x0 + kOuterMargin + y_title + label_width + kTickLength + 4.0;
  a.right = c.x1 - 14.0;
  // In a very small cell the margins can use up all the space. Ten pixels keep the area from
  // turning inside out, though it may then reach past the cell.
  if (a.right - a.left < 10.0) a.right = a.left + 10.0;
  if (a.bottom - a.top < 10.0) a.bottom = a.top + 10.0;
  xt = ticks_for(p.x, a.x_min, a.x_max, tick_target(a.right - a.left, 95.0));
  return a;
}

// Paints from back to front: grid, bands, series, band labels, dimensions and notes, then frame,
// ticks, titles and legend. Moving a step changes what covers what.
PanelArea draw_panel(cairo_t* cr, const Panel& p, const Cell& c) {
  std::vector<Tick> xt, yt;
  const PanelArea a = layout_panel(cr, p, c, xt, yt);

  // Grid.
  cairo_set_line_width(cr, 1.0);
  set_colour(cr, kGridColour);
  if (p.x.grid) {
    for (const auto& t : xt) {
      cairo_move_to(cr, crisp(a.px(t.value)), a.top);
      cairo_line_to(cr, crisp(a.px(t.value)), a.bottom);
    }
  }
  if (p.y.grid) {
    for (const auto& t : yt) {
      cairo_move_to(cr, a.left, crisp(a.py(t.value)));
      cairo_line_to(cr, a.right, crisp(a.py(t.value)));
    }
  }
  cairo_stroke(cr);

  // Everything in data coordinates stays inside the plot area.
  cairo_save(cr);
  cairo_rectangle(cr, a.left, a.top, a.right - a.left, a.bottom - a.top);
  cairo_clip(cr);
  for (const auto& b : p.bands) {
    const double x0 = a.px(std::min(b.x0, b.x1)), x1 = a.px(std::max(b.x0, b.x1));
    // Pixel y grows downwards, so the band's upper limit y1 gives the top edge. The min and fabs
    // below allow for limits given the wrong way round.
    const double y0 = b.y1 ? a.py(*b.y1) : a.top, y1 = b.y0 ? a.py(*b.y0) : a.bottom;
    set_colour(cr, b.colour);
    // At least one pixel wide, so that a short interval stays visible.
    const double w = std::max(x1 - x0, 1.0);
    cairo_rectangle(cr, (x0 + x1 - w) / 2.0, std::min(y0, y1), w, std::fabs(y1 - y0));
    cairo_fill(cr);
  }
  for (std::size_t k = 0; k < p.series.size(); ++k) {
    const auto& s = p.series[k];
    draw_series(cr, a, s, s.colour.value_or(palette(k)));
  }
  // A second pass over the bands, so that the series do not run over their labels.
  for (const auto& b : p.bands) {
    if (b.label.empty()) continue;
    set_font(cr, kBandFont);
    set_colour(cr, kText);
    const double y = (b.y1 ? a.py(*b.y1) : a.top) + kBandFont + 2.0;
    text_at(cr, (a.px(b.x0) + a.px(b.x1)) / 2.0, y, b.label, Anchor::kCentre);
  }
  for (const auto& d : p.dimensions) draw_dimension(cr, a, d);
  for (const auto& n : p.notes) {
    set_font(cr, n.size);
    set_colour(cr, n.colour);
    text_at(cr, a.px(n.x), a.py(n.y), n.text, n.anchor);
  }
  // Lifts the clip, since ticks and labels lie outside the plot area. It also brings back the
  // colour, font and line width from before the save, so they are set again below.
  cairo_restore(cr);

  // Frame, ticks and their labels.
  set_colour(cr, kFrameColour);
  cairo_set_line_width(cr, 1.0);
  // Corners on pixel centres and whole-number sides put all four edges on pixel centres, so the
  // frame is sharp throughout.
  cairo_rectangle(cr, crisp(a.left), crisp(a.top), std::round(a.right - a.left), std::round(a.bottom - a.top));
  for (const auto& t : xt) {
    cairo_move_to(cr, crisp(a.px(t.value)), crisp(a.bottom));
    cairo_line_to(cr, crisp(a.px(t.value)), crisp(a.bottom) + kTickLength);
  }
  for (const auto& t : yt) {
    cairo_move_to(cr, crisp(a.left) - kTickLength, crisp(a.py(t.value)));
    cairo_line_to(cr, crisp(a.left), crisp(a.py(t.value)));
  }
  cairo_stroke(cr);
  set_font(cr, kTickFont);
  set_colour(cr, kText);
  const double digit = digit_height(cr);
  for (const auto& t : xt) text_at(cr, a.px(t.value), a.bottom + kTickLength + 3.0 + digit, t.label, Anchor::kCentre);
  // Half a digit's height below the tick, because text is placed by its baseline.
  for (const auto& t : yt) text_at(cr, a.left - kTickLength - 4.0, a.py(t.value) + digit / 2.0, t.label, Anchor::kRight);

  // Axis titles.
  set_font(cr, kAxisFont);
  const std::string xtitle = axis_title(p.x), ytitle = axis_title(p.y);
  if (!xtitle.empty()) text_at(cr, (a.left + a.right) / 2.0, c.y1 - 6.0, xtitle, Anchor::kCentre);
  if (!ytitle.empty()) {
    cairo_save(cr);
    // Moves the origin to the middle of the axis and turns it a quarter left, so the title reads
    // upwards and is centred at 0. The restore undoes both for what follows.
    cairo_translate(cr, c.x0 + kOuterMargin + kAxisFont, (a.top + a.bottom) / 2.0);
    cairo_rotate(cr, -std::numbers::pi / 2.0);
    text_at(cr, 0.0, 0.0, ytitle, Anchor::kCentre);
    cairo_restore(cr);
  }

  // Title on the left of the header line, legend on the right; a legend
  // that would run into the title goes inside the plot area's top right
  // corner, on a white box.
  const double header_base = a.top - 8.0;
  double title_end = a.left;
  if (!p.title.empty()) {
    set_font(cr, kTitleFont, true);
    set_colour(cr, kText);
    text_at(cr, a.left, header_base, p.title, Anchor::kLeft);
    title_end = a.left + text_width(cr, p.title);
  }
  if (p.legend) {
    set_font(cr, kLegendFont);
    double width = 0.0;
    for (const auto& s : p.series) {
      // Each entry is a sample line, a gap of 5, its label and a gap of 14.
      if (!s.label.empty()) width += kLegendLineLength + 5.0 + text_width(cr, s.label) + 14.0;
    }
    // The last entry needs no gap after it, so 14 is given back. One label of 40 pixels has a
    // width of 22 + 5 + 40 + 14 = 81 and starts 67 left of the edge, so its text ends exactly
    // there.
    double x = a.right - width + 14.0;
    double base = header_base;
    if (width > 0.0 && x < title_end + 20.0) {
      // Moves the entries 8 pixels in from the edge. The box starts 8 further left and is width +
      // 2 wide, which leaves the same 8 on both sides: 67 + 16 = 83 for a width of 81.
      x -= 8.0;
      base = a.top + 8.0 + kLegendFont;
      cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 0.9);
      cairo_rectangle(cr, x - 8.0, a.top + 4.0, width + 2.0, kLegendFont + 12.0);
      // Keeps the path, so the stroke below outlines the same box.
      cairo_fill_preserve(cr);
      set_colour(cr, kGridColour);
      cairo_set_line_width(cr, 1.0);
      cairo_stroke(cr);
    }
    const double mid = base - digit_height(cr) / 2.0;
    for (std::size_t k = 0; k < p.series.size(); ++k) {
      const auto& s = p.series[k];
      if (s.label.empty()) continue;
      // The same fallback by position as for the curves. Unlabelled series are skipped but still
      // count in k, or the legend's colours would shift.
      set_colour(cr, s.colour.value_or(palette(k)));
      cairo_set_line_width(cr, std::max(2.0, std::min(s.width, 4.0)));
      cairo_move_to(cr, x, mid);
      cairo_line_to(cr, x + kLegendLineLength, mid);
      cairo_stroke(cr);
      set_colour(cr, kText);
      text_at(cr, x + kLegendLineLength + 5.0, base, s.label, Anchor::kLeft);
      x += kLegendLineLength + 5.0 + text_width(cr, s.label) + 14.0;
    }
  }
  return a;
}

// Both write and render call this before drawing; the code after it relies on what it rules out,
// such as division by an empty row's panel count.
void check(const Figure& f) {
  if (f.width < kMinSize || f.width > kMaxSize || f.height < kMinSize || f.height > kMaxSize) {
    throw std::invalid_argument("figure size " + std::to_string(f.width) + "x" + std::to_string(f.height) +
                                " is outside " + std::to_string(kMinSize) + ".." + std::to_string(kMaxSize));
  }
  if (f.rows.empty()) throw std::invalid_argument("figure has no panels");
  for (const auto& r : f.rows) {
    if (r.panels.empty()) throw std::invalid_argument("figure has a row without panels");
    // The negated comparison also catches NaN, which is not greater than 0.
    if (!(r.weight > 0.0) || !std::isfinite(r.weight)) throw std::invalid_argument("row weight must be positive");
    for (const auto& p : r.panels) {
      for (const auto& s : p.series) {
        // Layout and drawing index y with the length of x.
        if (s.x.size() != s.y.size()) {
          throw std::invalid_argument("series '" + s.label + "' has " + std::to_string(s.x.size()) + " x and " +
                                      std::to_string(s.y.size()) + " y values");
        }
      }
    }
  }
}

std::vector<std::vector<PanelArea>> draw(cairo_t* cr, const Figure& f) {
  set_colour(cr, kBackground);
  cairo_paint(cr);
  double top = kOuterMargin;
  if (!f.title.empty()) {
    set_font(cr, kFigureTitleFont, true);
    set_colour(cr, kText);
    text_at(cr, f.width / 2.0, kOuterMargin + kFigureTitleFont + 4.0, f.title, Anchor::kCentre);
    top = kFigureTitleHeight;
  }
  double total = 0.0;
  for (const auto& r : f.rows) total += r.weight;
  std::vector<std::vector<PanelArea>> areas;
  const double height = f.height - top - kOuterMargin;
  double y = top;
  for (const auto& r : f.rows) {
    // The row's share of the height left under the title: weights 2 and 1 over 600 pixels give 400
    // and 200.
    const double h = height * r.weight / total;
    const double w = (f.width - 2.0 * kOuterMargin) / static_cast<double>(r.panels.size());
    std::vector<PanelArea> row;
    for (std::size_t k = 0; k < r.panels.size(); ++k) {
      const double x = kOuterMargin + w * static_cast<double>(k);
      row.push_back(draw_panel(cr, r.panels[k], {x, y, x + w, y + h}));
    }
    areas.push_back(std::move(row));
    y += h;
  }
  return areas;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for bytes outside ASCII.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What the cairo callback needs: the open file, and a place for the system's error, as cairo
// itself hands back only a status.
struct Sink {
  std::FILE* file = nullptr;
  int error = 0;
};

cairo_status_t write_to_sink(void* closure, const unsigned char* data, unsigned int length) {
  auto* sink = static_cast<Sink*>(closure);
  if (std::fwrite(data, 1, length, sink->file) != length) {
    // fwrite may fail without setting errno; EIO makes sure a failure is never stored as 0.
    sink->error = errno ? errno : EIO;
    return CAIRO_STATUS_WRITE_ERROR;
  }
  return CAIRO_STATUS_SUCCESS;
}

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
  throw std::runtime_error("cannot write " + path + ": " + reason);
}

}  // namespace

Colour palette(std::size_t k) {
  static constexpr Colour kColours[10] = {
      {0.839, 0.153, 0.157, 1.0}, {0.173, 0.627, 0.173, 1.0}, {0.122, 0.467, 0.706, 1.0},
      {1.000, 0.498, 0.055, 1.0}, {0.580, 0.404, 0.741, 1.0}, {0.549, 0.337, 0.294, 1.0},
      {0.890, 0.467, 0.761, 1.0}, {0.498, 0.498, 0.498, 1.0}, {0.737, 0.741, 0.133, 1.0},
      {0.090, 0.745, 0.812, 1.0},
  };
  // Starts over after ten: series 10 gets the colour of series 0.
  return kColours[k % 10];
}

Panel& Figure::add_panel(Panel panel, double weight) {
  rows.push_back(Row{{std::move(panel)}, weight});
  // The panel lives in its row's own vector, whose storage moves along when rows grows, so the
  // reference survives further calls to add_panel. Adding a panel to the same row can invalidate
  // it.
  return rows.back().panels.back();
}

Format format_for(const std::string& path) {
  const std::string l = lower(path);
  if (ends_with(l, ".png")) return Format::kPng;
  if (ends_with(l, ".svg")) return Format::kSvg;
  throw std::invalid_argument("plot file " + path + " must end in .png or .svg");
}

std::vector<double> nice_ticks(double lo, double hi, unsigned target) {
  std::vector<double> ticks;
  // An empty, reversed or non-finite range has no ticks, and the logarithm below needs a positive
  // span.
  if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return ticks;
  // Of 1, 2, 5 and 10 times the decade below the ideal step, the one whose
  // interval count comes closest to the target.
  const double span = hi - lo;
  const double decade = std::pow(10.0, std::floor(std::log10(span / std::max(1u, target))));
  double step = decade;
  for (double m : {2.0, 5.0, 10.0}) {
    // For 0..100 and a target of 6 the decade is 10. Steps of 10, 20, 50 and 100 give 10, 5, 2 and
    // 1 intervals; 5 is closest, so the step is 20. On a tie the smaller step stays.
    if (std::fabs(span / (m * decade) - target) < std::fabs(span / step - target)) step = m * decade;
  }
  // Counts whole multiples of the step instead of adding it up, so rounding errors do not grow
  // along the axis. The small slack keeps ticks that fall on the ends.
  for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k += 1.0) {
    // ceil can return a negative zero, for -0.3 for example, which would be printed as -0.
    ticks.push_back(std::fabs(k) < 0.5 ? 0.0 : k * step);
  }
  return ticks;
}

std::string tick_label(double v, double step) {
  // A step of 0.05 has a logarithm of about -1.3, rounded down to -2, hence 2 decimals; 250 gives
  // -2, held to 0. The 1e-9 keeps a step a hair under 0.1 from getting a second decimal.
  const int decimals = std::clamp(-static_cast<int>(std::floor(std::log10(step) + 1e-9)), 0, 12);
  char buf[48];
  // Values that are zero but for rounding are printed as a plain zero, without a minus sign.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(v) < step * 1e-6 ? 0.0 : v);
  return buf;
}

Raster render(const Figure& f) {
  check(f);
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, f.width, f.height), cairo_surface_destroy);
  CairoPtr cr(cairo_create(surface.get()), cairo_destroy);
  Raster out;
  out.areas = draw(cr.get(), f);
  // Drawing may still be pending in cairo; the pixels may be read directly only after a flush.
  cairo_surface_flush(surface.get());
  // A context keeps its first error and ignores later calls, so one test after all the drawing is
  // enough.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error(std::string("drawing failed: ") + cairo_status_to_string(cairo_status(cr.get())));
  }
  out.width = f.width;
  out.height = f.height;
  out.rgb.resize(3 * static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height));
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  // Rows can be padded, so the distance between them is asked for rather than taken as 4 * width.
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      std::uint32_t px;
      std::memcpy(&px, data + static_cast<std::ptrdiff_t>(y) * stride + 4 * x, 4);
      std::uint8_t* o = &out.rgb[3 * (static_cast<std::size_t>(y) * f.width + x)];
      // RGB24 holds a pixel in a 32-bit number with red in bits 16 to 23. Shifting the number, not
      // picking bytes, gives the same result in either byte order.
      o[0] = static_cast<std::uint8_t>(px >> 16);
      o[1] = static_cast<std::uint8_t>(px >> 8);
      o[2] = static_cast<std::uint8_t>(px);
    }
  }
  return out;
}

void write(const Figure& f, const std::string& path) {
  // Extension and figure are tested before the file is opened, because opening with "wb" empties a
  // file that is already there.
  const Format format = format_for(path);
  check(f);
  Sink sink;
  sink.file = std::fopen(path.c_str(), "wb");
  if (!sink.file) fail(path, std::strerror(errno));
  cairo_status_t status = CAIRO_STATUS_SUCCESS;
  if (format == Format::kPng) {
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, f.width, f.height), cairo_surface_destroy);
    {
      CairoPtr cr(cairo_create(surface.get()), cairo_destroy);
      draw(cr.get(), f);
      status = cairo_status(cr.get());
    }
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_write_to_png_stream(surface.get(), write_to_sink, &sink);
  } else {
    SurfacePtr surface(cairo_svg_surface_create_for_stream(write_to_sink, &sink, f.width, f.height),
                       cairo_surface_destroy);
    {
      CairoPtr cr(cairo_create(surface.get()), cairo_destroy);
      draw(cr.get(), f);
      status = cairo_status(cr.get());
    }
    // Finishing writes out what is left of the SVG. It has to come before the status is read, to
    // catch errors in that output, and before the file is closed.
    cairo_surface_finish(surface.get());
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface.get());
  }
  // fclose writes out the last buffered bytes, so a full disk may show only here. An error already
  // noted by the callback is kept, being the earlier one.
  const bool closed = std::fclose(sink.file) == 0;
  if (!closed && sink.error == 0) sink.error = errno;
  if (status != CAIRO_STATUS_SUCCESS || !closed) {
    // No half-written figure is left behind. The reason was saved in the sink, so remove cannot
    // overwrite it through errno.
    std::remove(path.c_str());
    fail(path, sink.error ? std::strerror(sink.error) : cairo_status_to_string(status));
  }
}

}  // namespace chart
