#pragma once
// The STM32F411 peripherals that the board models, as one set: RCC, FLASH
// interface, PWR, GPIOA/B/C/H, TIM1, ADC1 with its common block, USART1.
// The core maps every model of all() at its base() and wires the services.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vboard/board_services.h"

namespace vboard {

// The 25 MHz crystal on PH0/PH1.
struct CrystalConfig {
  bool fitted = true;
  // Time from HSEON until the oscillator is stable (HSERDY). Typical for a
  // 25 MHz crystal: about 2 ms.
  Picoseconds startup = 2 * kPsPerMs;
  // The crystal stops at this time (clock security system test).
  std::optional<Picoseconds> fails_at;
};

// A character for the USART1 RX line (PB3).
struct SerialChar {
  std::uint8_t data = 0;
  bool framing_error = false;  // stop bit sampled low
  bool noise = false;          // disagreeing samples inside a bit
  bool line_break = false;     // a whole frame of zeros including the stop bit
};

class Stm32f411Peripherals {
 public:
  Stm32f411Peripherals(Scheduler& sched, InterruptController& irq, GuestErrors& errors,
                       CrystalConfig crystal = {});
  ~Stm32f411Peripherals();
  Stm32f411Peripherals(const Stm32f411Peripherals&) = delete;
  Stm32f411Peripherals& operator=(const Stm32f411Peripherals&) = delete;

  // Every memory-mapped model, for the core to map.
  std::vector<Peripheral*> all();

  // Frequencies of the clock tree as the RCC model produces them.
  ClockTree& clocks();

  // --- inputs ---
  void set_analog_source(AnalogSource source);
  // Starts a character on the RX line at `start` (start bit edge). Characters
  // given back to back (start = previous start + one character time) follow
  // each other without idle time.
  void uart_rx(Picoseconds start, SerialChar c);
  // Bit time of the sender on the RX line (8N1 frames); 2 us (500000 baud)
  // unless set.
  void set_uart_rx_bit_time(Picoseconds bit_time);

  // --- outputs ---
  // Called for every pin whose drive changes, at the time of the change.
  void on_pin_change(PinListener listener);
  // Called only for changes of `pins`. Signals no listener watches need not
  // announce every change (the USART1 TX bit edges), which saves events.
  void on_pin_change(PinListener listener, std::vector<PinId> pins);
  // Called for changes of `pins` in time order, with their times, but
  // possibly later than they happen: TIM1's output edges reach it when
  // something needs them (a register access, an event after them, pin(),
  // catch_up(), the end of Scheduler::run_until) while no other listener
  // watches a TIM1 output pin. For a listener that keeps its own time (the
  // plant), which then gets the same calls as with events, without an event
  // per edge.
  void on_pin_change_lazy(PinListener listener, std::vector<PinId> pins);
  // The same for a listener object, which TIM1's output changes then reach
  // with one virtual call.
  void on_pin_change_lazy(PinSink& sink, std::vector<PinId> pins);
  // Runs the lazy events due by now.
  void catch_up();
  // Lazy events where only the models see a step as it happens: the end of
  // each TIM1 TRGO pulse while the ADC takes no trigger from it, the ADC's
  // samples of analog pins (Adc1::set_lazy_conversions). The analog source
  // is then asked in time order, possibly late. Off by default.
  void set_lazy_events(bool lazy);
  PinDrive pin(PinId pin) const;
  // Called at once with the present level, then for every change, of each
  // level the board applies to a pin from outside the chip (the RX line on
  // PB3, idle high).
  void on_external_change(std::function<void(PinId pin, bool level, Picoseconds when)> f);
  // Called for every character the USART shifts out on TX, with the time its
  // start bit begins and the time its stop bit ends.
  void on_uart_tx(std::function<void(std::uint8_t byte, Picoseconds start, Picoseconds end)> f);

  // Back to the reset state of every model (clock tree on HSI, ...).
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vboard
