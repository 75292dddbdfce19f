// Fuzz target: an arbitrary byte stream from a debugger, fed to the GDB
// server's session in pieces (as a socket delivers it) over a small target.
// Whatever arrives, the session must answer only with '+', '-' and framed
// packets whose checksums hold and whose payloads fit the announced
// PacketSize; the binary escapes and the run-length encoding must round-trip
// every payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/gdb/session.h"
#include "vboard/gdb/target_description.h"

namespace {

using namespace vboard::gdb;

class SmallTarget : public Target {
 public:
  std::optional<std::uint64_t> read_register(unsigned n) override {
    if (n >= regno::kCount) return std::nullopt;
    return regs[n];
  }
  bool write_register(unsigned n, std::uint64_t v) override {
    if (n >= regno::kCount) return false;
    regs[n] = v;
    return true;
  }
  bool read_memory(std::uint32_t a, std::uint8_t* out, std::size_t n) override {
    if (a < kBase || a - kBase > ram.size() || n > ram.size() - (a - kBase)) return false;
    std::memcpy(out, ram.data() + (a - kBase), n);
    return true;
  }
  bool write_memory(std::uint32_t a, const std::uint8_t* in, std::size_t n) override {
    if (a < kBase || a - kBase > ram.size() || n > ram.size() - (a - kBase)) return false;
    std::memcpy(ram.data() + (a - kBase), in, n);
    return true;
  }
  bool insert_break(BreakKind, std::uint32_t, std::uint32_t len) override { return len <= 64; }
  bool remove_break(BreakKind, std::uint32_t, std::uint32_t) override { return true; }
  void remove_all_breaks() override {}
  void resume(bool) override {}
  void request_halt() override {}
  void restart() override { regs[regno::kPc] = 0x08000000; }
  bool flash_erase(std::uint32_t a, std::uint32_t len) override { return a == kBase && len <= ram.size(); }
  bool flash_write(std::uint32_t a, const std::uint8_t* in, std::size_t n) override { return write_memory(a, in, n); }
  std::string memory_map_xml() const override { return "<memory-map/>"; }
  bool monitor(std::string_view c, std::string& out) override {
    out.assign(c);  // echoed: any bytes end up in console output packets
    return !c.empty() && c[0] == 'a';
  }

  static constexpr std::uint32_t kBase = 0x20000000;
  std::uint64_t regs[regno::kCount] = {};
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(4096, 0);
};

void check_output(const std::string& out) {
  std::size_t i = 0;
  while (i < out.size()) {
    if (out[i] == '+' || out[i] == '-') {
      ++i;
      continue;
    }
    if (out[i] != '$') std::abort();
    const auto hash = out.find('#', i);
    if (hash == std::string::npos || hash + 3 > out.size()) std::abort();
    const std::string_view payload(out.data() + i + 1, hash - i - 1);
    if (payload.size() > Session::kPacketSize) std::abort();
    if (payload.find('$') != std::string_view::npos) std::abort();
    char sum[3];
    std::snprintf(sum, sizeof sum, "%02x", checksum(payload));
    if (out.compare(hash + 1, 2, sum) != 0) std::abort();
    i = hash + 3;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte sets the size of the pieces the stream arrives in.
  const std::size_t piece = std::size_t(data[0] % 64) + 1;
  SmallTarget target;
  Session session(target);
  for (std::size_t at = 0; at < all.size(); at += piece) {
    session.receive(all.substr(at, piece));
    // A resumed target stops at once, as a step does.
    if (session.running()) session.stopped(StopReason{StopReason::Kind::kHalted});
    check_output(session.take_output());
  }
  // The encodings round-trip any payload (run-length encoding is for
  // payloads without '*').
  const std::string raw(all);
  if (unescape_binary(escape_binary(raw)) != raw) std::abort();
  if (raw.find('*') == std::string::npos) {
    const std::string rle = rle_encode(raw);
    if (rle.size() > raw.size() || rle_decode(rle) != raw) std::abort();
  }
  return 0;
}
