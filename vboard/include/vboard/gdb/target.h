#pragma once
// What the GDB server needs of the thing it debugs. The board implements it
// over the virtual Cortex-M4 (board_target.h); the protocol tests use a
// small fake.
//
// Register numbers are those of the target description (target_description.h):
// 0-15 R0-R15, 16 xPSR, 17-22 MSP, PSP, PRIMASK, BASEPRI, FAULTMASK,
// CONTROL, 23-38 D0-D15 (64 bits: S2n+1:S2n), 39 FPSCR.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::gdb {

enum class BreakKind : std::uint8_t {
  kSoftware = 0,  // Z0: never written into the image; the core stops before the address
  kHardware = 1,  // Z1
  kWrite = 2,     // Z2: stop after an instruction that writes the range
  kRead = 3,      // Z3: ... reads it
  kAccess = 4,    // Z4: ... reads or writes it
};

struct StopReason {
  enum class Kind : std::uint8_t {
    kHalted,      // a step completed, a halt request or the reset state (SIGTRAP)
    kInterrupted, // the client's interrupt request (SIGINT)
    kBreakpoint,  // Z0/Z1 address reached (SIGTRAP)
    kWatchpoint,  // Z2/Z3/Z4 range accessed (SIGTRAP)
    kFault,       // the core locked up (SIGSEGV)
    kExited,      // the run reached its end (W00)
  };
  Kind kind = Kind::kHalted;
  BreakKind watch = BreakKind::kWrite;  // for kWatchpoint
  bool software = true;                 // for kBreakpoint: Z0 (true) or Z1
  std::uint32_t address = 0;            // watched address accessed
};

class Target {
 public:
  virtual ~Target() = default;

  virtual std::optional<std::uint64_t> read_register(unsigned regno) = 0;
  virtual bool write_register(unsigned regno, std::uint64_t value) = 0;
  // All `n` bytes or nothing; device registers are read without side effects.
  virtual bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t n) = 0;
  virtual bool write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t n) = 0;

  // false if the kind or address cannot be watched.
  virtual bool insert_break(BreakKind kind, std::uint32_t address, std::uint32_t length) = 0;
  virtual bool remove_break(BreakKind kind, std::uint32_t address, std::uint32_t length) = 0;
  virtual void remove_all_breaks() = 0;

  // Starts running (or one instruction). The server's driver then runs the
  // target until it reports a stop (BoardTarget::run_slice).
  virtual void resume(bool step) = 0;
  virtual void request_halt() = 0;
  // Reset to the reset vector, halted.
  virtual void restart() = 0;

  // Flash programming (GDB's load): erases [address, address + length),
  // which must cover whole sectors of the memory map's flash; false if not.
  virtual bool flash_erase(std::uint32_t address, std::uint32_t length) = 0;
  // Programs bytes into erased flash; false outside flash.
  virtual bool flash_write(std::uint32_t address, const std::uint8_t* in, std::size_t n) = 0;

  virtual std::string memory_map_xml() const = 0;
  // A `monitor` command; appends its output to `out`; false if unknown.
  virtual bool monitor(std::string_view command, std::string& out) = 0;
};

}  // namespace vboard::gdb
