#pragma once
// The virtual board as a GDB target, over the core's debug facilities
// (breakpoints that never modify the image, watchpoints that stop right
// after the access, single steps), with either execution engine.
//
// Memory: flash, SRAM and the boot alias directly; device registers (the
// peripherals, the System Control Space, the DWT) through the models'
// side-effect-free peek, so that a debugger read changes nothing (reading
// USART1 DR does not clear RXNE). A debugger write to a device register is
// a bus write, with the model's side effects, as through a probe.
//
// Time: the board only runs while the debugger lets it; while halted,
// virtual time and every model stand still.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vboard/board.h"
#include "vboard/gdb/server.h"

namespace vboard::gdb {

class BoardTarget : public RunTarget {
 public:
  explicit BoardTarget(Board& board);

  std::optional<std::uint64_t> read_register(unsigned regno) override;
  bool write_register(unsigned regno, std::uint64_t value) override;
  bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t n) override;
  bool write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t n) override;
  bool insert_break(BreakKind kind, std::uint32_t address, std::uint32_t length) override;
  bool remove_break(BreakKind kind, std::uint32_t address, std::uint32_t length) override;
  void remove_all_breaks() override;
  void resume(bool step) override;
  void request_halt() override { halt_requested_ = true; }
  void restart() override;
  bool flash_erase(std::uint32_t address, std::uint32_t length) override;
  bool flash_write(std::uint32_t address, const std::uint8_t* in, std::size_t n) override;
  std::string memory_map_xml() const override;
  bool monitor(std::string_view command, std::string& out) override;
  std::optional<StopReason> run(std::uint64_t until) override;
  std::uint64_t now() const override { return board_.now(); }

 private:
  Peripheral* device_at(std::uint32_t address) const;
  bool read_device_byte(std::uint32_t address, std::uint8_t& out) const;
  void update_breakpoints();
  void update_watchpoints();
  std::string monitor_registers(const std::vector<std::string>& words) const;

  Board& board_;
  std::vector<Peripheral*> devices_;
  std::multiset<std::uint32_t> breakpoints_;  // Z0 and Z1 alike: the core never writes the image
  struct Watch {
    BreakKind kind;
    std::uint32_t address, length;
  };
  std::vector<Watch> watches_;
  bool step_ = false;
  bool halt_requested_ = false;
};

}  // namespace vboard::gdb
