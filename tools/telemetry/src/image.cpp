/*
 * Rasterises rectangles, thick lines and 5x7 bitmap text into a row-major RGB buffer with three
 * entries per pixel. Lines and text are both built from filled rectangles, and these go pixel by
 * pixel through one setter that drops whatever falls outside the image. Drawing may therefore run
 * over the edges without clipping first, whereas reading a pixel back has no such check. Nothing
 * is blended, so a later call covers an earlier one.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "telemetry/image.h"

namespace telemetry {
namespace {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
// One blank column separates neighbouring characters: at scale 1 a new one starts every 6 pixels.
constexpr int kGlyphAdvance = kGlyphWidth + 1;

struct Glyph {
  char c;
  // Top row first. Each string needs kGlyphWidth characters, because text() indexes it by column
  // without looking at its length.
  const char* rows[kGlyphHeight];  // '#' = dot
};

// A small 5x7 font: digits, the letters and signs of axis labels, ticks and
// the legend.
constexpr Glyph kFont[] = {
    {'0', {" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "}},
    {'1', {"  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'2', {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"}},
    {'3', {"#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "}},
    {'4', {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "}},
    {'5', {"#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "}},
    {'6', {"  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "}},
    {'7', {"#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "}},
    {'8', {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "}},
    {'9', {" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "}},
    {'.', {"     ", "     ", "     ", "     ", "     ", " ##  ", " ##  "}},
    {',', {"     ", "     ", "     ", "     ", " ##  ", "  #  ", " #   "}},
    {'-', {"     ", "     ", "     ", "#####", "     ", "     ", "     "}},
    {'+', {"     ", "  #  ", "  #  ", "#####", "  #  ", "  #  ", "     "}},
    {'=', {"     ", "     ", "#####", "     ", "#####", "     ", "     "}},
    {':', {"     ", " ##  ", " ##  ", "     ", " ##  ", " ##  ", "     "}},
    {'/', {"     ", "    #", "   # ", "  #  ", " #   ", "#    ", "     "}},
    {'(', {"   # ", "  #  ", " #   ", " #   ", " #   ", "  #  ", "   # "}},
    {')', {" #   ", "  #  ", "   # ", "   # ", "   # ", "  #  ", " #   "}},
    {'[', {" ### ", " #   ", " #   ", " #   ", " #   ", " #   ", " ### "}},
    {']', {" ### ", "   # ", "   # ", "   # ", "   # ", "   # ", " ### "}},
    {' ', {"     ", "     ", "     ", "     ", "     ", "     ", "     "}},
    {'A', {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'H', {"#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'z', {"     ", "     ", "#####", "   # ", "  #  ", " #   ", "#####"}},
    {'a', {"     ", "     ", " ### ", "    #", " ####", "#   #", " ####"}},
    {'b', {"#    ", "#    ", "# ## ", "##  #", "#   #", "#   #", "#### "}},
    {'c', {"     ", "     ", " ### ", "#    ", "#    ", "#   #", " ### "}},
    {'d', {"    #", "    #", " ## #", "#  ##", "#   #", "#   #", " ####"}},
    {'e', {"     ", "     ", " ### ", "#   #", "#####", "#    ", " ### "}},
    {'f', {"  ## ", " #  #", " #   ", "###  ", " #   ", " #   ", " #   "}},
    {'h', {"#    ", "#    ", "# ## ", "##  #", "#   #", "#   #", "#   #"}},
    {'i', {"  #  ", "     ", " ##  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'l', {" ##  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'m', {"     ", "     ", "## # ", "# # #", "# # #", "#   #", "#   #"}},
    {'n', {"     ", "     ", "# ## ", "##  #", "#   #", "#   #", "#   #"}},
    {'o', {"     ", "     ", " ### ", "#   #", "#   #", "#   #", " ### "}},
    {'p', {"     ", "     ", "#### ", "#   #", "#### ", "#    ", "#    "}},
    {'q', {"     ", "     ", " ## #", "#  ##", " ####", "    #", "    #"}},
    {'r', {"     ", "     ", "# ## ", "##  #", "#    ", "#    ", "#    "}},
    {'s', {"     ", "     ", " ### ", "#    ", " ### ", "    #", "#### "}},
    {'t', {" #   ", " #   ", "###  ", " #   ", " #   ", " #  #", "  ## "}},
    {'u', {"     ", "     ", "#   #", "#   #", "#   #", "#  ##", " ## #"}},
    {'v', {"     ", "     ", "#   #", "#   #", "#   #", " # # ", "  #  "}},
    {'y', {"     ", "     ", "#   #", "#   #", " ####", "    #", " ### "}},
};
// A hollow box for characters the font lacks, so that a missing letter shows in the picture
// instead of leaving a gap.
constexpr const char* kMissingGlyph[kGlyphHeight] = {"#####", "#   #", "#   #", "#   #",
                                                     "#   #", "#   #", "#####"};

// Linear search that falls back to the box, so the result is never null. It points into static
// tables; the loop has to bind the glyph by reference, since the rows of a local copy would be
// gone after the return.
const char* const* glyph_rows(char c) {
  for (const auto& g : kFont) {
    if (g.c == c) return g.rows;
  }
  return kMissingGlyph;
}

}  // namespace

// The cast comes before the multiplication so that the buffer size is computed in std::size_t and
// not in unsigned. A width or height of zero gives an empty buffer, on which drawing has no
// effect.
Image::Image(unsigned width, unsigned height, Rgb background)
    : width_(width), height_(height), rgb_(static_cast<std::size_t>(width) * height * 3) {
  for (std::size_t p = 0; p < rgb_.size(); p += 3) {
    rgb_[p] = background.r;
    rgb_[p + 1] = background.g;
    rgb_[p + 2] = background.b;
  }
}

// The coordinates must lie inside the image. In one 10 pixels wide, pixel (3, 2) starts at entry
// (2 * 10 + 3) * 3 = 69.
Rgb Image::pixel(unsigned x, unsigned y) const {
  const std::size_t p = (static_cast<std::size_t>(y) * width_ + x) * 3;
  return {rgb_[p], rgb_[p + 1], rgb_[p + 2]};
}

void Image::set(int x, int y, Rgb c) {
  // The sizes are cast to int to keep the comparison signed. This test is the only clipping there
  // is, and the other drawing methods rely on it.
  if (x < 0 || y < 0 || x >= static_cast<int>(width_) || y >= static_cast<int>(height_)) return;
  const std::size_t p = (static_cast<std::size_t>(y) * width_ + static_cast<unsigned>(x)) * 3;
  rgb_[p] = c.r;
  rgb_[p + 1] = c.g;
  rgb_[p + 2] = c.b;
}

// Both corners are included and may come in either order: (4, 5) to (2, 5) fills three pixels.
void Image::fill_rect(int x0, int y0, int x1, int y1, Rgb c) {
  for (int y = std::min(y0, y1); y <= std::max(y0, y1); ++y) {
    for (int x = std::min(x0, x1); x <= std::max(x0, x1); ++x) set(x, y, c);
  }
}

void Image::line(double x0, double y0, double x1, double y1, Rgb c, int thickness) {
  // DDA in steps of at most one pixel along the longer axis; each point is
  // a thickness x thickness square.
  const double dx = x1 - x0, dy = y1 - y0;
  // At least one step, so that a line of zero length still draws its square and the division by
  // steps is defined. From (0, 0) to (3.2, 1) takes ceil(3.2) = 4 steps, each 0.8 pixels in x and
  // 0.25 in y.
  const int steps = std::max(1, static_cast<int>(std::ceil(std::max(std::fabs(dx), std::fabs(dy)))));
  const int half = thickness / 2;
  for (int s = 0; s <= steps; ++s) {
    const double t = static_cast<double>(s) / steps;
    const int x = static_cast<int>(std::lround(x0 + t * dx)), y = static_cast<int>(std::lround(y0 + t * dy));
    // An odd thickness is centred on the point, an even one reaches one pixel further left and up:
    // 3 covers x - 1 to x + 1, 2 covers x - 1 to x.
    fill_rect(x - half, y - half, x - half + thickness - 1, y - half + thickness - 1, c);
  }
}

// (x, y) is the top left corner of the first character. Only the dots are painted, so the
// background stays visible between them. Each char of the string takes one cell, and a line break
// is no exception: it is drawn as the missing-glyph box.
void Image::text(int x, int y, const std::string& s, Rgb c, int scale) {
  for (std::size_t n = 0; n < s.size(); ++n) {
    const char* const* rows = glyph_rows(s[n]);
    const int gx = x + static_cast<int>(n) * kGlyphAdvance * scale;
    for (int row = 0; row < kGlyphHeight; ++row) {
      for (int col = 0; col < kGlyphWidth; ++col) {
        if (rows[row][col] != '#') continue;
        // A dot becomes a scale x scale block; the - 1 is there because fill_rect() includes its
        // far corner. At scale 2, column 1 covers gx + 2 to gx + 3.
        fill_rect(gx + col * scale, y + row * scale, gx + (col + 1) * scale - 1, y + (row + 1) * scale - 1, c);
      }
    }
  }
}

// The gap after the last character is left out: two characters at scale 1 are 2 * 6 - 1 = 11
// pixels wide. The empty string needs its own case, as the formula would give -scale.
int Image::text_width(const std::string& s, int scale) {
  return s.empty() ? 0 : (static_cast<int>(s.size()) * kGlyphAdvance - 1) * scale;
}

int Image::text_height(int scale) { return kGlyphHeight * scale; }

}  // namespace telemetry
