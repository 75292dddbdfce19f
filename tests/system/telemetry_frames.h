#pragma once
// The serial terminal's view of the TX line: 20-byte telemetry frames of
// four little-endian floats and the tail 00 00 80 7F, cut from the bytes in
// the order they left the transmitter.

#include <array>
#include <cstdint>
#include <vector>

#include "vboard/board.h"

namespace systest {

inline constexpr std::size_t kFrameBytes = 20;
inline constexpr std::size_t kChannels = 4;
inline constexpr std::array<std::uint8_t, 4> kFrameTail = {0x00, 0x00, 0x80, 0x7F};
// 10 bit times of 2 us per character at 500000 baud, 8N1.
inline constexpr vboard::Picoseconds kCharacterTime = 20 * vboard::kPsPerUs;
inline constexpr vboard::Picoseconds kBitTime = 2 * vboard::kPsPerUs;

struct Frame {
  vboard::Picoseconds start = 0, end = 0;  // first start bit, last stop bit
  std::array<std::uint8_t, kFrameBytes> bytes{};
  std::array<vboard::Picoseconds, kFrameBytes> byte_start{}, byte_end{};
  float channel(std::size_t i) const;
  bool has_tail() const;
};

// Frames in transmission order; the first byte the firmware sends starts a
// frame. An incomplete last frame is dropped.
std::vector<Frame> split_frames(const std::vector<vboard::TxByte>& tx);
// The frame's bytes for four channel values, as the memory image of the
// floats on a little-endian core followed by the tail.
std::array<std::uint8_t, kFrameBytes> frame_bytes(float ch1, float ch2, float ch3, float ch4);

}  // namespace systest
