// The chart library: data land where the axes say, steps hold, gaps break
// lines, drawing stays inside the plot area, rows share the height by
// weight, and the files (PNG read back with cairo, SVG) hold the figure.

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "chart/chart.h"
#include "programs.h"

namespace {

using telemetry_test::slurp;

struct Rgb {
  int r, g, b;
};

Rgb pixel(const chart::Raster& r, double x, double y) {
  const std::uint8_t* p = r.at(static_cast<int>(x), static_cast<int>(y));
  return {p[0], p[1], p[2]};
}

Rgb to_rgb(const chart::Colour& c) {
  return {static_cast<int>(std::lround(c.r * 255)), static_cast<int>(std::lround(c.g * 255)),
          static_cast<int>(std::lround(c.b * 255))};
}

// Within a few levels of `c` (a line drawn across the pixel centre).
bool close_to(Rgb p, Rgb c, int tolerance = 40) {
  return std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance;
}

// Is there a pixel of colour `c` within `radius` rows of (x, y)?
bool colour_near(const chart::Raster& r, double x, double y, Rgb c, int radius = 2) {
  // Searches the one column at x, not its neighbours. A radius of 2 covers five rows, enough to
  // meet a 2 pixel line whose centre falls between rows.
  for (int dy = -radius; dy <= radius; ++dy) {
    if (close_to(pixel(r, x, y + dy), c)) return true;
  }
  return false;
}

const Rgb kRed = to_rgb(chart::palette(0)), kBlue = to_rgb(chart::palette(2)), kGreen = to_rgb(chart::palette(1));

chart::Series line(std::vector<double> x, std::vector<double> y, std::size_t colour,
                   chart::Style style = chart::Style::kLine) {
  chart::Series s;
  s.x = std::move(x);
  s.y = std::move(y);
  s.colour = chart::palette(colour);
  s.width = 2.0;
  s.style = style;
  return s;
}

// The axis ranges are set by hand rather than from the data, so a test can work out where a value
// must land and a series can run out of the plot area.
chart::Figure unit_square_figure() {
  chart::Figure f;
  f.width = 500;
  f.height = 360;
  chart::Panel& p = f.add_panel();
  p.title = "test";
  p.x = {"time", "ms", 0.0, 10.0};
  p.y = {"level", "V", 0.0, 1.0};
  return f;
}

// Draws four series in one panel and probes pixels at positions computed with px and py. Levels
// 0.25 apart on a height above 200 are over 50 rows apart, well beyond the two rows colour_near
// searches.
TEST(ChartTest, DataLandWhereTheAxesPutThem) {
  chart::Figure f = unit_square_figure();
  auto& s = f.rows[0].panels[0].series;
  s.push_back(line({0, 10}, {0.25, 0.25}, 0));                                      // red, level
  s.push_back(line({0, 5, 10}, {0.5, 0.75, 0.75}, 2, chart::Style::kSteps));       // blue, steps
  const double nan = std::numeric_limits<double>::quiet_NaN();
  s.push_back(line({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0.9, 0.9, 0.9, 0.9, 0.9, nan, 0.9, 0.9, 0.9, 0.9, 0.9},
                   1));                                                               // green, broken at x = 5
  // Rises by 0.45 per unit of x, passes the top of the axis at x = 1.11 and would be at 1.4 by x =
  // 2, so it is clear of the red probes there.
  s.push_back(line({0, 10}, {0.5, 5.0}, 0));                                       // red, leaves the top
  const chart::Raster r = chart::render(f);
  const chart::PanelArea& a = r.areas.at(0).at(0);
  ASSERT_GT(a.right - a.left, 300.0);
  ASSERT_GT(a.bottom - a.top, 200.0);

  EXPECT_TRUE(colour_near(r, a.px(2), a.py(0.25), kRed));
  EXPECT_FALSE(colour_near(r, a.px(2), a.py(0.75), kRed));  // not upside down
  // Steps hold 0.5 until x = 5, then 0.75.
  EXPECT_TRUE(colour_near(r, a.px(2), a.py(0.5), kBlue));
  // A sloping line would be at 0.6 here (0.5 + 0.25 x 2 / 5), so the probe at 0.5 above tells
  // steps from a slope.
  EXPECT_FALSE(colour_near(r, a.px(2), a.py(0.75), kBlue));
  EXPECT_TRUE(colour_near(r, a.px(7), a.py(0.75), kBlue));
  EXPECT_FALSE(colour_near(r, a.px(7), a.py(0.5), kBlue));
  // The NaN takes out the segments to its neighbours, 4..6.
  EXPECT_TRUE(colour_near(r, a.px(2), a.py(0.9), kGreen));
  EXPECT_FALSE(colour_near(r, a.px(5), a.py(0.9), kGreen));
  EXPECT_TRUE(colour_near(r, a.px(8), a.py(0.9), kGreen));

  // The steep red line is anti-aliased (partly covered pixels beside it) and
  // clipped at the plot area's top.
  int blended = 0, outside = 0;
  for (int y = static_cast<int>(a.top) + 4; y < static_cast<int>(a.bottom) - 4; ++y) {
    for (int x = static_cast<int>(a.left) + 4; x < static_cast<int>(a.right) - 4; ++x) {
      const Rgb p = pixel(r, x, y);
      // A partly covered pixel mixes red with the background, so green and blue move together,
      // here within 2 levels. The condition yields 0 or 1, which is added.
      blended += p.r > 215 && p.r < 250 && p.g > 60 && p.g < 240 && std::abs(p.g - p.b) <= 2;
    }
  }
  // Looks for red above the plot area; the rows at the edge itself are left out, since the edge
  // may fall inside a pixel.
  for (int y = 0; y < static_cast<int>(a.top) - 1; ++y) {
    for (int x = static_cast<int>(a.left); x < static_cast<int>(a.right); ++x) outside += close_to(pixel(r, x, y), kRed, 20);
  }
  EXPECT_GT(blended, 20);
  EXPECT_EQ(outside, 0);
}

TEST(ChartTest, RowsShareTheHeightByWeightAndTextIsDrawn) {
  chart::Figure f;
  f.title = "Figure title";
  f.width = 900;
  f.height = 700;
  chart::Panel top;
  top.title = "top";
  top.series.emplace_back("a", std::vector<double>{0, 1}, std::vector<double>{0, 1});
  // The weight divides the cell heights, not the plot heights. If cells of 400 and 200 each lose
  // 60 to titles and labels, the plots are 340 and 140, a ratio of 2.43, hence the check for more
  // than 2.
  f.add_panel(top, 2.0);
  chart::Row bottom;
  bottom.panels.resize(2);
  bottom.panels[0].series.emplace_back("", std::vector<double>{0, 1}, std::vector<double>{1, 0});
  bottom.panels[1].series.emplace_back("", std::vector<double>{0, 1}, std::vector<double>{1, 0});
  f.rows.push_back(bottom);
  const chart::Raster r = chart::render(f);
  ASSERT_EQ(r.areas.size(), 2u);
  ASSERT_EQ(r.areas[1].size(), 2u);
  const auto &a = r.areas[0][0], &b = r.areas[1][0], &c = r.areas[1][1];
  EXPECT_LT(a.bottom, b.top);
  EXPECT_LT(b.right, c.left);
  EXPECT_NEAR(b.top, c.top, 0.5);
  // The header line above the top panel is the same in both: so the ratio of
  // the cells shows in the plot areas' heights plus the fixed parts.
  EXPECT_GT((a.bottom - a.top) / (b.bottom - b.top), 2.0);
  // The figure title is set in a real font: dark pixels in its line, centred.
  int dark_left = 0, dark_centre = 0;
  // The title is looked for in rows 8 to 29. Its text must leave the first 300 of 900 columns free
  // of dark pixels, which a left-aligned title would not.
  for (int y = 8; y < 30; ++y) {
    for (int x = 0; x < 900; ++x) {
      const std::uint8_t* p = r.at(x, y);
      const bool dark = p[0] < 100 && p[1] < 100 && p[2] < 100;
      (x < 300 ? dark_left : dark_centre) += dark;
    }
  }
  EXPECT_EQ(dark_left, 0);
  EXPECT_GT(dark_centre, 100);
}

TEST(ChartTest, PngAndSvgFilesHoldTheFigure) {
  chart::Figure f = unit_square_figure();
  f.rows[0].panels[0].series.push_back(line({0, 10}, {0.2, 0.8}, 0));
  const chart::Raster r = chart::render(f);

  const std::string png = ::testing::TempDir() + "chart_test.PNG";  // any case of the extension
  // Draws the figure again for the file; the pixels read back must equal those of the separate
  // render above.
  chart::write(f, png);
  cairo_surface_t* read = cairo_image_surface_create_from_png(png.c_str());
  // cairo reports a failed load through the status of the surface it returns, not with a null
  // pointer.
  ASSERT_EQ(cairo_surface_status(read), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(read), 500);
  EXPECT_EQ(cairo_image_surface_get_height(read), 360);
  const unsigned char* data = cairo_image_surface_get_data(read);
  // Rows are addressed by the stride, since cairo may pad them beyond 4 x 500 bytes.
  const int stride = cairo_image_surface_get_stride(read);
  int differ = 0;
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 500; ++x) {
      // cairo keeps a pixel as a 32-bit word in native byte order with red in bits 16 to 23, so
      // the shifts below work on the word, not on single bytes.
      std::uint32_t px;
      std::memcpy(&px, data + y * stride + 4 * x, 4);
      const std::uint8_t* q = r.at(x, y);
      differ += ((px >> 16) & 0xFF) != q[0] || ((px >> 8) & 0xFF) != q[1] || (px & 0xFF) != q[2];
    }
  }
  cairo_surface_destroy(read);
  EXPECT_EQ(differ, 0);

  const std::string svg = ::testing::TempDir() + "chart_test.svg";
  chart::write(f, svg);
  const std::string text = slurp(svg);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  EXPECT_NE(text.find("width=\"500pt\" height=\"360pt\""), std::string::npos) << text.substr(0, 300);
  EXPECT_NE(text.find("<path"), std::string::npos);
}

TEST(ChartTest, ErrorsNameTheFileOrTheFault) {
  const chart::Figure good = unit_square_figure();
  struct Case {
    std::string path;
    // A bad extension is an argument error, a file the system will not open a runtime error.
    // Neither exception type derives from the other, so the handlers below cannot take each
    // other's case.
    bool invalid_argument;  // else runtime_error
    std::string message;
  };
  const std::string dir = ::testing::TempDir();
  const Case cases[] = {
      {dir + "plot.jpg", true, "plot file " + dir + "plot.jpg must end in .png or .svg"},
      {dir + "plot", true, "must end in .png or .svg"},
      {"/nonexistent-dir/plot.png", false, "cannot write /nonexistent-dir/plot.png: No such file or directory"},
      {dir + "a-directory.svg", false, "cannot write " + dir + "a-directory.svg: Is a directory"},
  };
  // The name ends in .svg, so it passes the extension check and fails only when the file is
  // opened.
  std::filesystem::create_directories(dir + "a-directory.svg");
  for (const auto& c : cases) {
    try {
      chart::write(good, c.path);
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.invalid_argument) << c.path;
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.invalid_argument) << c.path;
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  chart::Figure bad = unit_square_figure();
  // Three x values but two y values: the lengths must agree.
  bad.rows[0].panels[0].series.emplace_back("torn", std::vector<double>{0, 1, 2}, std::vector<double>{0, 1});
  EXPECT_THROW(chart::render(bad), std::invalid_argument);
  chart::Figure tiny = unit_square_figure();
  tiny.width = 0;
  EXPECT_THROW(chart::render(tiny), std::invalid_argument);
  EXPECT_THROW(chart::render(chart::Figure{}), std::invalid_argument);
}

TEST(ChartTest, TicksAreRoundNumbersCoveringTheRange) {
  struct Case {
    double lo, hi;
    std::vector<double> ticks;
  };
  // Ticks lie on multiples of the step and inside the range: for 1250 to 1350 with step 20 the
  // first is 1260 and the last 1340, as 1360 is out.
  const Case cases[] = {
      {0.0, 100.0, {0, 20, 40, 60, 80, 100}},
      {-3.3, 2.9, {-3, -2, -1, 0, 1, 2}},
      {1250.0, 1350.0, {1260, 1280, 1300, 1320, 1340}},
      {0.0, 0.05, {0, 0.01, 0.02, 0.03, 0.04, 0.05}},
  };
  for (const auto& c : cases) {
    const auto t = chart::nice_ticks(c.lo, c.hi);
    ASSERT_EQ(t.size(), c.ticks.size()) << c.lo << ".." << c.hi;
    for (std::size_t k = 0; k < t.size(); ++k) EXPECT_NEAR(t[k], c.ticks[k], 1e-9);
  }
  // The step sets the number of decimals: 0.01 gives two, 20 gives none.
  EXPECT_EQ(chart::tick_label(0.05, 0.01), "0.05");
  EXPECT_EQ(chart::tick_label(-1e-17, 0.01), "0.00");  // no "-0.00"
  EXPECT_EQ(chart::tick_label(1260, 20), "1260");
}

}  // namespace
