#pragma once
// The whole virtual board: the Cortex-M4 core, the STM32F411 device models,
// an optional electrical load, and the scripted inputs and recorded outputs
// of a run. Object state only: several boards can run in one process.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vboard/cortex_m4.h"
#include "vboard/elf_image.h"
#include "vboard/plant.h"
#include "vboard/stm32f411_peripherals.h"
#include "vboard/variables.h"

namespace vboard {

struct BoardOptions {
  CrystalConfig crystal;
  PlantOptions plant;  // load "none": no plant, analog inputs from the source/constants
  // The core's execution engine (VBOARD_ENGINE in the environment, else native).
  cpu::EngineKind engine = cpu::default_engine_kind();
  // Keeps every TX byte with its line times for tx() (24 bytes each, about
  // 1.2 MB per virtual second of telemetry). Off, the bytes still reach the
  // on_tx() listeners and are counted, and memory stays independent of the
  // run's length.
  bool keep_tx_log = true;
  // Measures the host time of event actions and of the plant (a clock read
  // around each; for the benchmark's breakdown): Board::host_time().
  bool profile = false;
  // Lazy events (Scheduler::at_lazy) where only the board's own models see
  // the effects: TIM1's gate edges for the plant while no other pin
  // listener watches the gates, the ends of TRGO pulses while the ADC takes
  // no trigger from them, the ADC's samples. Off, each is an event. The results are the
  // same either way; lazy, the core stops for fewer events.
  bool lazy_events = true;
};

// Host time of a profiled run's parts, in nanoseconds.
struct HostTimeBreakdown {
  std::uint64_t event_actions_ns = 0;  // scheduled events: device models, the plant behind the pins, pokes
  std::uint64_t plant_ns = 0;          // the plant alone (gate edges, sense voltages), inside the above or in reads
  std::uint64_t queue_ns = 0;          // the event queue's own work outside the actions
  std::uint64_t queue_calls = 0;       // the calls measured for queue_ns
};

struct TxByte {
  std::uint8_t value;
  Picoseconds start, end;
};

struct PeekRecord {
  std::string symbol;
  Picoseconds when;
  double value;
  Variable variable;  // where and as what it was read
  std::uint64_t bits = 0;
};
struct PokeRecord {
  Variable variable;
  Picoseconds when;
  std::uint64_t bits;
};

class Board {
 public:
  explicit Board(BoardOptions options = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Programs the image (throws ElfError) and resets the board.
  void load_elf(const std::string& path);
  void load_image(const ElfImage& image);
  void reset();

  void run_for(Picoseconds duration) { run_until(now() + duration); }
  void run_until(Picoseconds t);
  Picoseconds now() const { return sched_.now(); }

  // --- inputs ---
  void set_analog_source(AnalogSource source);
  void set_pin_voltage(PinId pin, double volts);  // constant, used when no source/plant covers the pin
  void uart_rx(Picoseconds start, SerialChar c);
  // Sends `chars` on the RX line from `start`, back to back (8N1 frames,
  // 10 bit times each) at the bit rate USART1 is programmed for at `start`
  // (BRR, CR1.OVER8 and PCLK2, RM0383 19.3.4); 500000 baud if BRR gives no
  // baud clock then.
  void uart_rx_burst(Picoseconds start, std::vector<SerialChar> chars);
  // Bit time the USART1 registers and the clock tree give now; 0 if none.
  Picoseconds uart_bit_time() const;
  // Writes a value into a RAM variable at `when`, as a debug probe would:
  // a float for 4-byte symbols named by the caller as float, otherwise an
  // integer of the symbol's size. Throws std::invalid_argument for an
  // unknown symbol.
  void poke_at(Picoseconds when, const std::string& symbol, double value, bool as_float);
  void peek_at(Picoseconds when, const std::string& symbol, bool as_float);
  // Typed access: the variable's size in bytes (little-endian), as
  // find_variable resolved it from the image. Throws std::invalid_argument
  // if the variable does not lie in RAM or flash.
  void poke_at(Picoseconds when, const Variable& v, std::uint64_t bits);
  void peek_at(Picoseconds when, const Variable& v);

  // --- inspection ---
  const ElfImage* image() const { return image_.get(); }
  std::optional<ElfSymbol> symbol(const std::string& name) const;
  bool read_memory(std::uint32_t address, void* out, std::size_t n) const { return cpu_.read_memory(address, out, n); }
  bool write_memory(std::uint32_t address, const void* in, std::size_t n) { return cpu_.write_memory(address, in, n); }
  void write_symbol(const std::string& name, double value, bool as_float);
  // Registers of a model by its reference-manual name ("TIM1", "NVIC", "SCB", "SysTick", ...).
  std::vector<std::pair<std::string, std::uint32_t>> registers(const std::string& peripheral) const;
  std::vector<std::string> peripheral_names() const;
  std::optional<std::uint32_t> peek_register(const std::string& peripheral, const std::string& reg) const;

  void on_pin_change(PinListener listener);
  // What the board drives into the chip: levels applied to a pin from outside
  // (the RX line on PB3), and the voltage of an analog input each time the
  // ADC samples it.
  void on_input_change(std::function<void(PinId pin, bool level, Picoseconds when)> f);
  void on_analog_sample(std::function<void(PinId pin, double volts, Picoseconds when)> f) {
    analog_listeners_.push_back(std::move(f));
  }
  PinDrive pin(PinId p) const { return periph_->pin(p); }
  // The TX bytes so far (empty unless BoardOptions::keep_tx_log).
  const std::vector<TxByte>& tx() const { return tx_; }
  std::uint64_t tx_count() const { return tx_count_; }
  HostTimeBreakdown host_time() const {
    return {sched_.action_host_ns(), plant_ns_, sched_.queue_host_ns(), sched_.queue_calls()};
  }
  void on_tx(std::function<void(const TxByte&)> f) { tx_listeners_.push_back(std::move(f)); }
  std::map<std::string, std::uint64_t> interrupts_taken() const;
  // The first GuestErrors::kKept guest errors; guest_error_count() counts all.
  const std::vector<GuestErrors::Entry>& guest_errors() const { return errors_.entries(); }
  std::uint64_t guest_error_count() const { return errors_.count(); }
  const std::vector<PeekRecord>& peeks() const { return peeks_; }
  const std::vector<PokeRecord>& pokes() const { return pokes_; }
  CortexM4& cpu() { return cpu_; }
  const CortexM4& cpu() const { return cpu_; }
  Stm32f411Peripherals& peripherals() { return *periph_; }
  // The plant as of now (its lazy gate edges due by now delivered).
  Plant* plant() {
    sched_.catch_up(sched_.now());
    return plant_.get();
  }
  Scheduler& scheduler() { return sched_; }

  static std::string exception_name(unsigned exc);

 private:
  double analog_input(PinId pin, Picoseconds when);
  void rx_burst_chunk(std::shared_ptr<const std::vector<SerialChar>> chars, std::size_t from, Picoseconds t,
                      Picoseconds bit);

  Scheduler sched_;
  GuestErrors errors_;
  CortexM4 cpu_;
  std::unique_ptr<Stm32f411Peripherals> periph_;
  std::unique_ptr<Plant> plant_;
  std::unique_ptr<ElfImage> image_;
  AnalogSource source_;
  std::map<PinId, double> constant_volts_;
  bool keep_tx_log_;
  bool profile_;
  std::uint64_t plant_ns_ = 0;
  std::uint64_t tx_count_ = 0;
  std::vector<TxByte> tx_;
  std::vector<std::function<void(const TxByte&)>> tx_listeners_;
  std::vector<PeekRecord> peeks_;
  std::vector<PokeRecord> pokes_;
  std::vector<std::function<void(PinId, double, Picoseconds)>> analog_listeners_;
};

}  // namespace vboard
