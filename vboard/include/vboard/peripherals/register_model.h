#pragma once
// Common bus behaviour of the STM32F411 peripheral models: access-size and
// alignment checks, byte/half-word lanes merged into 32-bit registers, the
// RCC clock gate, and guest-error reports for everything the bus would not
// accept. Each model only decodes whole 32-bit registers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vboard/board_services.h"
#include "vboard/hex.h"

namespace vboard::periph {

// Access sizes a peripheral accepts (bit n set: 2^n bytes).
enum AccessWidths : std::uint8_t {
  kByte = 1U << 0,
  kHalfWord = 1U << 1,
  kWord = 1U << 2,
  kAnyWidth = kByte | kHalfWord | kWord,
  kHalfOrWord = kHalfWord | kWord,
};

// Bit helpers for register fields.
constexpr std::uint32_t bit(unsigned n) { return 1U << n; }
constexpr std::uint32_t field(std::uint32_t reg, unsigned shift, unsigned width) {
  return (reg >> shift) & ((1U << width) - 1U);
}

// A peripheral's clock: its enable bit in an RCC enable register, held off
// while the same bit of the bus's reset register is set. Without registers
// the peripheral is always clocked.
struct ClockGate {
  const std::uint32_t* enable = nullptr;
  const std::uint32_t* reset = nullptr;
  std::uint32_t mask = 0;
  bool clocked() const { return enable == nullptr || (*enable & ~*reset & mask) != 0; }
};

class RegisterModel : public Peripheral {
 public:
  RegisterModel(const char* name, std::uint32_t base, std::uint32_t size, std::uint8_t widths,
                Scheduler& sched, GuestErrors& errors)
      : sched_(sched), errors_(errors), name_(name), base_(base), size_(size), widths_(widths),
        accepted_(accepted_accesses(widths)) {}

  const char* name() const override { return name_; }
  std::uint32_t base() const override { return base_; }
  std::uint32_t size() const override { return size_; }

  // Every access first runs the lazy events due by now (Scheduler::catch_up):
  // the register, and what a write changes, are those of a board that ran
  // them as events.
  std::uint32_t read(std::uint32_t offset, unsigned size) final;
  // What read() returns, without side effects; nullopt where read() would
  // report a guest error.
  RegisterValue peek(std::uint32_t offset, unsigned size) const final;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) final;

  // The RCC enable bit of this peripheral. While it is off, reads return 0
  // and writes are reported and dropped (the bus interface is not clocked).
  // Read straight from the RCC's registers: every bus access asks.
  void set_clock_gate(const ClockGate& gate) { gate_ = gate; }
  bool clocked() const { return gate_.clocked(); }

 protected:
  // Whole-register access at a 4-byte aligned offset. read_register may have
  // side effects (flags cleared by the read); peek_register must not.
  // Both return nullopt for an offset that holds no register.
  virtual RegisterValue read_register(std::uint32_t offset) = 0;
  virtual RegisterValue peek_register(std::uint32_t offset) const = 0;
  // Returns false for an offset that holds no register.
  virtual bool write_register(std::uint32_t offset, std::uint32_t value) = 0;

  void report(std::uint32_t offset, const std::string& what) {
    errors_.report(base_ + offset, std::string(name_) + ": " + what);
  }
  Picoseconds now() const { return sched_.now(); }

  Scheduler& sched_;
  GuestErrors& errors_;

 private:
  // The size is one the peripheral accepts (bit `size` of widths_ for 1, 2
  // and 4 bytes) and the access is aligned; otherwise a guest error.
  // Reports the access that access_ok() refused.
  void access_error(std::uint32_t offset, unsigned size, const char* kind);
  void unknown_offset(std::uint32_t offset, const char* kind);
  void clock_off_write(std::uint32_t offset);
  // Bit 4 x size + (offset & 3) of accepted_ is set for each size the
  // peripheral accepts at each alignment that suits it: one test per
  // access (every bus access asks).
  static constexpr std::uint32_t accepted_accesses(std::uint8_t widths) {
    std::uint32_t bits = 0;
    for (unsigned size = 1; size <= 4; size *= 2)
      if (widths & size)
        for (unsigned low = 0; low < 4; low += size) bits |= 1U << (4 * size + low);
    return bits;
  }
  bool access_ok(std::uint32_t offset, unsigned size) const {
    return size <= 4 && ((accepted_ >> (4 * size + (offset & 3U))) & 1U) != 0;
  }

  const char* name_;
  std::uint32_t base_;
  std::uint32_t size_;
  std::uint8_t widths_;
  std::uint32_t accepted_;
  ClockGate gate_;
};

// Cancels a pending event (if any) and forgets its id.
inline void cancel_event(Scheduler& s, std::optional<Scheduler::EventId>& id) {
  if (id) s.cancel(*id);
  id.reset();
}

}  // namespace vboard::periph
