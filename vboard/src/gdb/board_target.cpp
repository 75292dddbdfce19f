/*
 * Answers a debugger's requests by turning them into calls on the board and its Cortex-M4 core.
 * Register and memory requests go straight through, with memory the board refuses retried byte by
 * byte against the device models. Breakpoints and watchpoints are kept in lists here, and after a
 * change the whole list is handed to the core again. Execution takes two calls: resume() records
 * whether to step or continue, then run() executes and translates the core's halt into a stop
 * reason. The flash operations and the memory map share one bank table, so the block sizes told to
 * GDB are the ones an erase is checked against.
 */
#include "vboard/gdb/board_target.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "vboard/cortex_m4.h"
#include "vboard/gdb/target_description.h"

namespace vboard::gdb {
namespace {

using cpu::Reg;
using namespace memory_map;

constexpr std::uint32_t kWatchMaxLength = 64;  // bytes one watchpoint may cover

// Sectors of the STM32F411's 512 KiB flash (RM0383 3.3, table 5): four of
// 16 KiB, one of 64 KiB, three of 128 KiB.
struct FlashBank {
  // All three are in bytes; sector is the size of one sector, not its number.
  std::uint32_t start, length, sector;
};
// The banks must stay contiguous and in step with the flash size: 0x10000 + 0x10000 + 0x60000 =
// 0x80000 bytes. The erase check relies on every bank boundary also being a sector boundary.
constexpr FlashBank kFlashBanks[] = {
    {kFlashBase, 0x10000, 0x4000}, {kFlashBase + 0x10000, 0x10000, 0x10000}, {kFlashBase + 0x20000, 0x60000, 0x20000}};

// Callers must first rule out the D registers and numbers from kCount up, because whatever has no
// case of its own ends up as FPSCR.
Reg core_reg(unsigned n) {
  if (n <= regno::kPc) return cpu::reg_r(n);
  switch (n) {
    case regno::kXpsr: return Reg::kXpsr;
    case regno::kMsp: return Reg::kMsp;
    case regno::kPsp: return Reg::kPsp;
    case regno::kPrimask: return Reg::kPrimask;
    case regno::kBasepri: return Reg::kBasepri;
    case regno::kFaultmask: return Reg::kFaultmask;
    case regno::kControl: return Reg::kControl;
    default: return Reg::kFpscr;
  }
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7F can be,
  // hence the cast.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string hex32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

}  // namespace

// The device pointers are gathered once, so a peripheral added to the board later would not be
// found by device_at(). The system control space and the DWT belong to the core rather than the
// peripheral list and are appended by hand.
BoardTarget::BoardTarget(Board& board) : board_(board) {
  devices_ = board_.peripherals().all();
  devices_.push_back(&board_.cpu().scs());
  devices_.push_back(&board_.cpu().dwt());
}

std::optional<std::uint64_t> BoardTarget::read_register(unsigned n) {
  if (n >= regno::kCount) return std::nullopt;
  const CortexM4& c = board_.cpu();
  if (n >= regno::kD0 && n <= regno::kD15) {
    // A double register is a pair of singles with the lower-numbered one in the low word: D1 gives
    // s = 2, so S3 fills bits 63..32 and S2 bits 31..0. write_register() splits the value the same
    // way.
    const unsigned s = 2 * (n - regno::kD0);
    return std::uint64_t(c.get_register(cpu::reg_s(s + 1))) << 32 | c.get_register(cpu::reg_s(s));
  }
  return c.get_register(core_reg(n));
}

bool BoardTarget::write_register(unsigned n, std::uint64_t v) {
  if (n >= regno::kCount) return false;
  CortexM4& c = board_.cpu();
  if (n >= regno::kD0 && n <= regno::kD15) {
    const unsigned s = 2 * (n - regno::kD0);
    c.set_register(cpu::reg_s(s), std::uint32_t(v));
    c.set_register(cpu::reg_s(s + 1), std::uint32_t(v >> 32));
    return true;
  }
  // The PC of a Thumb-only core has no bit 0.
  c.set_register(core_reg(n), n == regno::kPc ? std::uint32_t(v) & ~1u : std::uint32_t(v));
  return true;
}

Peripheral* BoardTarget::device_at(std::uint32_t a) const {
  // Testing a >= base first keeps the subtraction from wrapping, and comparing the difference with
  // the size avoids computing base + size, which could overflow at the top of the address space.
  for (Peripheral* d : devices_)
    if (a >= d->base() && a - d->base() < d->size()) return d;
  return nullptr;
}

bool BoardTarget::read_device_byte(std::uint32_t a, std::uint8_t& out) const {
  const Peripheral* d = device_at(a);
  if (!d) return false;
  const std::uint32_t offset = a - d->base();
  // Peeks the whole aligned word and picks the byte out in little-endian order: offset 6 peeks the
  // word at 4 and shifts right by 16.
  const auto word = d->peek(offset & ~3u, 4);
  if (!word) return false;
  out = std::uint8_t(*word >> (8 * (offset & 3)));
  return true;
}

// The byte loop serves ranges that touch devices or straddle memory and a device. On a false
// return, out may already hold the bytes before the one that failed.
bool BoardTarget::read_memory(std::uint32_t a, std::uint8_t* out, std::size_t n) {
  if (board_.read_memory(a, out, n)) return true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t at = a + std::uint32_t(i);
    if (board_.read_memory(at, &out[i], 1)) continue;
    if (!read_device_byte(at, out[i])) return false;
  }
  return true;
}

// Not atomic: when an address in the middle belongs to neither memory nor a device, the bytes
// before it have already been written.
bool BoardTarget::write_memory(std::uint32_t a, const std::uint8_t* in, std::size_t n) {
  if (board_.write_memory(a, in, n)) return true;
  // Sampled after the whole-range attempt and before the device writes, so the final comparison
  // covers the loop alone. A refused device write does not end the loop; the remaining bytes are
  // still sent.
  const std::size_t errors_before = board_.guest_errors().size();
  for (std::size_t i = 0; i < n;) {
    const std::uint32_t at = a + std::uint32_t(i);
    if (board_.write_memory(at, &in[i], 1)) {
      ++i;
      continue;
    }
    Peripheral* d = device_at(at);
    if (!d) return false;
    // The widest aligned access the bytes left allow, as a probe's
    // word-sized writes would be.
    const std::uint32_t offset = at - d->base();
    unsigned size = 1;
    // Seven bytes starting at device offset 2 go out as a halfword at 2, a word at 4 and a byte at
    // 8.
    if (offset % 4 == 0 && n - i >= 4)
      size = 4;
    else if (offset % 2 == 0 && n - i >= 2)
      size = 2;
    std::uint32_t v = 0;
    // Little-endian assembly: the bytes 78 56 34 12 become 0x12345678.
    for (unsigned k = 0; k < size; ++k) v |= std::uint32_t(in[i + k]) << (8 * k);
    board_.cpu().mmio_write(d, offset, v, size);
    i += size;
  }
  // A write the model did not accept (read-only register, unknown offset,
  // clock off) is a guest error there and a failed write here.
  return board_.guest_errors().size() == errors_before;
}

void BoardTarget::update_breakpoints() {
  board_.cpu().set_breakpoints(std::vector<std::uint32_t>(breakpoints_.begin(), breakpoints_.end()));
}

void BoardTarget::update_watchpoints() {
  std::vector<cpu::Watchpoint> w;
  for (const Watch& x : watches_) {
    // Any kind other than write or read is passed on as an access watchpoint, which is why
    // insert_break() must deal with the breakpoint kinds before it stores a Watch.
    const cpu::WatchKind k = x.kind == BreakKind::kWrite  ? cpu::WatchKind::kWrite
                             : x.kind == BreakKind::kRead ? cpu::WatchKind::kRead
                                                          : cpu::WatchKind::kAccess;
    w.push_back(cpu::Watchpoint{x.address, x.length, k});
  }
  board_.cpu().set_watchpoints(w);
}

bool BoardTarget::insert_break(BreakKind kind, std::uint32_t address, std::uint32_t length) {
  // Both breakpoint kinds share one collection and the kind is not stored, so one inserted as
  // software can be removed as hardware.
  if (kind == BreakKind::kSoftware || kind == BreakKind::kHardware) {
    // A Thumb breakpoint is on a halfword; GDB's kind (2, 3 or 4) is the
    // instruction's size, which a breakpoint that writes nothing ignores.
    if (address & 1) return false;
    breakpoints_.insert(address);
    update_breakpoints();
    return true;
  }
  // The sum is taken in 64 bits so that it cannot wrap: 0xFFFFFFF0 with length 0x10 reaches
  // exactly 0x100000000 and is accepted, with length 0x11 it is refused.
  if (length == 0 || length > kWatchMaxLength || std::uint64_t(address) + length > 0x100000000ULL) return false;
  // Duplicates are kept as separate entries, and remove_break() erases one per call, so inserts
  // and removes balance.
  watches_.push_back(Watch{kind, address, length});
  update_watchpoints();
  return true;
}

bool BoardTarget::remove_break(BreakKind kind, std::uint32_t address, std::uint32_t length) {
  if (kind == BreakKind::kSoftware || kind == BreakKind::kHardware) {
    const auto it = breakpoints_.find(address);
    if (it == breakpoints_.end()) return false;
    breakpoints_.erase(it);
    update_breakpoints();
    return true;
  }
  // Kind, address and length must all match the insertion; a watchpoint that merely overlaps is
  // left alone and the request fails.
  const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
    return w.kind == kind && w.address == address && w.length == length;
  });
  if (it == watches_.end()) return false;
  watches_.erase(it);
  update_watchpoints();
  return true;
}

void BoardTarget::remove_all_breaks() {
  breakpoints_.clear();
  watches_.clear();
  update_breakpoints();
  update_watchpoints();
}

// Runs nothing itself; the next run() acts on step_. Clearing the halt request keeps one left over
// from before from ending the new run at once.
void BoardTarget::resume(bool step) {
  step_ = step;
  halt_requested_ = false;
}

void BoardTarget::restart() {
  // As the reset button: devices and core back to their reset state, the
  // image in flash kept, virtual time (and the load) going on.
  board_.reset();
  // Drops a step that was requested but not yet run, so it is not carried out from the reset
  // vector. Breakpoints and watchpoints stay set.
  step_ = false;
}

// An empty result means that nothing stopped the core before `until`, and the caller may call
// again to go on. A pending halt request is answered before any instruction runs, and a single
// step ignores `until`.
std::optional<StopReason> BoardTarget::run(std::uint64_t until) {
  using K = StopReason::Kind;
  if (halt_requested_) {
    halt_requested_ = false;
    return StopReason{K::kInterrupted};
  }
  CortexM4& c = board_.cpu();
  if (c.locked_up()) return StopReason{K::kFault};
  CortexM4::HaltInfo h;
  if (step_) {
    // Cleared before stepping, so one resume(true) gives one step; a further run() without a
    // resume() would run freely.
    step_ = false;
    h = c.step();
  } else {
    board_.run_until(until);
    h = c.halt();
  }
  // Checked again because the instructions just run may have locked the core up; that outranks
  // whatever halt was recorded.
  if (c.locked_up()) return StopReason{K::kFault};
  switch (h.why) {
    case CortexM4::Halt::kNone: return std::nullopt;
    case CortexM4::Halt::kStep:
    case CortexM4::Halt::kRequested: return StopReason{K::kHalted};
    case CortexM4::Halt::kBreakpoint: {
      StopReason r{K::kBreakpoint};
      // Set for hardware breakpoints too, since the list does not remember which kind was asked
      // for.
      r.software = true;
      return r;
    }
    case CortexM4::Halt::kWatchpoint: {
      StopReason r{K::kWatchpoint};
      r.address = h.address;
      // The watchpoint the access hit, and an address inside its range (GDB
      // matches the reported address against the ranges it asked for).
      for (const Watch& w : watches_) {
        const std::uint64_t end = std::uint64_t(w.address) + w.length;
        const bool kind_ok = w.kind == BreakKind::kAccess || (w.kind == BreakKind::kWrite) == h.write;
        // The halt gives no access size, so up to four bytes are assumed. With a one-byte watch at
        // 0x20000002, a word write at 0x20000000 overlaps it and is reported as 0x20000002. If no
        // watch matches, the access address is reported unchanged.
        if (kind_ok && h.address < end && h.address + 4ULL > w.address) {
          r.watch = w.kind;
          r.address = std::max(h.address, w.address);
          break;
        }
      }
      return r;
    }
  }
  return std::nullopt;
}

bool BoardTarget::flash_erase(std::uint32_t address, std::uint32_t length) {
  // Whole sectors only, as the flash interface erases them (RM0383 3.5.3).
  const std::uint64_t end = std::uint64_t(address) + length;
  if (length == 0 || address < kFlashBase || end > std::uint64_t(kFlashBase) + kFlashSize) return false;
  for (const FlashBank& f : kFlashBanks) {
    const std::uint64_t bank_end = std::uint64_t(f.start) + f.length;
    // The start and the end are each checked against the sector size of the bank they fall in.
    // From the flash base, length 0x18000 ends 0x8000 into the 64 KiB sector and is refused, while
    // 0x20000 ends on a bank boundary and passes.
    if (address >= f.start && address < bank_end && (address - f.start) % f.sector != 0) return false;
    if (end > f.start && end < bank_end && (end - f.start) % f.sector != 0) return false;
  }
  const std::vector<std::uint8_t> erased(length, 0xFF);
  return board_.write_memory(address, erased.data(), erased.size());
}

bool BoardTarget::flash_write(std::uint32_t address, const std::uint8_t* in, std::size_t n) {
  if (address < kFlashBase || std::uint64_t(address) + n > std::uint64_t(kFlashBase) + kFlashSize) return false;
  // Programming can only clear bits of erased flash: the result is the AND.
  std::vector<std::uint8_t> cells(n);
  // The current contents are needed for the AND; if they cannot be read, nothing is written.
  if (!board_.read_memory(address, cells.data(), n)) return false;
  // An erased 0xFF cell takes the new byte as it is, while 0xF0 programmed with 0x3C leaves 0x30.
  // Setting bits again takes flash_erase().
  for (std::size_t i = 0; i < n; ++i) cells[i] &= in[i];
  return board_.write_memory(address, cells.data(), n);
}

std::string BoardTarget::memory_map_xml() const {
  std::string x =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
      "<memory-map>\n";
  // snprintf cuts off what does not fit, which would leave malformed XML, so a longer element
  // needs a larger buffer.
  char b[200];
  // The boot alias at 0 shows flash (BOOT0 low); it reads like ROM.
  std::snprintf(b, sizeof b, "<memory type=\"rom\" start=\"0x%x\" length=\"0x%x\"/>\n", kBootAlias, kFlashSize);
  x += b;
  for (const FlashBank& f : kFlashBanks) {
    std::snprintf(b, sizeof b,
                  "<memory type=\"flash\" start=\"0x%x\" length=\"0x%x\"><property name=\"blocksize\">0x%x</property>"
                  "</memory>\n",
                  f.start, f.length, f.sector);
    x += b;
  }
  // SRAM, the peripherals and the private peripheral bus: read and written
  // by address, devices through their models.
  for (auto [start, length] : {std::pair{kSramBase, kSramSize}, std::pair{kPeripheralBase, kPeripheralEnd - kPeripheralBase},
                               std::pair{kPrivateBusBase, kPrivateBusEnd - kPrivateBusBase}}) {
    std::snprintf(b, sizeof b, "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n", start, length);
    x += b;
  }
  x += "</memory-map>\n";
  return x;
}

// Failure replies must start with "no ", because monitor() tells failure from success by that
// prefix alone.
std::string BoardTarget::monitor_registers(const std::vector<std::string>& words) const {
  std::ostringstream o;
  if (words.size() < 2) {
    o << "devices:";
    for (const auto& n : board_.peripheral_names()) o << " " << n;
    o << "\n";
    return o.str();
  }
  // Holds the board's own spelling of the name, which registers() is then given, so the user may
  // type it in any case.
  std::string device;
  for (const auto& n : board_.peripheral_names())
    if (lower(n) == lower(words[1])) device = n;
  if (device.empty()) return "no device named '" + words[1] + "' (monitor registers lists them)\n";
  bool any = false;
  for (const auto& [name, value] : board_.registers(device)) {
    if (words.size() > 2 && lower(name) != lower(words[2])) continue;
    o << device << "_" << name << " = " << hex32(value) << "\n";
    any = true;
  }
  if (!any) return "no register " + device + "_" + words[2] + "\n";
  return o.str();
}

bool BoardTarget::monitor(std::string_view command, std::string& out) {
  std::vector<std::string> words;
  std::istringstream in{std::string(command)};
  for (std::string w; in >> w;) words.push_back(w);
  // An empty command becomes help, so words[0] exists by the time the unknown-command reply uses
  // it.
  const std::string verb = words.empty() ? "help" : lower(words[0]);
  if (verb == "help") {
    out =
        "monitor time                       virtual time, core cycles and instructions\n"
        "monitor reset                      reset the board (devices and core), halted at the reset vector;\n"
        "                                   then 'maintenance flush register-cache' so GDB rereads the registers\n"
        "monitor registers                  the devices whose registers can be listed\n"
        "monitor registers DEVICE [NAME]    a device's registers by their reference-manual names (TIM1, USART1, NVIC, ...)\n";
    return true;
  }
  if (verb == "time") {
    char b[200];
    const CortexM4& c = board_.cpu();
    // The casts make the arguments match %llu on platforms where a 64-bit integer is unsigned
    // long.
    std::snprintf(b, sizeof b, "virtual time %.9f s (%llu ps), %llu core cycles, %llu instructions",
                  double(board_.now()) / double(kPsPerSecond), static_cast<unsigned long long>(board_.now()),
                  static_cast<unsigned long long>(c.cycles()), static_cast<unsigned long long>(c.instructions()));
    out = b;
    return true;
  }
  if (verb == "reset") {
    restart();
    // Read after restart(), so this is the PC the core will start from.
    out = "board reset; halted at the reset vector, PC " + hex32(board_.cpu().get_register(Reg::kPc));
    return true;
  }
  if (verb == "registers" || verb == "reg") {
    out = monitor_registers(words);
    return out.rfind("no ", 0) != 0;
  }
  out = "unknown monitor command '" + words[0] + "' (monitor help lists them)";
  return false;
}

}  // namespace vboard::gdb
