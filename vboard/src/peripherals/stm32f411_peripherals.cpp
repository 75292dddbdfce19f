// The set of STM32F411 peripheral models and their wiring: clock gates and
// reset bits from the RCC, the clock tree to TIM1/ADC/USART/FLASH/PWR, TIM1
// TRGO to the ADC's injected trigger, the alternate-function routing of the
// ports, and the RX line injector on PB3.

#include "vboard/stm32f411_peripherals.h"

#include <algorithm>
#include <array>

#include "vboard/peripherals/adc.h"
#include "vboard/peripherals/flash_interface.h"
#include "vboard/peripherals/gpio.h"
#include "vboard/peripherals/pwr.h"
#include "vboard/peripherals/rcc.h"
#include "vboard/peripherals/tim1.h"
#include "vboard/peripherals/usart.h"

namespace vboard {

using periph::Rcc;

namespace {
constexpr Picoseconds kDefaultRxBitTime = 2 * kPsPerUs;  // 500000 baud
constexpr unsigned kRxFrameBits = 10;                    // start, 8 data, stop
constexpr PinId kRxPin{'B', 3};
}  // namespace

struct Stm32f411Peripherals::Impl {
  Impl(Scheduler& s, InterruptController& i, GuestErrors& e, CrystalConfig crystal)
      : sched(s),
        rcc(s, e, i, crystal),
        flash(s, e, rcc),
        pwr(s, e, rcc, [this] { return rcc.pll_ready(); }),
        gpioa('A', s, e, signals),
        gpiob('B', s, e, signals),
        gpioc('C', s, e, signals),
        gpioh('H', s, e, signals),
        tim1(s, e, i, rcc, signals),
        adc(s, e, i, rcc),
        adc_common(s, e, adc),
        usart(s, e, i, rcc, signals) {
    pwr.set_clock_gate(rcc.clock_gate(Rcc::Bus::kApb1, Rcc::kPwrEn));
    gpioa.set_clock_gate(rcc.clock_gate(Rcc::Bus::kAhb1, Rcc::kGpioAEn));
    gpiob.set_clock_gate(rcc.clock_gate(Rcc::Bus::kAhb1, Rcc::kGpioBEn));
    gpioc.set_clock_gate(rcc.clock_gate(Rcc::Bus::kAhb1, Rcc::kGpioCEn));
    gpioh.set_clock_gate(rcc.clock_gate(Rcc::Bus::kAhb1, Rcc::kGpioHEn));
    tim1.set_clock_gate(rcc.clock_gate(Rcc::Bus::kApb2, Rcc::kTim1En));
    adc.set_clock_gate(rcc.clock_gate(Rcc::Bus::kApb2, Rcc::kAdc1En));
    adc_common.set_clock_gate(rcc.clock_gate(Rcc::Bus::kApb2, Rcc::kAdc1En));
    usart.set_clock_gate(rcc.clock_gate(Rcc::Bus::kApb2, Rcc::kUsart1En));

    rcc.on_change([this](Picoseconds when) {
      tim1.clock_changed(when);
      flash.check_wait_states();
      pwr.check_voltage_scale();
    });
    rcc.on_peripheral_reset([this](Rcc::Bus bus, unsigned b) { reset_peripheral(bus, b); });
    rcc.on_clock_failure([this](Picoseconds when) { tim1.break_input(when); });
    tim1.on_trgo([this](bool level, Picoseconds when) { adc.tim1_trgo(level, when); });
    tim1.set_trgo_fall_watched([this] { return !lazy_events || adc.acts_on_trgo_fall(); });
    adc.on_trigger_change([this] { tim1.trgo_fall_watch_changed(); });
    adc.set_analog_mode_query([this](PinId p) {
      const periph::Gpio* g = port(p.port);
      return g && g->mode(p.pin) == periph::Gpio::kModeAnalog;
    });
    for (periph::Gpio* g : {&gpioa, &gpiob, &gpioc, &gpioh}) {
      g->on_change([this](PinId p, PinDrive d, Picoseconds when) {
        for (auto& l : pin_listeners)
          if (l.all || std::find(l.pins.begin(), l.pins.end(), p) != l.pins.end()) l.listener(p, d, when);
      });
      g->on_routing_change([this] {
        tx_observed.reset();
        update_tim1_laziness();
        adc.pins_changed();
      });
    }
    // Asked at every frame; the answer changes only with the routing or the listeners.
    listened_pins_changed();
    usart.set_tx_observed([this] {
      if (!tx_observed) tx_observed = observed(periph::AfSignal::kUsart1Tx);
      return *tx_observed;
    });
  }

  // Each port passes on only the changes of pins some listener watches.
  void listened_pins_changed() {
    for (periph::Gpio* g : {&gpioa, &gpiob, &gpioc, &gpioh}) {
      std::uint16_t pins = 0;
      for (const auto& l : pin_listeners) {
        if (l.all) pins = 0xFFFF;
        for (const PinId& p : l.pins)
          if (p.port == g->port() && p.pin < periph::Gpio::kPins) pins |= static_cast<std::uint16_t>(1U << p.pin);
      }
      g->set_listened_pins(pins);
    }
  }

  // TIM1's output edges are lazy events while a lazy listener watches and
  // no other listener watches a pin that routes a TIM1 output.
  void update_tim1_laziness() {
    using periph::AfSignal;
    bool lazy_watcher = false;
    for (const auto& l : pin_listeners) lazy_watcher |= l.lazy;
    bool eager = false;
    for (AfSignal s : kTim1Outputs) eager |= observed(s, false);
    const bool lazy = lazy_watcher && !eager;
    tim1.set_lazy_outputs(lazy);
    route_tim1_outputs(lazy);
  }

  // TIM1's outputs in the order of its output sink: CH1..CH4, CH1N..CH3N.
  static constexpr periph::AfSignal kTim1Outputs[7] = {
      periph::AfSignal::kTim1Ch1,  periph::AfSignal::kTim1Ch2,  periph::AfSignal::kTim1Ch3, periph::AfSignal::kTim1Ch4,
      periph::AfSignal::kTim1Ch1N, periph::AfSignal::kTim1Ch2N, periph::AfSignal::kTim1Ch3N};

  // While only lazy listeners watch TIM1's outputs, the timer hands each
  // change to them through a table of the pins that route it, built from
  // the present routing: the same pins change, and the same listeners hear
  // of it in the same order, as through the signal bus, the ports and
  // their listeners, without going through them.
  void route_tim1_outputs(bool direct) {
    for (auto& r : tim1_routes) r.clear();
    tim1_single.fill(nullptr);
    if (!direct) {
      tim1.set_output_sink(nullptr);
      return;
    }
    for (unsigned o = 0; o < 7; ++o)
      for (periph::Gpio* g : {&gpioa, &gpiob, &gpioc, &gpioh})
        for (unsigned pin = 0; pin < periph::Gpio::kPins; ++pin) {
          if (g->routed_signal(pin) != kTim1Outputs[o]) continue;
          Tim1Route r{g, PinId{g->port(), static_cast<std::uint8_t>(pin)}, {}};
          for (const auto& l : pin_listeners)
            if (l.all || std::find(l.pins.begin(), l.pins.end(), r.id) != l.pins.end())
              r.listeners.push_back({&l.listener, l.sink});
          tim1_routes[o].push_back(std::move(r));
        }
    for (unsigned o = 0; o < 7; ++o) {
      const auto& routes = tim1_routes[o];
      if (routes.size() == 1 && routes[0].listeners.size() == 1 && routes[0].listeners[0].sink) {
        tim1_routes[o][0].sink = routes[0].listeners[0].sink;
        tim1_single[o] = &routes[0];
      }
    }
    tim1.set_output_sink(&tim1_sink);
  }

  struct Tim1Sink final : periph::Tim1::OutputSink {
    explicit Tim1Sink(Impl& m) : impl(m) {}
    void output_changed(unsigned o, PinDrive level, Picoseconds when) override {
      // The inverter's board: one pin routes the output, the plant alone
      // watches it (a path that saves no registers of the general one).
      if (const Tim1Route* r = impl.tim1_single[o]) {
        if (r->port->take_signal(r->id.pin, level)) r->sink->on_pin(r->id, r->port->drive(r->id.pin), when);
        return;
      }
      to_every_route(o, level, when);
    }
    [[gnu::noinline]] void to_every_route(unsigned o, PinDrive level, Picoseconds when) {
      for (const Tim1Route& r : impl.tim1_routes[o]) {
        if (!r.port->take_signal(r.id.pin, level)) continue;
        const PinDrive d = r.port->drive(r.id.pin);
        for (const RouteListener& l : r.listeners) {
          if (l.sink) l.sink->on_pin(r.id, d, when);
          else (*l.listener)(r.id, d, when);
        }
      }
    }
    Impl& impl;
  };

  // True if some listener (with `lazy_too`, also a lazy one) watches a pin
  // that routes `s` now.
  bool observed(periph::AfSignal s, bool lazy_too = true) const {
    for (const auto& l : pin_listeners) {
      if (l.lazy && !lazy_too) continue;
      if (l.all) return true;
      for (const PinId& p : l.pins) {
        const periph::Gpio* g = port(p.port);
        if (g && p.pin < periph::Gpio::kPins && g->routed_signal(p.pin) == s) return true;
      }
    }
    return false;
  }

  periph::Gpio* port(char name) {
    switch (name) {
      case 'A': return &gpioa;
      case 'B': return &gpiob;
      case 'C': return &gpioc;
      case 'H': return &gpioh;
      default: return nullptr;
    }
  }
  const periph::Gpio* port(char name) const { return const_cast<Impl*>(this)->port(name); }

  void reset_peripheral(Rcc::Bus bus, unsigned b) {
    switch (bus) {
      case Rcc::Bus::kAhb1:
        if (b == Rcc::kGpioAEn) gpioa.reset();
        if (b == Rcc::kGpioBEn) gpiob.reset();
        if (b == Rcc::kGpioCEn) gpioc.reset();
        if (b == Rcc::kGpioHEn) gpioh.reset();
        break;
      case Rcc::Bus::kApb1:
        if (b == Rcc::kPwrEn) pwr.reset();
        break;
      case Rcc::Bus::kApb2:
        if (b == Rcc::kTim1En) tim1.reset();
        if (b == Rcc::kUsart1En) usart.reset();
        if (b == Rcc::kAdc1En) {
          adc.reset();
          adc_common.reset();
        }
        break;
      case Rcc::Bus::kAhb2: break;
    }
  }

  // The sender's frame on PB3: the pin level bit by bit, and the frame to
  // the USART if PB3 is routed to USART1_RX when the start bit begins.
  void rx_frame(Picoseconds start, const SerialChar& c) {
    periph::Usart1::LineFrame frame;
    frame.start = start;
    frame.bit_time = rx_bit_time;
    frame.noise = c.noise;
    frame.bits.push_back(false);
    for (unsigned i = 0; i < 8; ++i) frame.bits.push_back(!c.line_break && ((c.data >> i) & 1U));
    frame.bits.push_back(!c.line_break && !c.framing_error);
    bool level = true;
    for (unsigned i = 0; i <= kRxFrameBits; ++i) {
      const bool b = i < kRxFrameBits ? frame.bits[i] : true;
      if (b == level) continue;
      level = b;
      sched.at(start + i * rx_bit_time, [this, b](Picoseconds t) {
        gpiob.set_external(kRxPin.pin, b);
        rx_level = b;
        for (auto& f : external_listeners) f(kRxPin, b, t);
      });
    }
    sched.at(start, [this, frame](Picoseconds) {
      if (gpiob.routed_signal(kRxPin.pin) == periph::AfSignal::kUsart1Rx) usart.receive(frame);
    });
  }

  Scheduler& sched;
  periph::SignalBus signals;
  Rcc rcc;
  periph::FlashInterface flash;
  periph::Pwr pwr;
  periph::Gpio gpioa, gpiob, gpioc, gpioh;
  periph::Tim1 tim1;
  periph::Adc1 adc;
  periph::AdcCommon adc_common;
  periph::Usart1 usart;
  struct Listener {
    PinListener listener;
    bool all;
    std::vector<PinId> pins;
    bool lazy = false;
    PinSink* sink = nullptr;  // `listener` calls it
  };
  std::vector<Listener> pin_listeners;
  struct RouteListener {
    const PinListener* listener;  // into pin_listeners: rebuilt when a listener is added
    PinSink* sink;                // called instead, if set
  };
  struct Tim1Route {
    periph::Gpio* port;
    PinId id;
    std::vector<RouteListener> listeners;
    PinSink* sink = nullptr;  // the only listener, as tim1_single
  };
  std::array<std::vector<Tim1Route>, 7> tim1_routes;
  std::array<const Tim1Route*, 7> tim1_single{};  // the only route of an output, with a PinSink its only listener
  Tim1Sink tim1_sink{*this};
  std::vector<std::function<void(PinId, bool, Picoseconds)>> external_listeners;
  std::optional<bool> tx_observed;  // observed(kUsart1Tx), until the routing or the listeners change
  bool rx_level = true;
  Picoseconds rx_bit_time = kDefaultRxBitTime;
  bool lazy_events = false;
};

Stm32f411Peripherals::Stm32f411Peripherals(Scheduler& sched, InterruptController& irq, GuestErrors& errors,
                                           CrystalConfig crystal)
    : impl_(std::make_unique<Impl>(sched, irq, errors, crystal)) {
  impl_->gpiob.set_external(kRxPin.pin, true);  // the idle RX line is high
}

Stm32f411Peripherals::~Stm32f411Peripherals() = default;

std::vector<Peripheral*> Stm32f411Peripherals::all() {
  Impl& m = *impl_;
  return {&m.rcc, &m.flash, &m.pwr, &m.gpioa, &m.gpiob, &m.gpioc, &m.gpioh, &m.tim1, &m.adc, &m.adc_common, &m.usart};
}

ClockTree& Stm32f411Peripherals::clocks() { return impl_->rcc; }

void Stm32f411Peripherals::set_analog_source(AnalogSource source) { impl_->adc.set_analog_source(std::move(source)); }

void Stm32f411Peripherals::uart_rx(Picoseconds start, SerialChar c) { impl_->rx_frame(start, c); }

void Stm32f411Peripherals::set_uart_rx_bit_time(Picoseconds bit_time) { impl_->rx_bit_time = bit_time; }

void Stm32f411Peripherals::on_external_change(std::function<void(PinId, bool, Picoseconds)> f) {
  f(kRxPin, impl_->rx_level, impl_->sched.now());
  impl_->external_listeners.push_back(std::move(f));
}

void Stm32f411Peripherals::on_pin_change(PinListener listener) {
  impl_->tx_observed.reset();
  impl_->pin_listeners.push_back({std::move(listener), true, {}});
  impl_->listened_pins_changed();
  impl_->update_tim1_laziness();
}

void Stm32f411Peripherals::on_pin_change(PinListener listener, std::vector<PinId> pins) {
  impl_->tx_observed.reset();
  impl_->pin_listeners.push_back({std::move(listener), false, std::move(pins)});
  impl_->listened_pins_changed();
  impl_->update_tim1_laziness();
}

void Stm32f411Peripherals::on_pin_change_lazy(PinListener listener, std::vector<PinId> pins) {
  impl_->tx_observed.reset();
  impl_->pin_listeners.push_back({std::move(listener), false, std::move(pins), true});
  impl_->listened_pins_changed();
  impl_->update_tim1_laziness();
}

void Stm32f411Peripherals::on_pin_change_lazy(PinSink& sink, std::vector<PinId> pins) {
  impl_->tx_observed.reset();
  PinListener call = [&sink](PinId p, PinDrive d, Picoseconds t) { sink.on_pin(p, d, t); };
  impl_->pin_listeners.push_back({std::move(call), false, std::move(pins), true, &sink});
  impl_->listened_pins_changed();
  impl_->update_tim1_laziness();
}

void Stm32f411Peripherals::set_lazy_events(bool lazy) {
  impl_->lazy_events = lazy;
  impl_->adc.set_lazy_conversions(lazy);
}

void Stm32f411Peripherals::catch_up() { impl_->sched.catch_up(impl_->sched.now()); }

PinDrive Stm32f411Peripherals::pin(PinId p) const {
  impl_->sched.catch_up(impl_->sched.now());
  const periph::Gpio* g = impl_->port(p.port);
  return g && p.pin < periph::Gpio::kPins ? g->drive(p.pin) : PinDrive::kFloating;
}

void Stm32f411Peripherals::on_uart_tx(std::function<void(std::uint8_t, Picoseconds, Picoseconds)> f) {
  impl_->usart.on_transmit(std::move(f));
}

void Stm32f411Peripherals::reset() {
  Impl& m = *impl_;
  m.rcc.reset();
  m.flash.reset();
  m.pwr.reset();
  m.tim1.reset();
  m.adc.reset();
  m.adc_common.reset();
  m.usart.reset();
  for (periph::Gpio* g : {&m.gpioa, &m.gpiob, &m.gpioc, &m.gpioh}) g->reset();
}

}  // namespace vboard
