/*
 * Answers register, memory, breakpoint and flash requests from plain arrays and maps that a test
 * can set up and read back directly. No code is executed: resume() and request_halt() only set
 * flags, and the next run() slice turns a flag, or a due break_at, into a stop reason. Each of
 * these is used up by the stop it causes. Otherwise a slice just moves virtual time to its end.
 */
#pragma once
// A target with plain registers and two memory regions, for the protocol
// tests: it records what the server asked of it.
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vboard/gdb/server.h"
#include "vboard/gdb/target_description.h"

namespace vboard::gdb::test {

class FakeTarget : public RunTarget {
 public:
  static constexpr std::uint32_t kFlash = 0x08000000, kRam = 0x20000000, kRegionSize = 0x100;

  FakeTarget() : flash(kRegionSize, 0), ram(kRegionSize, 0) {
    // Gives neighbouring registers distinct 32-bit patterns: register 1 holds 0x11111111, register
    // 14 0xEEEEEEEE. The pattern repeats every 15 registers.
    for (unsigned i = 0; i < regno::kCount; ++i) regs[i] = 0x11111111ULL * (i % 15);
  }

  std::optional<std::uint64_t> read_register(unsigned n) override {
    if (n >= regno::kCount) return std::nullopt;
    return regs[n];
  }
  bool write_register(unsigned n, std::uint64_t v) override {
    if (n >= regno::kCount) return false;
    regs[n] = v;
    return true;
  }
  std::uint8_t* at(std::uint32_t a, std::size_t n) {
    for (auto* r : {&flash, &ram}) {
      const std::uint32_t base = r == &flash ? kFlash : kRam;
      // The whole range must lie in one region. Comparing n with the space left avoids a sum that
      // could wrap: at 0x200000F0, 0x10 bytes fit and 0x11 do not.
      if (a >= base && a - base <= kRegionSize && n <= kRegionSize - (a - base)) return r->data() + (a - base);
    }
    return nullptr;
  }
  bool read_memory(std::uint32_t a, std::uint8_t* out, std::size_t n) override {
    auto* p = at(a, n);
    if (!p) return false;
    std::memcpy(out, p, n);
    return true;
  }
  bool write_memory(std::uint32_t a, const std::uint8_t* in, std::size_t n) override {
    auto* p = at(a, n);
    if (!p) return false;
    std::memcpy(p, in, n);
    return true;
  }
  bool insert_break(BreakKind k, std::uint32_t a, std::uint32_t len) override {
    // The length limit applies to the kinds from kWrite upward; those before it accept any length.
    if (k >= BreakKind::kWrite && len > 8) return false;
    breaks[{int(k), a}] = len;
    return true;
  }
  bool remove_break(BreakKind k, std::uint32_t a, std::uint32_t) override { return breaks.erase({int(k), a}) == 1; }
  void remove_all_breaks() override { breaks.clear(); }
  void resume(bool s) override {
    ++resumes;
    step = s;
  }
  void request_halt() override { halt = true; }
  void restart() override {
    ++restarts;
    now_ = 0;
  }
  bool flash_erase(std::uint32_t a, std::uint32_t len) override {
    // Recorded before the range check, so refused requests show up as well. The flash bytes
    // themselves stay as they are.
    erased.emplace_back(a, len);
    return a >= kFlash && a + len <= kFlash + kRegionSize;
  }
  bool flash_write(std::uint32_t a, const std::uint8_t* in, std::size_t n) override { return write_memory(a, in, n); }
  std::string memory_map_xml() const override {
    return "<memory-map><memory type=\"ram\" start=\"0x20000000\" length=\"0x100\"/></memory-map>";
  }
  bool monitor(std::string_view c, std::string& out) override {
    if (c == "time") {
      out = "virtual time " + std::to_string(now_) + " ps";
      return true;
    }
    out = "unknown command";
    return false;
  }
  std::optional<StopReason> run(std::uint64_t until) override {
    ++slices;
    // A halt request wins over a pending step, which stays set for the following slice. Neither
    // kind of stop moves the time.
    if (halt) {
      halt = false;
      return StopReason{StopReason::Kind::kInterrupted};
    }
    if (step) {
      step = false;
      regs[regno::kPc] += 2;
      return StopReason{StopReason::Kind::kHalted};
    }
    // With break_at 500, a slice until 400 ends at 400 without a stop; one until 600 stops at 500
    // and clears break_at, so the slice after it runs on.
    if (break_at && until >= *break_at) {
      now_ = *break_at;
      break_at.reset();
      return StopReason{StopReason::Kind::kBreakpoint};
    }
    now_ = until;
    return std::nullopt;
  }
  std::uint64_t now() const override { return now_; }

  std::uint64_t regs[regno::kCount];
  std::vector<std::uint8_t> flash, ram;
  std::map<std::pair<int, std::uint32_t>, std::uint32_t> breaks;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> erased;
  int resumes = 0, restarts = 0, slices = 0;
  bool step = false, halt = false;
  std::optional<std::uint64_t> break_at;
  std::uint64_t now_ = 0;
};

}  // namespace vboard::gdb::test
