/*
 * Turns a byte stream fed in arbitrary pieces into frames. feed() and finish() both run process(),
 * which alternates between searching for a start that period_holds() confirms and, while locked_,
 * emitting a frame every 20 bytes. Bytes wait in buffer_ from pos_ on until they are decoded or
 * ruled out. finish() has to come last, since it settles whatever is left.
 */
#include "telemetry/frame_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace telemetry {
namespace {
// Consumed bytes are discarded from the buffer once this many have piled up.
constexpr std::size_t kCompactThreshold = 1 << 16;
}  // namespace

// At least one frame: with zero, period_holds() would accept any position without looking at a
// tail.
FrameDecoder::FrameDecoder(unsigned lock_frames) : lock_frames_(std::max(1u, lock_frames)) {}

bool FrameDecoder::tail_at(std::size_t pos) const {
  return std::equal(kTail.begin(), kTail.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
}

bool FrameDecoder::period_holds(std::size_t start, unsigned frames) const {
  for (unsigned k = 0; k < frames; ++k) {
    if (!tail_at(start + k * kFrameBytes + kTailOffset)) return false;
  }
  return true;
}

void FrameDecoder::emit(std::size_t pos, std::vector<Frame>& out) {
  static_assert(std::endian::native == std::endian::little, "frames carry little-endian floats");
  Frame f;
  f.index = counters_.frames++;
  f.offset = buffer_offset_ + pos;
  std::memcpy(f.channels.data(), buffer_.data() + pos, kChannels * sizeof(float));
  out.push_back(f);
}

void FrameDecoder::process(bool at_end, std::vector<Frame>& out) {
  const std::size_t size = buffer_.size();
  for (;;) {
    if (locked_) {
      if (size - pos_ < kFrameBytes) break;
      if (tail_at(pos_ + kTailOffset)) {
        emit(pos_, out);
        pos_ += kFrameBytes;
        continue;
      }
      locked_ = false;
      ++counters_.resyncs;
      ++counters_.dropped_bytes;
      ++pos_;
      continue;
    }
    const unsigned need = at_end ? 1u : lock_frames_;
    const std::size_t span = need * kFrameBytes;
    bool found = false;
    std::size_t p = pos_;
    for (; p + span <= size; ++p) {
      if (period_holds(p, need)) {
        found = true;
        break;
      }
    }
    if (found) {
      counters_.dropped_bytes += p - pos_;
      pos_ = p;
      locked_ = true;
      continue;
    }
    // Keep what could still begin a lock once more bytes arrive.
    const std::size_t keep_from = at_end ? size : std::max(pos_, size >= span ? size - span + 1 : 0);
    // With 100 bytes, none consumed and a span of 60, starts 0 to 40 have been tested, so 41 bytes
    // are dropped and 59 stay. Fewer bytes than a span drop nothing until the stream ends.
    counters_.dropped_bytes += keep_from - pos_;
    pos_ = keep_from;
    break;
  }
  if (at_end) {
    // Only a locked stream still has bytes here, fewer than 20; the search above has already
    // counted its own.
    counters_.dropped_bytes += size - pos_;
    pos_ = size;
  }
  if (pos_ >= kCompactThreshold || pos_ == buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
    // Moves with the erased bytes, so that emit() still reports offsets in the whole stream.
    buffer_offset_ += pos_;
    pos_ = 0;
  }
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<Frame>& out) {
  counters_.bytes += bytes.size();
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  process(false, out);
}

void FrameDecoder::finish(std::vector<Frame>& out) { process(true, out); }

std::string no_frames_message(std::uint64_t bytes, unsigned baud) {
  return "no telemetry frames found in " + std::to_string(bytes) + " bytes: check the baud rate (" +
         std::to_string(baud) + ") and the wiring";
}

}  // namespace telemetry
