/*
 * Answers GDB's remote protocol for one client without touching a socket: receive() takes raw
 * bytes, replies collect in out_, and take_output() hands them over. A packet that passes the
 * reader's check is acknowledged and goes through handle(), which picks the action by its first
 * letter, calls the target and queues the answer with reply(). Resuming is split in two: resume()
 * marks the session running and sends nothing on success, and the owner later calls stopped() with
 * the reason, which produces the stop reply. Kill and detach requests are recorded as flags for
 * the owner to act on.
 */
#include "vboard/gdb/session.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "vboard/gdb/target_description.h"

namespace vboard::gdb {
namespace {

constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;
constexpr char kThreadId[] = "1";
// Bytes of memory one m reply can carry (two hex digits each).
constexpr std::size_t kMaxMemoryReply = (Session::kPacketSize - 16) / 2;

std::optional<std::uint32_t> parse_hex32(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // from_chars stops at the first character that is not a hex digit, so "12g" would otherwise pass
  // as 0x12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "ADDR,LEN" followed by `stop` (or the end) -> address, length, rest.
struct AddrLen {
  std::uint32_t address, length;
  std::string_view rest;
};
// With stop 0 everything after the comma is the length; otherwise stop must be present.
// "20000000,4:01020304" with ':' gives address 0x20000000, length 4 and rest "01020304". The rest
// is a view into s and lives no longer than the text behind it.
std::optional<AddrLen> parse_addr_len(std::string_view s, char stop) {
  const auto comma = s.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto end = stop ? s.find(stop, comma + 1) : std::string_view::npos;
  if (stop && end == std::string_view::npos) return std::nullopt;
  if (end == std::string_view::npos) end = s.size();
  const auto a = parse_hex32(s.substr(0, comma));
  const auto l = parse_hex32(s.substr(comma + 1, end - comma - 1));
  if (!a || !l) return std::nullopt;
  return AddrLen{*a, *l, end < s.size() ? s.substr(end + 1) : std::string_view()};
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Lowest byte first: 0x08000134 in 4 bytes becomes "34010008". At most 8 bytes, or the shift would
// exceed the width of v.
std::string hex_le(std::uint64_t v, unsigned bytes) {
  std::string raw(bytes, '\0');
  for (unsigned i = 0; i < bytes; ++i) raw[i] = char((v >> (8 * i)) & 0xFF);
  return to_hex(raw);
}

std::optional<std::uint64_t> parse_le(std::string_view hex, unsigned bytes) {
  if (hex.size() != 2 * bytes) return std::nullopt;
  const auto raw = from_hex(hex);
  if (!raw) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= std::uint64_t(std::uint8_t((*raw)[i])) << (8 * i);
  return v;
}

}  // namespace

void Session::receive(std::string_view bytes) {
  for (char c : bytes) {
    switch (reader_.feed(c)) {
      case PacketReader::Event::kPacket:
        ++packets_;
        // Queued before handle() runs, so the acknowledgement goes out ahead of the reply.
        if (!no_ack_) out_ += '+';
        handle(reader_.payload());
        break;
      case PacketReader::Event::kBadPacket:
        ++bad_packets_;
        // In no-ack mode there is nothing to ask for: the packet is dropped.
        if (!no_ack_) out_ += '-';
        break;
      case PacketReader::Event::kAck:
        last_sent_.clear();
        break;
      case PacketReader::Event::kNak:
        if (!no_ack_ && !last_sent_.empty()) {
          ++retransmissions_;
          out_ += last_sent_;
        }
        break;
      case PacketReader::Event::kInterrupt:
        // This just asks the target to halt; the stop reply comes when the owner calls stopped().
        if (running_) target_.request_halt();
        break;
      case PacketReader::Event::kNone:
      case PacketReader::Event::kNoise:
        break;
    }
  }
}

std::string Session::take_output() {
  std::string o;
  o.swap(out_);
  return o;
}

void Session::reply(std::string_view payload, bool rle) {
  std::string f = frame(rle ? rle_encode(payload) : std::string(payload));
  out_ += f;
  if (!no_ack_) last_sent_ = std::move(f);
}

void Session::stopped(const StopReason& why) {
  // Without this, a stop reported to a halted session would send GDB a second stop reply it did
  // not ask for.
  if (!running_) return;
  running_ = false;
  last_stop_ = why;
  stop_reply(why);
}

void Session::stop_reply(const StopReason& why) {
  using K = StopReason::Kind;
  auto sig = [](int s) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    return std::string{kHexDigits[(s >> 4) & 0xF], kHexDigits[s & 0xF]};
  };
  // Built by appending: GCC 12 warns wrongly (-Wrestrict) on some
  // concatenations of literals and strings.
  std::string r = "T";
  // A hardware breakpoint with the PC at 0x08000134 gives "T05hwbreak:;0f:34010008;thread:1;". An
  // exit is a packet of its own with no registers or thread, hence the early return.
  switch (why.kind) {
    case K::kExited: reply("W00"); return;
    case K::kInterrupted: r += sig(kSigInt); break;
    case K::kFault: r += sig(kSigSegv); break;
    case K::kHalted: r += sig(kSigTrap); break;
    case K::kBreakpoint:
      r += sig(kSigTrap);
      r += why.software ? "swbreak:;" : "hwbreak:;";
      break;
    case K::kWatchpoint: {
      char a[40];
      const char* name = why.watch == BreakKind::kRead ? "rwatch" : why.watch == BreakKind::kAccess ? "awatch" : "watch";
      std::snprintf(a, sizeof a, "%s:%x;", name, why.address);
      r += sig(kSigTrap);
      r += a;
      break;
    }
  }
  // The PC saves GDB a register read at every stop.
  if (const auto pc = target_.read_register(regno::kPc)) {
    r += "0f:";
    r += hex_le(*pc, 4);
    r += ';';
  }
  r += "thread:";
  r += kThreadId;
  r += ';';
  reply(r);
}

std::string Session::read_register_hex(unsigned n) {
  const unsigned size = register_size(n);
  if (const auto v = target_.read_register(n)) return hex_le(*v, size);
  return std::string(2 * size, 'x');  // unavailable
}

std::string Session::read_registers_hex() {
  std::string r;
  for (unsigned n = 0; n < regno::kCount; ++n) r += read_register_hex(n);
  return r;
}

// Fields are written as they are parsed, so registers before a rejected field keep their new
// values. A block that ends early on a field boundary is accepted and leaves the remaining
// registers alone.
bool Session::write_registers_hex(std::string_view hex) {
  std::size_t pos = 0;
  for (unsigned n = 0; n < regno::kCount && pos < hex.size(); ++n) {
    const unsigned size = register_size(n);
    const auto field = hex.substr(pos, 2 * size);
    pos += 2 * size;
    if (field.find('x') != std::string_view::npos) continue;  // left as it is
    const auto v = parse_le(field, size);
    if (!v || !target_.write_register(n, *v)) return false;
  }
  return pos == hex.size();
}

void Session::memory_read(std::string_view args) {
  const auto al = parse_addr_len(args, 0);
  if (!al) return reply("E01");
  std::size_t n = std::min<std::size_t>(al->length, kMaxMemoryReply);
  // Ends the read at the top of the 32-bit address space: from 0xfffffff0 at most 16 bytes remain.
  // The subtraction is done in 64 bits, as 0x100000000 does not fit in 32.
  n = std::min<std::size_t>(n, std::size_t(0x100000000ULL - al->address));
  std::string buf(n, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(buf.data());
  // The whole block is tried first; going byte by byte is for a block that runs into unreadable
  // memory.
  if (n && !target_.read_memory(al->address, p, n)) {
    // The readable prefix, as GDB allows a shorter reply.
    std::size_t ok = 0;
    while (ok < n && target_.read_memory(al->address + std::uint32_t(ok), p + ok, 1)) ++ok;
    if (ok == 0) return reply("E01");
    buf.resize(ok);
  }
  reply(to_hex(buf), true);
}

void Session::memory_write(std::string_view args, bool binary) {
  const auto al = parse_addr_len(args, ':');
  if (!al) return reply("E01");
  std::optional<std::string> data = binary ? unescape_binary(al->rest) : from_hex(al->rest);
  // The length counts decoded bytes, so this check comes after decoding, and before memory is
  // touched.
  if (!data || data->size() != al->length) return reply("E01");
  // A block may end exactly at 0x100000000, with its last byte at 0xffffffff; one byte more would
  // wrap.
  if (std::uint64_t(al->address) + al->length > 0x100000000ULL) return reply("E01");
  if (al->length == 0) return reply("OK");  // GDB's probe for X support
  const bool ok = target_.write_memory(al->address, reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
  reply(ok ? "OK" : "E01");
}

void Session::breakpoint(std::string_view args, bool insert) {
  // "TYPE,ADDR,KIND" with optional ";cond..." after it (not supported: the
  // conditions are evaluated by GDB).
  if (args.size() < 2 || args[1] != ',' || args[0] < '0' || args[0] > '4') return reply("");
  // The digit is used directly as the enum value, so the values of BreakKind must follow the
  // packet's types 0 to 4.
  const auto kind = BreakKind(args[0] - '0');
  const auto semi = args.find(';');
  // Cuts "0,8000100,2;..." down to "8000100,2"; the KIND field is parsed as the length and passed
  // to the target in that place.
  const auto al = parse_addr_len(args.substr(2, semi == std::string_view::npos ? args.npos : semi - 2), 0);
  if (!al) return reply("E01");
  const bool ok = insert ? target_.insert_break(kind, al->address, al->length)
                         : target_.remove_break(kind, al->address, al->length);
  reply(ok ? "OK" : "E01");
}

void Session::xfer(std::string_view args) {
  // qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH
  std::string document;
  // The exact names are tested before the bare prefixes, which would match them too and answer
  // E00.
  if (starts_with(args, "features:read:target.xml:"))
    document = target_xml(), args.remove_prefix(std::strlen("features:read:target.xml:"));
  else if (starts_with(args, "memory-map:read::"))
    document = target_.memory_map_xml(), args.remove_prefix(std::strlen("memory-map:read::"));
  else if (starts_with(args, "features:read:") || starts_with(args, "memory-map:read:"))
    return reply("E00");  // unknown annex
  else
    return reply("");
  const auto al = parse_addr_len(args, 0);
  if (!al) return reply("E01");
  // Here address is the offset into the document. At or past its end the answer is 'l' with no
  // data, which ends the transfer.
  if (al->address >= document.size()) return reply("l");
  // At most half the packet size, since escaping can double the data.
  const std::size_t n = std::min<std::size_t>({std::size_t(al->length), document.size() - al->address, kPacketSize / 2});
  const bool last = al->address + n >= document.size();
  std::string r(1, last ? 'l' : 'm');
  r += escape_binary(std::string_view(document).substr(al->address, n));
  reply(r);
}

void Session::monitor(std::string_view hex) {
  const auto command = from_hex(hex);
  if (!command) return reply("E01");
  std::string out;
  const bool ok = target_.monitor(*command, out);
  if (!out.empty()) {
    if (out.back() != '\n') out += '\n';
    // Console output, in pieces that fit a packet.
    for (std::size_t i = 0; i < out.size(); i += kPacketSize / 2 - 8) {
      std::string o(1, 'O');
      o += to_hex(std::string_view(out).substr(i, kPacketSize / 2 - 8));
      reply(o);
    }
  }
  reply(ok ? "OK" : "E01");
}

void Session::query(const std::string& p) {
  if (starts_with(p, "qSupported")) {
    char r[160];
    std::snprintf(r, sizeof r,
                  "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;"
                  "swbreak+;hwbreak+;vContSupported+",
                  kPacketSize);
    return reply(r);
  }
  if (starts_with(p, "qXfer:")) return xfer(std::string_view(p).substr(6));
  if (starts_with(p, "qRcmd,")) return monitor(std::string_view(p).substr(6));
  if (p == "qAttached" || starts_with(p, "qAttached:")) return reply("1");
  if (p == "qC") return reply(std::string("QC") + kThreadId);
  if (p == "qfThreadInfo") return reply(std::string("m") + kThreadId);
  if (p == "qsThreadInfo") return reply("l");
  if (starts_with(p, "qSymbol")) return reply("OK");
  // An empty reply tells GDB that the packet is not supported.
  reply("");
}

// Success queues nothing: GDB waits until stopped() sends the stop reply. A malformed address is
// refused before anything changes, so the session stays as it was.
void Session::resume(bool step, std::string_view address) {
  if (!address.empty()) {
    const auto a = parse_hex32(address);
    if (!a) return reply("E01");
    target_.write_register(regno::kPc, *a);
  }
  running_ = true;
  target_.resume(step);
}

void Session::v_packet(const std::string& p) {
  if (p == "vCont?") return reply("vCont;c;C;s;S;t");
  if (starts_with(p, "vCont;")) {
    // One thread: the first action decides (later ones are for others).
    std::string_view a = std::string_view(p).substr(6);
    // "vCont;s:1;c" is reduced to "s:1" here and then to "s". A three-character action such as
    // "C05" carries a signal, which is ignored.
    a = a.substr(0, a.find(';'));
    a = a.substr(0, a.find(':'));
    if (a == "c" || (a.size() == 3 && a[0] == 'C')) return resume(false, {});
    if (a == "s" || (a.size() == 3 && a[0] == 'S')) return resume(true, {});
    if (a == "t") {
      if (running_) target_.request_halt();
      return;
    }
    return reply("E01");
  }
  if (starts_with(p, "vKill")) {
    killed_ = true;
    // In extended mode the session outlives the kill, so that vRun or R can start the program
    // again.
    if (!extended_) end_requested_ = true;
    return reply("OK");
  }
  if (starts_with(p, "vRun")) {
    // The one program the board runs: arguments are not used.
    target_.restart();
    killed_ = false;
    // A default StopReason replaces the one from the previous run, and the stop reply built from
    // it answers the packet.
    last_stop_ = StopReason{};
    return stop_reply(last_stop_);
  }
  if (starts_with(p, "vFlashErase:")) {
    const auto al = parse_addr_len(std::string_view(p).substr(12), 0);
    return reply(al && target_.flash_erase(al->address, al->length) ? "OK" : "E01");
  }
  if (starts_with(p, "vFlashWrite:")) {
    // vFlashWrite:ADDR:binary data
    const std::string_view rest = std::string_view(p).substr(12);
    const auto colon = rest.find(':');
    const auto address = colon == std::string_view::npos ? std::nullopt : parse_hex32(rest.substr(0, colon));
    const auto data = address ? unescape_binary(rest.substr(colon + 1)) : std::nullopt;
    // Without a colon or a valid address data is empty too, so testing it covers those failures as
    // well as a bad escape.
    if (!data || std::uint64_t(*address) + data->size() > 0x100000000ULL) return reply("E01");
    const bool ok = target_.flash_write(*address, reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
    return reply(ok ? "OK" : "E01");
  }
  // Erases and writes were handed to the target as their packets came, so nothing is left to do
  // here.
  if (p == "vFlashDone") return reply("OK");
  if (p == "vMustReplyEmpty") return reply("");
  reply("");
}

void Session::handle(const std::string& p) {
  if (p.empty()) return reply("");
  const std::string_view args = std::string_view(p).substr(1);
  switch (p[0]) {
    case '?':
      // After a kill there is no program to report on, so the answer is an exit.
      if (killed_) return reply("W00");
      return stop_reply(last_stop_);
    case '!':
      extended_ = true;
      return reply("OK");
    case 'g': return reply(read_registers_hex(), true);
    case 'G': return reply(write_registers_hex(args) ? "OK" : "E01");
    case 'p': {
      const auto n = parse_hex32(args);
      if (!n || *n >= regno::kCount) return reply("E01");
      return reply(read_register_hex(*n), true);
    }
    case 'P': {
      const auto eq = args.find('=');
      const auto n = parse_hex32(args.substr(0, eq));
      if (eq == std::string_view::npos || !n || *n >= regno::kCount) return reply("E01");
      const auto v = parse_le(args.substr(eq + 1), register_size(*n));
      return reply(v && target_.write_register(*n, *v) ? "OK" : "E01");
    }
    case 'm': return memory_read(args);
    case 'M': return memory_write(args, false);
    case 'X': return memory_write(args, true);
    case 'Z': return breakpoint(args, true);
    case 'z': return breakpoint(args, false);
    case 'c': return resume(false, args);
    case 's': return resume(true, args);
    case 'C':
    case 'S': {
      // "Csig[;addr]": the signal means nothing to a bare-metal core.
      const auto semi = args.find(';');
      // "C05;8000100" resumes at 0x8000100; without the semicolon the empty view leaves the PC
      // where it is.
      return resume(p[0] == 'S', semi == std::string_view::npos ? std::string_view() : args.substr(semi + 1));
    }
    case 'H': return reply("OK");
    case 'T': return reply(args == kThreadId || args == "-1" ? "OK" : "E01");
    case 'D':
      // Breakpoints are removed so that the board does not stop at one after the client has gone.
      target_.remove_all_breaks();
      detached_ = true;
      return reply("OK");
    case 'k':
      // No reply: GDB does not wait for one.
      killed_ = true;
      if (!extended_) end_requested_ = true;
      return;
    case 'R':
      target_.restart();
      killed_ = false;
      last_stop_ = StopReason{};
      return;
    case 'q': return query(p);
    case 'Q':
      if (p == "QStartNoAckMode") {
        reply("OK");  // still acknowledged: the mode starts after it
        no_ack_ = true;
        return;
      }
      return reply("");
    case 'v': return v_packet(p);
    default: return reply("");
  }
}

}  // namespace vboard::gdb
