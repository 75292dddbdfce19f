#pragma once
// Decoder of the drive's telemetry stream: 20-byte frames of four
// little-endian IEEE 754 single-precision channels followed by the tail
// 00 00 80 7F (the bit pattern of +infinity). The tail is the only
// delimiter, and a channel may itself hold +infinity, so a position counts
// as a frame start only when the tail recurs at the 20-byte period for
// several frames in a row; once locked, the period alone is trusted and a
// missing tail means the lock is lost (garbage, a torn frame) and the search
// starts again one byte further on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace telemetry {

inline constexpr std::size_t kFrameBytes = 20;
inline constexpr std::size_t kChannels = 4;
inline constexpr std::size_t kTailOffset = 16;
inline constexpr std::array<std::uint8_t, 4> kTail = {0x00, 0x00, 0x80, 0x7F};
inline constexpr unsigned kDefaultLockFrames = 3;

struct Frame {
  std::uint64_t index = 0;   // 0, 1, 2, ... in the order decoded
  std::uint64_t offset = 0;  // stream offset of the frame's first byte
  std::array<float, kChannels> channels{};  // iaref, ia, ib, ic
};

struct DecoderCounters {
  std::uint64_t bytes = 0;          // fed so far
  std::uint64_t frames = 0;         // decoded
  std::uint64_t dropped_bytes = 0;  // not part of any decoded frame
  std::uint64_t resyncs = 0;        // times a lock was lost
};

class FrameDecoder {
 public:
  explicit FrameDecoder(unsigned lock_frames = kDefaultLockFrames);

  // Appends every frame that the bytes complete to `out`.
  void feed(std::span<const std::uint8_t> bytes, std::vector<Frame>& out);
  // End of stream: a single good frame is then enough to lock (a short
  // capture), and bytes of an incomplete last frame count as dropped.
  void finish(std::vector<Frame>& out);

  const DecoderCounters& counters() const { return counters_; }
  bool locked() const { return locked_; }

 private:
  bool tail_at(std::size_t pos) const;
  bool period_holds(std::size_t start, unsigned frames) const;
  void process(bool at_end, std::vector<Frame>& out);
  void emit(std::size_t pos, std::vector<Frame>& out);

  unsigned lock_frames_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;            // first unconsumed byte of buffer_
  std::uint64_t buffer_offset_ = 0;  // stream offset of buffer_[0]
  bool locked_ = false;
  DecoderCounters counters_;
};

// The message for a stream that holds no frame.
std::string no_frames_message(std::uint64_t bytes, unsigned baud);

}  // namespace telemetry
