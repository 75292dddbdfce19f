#pragma once
// An 8-bit RGB raster with the few drawing operations the plot needs, and
// its PNG encoding (signature, IHDR, one zlib-compressed IDAT, IEND).

#include <cstdint>
#include <string>
#include <vector>

namespace telemetry {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

class Image {
 public:
  Image(unsigned width, unsigned height, Rgb background);

  unsigned width() const { return width_; }
  unsigned height() const { return height_; }
  Rgb pixel(unsigned x, unsigned y) const;
  // Drawing clips silently at the edges.
  void set(int x, int y, Rgb c);
  void fill_rect(int x0, int y0, int x1, int y1, Rgb c);  // inclusive corners
  void line(double x0, double y0, double x1, double y1, Rgb c, int thickness = 1);
  // Text in the built-in 5x7 font, `scale` pixels per font dot; (x, y) is
  // the top-left corner. Characters without a glyph draw as a box.
  void text(int x, int y, const std::string& s, Rgb c, int scale = 1);
  static int text_width(const std::string& s, int scale = 1);
  static int text_height(int scale = 1);

  const std::vector<std::uint8_t>& rgb() const { return rgb_; }

 private:
  unsigned width_, height_;
  std::vector<std::uint8_t> rgb_;
};

std::vector<std::uint8_t> encode_png(const Image& image);
// Throws std::runtime_error with the path and the reason on failure.
void write_png(const std::string& path, const Image& image);

}  // namespace telemetry
