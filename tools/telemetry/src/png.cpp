/*
 * Encodes an image as a PNG in memory and writes it to a file. All scanlines are compressed as one
 * zlib stream, which then goes between the header and end chunks. The file is opened only after
 * encoding has finished, so a compression failure leaves an existing file untouched.
 */
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "telemetry/image.h"

namespace telemetry {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t kBitDepth = 8;
constexpr std::uint8_t kColourTypeRgb = 2;
constexpr std::uint8_t kFilterNone = 0;
constexpr unsigned kBytesPerPixel = 3;

// Most significant byte first, as PNG requires, whatever the host's byte order: 640 becomes 00 00
// 02 80.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length field counts the data alone, so an empty chunk such as IEND still takes 12 bytes:
// length, type and CRC.
void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::vector<std::uint8_t>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers the type and the data, not the length.
  const uLong crc = crc32(0L, out.data() + type_at, static_cast<uInt>(4 + data.size()));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::vector<std::uint8_t> encode_png(const Image& image) {
  const unsigned w = image.width(), h = image.height();
  std::vector<std::uint8_t> header;
  put_u32(header, w);
  put_u32(header, h);
  header.insert(header.end(), {kBitDepth, kColourTypeRgb, 0 /* deflate */, 0 /* adaptive filters */,
                               0 /* no interlace */});

  // Each scanline starts with its filter type.
  const std::size_t stride = static_cast<std::size_t>(w) * kBytesPerPixel;
  std::vector<std::uint8_t> raw;
  // One extra byte per row for the filter type: a 10 x 2 image needs (30 + 1) * 2 = 62 bytes.
  raw.reserve((stride + 1) * h);
  for (unsigned y = 0; y < h; ++y) {
    raw.push_back(kFilterNone);
    const auto row = image.rgb().begin() + static_cast<std::ptrdiff_t>(y * stride);
    raw.insert(raw.end(), row, row + static_cast<std::ptrdiff_t>(stride));
  }
  // Goes into compress2() as the capacity of the buffer and comes back as the bytes used, hence
  // the resize afterwards.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) !=
      Z_OK) {
    throw std::runtime_error("zlib could not compress the image");
  }
  packed.resize(packed_size);

  std::vector<std::uint8_t> png(std::begin(kSignature), std::end(kSignature));
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

void write_png(const std::string& path, const Image& image) {
  const auto bytes = encode_png(image);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose() stands first so that the file is closed even after a short write. Its result counts
  // too, because buffered data may be written, and fail, only then.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("error writing " + path);
}

}  // namespace telemetry
