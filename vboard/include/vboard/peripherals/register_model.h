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

// A peripheral's clock: its bit in a word of the RCC that holds, for each
// bit of a bus, its enable bit and not its reset bit (the clock is held off
// while the reset bit is set). Kept current by the RCC at every write of
// those registers, so that an access tests one word. Without the RCC the
// peripheral is always clocked.
inline constexpr std::uint32_t kAlwaysClocked = 0xFFFFFFFF;
struct ClockGate {
  const std::uint32_t* bits = &kAlwaysClocked;
  std::uint32_t mask = 0xFFFFFFFF;
  bool clocked() const { return (*bits & mask) != 0; }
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
  std::uint32_t read(std::uint32_t offset, unsigned size) override { return read_as(*this, offset, size); }
  // What read() returns, without side effects; nullopt where read() would
  // report a guest error.
  RegisterValue peek(std::uint32_t offset, unsigned size) const override { return peek_as(*this, offset, size); }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    write_as(*this, offset, value, size);
  }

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

  // The bus side of read(), peek() and write() for a model `M`: with M a
  // final class, its register functions are called directly (and inlined
  // where they are defined), without a second virtual call per access.
  // An access with nothing to catch up, of an accepted size and alignment,
  // to a clocked peripheral, takes a path that calls nothing else (the
  // usual one); any other takes the whole sequence out of line.
  bool plain_access(std::uint32_t offset, unsigned size) const {
    return !sched_.may_catch_up(sched_.now()) && access_ok(offset, size) && clocked();
  }
  template <class M>
  static std::uint32_t read_as(M& m, std::uint32_t offset, unsigned size) {
    if (!static_cast<const RegisterModel&>(m).plain_access(offset, size)) [[unlikely]]
      return read_checked(m, offset, size);
    const RegisterValue value = m.read_register(offset & ~3U);
    if (!value) [[unlikely]] {
      static_cast<RegisterModel&>(m).unknown_offset(offset, "read of");
      return 0;
    }
    return lanes(*value, offset, size);
  }
  template <class M>
  static RegisterValue peek_as(const M& m, std::uint32_t offset, unsigned size) {
    if (!static_cast<const RegisterModel&>(m).plain_access(offset, size)) [[unlikely]]
      return peek_checked(m, offset, size);
    const RegisterValue value = m.peek_register(offset & ~3U);
    if (!value) [[unlikely]]
      return std::nullopt;
    return lanes(*value, offset, size);
  }
  template <class M>
  static void write_as(M& m, std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (size != 4 || !static_cast<const RegisterModel&>(m).plain_access(offset, size)) [[unlikely]]
      return write_checked(m, offset, value, size);
    if (!m.write_register(offset & ~3U, value)) [[unlikely]]
      static_cast<RegisterModel&>(m).unknown_offset(offset, "write to");
  }

  // The whole sequence: the lazy events due first, then the checks that
  // report what the bus refuses.
  template <class M>
  [[gnu::noinline]] static std::uint32_t read_checked(M& m, std::uint32_t offset, unsigned size) {
    RegisterModel& r = m;
    r.sched_.catch_up(r.sched_.now());
    if (!r.access_ok(offset, size)) [[unlikely]] {
      r.access_error(offset, size, "read");
      return 0;
    }
    if (!r.clocked()) [[unlikely]]
      return 0;
    const RegisterValue value = m.read_register(offset & ~3U);
    if (!value) [[unlikely]] {
      r.unknown_offset(offset, "read of");
      return 0;
    }
    return lanes(*value, offset, size);
  }
  template <class M>
  [[gnu::noinline]] static RegisterValue peek_checked(const M& m, std::uint32_t offset, unsigned size) {
    const RegisterModel& r = m;
    r.sched_.catch_up(r.sched_.now());
    if (!r.access_ok(offset, size)) [[unlikely]]
      return std::nullopt;
    if (!r.clocked()) [[unlikely]]
      return 0;
    const RegisterValue value = m.peek_register(offset & ~3U);
    if (!value) [[unlikely]]
      return std::nullopt;
    return lanes(*value, offset, size);
  }
  template <class M>
  [[gnu::noinline]] static void write_checked(M& m, std::uint32_t offset, std::uint32_t value, unsigned size) {
    RegisterModel& r = m;
    r.sched_.catch_up(r.sched_.now());
    if (!r.access_ok(offset, size)) [[unlikely]] {
      r.access_error(offset, size, "write");
      return;
    }
    if (!r.clocked()) [[unlikely]] {
      r.clock_off_write(offset);
      return;
    }
    const std::uint32_t reg_offset = offset & ~3U;
    std::uint32_t merged = value;
    if (size != 4) {
      // A narrow write changes only its byte lanes; the others keep the
      // value the register currently reads (without the read's side effects).
      const RegisterValue old = m.peek_register(reg_offset);
      if (!old) [[unlikely]] {
        r.unknown_offset(offset, "write to");
        return;
      }
      const unsigned shift = (offset & 3U) * 8U;
      const std::uint32_t mask = ((1U << (size * 8U)) - 1U) << shift;
      merged = (*old & ~mask) | ((value << shift) & mask);
    }
    if (!m.write_register(reg_offset, merged)) [[unlikely]]
      r.unknown_offset(offset, "write to");
  }

 private:
  // The bytes of a naturally aligned access of `size` bytes at `offset`
  // within the register value, shifted down to bit 0.
  static std::uint32_t lanes(std::uint32_t value, std::uint32_t offset, unsigned size) {
    if (size == 4) return value;
    return (value >> ((offset & 3U) * 8U)) & ((1U << (size * 8U)) - 1U);
  }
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

// The base of a hot model `M` (final, and a friend of this class): its
// accesses reach its register functions without a virtual call. Each
// model's source instantiates it, where those functions are defined.
template <class M>
class RegisterModelOf : public RegisterModel {
 public:
  using RegisterModel::RegisterModel;
  std::uint32_t read(std::uint32_t offset, unsigned size) final;
  RegisterValue peek(std::uint32_t offset, unsigned size) const final;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) final;
};

template <class M>
std::uint32_t RegisterModelOf<M>::read(std::uint32_t offset, unsigned size) {
  return read_as(static_cast<M&>(*this), offset, size);
}
template <class M>
RegisterValue RegisterModelOf<M>::peek(std::uint32_t offset, unsigned size) const {
  return peek_as(static_cast<const M&>(*this), offset, size);
}
template <class M>
void RegisterModelOf<M>::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  write_as(static_cast<M&>(*this), offset, value, size);
}

// Cancels a pending event (if any) and forgets its id.
inline void cancel_event(Scheduler& s, std::optional<Scheduler::EventId>& id) {
  if (id) s.cancel(*id);
  id.reset();
}

}  // namespace vboard::periph
