// Frame decoder: lock, resync and counting on a table of byte streams, each
// fed whole and in small pieces.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "frames.h"

namespace {

using namespace telemetry_test;
using telemetry::Frame;
using telemetry::FrameDecoder;

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Expected {
  std::vector<std::array<float, 4>> frames;
  std::uint64_t dropped;
  std::uint64_t resyncs;
};

struct StreamCase {
  std::string name;
  Bytes stream;
  Expected expected;
};

// n ordinary frames with distinct values starting at `first`.
void ordinary(Bytes& s, Expected& e, int n, int first) {
  for (int k = first; k < first + n; ++k) {
    const std::array<float, 4> v{0.0f, 0.25f * k, -0.5f * k, 0.25f * k};
    append_frame(s, v[0], v[1], v[2], v[3]);
    e.frames.push_back(v);
  }
}

std::vector<StreamCase> cases() {
  std::vector<StreamCase> out;
  {
    StreamCase c{"clean", {}, {{}, 0, 0}};
    ordinary(c.stream, c.expected, 6, 1);
    out.push_back(c);
  }
  {
    // Garbage that ends in a lone tail: one tail is not enough to lock.
    StreamCase c{"garbage at the start", garbage(13, 1), {{}, 17, 0}};
    append(c.stream, {0x00, 0x00, 0x80, 0x7F});
    ordinary(c.stream, c.expected, 5, 1);
    out.push_back(c);
  }
  {
    StreamCase c{"torn frame in the middle", {}, {{}, 9, 1}};
    ordinary(c.stream, c.expected, 4, 1);
    Bytes torn;
    append_frame(torn, 9.0f, 9.0f, 9.0f, 9.0f);
    c.stream.insert(c.stream.end(), torn.begin(), torn.begin() + 9);
    ordinary(c.stream, c.expected, 4, 5);
    out.push_back(c);
  }
  {
    // +infinity carries the tail's own bytes: in channel 4 it puts a tail
    // four bytes early, in channel 1 right after the previous tail.
    StreamCase c{"+infinity channels", {}, {{}, 0, 0}};
    ordinary(c.stream, c.expected, 3, 1);
    append_frame(c.stream, 0.0f, 1.0f, 2.0f, kInf);
    c.expected.frames.push_back({0.0f, 1.0f, 2.0f, kInf});
    append_frame(c.stream, kInf, kInf, 2.0f, 3.0f);
    c.expected.frames.push_back({kInf, kInf, 2.0f, 3.0f});
    ordinary(c.stream, c.expected, 3, 4);
    out.push_back(c);
  }
  {
    // Locking right at a frame whose last channel is +infinity: the shifted
    // alignment passes one tail check but not the following ones.
    StreamCase c{"garbage then a +infinity channel", garbage(6, 2), {{}, 6, 0}};
    append_frame(c.stream, 0.0f, 1.0f, 2.0f, kInf);
    c.expected.frames.push_back({0.0f, 1.0f, 2.0f, kInf});
    ordinary(c.stream, c.expected, 4, 1);
    out.push_back(c);
  }
  {
    StreamCase c{"NaN payloads", {}, {{}, 0, 0}};
    const float quiet = from_bits(0x7FC00000), negative = from_bits(0xFFC00001), signalling = from_bits(0x7F800001);
    ordinary(c.stream, c.expected, 2, 1);
    append_frame(c.stream, quiet, negative, signalling, -kInf);
    c.expected.frames.push_back({quiet, negative, signalling, -kInf});
    ordinary(c.stream, c.expected, 2, 3);
    out.push_back(c);
  }
  {
    StreamCase c{"stream ending mid-frame", {}, {{}, 11, 0}};
    ordinary(c.stream, c.expected, 4, 1);
    Bytes last;
    append_frame(last, 5.0f, 5.0f, 5.0f, 5.0f);
    c.stream.insert(c.stream.end(), last.begin(), last.begin() + 11);
    out.push_back(c);
  }
  {
    StreamCase c{"two frames only", {}, {{}, 0, 0}};
    ordinary(c.stream, c.expected, 2, 1);
    out.push_back(c);
  }
  {
    StreamCase c{"all garbage", garbage(4096, 3), {{}, 4096, 0}};
    out.push_back(c);
  }
  return out;
}

std::vector<Frame> decode(const Bytes& stream, std::size_t piece, FrameDecoder& d) {
  std::vector<Frame> frames;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::size_t n = std::min(piece, stream.size() - at);
    d.feed({stream.data() + at, n}, frames);
  }
  d.finish(frames);
  return frames;
}

TEST(FrameDecoderTest, StreamTable) {
  for (const auto& c : cases()) {
    for (std::size_t piece : {c.stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{23}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      FrameDecoder d;
      const auto frames = decode(c.stream, std::max<std::size_t>(piece, 1), d);
      ASSERT_EQ(frames.size(), c.expected.frames.size());
      for (std::size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].index, k);
        EXPECT_EQ(std::memcmp(frames[k].channels.data(), c.expected.frames[k].data(), 16), 0) << "frame " << k;
        // The payload sits right before a tail in the stream.
        EXPECT_EQ(std::memcmp(c.stream.data() + frames[k].offset, c.expected.frames[k].data(), 16), 0);
      }
      const auto& n = d.counters();
      EXPECT_EQ(n.bytes, c.stream.size());
      EXPECT_EQ(n.frames, frames.size());
      EXPECT_EQ(n.dropped_bytes, c.expected.dropped);
      EXPECT_EQ(n.resyncs, c.expected.resyncs);
      EXPECT_EQ(n.bytes, n.frames * telemetry::kFrameBytes + n.dropped_bytes);
    }
  }
}

TEST(FrameDecoderTest, LockedDecoderTrustsThePeriodAcrossLongStreams) {
  // A long run where every frame has +infinity in channel 4, after an
  // initial stretch that pins down the alignment: never a resync, and the
  // buffer is compacted along the way.
  Bytes s;
  for (int k = 0; k < 3; ++k) append_frame(s, 1.0f, 2.0f, 3.0f, 4.0f);
  for (int k = 0; k < 10000; ++k) append_frame(s, 0.5f, -0.5f, static_cast<float>(k), kInf);
  FrameDecoder d;
  const auto frames = decode(s, 4096, d);
  ASSERT_EQ(frames.size(), 10003u);
  EXPECT_EQ(frames.back().channels[2], 9999.0f);
  EXPECT_EQ(frames.back().offset, 10002u * telemetry::kFrameBytes);
  EXPECT_EQ(d.counters().resyncs, 0u);
}

TEST(FrameDecoderTest, NoFramesMessageNamesTheRateAndTheWiring) {
  EXPECT_EQ(telemetry::no_frames_message(4096, 500000),
            "no telemetry frames found in 4096 bytes: check the baud rate (500000) and the wiring");
}

}  // namespace
