// Fuzz target: a telemetry byte stream cut into pieces whose lengths come
// from the input itself, as reads from a serial port arrive. Every byte is
// accounted for: decoded as part of a frame or counted as dropped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "telemetry/frame_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned lock_frames = 1 + data[0] % 4;
  telemetry::FrameDecoder decoder(lock_frames);
  std::vector<telemetry::Frame> frames;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::size_t piece = 1 + data[0] / 4;
  while (!rest.empty()) {
    const std::size_t n = piece < rest.size() ? piece : rest.size();
    decoder.feed(rest.first(n), frames);
    rest = rest.subspan(n);
    piece = 1 + (piece * 7 + n) % 64;
  }
  decoder.finish(frames);
  const auto& c = decoder.counters();
  if (c.bytes != size - 1 || c.frames != frames.size() ||
      c.frames * telemetry::kFrameBytes + c.dropped_bytes != c.bytes)
    std::abort();
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (frames[i].index != i || (i > 0 && frames[i].offset < frames[i - 1].offset + telemetry::kFrameBytes))
      std::abort();
  return 0;
}
