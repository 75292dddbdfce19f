#pragma once
// The services a board offers its device models, and the base class of every
// memory-mapped model. The CPU core (Unicorn, the System Control Space and the
// cycle model) and the STM32F411 peripheral models meet only through these
// interfaces.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vboard/scheduler.h"

namespace vboard {

// Guest errors: accesses the firmware makes that the modelled chip would not
// accept or that the board does not model (unknown register offset, wrong
// access size, write to a read-only register, ...). Never silently ignored.
class GuestErrors {
 public:
  struct Entry {
    Picoseconds when;
    std::uint32_t address;  // bus address of the access
    std::uint32_t pc;       // guest PC (start of the translated block)
    std::string what;
  };

  // Set by the core so that models need not know the CPU.
  void set_pc_source(std::function<std::uint32_t()> pc) { pc_ = std::move(pc); }
  void set_time_source(const Scheduler* s) { sched_ = s; }

  // The first kKept errors are kept with their details; later ones are
  // counted (a guest that loops on a bad access would otherwise grow the
  // list by millions of entries a second of virtual time).
  static constexpr std::size_t kKept = 1000;

  void report(std::uint32_t address, std::string what) {
    ++count_;
    if (entries_.size() < kKept) entries_.push_back(Entry{sched_ ? sched_->now() : 0, address, pc_ ? pc_() : 0, std::move(what)});
  }
  const std::vector<Entry>& entries() const { return entries_; }
  // Every error reported, kept or not.
  std::uint64_t count() const { return count_; }
  std::uint64_t dropped() const { return count_ - entries_.size(); }

 private:
  std::vector<Entry> entries_;
  std::uint64_t count_ = 0;
  std::function<std::uint32_t()> pc_;
  const Scheduler* sched_ = nullptr;
};

// What device models use to signal the processor. Implemented by the core's
// NVIC model.
class InterruptController {
 public:
  virtual ~InterruptController() = default;
  // Level of a device interrupt line (IRQ number 0..85 of the STM32F411
  // vector table). STM32 peripheral lines are level-sensitive: the NVIC
  // pends the interrupt while the line is high, and pends it again after
  // exception return if the line is still high.
  virtual void set_irq_level(unsigned irq, bool asserted) = 0;
  // Non-maskable interrupt request (the RCC's clock security system).
  virtual void raise_nmi() = 0;
};

// Clock frequencies as the RCC model currently produces them. Models read
// them when they need them; the callbacks tell interested models (the CPU's
// cycle length, SysTick, TIM1, USART1) that the tree changed at `when`.
class ClockTree {
 public:
  virtual ~ClockTree() = default;
  virtual std::uint64_t sysclk_hz() const = 0;
  virtual std::uint64_t hclk_hz() const = 0;  // core, SysTick, AHB
  virtual std::uint64_t pclk1_hz() const = 0;
  virtual std::uint64_t pclk2_hz() const = 0;  // APB2: TIM1, ADC1, USART1
  // Kernel clock of the timers on APB2: PCLK2 if the APB2 prescaler is 1,
  // otherwise 2 x PCLK2 (RM0383 6.2).
  virtual std::uint64_t apb2_timer_hz() const = 0;

  using Listener = std::function<void(Picoseconds when)>;
  void on_change(Listener l) { listeners_.push_back(std::move(l)); }

 protected:
  void notify_change(Picoseconds when) {
    for (auto& l : listeners_) l(when);
  }

 private:
  std::vector<Listener> listeners_;
};

// A register's value, or none where no register answers. Returned in one
// 64-bit host register: a std::optional<std::uint32_t> result is built in
// memory by two narrow stores and read back by one wide load, which the
// store buffer cannot forward (a stall of about a dozen cycles at every
// device read and peek).
class RegisterValue {
 public:
  constexpr RegisterValue(std::nullopt_t) {}
  constexpr RegisterValue(std::uint32_t value) : bits_(kPresent | value) {}
  constexpr RegisterValue(std::optional<std::uint32_t> value) : bits_(value ? kPresent | *value : 0) {}
  constexpr bool has_value() const { return (bits_ & kPresent) != 0; }
  constexpr explicit operator bool() const { return has_value(); }
  // The value; only where has_value().
  constexpr std::uint32_t operator*() const { return static_cast<std::uint32_t>(bits_); }
  constexpr std::uint32_t value_or(std::uint32_t fallback) const { return has_value() ? **this : fallback; }
  constexpr operator std::optional<std::uint32_t>() const {
    return has_value() ? std::optional<std::uint32_t>(**this) : std::nullopt;
  }
  friend constexpr bool operator==(RegisterValue a, RegisterValue b) { return a.bits_ == b.bits_; }

 private:
  static constexpr std::uint64_t kPresent = std::uint64_t(1) << 32;
  std::uint64_t bits_ = 0;
};

// A memory-mapped device model. Offsets are relative to base(); size is 1, 2
// or 4 bytes. Reads may have side effects (status flags cleared by a read
// sequence), exactly as on the chip.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual const char* name() const = 0;  // reference-manual name: "RCC", "TIM1", ...
  virtual std::uint32_t base() const = 0;
  virtual std::uint32_t size() const = 0;  // bytes of address space decoded
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
  virtual void reset() = 0;
  // The value read(offset, size) would return now, without its side
  // effects; nullopt if the model cannot tell (the core then assumes any
  // read may see a change).
  virtual RegisterValue peek(std::uint32_t /*offset*/, unsigned /*size*/) const { return std::nullopt; }

  // Every modelled register by its reference-manual name with its current
  // value, for register dumps. Must not have side effects.
  virtual std::vector<std::pair<std::string, std::uint32_t>> registers() const = 0;
};

// A pin of a GPIO port, e.g. {'A', 8} for PA8.
struct PinId {
  char port;
  std::uint8_t pin;
  bool operator==(const PinId&) const = default;
  bool operator<(const PinId& o) const { return port != o.port ? port < o.port : pin < o.pin; }
  std::string name() const { return std::string("P") + port + std::to_string(pin); }
};

// How a pin is driven at a given moment.
enum class PinDrive : std::uint8_t {
  kFloating,  // not driven by the chip (input, analog, or an output stage that is off)
  kLow,
  kHigh,
};

// Observer of pin changes (the VCD trace, the inverter model, tests).
// Called with the exact time of the change.
using PinListener = std::function<void(PinId pin, PinDrive drive, Picoseconds when)>;
// The same as an object: a listener called straight, without a
// std::function and the closure around it, at every gate edge.
class PinSink {
 public:
  virtual void on_pin(PinId pin, PinDrive drive, Picoseconds when) = 0;

 protected:
  ~PinSink() = default;
};

// Supplier of analog voltages (volts) for the ADC: asked at the moment a
// channel's sampling window closes.
using AnalogSource = std::function<double(PinId pin, Picoseconds when)>;

}  // namespace vboard
