#pragma once
// The framing layer of the GDB remote serial protocol (GDB manual, appendix
// "Remote Protocol", sections "Overview" and "Packet Acknowledgment"):
//
//   $payload#cc   cc = two lower-case hex digits, the sum of the payload's
//                 bytes modulo 256, as they stand on the line
//   +  -          acknowledgment and request for retransmission
//   0x03          interrupt request (Ctrl-C) outside a packet
//
// Binary data (X packets, qXfer replies) escapes '#', '$', '}' and '*' as
// '}' followed by the byte XOR 0x20. Replies may be run-length encoded:
// "c*n" stands for c followed by n - 29 more copies of c.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vboard::gdb {

std::uint8_t checksum(std::string_view payload);
// "$payload#cc".
std::string frame(std::string_view payload);

// Escapes the four reserved bytes of binary data.
std::string escape_binary(std::string_view data);
// Undoes escape_binary; nullopt for a '}' at the end (nothing to escape).
std::optional<std::string> unescape_binary(std::string_view data);

// Run-length encoding of a reply payload (hex or text: no '*' in it). Repeat counts whose code would be
// a reserved or ambiguous character ('#', '$', '*', '}') are avoided, and
// the encoding never makes a payload longer.
std::string rle_encode(std::string_view payload);
// Expands "c*n" runs; nullopt for a '*' with no character before it or no
// count after it, or a count below 29.
std::optional<std::string> rle_decode(std::string_view payload);

// Hex of bytes, two lower-case digits each; and back (nullopt for an odd
// length or a non-hex digit).
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

// Splits the byte stream from the client into packets, acknowledgments and
// interrupt requests. Bounded: a packet longer than `max_payload` is read
// to its end and then reported as bad (so it is NAKed and the client may
// send it again, shorter), never stored whole.
class PacketReader {
 public:
  enum class Event {
    kNone,       // byte consumed, nothing complete yet
    kPacket,     // payload() holds a packet whose checksum matched
    kBadPacket,  // a packet with a wrong checksum, a bad checksum digit, or too long
    kAck,        // '+'
    kNak,        // '-'
    kInterrupt,  // 0x03 between packets
    kNoise,      // a byte outside a packet that means nothing
  };

  explicit PacketReader(std::size_t max_payload) : max_payload_(max_payload) {}

  Event feed(char c);
  const std::string& payload() const { return payload_; }

 private:
  enum class State { kIdle, kPayload, kChecksum1, kChecksum2 };
  std::size_t max_payload_;
  State state_ = State::kIdle;
  std::string payload_;
  std::uint8_t sum_ = 0;
  bool overflow_ = false;
  int first_digit_ = 0;
};

}  // namespace vboard::gdb
