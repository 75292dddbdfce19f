#pragma once
// The drive firmware image booted on the virtual board, with the
// instruments of a bench around it: a logic analyser on every pin (from
// reset on), the serial terminal's record of the TX line, a record of every
// control step as PA11 shows it (with the compare registers as a debugger
// reads them at the step's end) and the times of exception entries.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pin_trace.h"
#include "vboard/board.h"

namespace systest {

using vboard::kPsPerMs;
using vboard::kPsPerNs;
using vboard::kPsPerUs;

// Path of the image under test (the CMake cache variable FIRMWARE_ELF).
std::string firmware_elf_path();
// Empty when the image exists; otherwise what is missing and how to build it.
std::string missing_firmware_message();

// Times after reset the suites share: main() is reached within kMainLimit;
// the tests of the running firmware start at kRunning; the tests that
// sample the board's state while it runs do so every kPollInterval.
inline constexpr Picoseconds kMainLimit = 5 * kPsPerMs;
inline constexpr Picoseconds kRunning = 12 * kPsPerMs;
inline constexpr Picoseconds kPollInterval = 1 * kPsPerUs;

// Exception numbers of the device interrupts the firmware uses.
inline constexpr unsigned kAdcException = vboard::exception::kFirstIrq + 18;
inline constexpr unsigned kUsart1Exception = vboard::exception::kFirstIrq + 37;

// One control step, from PA11 rising to PA11 falling; the compare registers
// and the angle are read when the pin falls (the step has written them).
struct ControlStep {
  Picoseconds start = 0, end = 0;
  std::uint32_t ccr[3] = {};
  float angle = 0;
};

struct BootOptions {
  vboard::BoardOptions board;
  // SRAM filled with this byte before reset, so that start-up code that
  // fails to initialise memory shows (the board clears SRAM on load).
  std::uint8_t sram_fill = 0xA5;
};

class FirmwareBoard {
 public:
  // Loads the image and resets the board; the core has not run yet.
  explicit FirmwareBoard(BootOptions options = {});
  FirmwareBoard(const FirmwareBoard&) = delete;
  FirmwareBoard& operator=(const FirmwareBoard&) = delete;

  vboard::Board& board() { return board_; }
  const vboard::Board& board() const { return board_; }
  const PinTrace& pins() const { return pins_; }
  const std::vector<ControlStep>& steps() const { return steps_; }
  const std::vector<Picoseconds>& entries(unsigned exception) const;
  void on_exception_entry(unsigned exception, std::function<void(Picoseconds)> f);

  Picoseconds now() const { return board_.now(); }
  void run_until(Picoseconds t) { board_.run_until(t); }
  void run_for(Picoseconds d) { board_.run_for(d); }
  // Runs in small steps until `done` holds after one of them; false if
  // `limit` is reached first.
  bool run_until(const std::function<bool()>& done, Picoseconds step, Picoseconds limit);
  // Stops with the core about to execute `address` (function symbols may
  // carry the Thumb bit); false if `limit` is reached first.
  bool run_to_address(std::uint32_t address, Picoseconds limit);
  // Runs until `count` control steps have ended.
  bool run_to_step(std::size_t count, Picoseconds limit);

  std::uint32_t function_address(const std::string& name) const;
  bool pc_in(const std::string& function) const;
  std::uint32_t symbol_address(const std::string& name) const;
  std::uint32_t symbol_size(const std::string& name) const;
  std::vector<std::uint8_t> read_bytes(std::uint32_t address, std::size_t n) const;
  float read_float(const std::string& name) const;
  std::uint32_t read_u32(const std::string& name) const;
  std::uint8_t read_u8(const std::string& name) const;
  void write_float(const std::string& name, float value);

  // A register by its reference-manual name; fails the test if unknown.
  std::uint32_t reg(const std::string& peripheral, const std::string& name) const;

  // Calls `sample` at `interval` steps of virtual time from now until `until`.
  void poll(Picoseconds interval, Picoseconds until, std::function<void(Picoseconds)> sample);

 private:
  void schedule_poll(Picoseconds at, Picoseconds interval, Picoseconds until,
                     std::shared_ptr<std::function<void(Picoseconds)>> sample);

  vboard::Board board_;
  PinTrace pins_;
  std::vector<ControlStep> steps_;
  std::map<unsigned, std::vector<Picoseconds>> entries_;
  std::map<unsigned, std::vector<std::function<void(Picoseconds)>>> entry_listeners_;
};

// One register field group as the reference manual encodes it: the bits of
// `mask` in `peripheral`.`reg` must read `expected`.
struct RegisterExpectation {
  const char* peripheral;
  const char* reg;
  std::uint32_t mask;
  std::uint32_t expected;
  const char* meaning;
};
void expect_registers(const FirmwareBoard& fw, const std::vector<RegisterExpectation>& table);

// Sense voltage that the 12-bit converter (3.3 V reference) reads as `count`.
double sense_volts_for_count(unsigned count);

}  // namespace systest
