#pragma once
// General-purpose I/O ports (RM0383 section 8) and the alternate-function
// routing between the ports and the modelled peripherals.
//
// Pin drive: input and analog pins are not driven (kFloating); an output
// drives ODR (open-drain: only low); an alternate-function pin drives the
// level of the routed peripheral signal (open-drain: only low). A pin in
// alternate-function mode whose function no model drives, or an input
// function such as USART1_RX, is floating. Pull-up/down resistors are weak
// and do not count as drive; they decide IDR of an undriven pin.
//
// IDR: the driven level; for an undriven pin the external level (the RX
// injector, tests), else the pull (up 1, down 0), else 0. Analog pins read 0
// (their Schmitt trigger is off).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vboard/peripherals/register_model.h"

namespace vboard::periph {

// Peripheral signals that can be routed to a pin.
enum class AfSignal : std::uint8_t {
  kNone,
  kTim1Ch1,
  kTim1Ch2,
  kTim1Ch3,
  kTim1Ch4,
  kTim1Ch1N,
  kTim1Ch2N,
  kTim1Ch3N,
  kUsart1Tx,
  kUsart1Rx,  // input function: the pin is not driven
  kCount,
};

// The STM32F411 datasheet alternate-function table, restricted to the
// signals of the modelled peripherals: AF1 TIM1, AF7 USART1.
AfSignal alternate_function(char port, unsigned pin, unsigned af);

class Gpio;

// A signal whose level a model computes when asked instead of announcing
// every change (USART1 TX while no pin listener watches its pin).
class DeferredSignal {
 public:
  virtual ~DeferredSignal() = default;
  virtual PinDrive level_now() const = 0;
};

// Current level of every peripheral output signal; the ports read it.
class SignalBus {
 public:
  SignalBus() {
    levels_.fill(PinDrive::kFloating);
    deferred_.fill(nullptr);
  }
  PinDrive level(AfSignal s) const {
    const unsigned i = static_cast<unsigned>(s);
    return deferred_[i] ? deferred_[i]->level_now() : levels_[i];
  }
  bool deferred(AfSignal s) const { return deferred_[static_cast<unsigned>(s)] != nullptr; }
  // A model changed an output signal at `when`: every port that routes it
  // updates its pins.
  void drive(AfSignal s, PinDrive level, Picoseconds when);
  // The same without announcing it: the caller brings the pins that route
  // `s` up to date itself (Gpio::take_signal).
  void set_quiet(AfSignal s, PinDrive level) { levels_[static_cast<unsigned>(s)] = level; }
  // From now on the level of `s` comes from `source` and its changes are
  // not announced: the ports compute the pins that route it when read.
  void defer(AfSignal s, const DeferredSignal* source) {
    deferred_[static_cast<unsigned>(s)] = source;
    if (source) deferred_bits_ |= 1U << static_cast<unsigned>(s);
    else deferred_bits_ &= ~(1U << static_cast<unsigned>(s));
  }
  // Bit s: signal s is deferred.
  std::uint32_t deferred_bits() const { return deferred_bits_; }
  // Back to announced changes, with the stored level `level` at `when`;
  // every port re-evaluates the pins that route `s`.
  void undefer(AfSignal s, PinDrive level, Picoseconds when);
  void attach(Gpio* port) { ports_.push_back(port); }
  void reset() {
    levels_.fill(PinDrive::kFloating);
    deferred_.fill(nullptr);
    deferred_bits_ = 0;
  }

 private:
  std::array<PinDrive, static_cast<unsigned>(AfSignal::kCount)> levels_{};
  std::array<const DeferredSignal*, static_cast<unsigned>(AfSignal::kCount)> deferred_{};
  std::uint32_t deferred_bits_ = 0;
  std::vector<Gpio*> ports_;
};

class Gpio final : public RegisterModelOf<Gpio> {
  friend class RegisterModel;

 public:
  static constexpr std::uint32_t kBaseA = 0x40020000, kBaseB = 0x40020400, kBaseC = 0x40020800,
                                 kBaseH = 0x40021C00;
  static constexpr std::uint32_t kMODER = 0x00, kOTYPER = 0x04, kOSPEEDR = 0x08, kPUPDR = 0x0C, kIDR = 0x10,
                                 kODR = 0x14, kBSRR = 0x18, kLCKR = 0x1C, kAFRL = 0x20, kAFRH = 0x24;
  static constexpr unsigned kPins = 16;
  static constexpr std::uint32_t kModeInput = 0b00, kModeOutput = 0b01, kModeAlternate = 0b10, kModeAnalog = 0b11;
  static constexpr std::uint32_t kPullUp = 0b01, kPullDown = 0b10;
  static constexpr std::uint32_t kLCKK = bit(16);

  Gpio(char port, Scheduler& sched, GuestErrors& errors, SignalBus& signals);

  void reset() override;
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override;

  char port() const { return port_; }
  // Computed for a pin that routes a deferred signal (its changes are not
  // announced), else the level last announced.
  PinDrive drive(unsigned pin) const { return signals_.deferred(routed_[pin]) ? compute(pin) : drive_[pin]; }
  bool input_level(unsigned pin) const;
  unsigned mode(unsigned pin) const { return field(moder_, 2 * pin, 2); }
  AfSignal routed_signal(unsigned pin) const { return routed_[pin]; }

  // Level applied from outside the chip (nullopt: nothing external drives).
  void set_external(unsigned pin, std::optional<bool> level) { external_[pin] = level; }
  void on_change(PinListener l) { listener_ = std::move(l); }
  // The pins whose changes the listener wants (bit n: pin n; all by
  // default): a change of any other pin is not passed on.
  void set_listened_pins(std::uint16_t pins) { listened_ = pins; }
  // Called after MODER, AFRL or AFRH changed which signal a pin routes.
  void on_routing_change(std::function<void()> f) { routing_listener_ = std::move(f); }
  // Re-evaluates the pins that route `s`.
  void signal_changed(AfSignal s, Picoseconds when);
  // `pin` routes a signal whose level became `level` without an
  // announcement (SignalBus::set_quiet): the pin's drive follows (open drain
  // counted) and nothing is notified. True if the drive changed.
  bool take_signal(unsigned pin, PinDrive level) {
    const PinDrive d = (otyper_ & bit(pin)) && level == PinDrive::kHigh ? PinDrive::kFloating : level;
    if (d == drive_[pin]) return false;
    drive_[pin] = d;
    return true;
  }

 protected:
  RegisterValue read_register(std::uint32_t offset) override;
  RegisterValue peek_register(std::uint32_t offset) const override;
  bool write_register(std::uint32_t offset, std::uint32_t value) override;

 private:
  PinDrive compute(unsigned pin) const;
  // compute(), inline in the port's own refreshes (one per ODR or BSRR write).
  PinDrive compute_here(unsigned pin) const;
  void update_routing();
  // Re-evaluates `pins` (a mask), telling the listener of each change.
  void refresh(Picoseconds when, std::uint32_t pins = (1U << kPins) - 1U);
  std::uint32_t idr() const;
  // Keeps the bits of locked pins of a configuration register.
  std::uint32_t respect_lock(std::uint32_t old, std::uint32_t value, unsigned bits_per_pin,
                             unsigned first_pin) const;
  void write_lckr(std::uint32_t value);

  char port_;
  SignalBus& signals_;
  std::uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, lckr_ = 0, afrl_ = 0, afrh_ = 0;
  unsigned lock_step_ = 0;       // position in the LCKR key sequence
  std::uint32_t lock_pins_ = 0;  // LCKy bits of the sequence in progress
  std::array<PinDrive, kPins> drive_{};
  std::array<AfSignal, kPins> routed_{};  // from MODER and AFRL/AFRH
  std::uint32_t output_pins_ = 0, routing_pins_ = 0;  // pins in output mode; pins that route a signal
  std::array<std::uint16_t, static_cast<unsigned>(AfSignal::kCount)> routed_pins_{};  // pins routing each signal
  std::array<std::optional<bool>, kPins> external_{};
  PinListener listener_;
  std::uint16_t listened_ = 0xFFFF;
  std::function<void()> routing_listener_;
};

extern template class RegisterModelOf<Gpio>;

}  // namespace vboard::periph
