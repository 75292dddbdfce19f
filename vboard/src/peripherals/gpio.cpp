/*
 * Emulates a GPIO port: guest writes change the pin configuration, from which the port derives
 * what each pin drives. Peripheral outputs arrive through a signal bus shared by the ports, and a
 * routing table rebuilt on mode or function changes says which pins carry which signal. Drives are
 * cached per pin, so listeners hear only of real changes. Input levels are worked out on demand
 * from the pin's own drive, the outside level and the pull-up.
 */
#include "vboard/peripherals/gpio.h"

namespace vboard::periph {
namespace {

struct PortReset {
  std::uint32_t moder, ospeedr, pupdr;
};
// RM0383 8.4: port A keeps PA13..PA15 in the debug function, port B PB3/PB4.
PortReset reset_values(char port) {
  switch (port) {
    case 'A': return {0xA8000000, 0x0C000000, 0x64000000};
    case 'B': return {0x00000280, 0x000000C0, 0x00000100};
    default: return {0, 0, 0};
  }
}

std::uint32_t port_base(char port) {
  switch (port) {
    case 'A': return Gpio::kBaseA;
    case 'B': return Gpio::kBaseB;
    case 'C': return Gpio::kBaseC;
    default: return Gpio::kBaseH;
  }
}

const char* port_name(char port) {
  switch (port) {
    case 'A': return "GPIOA";
    case 'B': return "GPIOB";
    case 'C': return "GPIOC";
    default: return "GPIOH";
  }
}

constexpr unsigned kAfTim1 = 1;
constexpr unsigned kAfUsart1 = 7;

}  // namespace

AfSignal alternate_function(char port, unsigned pin, unsigned af) {
  struct Entry {
    char port;
    unsigned pin, af;
    AfSignal signal;
  };
  // One signal may appear on several pins, such as TIM1 CH1N on PA7 and PB13, and one pin may
  // carry different signals by function number. A combination not listed gives kNone, which leaves
  // the pin floating.
  static constexpr Entry kTable[] = {
      {'A', 7, kAfTim1, AfSignal::kTim1Ch1N},   {'A', 8, kAfTim1, AfSignal::kTim1Ch1},
      {'A', 9, kAfTim1, AfSignal::kTim1Ch2},    {'A', 10, kAfTim1, AfSignal::kTim1Ch3},
      {'A', 11, kAfTim1, AfSignal::kTim1Ch4},   {'B', 0, kAfTim1, AfSignal::kTim1Ch2N},
      {'B', 1, kAfTim1, AfSignal::kTim1Ch3N},   {'B', 13, kAfTim1, AfSignal::kTim1Ch1N},
      {'B', 14, kAfTim1, AfSignal::kTim1Ch2N},  {'B', 15, kAfTim1, AfSignal::kTim1Ch3N},
      {'A', 9, kAfUsart1, AfSignal::kUsart1Tx}, {'A', 15, kAfUsart1, AfSignal::kUsart1Tx},
      {'B', 6, kAfUsart1, AfSignal::kUsart1Tx}, {'A', 10, kAfUsart1, AfSignal::kUsart1Rx},
      {'B', 3, kAfUsart1, AfSignal::kUsart1Rx}, {'B', 7, kAfUsart1, AfSignal::kUsart1Rx},
  };
  for (const Entry& e : kTable)
    if (e.port == port && e.pin == pin && e.af == af) return e.signal;
  return AfSignal::kNone;
}

void SignalBus::drive(AfSignal s, PinDrive level, Picoseconds when) {
  auto& cur = levels_[static_cast<unsigned>(s)];
  if (cur == level) return;
  // Stored before the ports are told, because they read the level back from the bus.
  cur = level;
  for (Gpio* p : ports_) p->signal_changed(s, when);
}

void SignalBus::undefer(AfSignal s, PinDrive level, Picoseconds when) {
  const unsigned i = static_cast<unsigned>(s);
  if (!deferred_[i]) return;
  deferred_[i] = nullptr;
  // The bit mask mirrors the deferred_ entries and has to be cleared together with them.
  deferred_bits_ &= ~(1U << i);
  levels_[i] = level;
  // The ports are told even if the stored level is the same, since each pin compares with its own
  // cached drive and ignores what has not changed.
  for (Gpio* p : ports_) p->signal_changed(s, when);
}

Gpio::Gpio(char port, Scheduler& sched, GuestErrors& errors, SignalBus& signals)
    : RegisterModelOf(port_name(port), port_base(port), 0x400, kAnyWidth, sched, errors), port_(port),
      signals_(signals) {
  // Must precede reset(), whose refresh compares new drives with these values.
  drive_.fill(PinDrive::kFloating);
  signals_.attach(this);
  reset();
}

void Gpio::reset() {
  const PortReset r = reset_values(port_);
  moder_ = r.moder;
  ospeedr_ = r.ospeedr;
  pupdr_ = r.pupdr;
  otyper_ = odr_ = lckr_ = afrl_ = afrh_ = 0;
  lock_step_ = 0;
  lock_pins_ = 0;
  // Routing comes before the refresh, which needs it to find the signal of each alternate-function
  // pin.
  update_routing();
  refresh(sched_.now());
  if (routing_listener_) routing_listener_();
}

std::vector<std::pair<std::string, std::uint32_t>> Gpio::registers() const {
  return {{"MODER", moder_}, {"OTYPER", otyper_}, {"OSPEEDR", ospeedr_}, {"PUPDR", pupdr_},
          {"IDR", idr()},    {"ODR", odr_},       {"BSRR", 0},           {"LCKR", lckr_},
          {"AFRL", afrl_},   {"AFRH", afrh_}};
}

void Gpio::update_routing() {
  // Everything is rebuilt from zero, so pins that left a signal do not linger. routed_pins_ is the
  // inverse of routed_: for each signal, the mask of pins carrying it.
  routed_pins_.fill(0);
  output_pins_ = routing_pins_ = 0;
  for (unsigned pin = 0; pin < kPins; ++pin) {
    // Four bits per pin, eight pins per register: pin 9 uses AFRH bits 4 to 7.
    const unsigned af = pin < 8 ? field(afrl_, 4 * pin, 4) : field(afrh_, 4 * (pin - 8), 4);
    routed_[pin] = mode(pin) == kModeAlternate ? alternate_function(port_, pin, af) : AfSignal::kNone;
    // Pins without a signal are collected under kNone, so that entry must not be taken for a real
    // signal's pins.
    routed_pins_[static_cast<unsigned>(routed_[pin])] |= static_cast<std::uint16_t>(1U << pin);
    if (mode(pin) == kModeOutput) output_pins_ |= bit(pin);
    if (routed_[pin] != AfSignal::kNone) routing_pins_ |= bit(pin);
  }
}

inline PinDrive Gpio::compute_here(unsigned pin) const {
  PinDrive d = PinDrive::kFloating;
  switch (mode(pin)) {
    case kModeOutput: d = (odr_ & bit(pin)) ? PinDrive::kHigh : PinDrive::kLow; break;
    case kModeAlternate: {
      const AfSignal s = routed_[pin];
      if (s != AfSignal::kNone) d = signals_.level(s);
      break;
    }
    default: return PinDrive::kFloating;
  }
  // An open-drain pin can only pull low; a high leaves it floating, for alternate functions as
  // well as plain outputs.
  if ((otyper_ & bit(pin)) && d == PinDrive::kHigh) d = PinDrive::kFloating;  // open drain
  return d;
}

PinDrive Gpio::compute(unsigned pin) const { return compute_here(pin); }

inline void Gpio::refresh(Picoseconds when, std::uint32_t pins) {
  // Each round handles the lowest set bit and then clears it: mask 0b1010 visits pin 1, then pin
  // 3.
  for (; pins != 0; pins &= pins - 1) {
    const unsigned pin = static_cast<unsigned>(__builtin_ctz(pins));
    const PinDrive d = compute_here(pin);
    if (d == drive_[pin]) continue;
    // The cache is updated for pins nobody listens to as well, and before the call, so a listener
    // reading the pin sees its new drive.
    drive_[pin] = d;
    if (listener_ && (listened_ & bit(pin))) listener_(PinId{port_, static_cast<std::uint8_t>(pin)}, d, when);
  }
}

void Gpio::signal_changed(AfSignal s, Picoseconds when) {
  // Only pins routed to this signal are recomputed, which keeps frequent signal edges cheap.
  for (unsigned pins = routed_pins_[static_cast<unsigned>(s)]; pins != 0; pins &= pins - 1) {
    const unsigned pin = static_cast<unsigned>(__builtin_ctz(pins));
    const PinDrive d = compute_here(pin);
    if (d == drive_[pin]) continue;
    drive_[pin] = d;
    if (listener_ && (listened_ & bit(pin))) listener_(PinId{port_, static_cast<std::uint8_t>(pin)}, d, when);
  }
}

bool Gpio::input_level(unsigned pin) const {
  // The sources are tried by strength: the pin's own drive, then an outside level, then the
  // pull-up. An analog pin reads low regardless, and a floating one without pull-up reads low too.
  if (mode(pin) == kModeAnalog) return false;
  switch (drive(pin)) {
    case PinDrive::kHigh: return true;
    case PinDrive::kLow: return false;
    case PinDrive::kFloating: break;
  }
  if (external_[pin]) return *external_[pin];
  return field(pupdr_, 2 * pin, 2) == kPullUp;
}

std::uint32_t Gpio::idr() const {
  std::uint32_t v = 0;
  for (unsigned pin = 0; pin < kPins; ++pin)
    if (input_level(pin)) v |= bit(pin);
  return v;
}

RegisterValue Gpio::peek_register(std::uint32_t offset) const {
  switch (offset) {
    case kMODER: return moder_;
    case kOTYPER: return otyper_;
    case kOSPEEDR: return ospeedr_;
    case kPUPDR: return pupdr_;
    case kIDR: return idr();
    case kODR: return odr_;
    case kBSRR: return 0;  // write-only
    case kLCKR: return lckr_;
    case kAFRL: return afrl_;
    case kAFRH: return afrh_;
    default: return std::nullopt;
  }
}

RegisterValue Gpio::read_register(std::uint32_t offset) {
  // Step 3 is the finished lock and is left alone. peek_register() does not touch the sequence.
  if (offset == kLCKR && lock_step_ != 0 && lock_step_ != 3) lock_step_ = 0;  // a read breaks the key sequence
  return peek_register(offset);
}

std::uint32_t Gpio::respect_lock(std::uint32_t old, std::uint32_t value, unsigned bits_per_pin,
                                 unsigned first_pin) const {
  if (!(lckr_ & kLCKK)) return value;
  std::uint32_t keep = 0;
  const unsigned pins_here = 32 / bits_per_pin;
  // Builds a mask over the fields of locked pins, which keep their old bits. With 2 bits per pin,
  // locked pin 3 protects 0xC0; in AFRH, where the first pin is 8, locked pin 9 protects 0xF0.
  for (unsigned i = 0; i < pins_here; ++i)
    if (lckr_ & bit(first_pin + i)) keep |= ((1U << bits_per_pin) - 1U) << (i * bits_per_pin);
  return (old & keep) | (value & ~keep);
}

void Gpio::write_lckr(std::uint32_t value) {
  // RM0383 8.4.8: write LCKK=1, write LCKK=0, write LCKK=1, each with the
  // same LCKy bits; the port configuration is then frozen until reset.
  if (lckr_ & kLCKK) return;
  const std::uint32_t pins = value & 0xFFFFU;
  const bool key = value & kLCKK;
  // Locking pin 3 takes LCKK|8, then 8, then LCKK|8, which moves the step through 1, 2 and 3.
  // Different pin bits start over, and this write counts as the first step if it carries the key.
  if (lock_step_ == 0 || pins != lock_pins_) {
    lock_step_ = key ? 1 : 0;
    lock_pins_ = pins;
  } else if (lock_step_ == 1 && !key) {
    lock_step_ = 2;
  } else if (lock_step_ == 2 && key) {
    lock_step_ = 3;
    lckr_ = kLCKK | pins;
    return;
  } else {
    // Right pins but wrong key phase: a write with the key counts as a new first step, one without
    // it returns to the beginning.
    lock_step_ = key ? 1 : 0;
  }
  // The pin bits are readable before the lock is complete, but have no effect, as respect_lock()
  // looks for LCKK first.
  lckr_ = pins;
}

bool Gpio::write_register(std::uint32_t offset, std::uint32_t value) {
  const std::uint32_t old_odr = odr_;
  switch (offset) {
    case kMODER: moder_ = respect_lock(moder_, value, 2, 0); break;
    case kOTYPER: otyper_ = respect_lock(otyper_, value & 0xFFFFU, 1, 0); break;
    case kOSPEEDR: ospeedr_ = respect_lock(ospeedr_, value, 2, 0); break;
    case kPUPDR: pupdr_ = respect_lock(pupdr_, value, 2, 0); break;
    case kIDR: report(offset, "write to the read-only IDR"); return true;
    case kODR: odr_ = value & 0xFFFFU; break;
    case kBSRR: {
      // Reset first, then set: a pin with both bits ends up set.
      odr_ &= ~(value >> 16);
      odr_ |= value & 0xFFFFU;
      break;
    }
    // Returns early because locking changes no pin's drive.
    case kLCKR: write_lckr(value); return true;
    case kAFRL: afrl_ = respect_lock(afrl_, value, 4, 0); break;
    case kAFRH: afrh_ = respect_lock(afrh_, value, 4, 8); break;
    default: return false;
  }
  const bool rerouted = offset == kMODER || offset == kAFRL || offset == kAFRH;
  // Has to run before the refresh below, which would otherwise use the old signal of a pin.
  if (rerouted) update_routing();
  if (offset == kODR || offset == kBSRR) {
    // Only the output pins whose ODR bit changed can change their drive
    // (a pin toggled by BSRR twice in every control step); the pins of
    // deferred signals are brought up to date as by any write.
    std::uint32_t pins = (old_odr ^ odr_) & output_pins_;
    // The kNone entry lists every unrouted pin, so its bit is masked out to avoid refreshing them
    // all.
    constexpr std::uint32_t kRouted = ~(1U << static_cast<unsigned>(AfSignal::kNone));
    for (std::uint32_t d = signals_.deferred_bits() & kRouted; d != 0; d &= d - 1)
      pins |= routed_pins_[static_cast<unsigned>(__builtin_ctz(d))];
    refresh(now(), pins);
  } else {
    refresh(now());
  }
  // Called last, when routing and pin drives are both up to date.
  if (rerouted && routing_listener_) routing_listener_();
  return true;
}

template class RegisterModelOf<Gpio>;

}  // namespace vboard::periph
