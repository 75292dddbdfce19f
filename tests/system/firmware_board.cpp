/*
 * Boots a firmware image on the virtual board and records what it does while virtual time
 * advances. The constructor hooks pin changes and exception entries; these callbacks fill the pin
 * trace, the control steps and the entry times that the run functions and the tests then read.
 * Symbol lookups turn names into addresses for the memory reads, the program counter checks and
 * the angle captured at the end of each step. Nothing is recorded until the caller runs the board
 * past the reset.
 */
#include "firmware_board.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace systest {
namespace {
constexpr std::uint32_t kThumbBit = 1;
constexpr std::uint32_t kSramBase = 0x20000000;
constexpr std::size_t kSramSize = 128 * 1024;
constexpr double kAdcReferenceVolts = 3.3;
constexpr double kAdcFullScale = 4095.0;
// Run steps of at most one core clock at 16 MHz: the core stops at the next
// block boundary, so a stepped run sees every block start.
constexpr Picoseconds kStep = 62500;
}  // namespace

// SYSTEM_TEST_IMAGE runs the same suite on another image (the build of the
// control step with the literal arithmetic, which must behave the same).
std::string firmware_elf_path() {
  const char* other = std::getenv("SYSTEM_TEST_IMAGE");
  // A variable that is set but empty counts as unset, so the built-in path is used.
  return other != nullptr && *other != '\0' ? other : FIRMWARE_ELF_PATH;
}

std::string missing_firmware_message() {
  const std::string path = firmware_elf_path();
  if (std::filesystem::exists(path)) return {};
  return "firmware image " + path +
         " does not exist: build it first (cmake --preset firmware && cmake --build --preset firmware) "
         "or point the CMake cache variable FIRMWARE_ELF at it";
}

// Full scale is the highest count, not the number of counts: 4095 gives 3.3 V and 2048 gives about
// 1.6504 V.
double sense_volts_for_count(unsigned count) { return count * kAdcReferenceVolts / kAdcFullScale; }

FirmwareBoard::FirmwareBoard(BootOptions options) : board_(options.board) {
  const std::string missing = missing_firmware_message();
  if (!missing.empty()) throw std::runtime_error(missing);
  // Both hooks are installed before the reset below, so they are in place for whatever it
  // triggers.
  board_.on_pin_change([this](PinId p, PinDrive d, Picoseconds t) {
    pins_.record(p, d, t);
    if (p == kPA11 && d == PinDrive::kHigh) {
      // An end of 0 marks a step as still open. A falling edge with no open step, such as the pin
      // first being driven low, is therefore ignored.
      steps_.push_back(ControlStep{t, 0, {}, 0});
    } else if (p == kPA11 && d == PinDrive::kLow && !steps_.empty() && steps_.back().end == 0) {
      ControlStep& s = steps_.back();
      s.end = t;
      s.ccr[0] = reg("TIM1", "CCR1");
      s.ccr[1] = reg("TIM1", "CCR2");
      s.ccr[2] = reg("TIM1", "CCR3");
      s.angle = read_float("angle");
    }
  });
  board_.cpu().on_exception_entry([this](unsigned exc, Picoseconds t) {
    entries_[exc].push_back(t);
    const auto it = entry_listeners_.find(exc);
    // The time is stored before the listeners run, so a listener that calls entries() already sees
    // this entry.
    if (it != entry_listeners_.end())
      for (auto& f : it->second) f(t);
  });
  board_.load_elf(firmware_elf_path());
  // The fill has to follow the load, which clears SRAM, and precede the reset.
  const std::vector<std::uint8_t> fill(kSramSize, options.sram_fill);
  board_.write_memory(kSramBase, fill.data(), fill.size());
  board_.reset();
}

const std::vector<Picoseconds>& FirmwareBoard::entries(unsigned exception) const {
  // Static, so the returned reference stays valid. It also stays empty: call again after the first
  // entry rather than keeping it.
  static const std::vector<Picoseconds> none;
  const auto it = entries_.find(exception);
  return it == entries_.end() ? none : it->second;
}

void FirmwareBoard::on_exception_entry(unsigned exception, std::function<void(Picoseconds)> f) {
  entry_listeners_[exception].push_back(std::move(f));
}

bool FirmwareBoard::run_until(const std::function<bool()>& done, Picoseconds step, Picoseconds limit) {
  // The condition is tested before time advances, so one that already holds succeeds even at or
  // past the limit.
  while (!done()) {
    if (board_.now() >= limit) return false;
    board_.run_until(std::min(limit, board_.now() + step));
  }
  return true;
}

bool FirmwareBoard::run_to_address(std::uint32_t address, Picoseconds limit) {
  const std::uint32_t target = address & ~kThumbBit;
  return run_until([&] { return (board_.cpu().state().pc & ~kThumbBit) == target; }, kStep, limit);
}

bool FirmwareBoard::run_to_step(std::size_t count, Picoseconds limit) {
  // Steps count from reset, not from this call, and count starts at 1. The check comes every 10
  // us, so the core may be well past the step's end on return.
  return run_until([&] { return steps_.size() >= count && steps_[count - 1].end != 0; }, 10 * kPsPerUs, limit);
}

std::uint32_t FirmwareBoard::function_address(const std::string& name) const {
  return symbol_address(name) & ~kThumbBit;
}

bool FirmwareBoard::pc_in(const std::string& function) const {
  const std::uint32_t pc = board_.cpu().state().pc & ~kThumbBit;
  const std::uint32_t start = function_address(function);
  // A symbol of size 0 is treated as 2 bytes, one Thumb halfword, so its first instruction still
  // matches.
  return pc >= start && pc < start + std::max<std::uint32_t>(symbol_size(function), 2);
}

std::uint32_t FirmwareBoard::symbol_address(const std::string& name) const {
  const auto s = board_.symbol(name);
  if (!s) throw std::invalid_argument("no symbol '" + name + "' in " + firmware_elf_path());
  return s->address;
}

std::uint32_t FirmwareBoard::symbol_size(const std::string& name) const {
  const auto s = board_.symbol(name);
  if (!s) throw std::invalid_argument("no symbol '" + name + "' in " + firmware_elf_path());
  return s->size;
}

std::vector<std::uint8_t> FirmwareBoard::read_bytes(std::uint32_t address, std::size_t n) const {
  std::vector<std::uint8_t> out(n);
  if (!board_.read_memory(address, out.data(), n)) throw std::invalid_argument("memory read outside flash/SRAM");
  return out;
}

float FirmwareBoard::read_float(const std::string& name) const {
  float f;
  const auto b = read_bytes(symbol_address(name), sizeof f);
  std::memcpy(&f, b.data(), sizeof f);
  return f;
}

std::uint32_t FirmwareBoard::read_u32(const std::string& name) const {
  std::uint32_t v;
  const auto b = read_bytes(symbol_address(name), sizeof v);
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

std::uint8_t FirmwareBoard::read_u8(const std::string& name) const { return read_bytes(symbol_address(name), 1)[0]; }

void FirmwareBoard::write_float(const std::string& name, float value) {
  board_.write_memory(symbol_address(name), &value, sizeof value);
}

std::uint32_t FirmwareBoard::reg(const std::string& peripheral, const std::string& name) const {
  const auto v = board_.peek_register(peripheral, name);
  if (!v) {
    // This failure is non-fatal: the test goes on with the value 0.
    ADD_FAILURE() << "the board has no register " << peripheral << "." << name;
    return 0;
  }
  return *v;
}

void FirmwareBoard::poll(Picoseconds interval, Picoseconds until, std::function<void(Picoseconds)> sample) {
  // The callable is shared by all the scheduled events, so state it holds carries over from sample
  // to sample.
  schedule_poll(board_.now(), interval, until, std::make_shared<std::function<void(Picoseconds)>>(std::move(sample)));
}

void FirmwareBoard::schedule_poll(Picoseconds at, Picoseconds interval, Picoseconds until,
                                  std::shared_ptr<std::function<void(Picoseconds)>> sample) {
  // The end is inclusive: from 0 with interval 10, until 20 samples at 0, 10 and 20, and until 25
  // gives the same three.
  if (at > until) return;
  board_.scheduler().at(at, [this, interval, until, sample](Picoseconds when) {
    (*sample)(when);
    schedule_poll(when + interval, interval, until, sample);
  });
}

void expect_registers(const FirmwareBoard& fw, const std::vector<RegisterExpectation>& table) {
  for (const auto& e : table) {
    const std::uint32_t value = fw.reg(e.peripheral, e.reg);
    // Only the value read is masked, so an expected bit outside the mask can never match. A
    // mismatch doesn't stop the loop, and the remaining rows are still checked.
    EXPECT_EQ(value & e.mask, e.expected)
        << e.peripheral << "." << e.reg << " (" << e.meaning << "): read 0x" << std::hex << value << ", mask 0x"
        << e.mask << ", expected 0x" << e.expected;
  }
}

}  // namespace systest
