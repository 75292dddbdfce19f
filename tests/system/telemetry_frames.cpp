/*
 * Cuts a log of transmitted bytes into fixed-size frames that keep each byte's timing, reads float
 * channels and the tail back out of them, and builds the bytes of an expected frame for
 * comparison.
 */
#include "telemetry_frames.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace systest {

static_assert(std::endian::native == std::endian::little, "the frames are compared as little-endian images");

float Frame::channel(std::size_t i) const {
  float f;
  std::memcpy(&f, &bytes[i * sizeof f], sizeof f);
  return f;
}

bool Frame::has_tail() const {
  return std::equal(kFrameTail.begin(), kFrameTail.end(), bytes.begin() + kChannels * sizeof(float));
}

std::vector<Frame> split_frames(const std::vector<vboard::TxByte>& tx) {
  std::vector<Frame> frames;
  // Frames are cut by count alone, without looking for the tail, so one lost byte would shift the
  // frames after it; 45 bytes give two frames and drop 5.
  for (std::size_t first = 0; first + kFrameBytes <= tx.size(); first += kFrameBytes) {
    Frame f;
    for (std::size_t i = 0; i < kFrameBytes; ++i) {
      f.bytes[i] = tx[first + i].value;
      f.byte_start[i] = tx[first + i].start;
      f.byte_end[i] = tx[first + i].end;
    }
    f.start = f.byte_start.front();
    f.end = f.byte_end.back();
    frames.push_back(f);
  }
  return frames;
}

std::array<std::uint8_t, kFrameBytes> frame_bytes(float ch1, float ch2, float ch3, float ch4) {
  std::array<std::uint8_t, kFrameBytes> out{};
  const float values[kChannels] = {ch1, ch2, ch3, ch4};
  std::memcpy(out.data(), values, sizeof values);
  std::copy(kFrameTail.begin(), kFrameTail.end(), out.begin() + sizeof values);
  return out;
}

}  // namespace systest
