/*
 * Turns payload text into checksummed '$...#xx' frames and back, and holds the encodings used
 * inside them: escapes for binary data, run-length coding and hex. Escaping or run-length coding
 * has to happen before frame(), because the checksum covers the bytes as sent. PacketReader works
 * in the other direction one character at a time, keeping its place in the frame between calls so
 * that input may arrive split anywhere. It checks the sum but leaves escapes in the payload for
 * the code that knows the packet is binary.
 */
#include "vboard/gdb/packet.h"

namespace vboard::gdb {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kEscape = '}';
constexpr std::uint8_t kEscapeXor = 0x20;
constexpr char kRun = '*';
constexpr int kRunBias = 29;       // count character = repeats + 29
constexpr int kMinRepeat = 3;      // "c*" + count replaces at least four copies
constexpr int kMaxRepeat = 126 - kRunBias;
constexpr char kInterruptByte = 0x03;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool reserved(char c) { return c == '#' || c == '$' || c == kEscape || c == kRun; }

// A repeat count usable in a run: its code must not be a framing, escape or
// run character.
bool usable_repeat(int n) { return n >= kMinRepeat && n <= kMaxRepeat && !reserved(char(n + kRunBias)); }

}  // namespace

std::uint8_t checksum(std::string_view payload) {
  std::uint8_t s = 0;
  for (char c : payload) s = std::uint8_t(s + std::uint8_t(c));
  return s;
}

// The payload is copied as it is, so a raw '#' or '$' in it must already be escaped. "OK" sums to
// 0x4f + 0x4b = 0x9a and becomes "$OK#9a".
std::string frame(std::string_view payload) {
  const std::uint8_t s = checksum(payload);
  std::string out;
  out.reserve(payload.size() + 4);
  out += '$';
  out += payload;
  out += '#';
  out += kHex[s >> 4];
  out += kHex[s & 0xF];
  return out;
}

std::string escape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    if (reserved(c)) {
      out += kEscape;
      out += char(std::uint8_t(c) ^ kEscapeXor);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != kEscape) {
      out += data[i];
      continue;
    }
    // An escape as the last byte has nothing to modify, so the whole input is refused.
    if (++i == data.size()) return std::nullopt;
    out += char(std::uint8_t(data[i]) ^ kEscapeXor);
  }
  return out;
}

std::string rle_encode(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    std::size_t run = 1;
    while (i + run < p.size() && p[i + run] == c) ++run;
    i += run;
    // A run character itself, or an escape (whose next byte belongs to it),
    // is never repeated by a run.
    if (c == kRun || c == kEscape || c == '#' || c == '$') {
      out.append(run, c);
      continue;
    }
    while (run > 0) {
      // The loop below lowers the count until its character is allowed. For eight '0's, 7 repeats
      // would need '$' and 6 would need '#', so 5 is taken: 0*" stands for six of them, and the
      // remaining two are written out plainly on the next pass.
      int repeat = int(std::min<std::size_t>(run - 1, kMaxRepeat));
      while (repeat >= kMinRepeat && !usable_repeat(repeat)) --repeat;
      if (repeat < kMinRepeat) {
        out.append(run, c);
        break;
      }
      out += c;
      out += kRun;
      out += char(repeat + kRunBias);
      run -= std::size_t(repeat) + 1;
    }
  }
  return out;
}

std::optional<std::string> rle_decode(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != kRun) {
      out += p[i];
      continue;
    }
    // A run needs a character before it to repeat and a count after it.
    if (out.empty() || i + 1 == p.size()) return std::nullopt;
    const int repeat = int(std::uint8_t(p[++i])) - kRunBias;
    if (repeat < 0) return std::nullopt;
    out.append(std::size_t(repeat), out.back());
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = std::uint8_t(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi << 4 | lo);
  }
  return out;
}

PacketReader::Event PacketReader::feed(char c) {
  switch (state_) {
    case State::kIdle:
      if (c == '$') {
        state_ = State::kPayload;
        payload_.clear();
        sum_ = 0;
        overflow_ = false;
        return Event::kNone;
      }
      if (c == '+') return Event::kAck;
      if (c == '-') return Event::kNak;
      // An interrupt between packets; inside a payload the same byte is data, for instance the
      // second half of an escaped '#' (0x23 ^ 0x20 = 0x03).
      if (c == kInterruptByte) return Event::kInterrupt;
      return Event::kNoise;
    case State::kPayload:
      if (c == '#') {
        state_ = State::kChecksum1;
        return Event::kNone;
      }
      if (c == '$') {
        // A new start character inside a packet: the client gave up on the
        // old one (it never sends '$' unescaped inside a payload).
        payload_.clear();
        sum_ = 0;
        overflow_ = false;
        return Event::kNone;
      }
      sum_ = std::uint8_t(sum_ + std::uint8_t(c));
      // Characters past max_payload_ are dropped, but the packet is still read to its end so that
      // its tail is not taken for new input; it is then rejected.
      if (payload_.size() < max_payload_)
        payload_ += c;
      else
        overflow_ = true;
      return Event::kNone;
    case State::kChecksum1:
      // A bad digit is kept as -1 and judged after the second one, so both checksum characters are
      // consumed.
      first_digit_ = hex_digit(c);
      state_ = State::kChecksum2;
      return Event::kNone;
    case State::kChecksum2: {
      state_ = State::kIdle;
      const int second = hex_digit(c);
      if (first_digit_ < 0 || second < 0 || overflow_ || std::uint8_t(first_digit_ << 4 | second) != sum_) {
        payload_.clear();
        return Event::kBadPacket;
      }
      // payload_ stays readable until the next '$' clears it.
      return Event::kPacket;
    }
  }
  return Event::kNoise;
}

}  // namespace vboard::gdb
