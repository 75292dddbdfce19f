/*
 * Ties the processor core, the on-chip peripherals and an optional plant model to one shared
 * scheduler and offers them as a single board. The constructor does the wiring: gate pin changes
 * go to the plant, ADC samples come back from it or from a caller's source, and transmitted bytes
 * go to a log and to listeners. Loading an image comes before any access by symbol name and ends
 * in a reset. Pokes, peeks and received characters are queued as scheduler events, so they take
 * effect at their virtual time while run_until advances the core. Register queries first run the
 * lazy events that are due.
 */
#include "vboard/board.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vboard {
namespace {
constexpr std::uint32_t kTim1CounterAddress = 0x40010024;  // TIM1_CNT follows virtual time
// TIM1_SR: a compare flag whose interrupt is off and whose match moves no
// output is set from the counter's time when read, without an event.
constexpr std::uint32_t kTim1StatusAddress = 0x40010010;
// With the plant the only watcher of the gate pins, TIM1's output edges are
// lazy events, which end no fast-forwarded idle loop: a loop that polls the
// pins (GPIOA/GPIOB IDR) must not be skipped.
constexpr std::uint32_t kLazyObservedAddresses[] = {0x40020010, 0x40020410};
const PinId kGatePins[] = {{'A', 8}, {'A', 9}, {'A', 10}, {'B', 13}, {'B', 14}, {'B', 15}};
// Samples of these pins are answered by the plant whenever there is one, ahead of any other analog
// source.
const PinId kSensePins[] = {{'A', 0}, {'A', 1}};
// Host time, not virtual time: it measures what the plant models cost while profiling.
std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count());
}
}  // namespace

// The core is built first because the peripherals take its interrupt controller, and the
// peripherals must exist before their clock tree and register models can be attached to the core.
// The callbacks registered here capture this, so the board has to stay at the same address while
// they are in use.
Board::Board(BoardOptions options)
    : cpu_(sched_, errors_, options.engine), keep_tx_log_(options.keep_tx_log), profile_(options.profile) {
  sched_.set_profiling(profile_);
  periph_ = std::make_unique<Stm32f411Peripherals>(sched_, cpu_.interrupts(), errors_, options.crystal);
  periph_->set_lazy_events(options.lazy_events);
  cpu_.attach_clock_tree(&periph_->clocks());
  for (Peripheral* p : periph_->all()) cpu_.map(*p);
  cpu_.mark_time_dependent(kTim1CounterAddress);
  cpu_.mark_time_dependent(kTim1StatusAddress);
  // A reset requested by the firmware comes from the core itself, so only the peripherals are
  // reset here; Board::reset resets both.
  cpu_.on_system_reset([this] { periph_->reset(); });
#if VBOARD_HAVE_PLANT
  plant_ = make_plant(options.plant);
#else
  if (options.plant.load != "none")
    throw std::invalid_argument("load '" + options.plant.load + "' needs the plant models, which are not built");
#endif
  if (plant_) {
    // The plant integrates up to each gate change it is given, so it takes
    // them late as well as on time: lazily, unless another listener watches
    // the gates (BoardOptions::lazy_events off: as events).
    auto to_plant = [this](PinId p, PinDrive d, Picoseconds t) {
      // Unprofiled calls skip the two clock reads, which would otherwise be paid on every gate
      // edge.
      if (!profile_) return plant_->on_pin(p, d, t);
      const auto t0 = std::chrono::steady_clock::now();
      plant_->on_pin(p, d, t);
      plant_ns_ += elapsed_ns(t0);
    };
    std::vector<PinId> gates(std::begin(kGatePins), std::end(kGatePins));
    if (options.lazy_events) {
      // Unprofiled, TIM1's gate edges reach the plant with one virtual call.
      if (profile_) periph_->on_pin_change_lazy(std::move(to_plant), std::move(gates));
      else periph_->on_pin_change_lazy(*plant_, std::move(gates));
      for (std::uint32_t a : kLazyObservedAddresses) cpu_.mark_time_dependent(a);
    } else {
      periph_->on_pin_change(std::move(to_plant), std::move(gates));
    }
  }
  periph_->set_analog_source([this](PinId p, Picoseconds t) -> double {
    const double v = analog_input(p, t);
    // Listeners hear each sample before the ADC gets its value, with exactly the voltage and time
    // the ADC uses. With lazy events that may be later than the sample's own time.
    for (auto& f : analog_listeners_) f(p, v, t);
    return v;
  });
  periph_->on_uart_tx([this](std::uint8_t b, Picoseconds start, Picoseconds end) {
    const TxByte byte{b, start, end};
    // The count goes on even when the log is off, so it can exceed the size of tx_.
    ++tx_count_;
    if (keep_tx_log_) tx_.push_back(byte);
    for (auto& f : tx_listeners_) f(byte);
  });
}

Board::~Board() = default;

void Board::load_elf(const std::string& path) { load_image(ElfImage::from_file(path)); }

void Board::load_image(const ElfImage& image) {
  cpu_.load_image(image);
  // A copy is kept for later symbol lookups, so the caller's image need not outlive this call. The
  // reset comes last so that the core starts with the new image in place.
  image_ = std::make_unique<ElfImage>(image);
  reset();
}

void Board::reset() {
  periph_->reset();
  cpu_.reset();
}

void Board::run_until(Picoseconds t) {
  cpu_.run_until(t);
  // Delivers the lazy events due by the stop time, so that the plant and the listeners are up to
  // date when the caller looks at them.
  sched_.catch_up(sched_.now());
}

void Board::set_analog_source(AnalogSource source) { source_ = std::move(source); }

// The first match wins: the plant for the sense pins, then the caller's source for every other
// pin, then the constant voltage, then 0 V. Once a source is set, the voltages from
// set_pin_voltage are no longer consulted.
double Board::analog_input(PinId p, Picoseconds t) {
  if (plant_)
    for (const PinId& s : kSensePins)
      if (s == p) {
        if (!profile_) return plant_->sense_voltage(p, t);
        const auto t0 = std::chrono::steady_clock::now();
        const double v = plant_->sense_voltage(p, t);
        plant_ns_ += elapsed_ns(t0);
        return v;
      }
  if (source_) return source_(p, t);
  const auto it = constant_volts_.find(p);
  return it == constant_volts_.end() ? 0.0 : it->second;
}

void Board::on_input_change(std::function<void(PinId, bool, Picoseconds)> f) {
  periph_->on_external_change(std::move(f));
}
void Board::set_pin_voltage(PinId pin, double volts) { constant_volts_[pin] = volts; }
void Board::uart_rx(Picoseconds start, SerialChar c) { periph_->uart_rx(start, c); }

// Derived from the registers as they are now. With PCLK2 at 100 MHz, OVER8 clear and BRR = 200, a
// bit is 200 clocks or 2 us; with OVER8 set, BRR = 0x194 gives 25 x 8 + 4 = 204 clocks.
Picoseconds Board::uart_bit_time() const {
  constexpr std::uint32_t kOver8 = 1u << 15;
  constexpr std::uint32_t kFractionOver8 = 0x7;
  constexpr unsigned kMantissaShift = 4;
  const std::uint32_t brr = peek_register("USART1", "BRR").value_or(0);
  const std::uint32_t cr1 = peek_register("USART1", "CR1").value_or(0);
  // Clocks per bit: 16 x USARTDIV = BRR (OVER8 = 0), 8 x USARTDIV =
  // 8 x mantissa + BRR[2:0] (OVER8 = 1).
  const std::uint64_t clocks_per_bit =
      (cr1 & kOver8) ? std::uint64_t(brr >> kMantissaShift) * 8 + (brr & kFractionOver8) : brr;
  const std::uint64_t pclk2 = periph_->clocks().pclk2_hz();
  // Zero means that the firmware has not set a usable baud rate yet; uart_rx_burst then falls back
  // to its default.
  if ((brr >> kMantissaShift) == 0 || pclk2 == 0) return 0;
  // Adding half the divisor rounds to the nearest picosecond. A 16-bit BRR keeps the product below
  // 7e16, well within 64 bits.
  return (clocks_per_bit * kPsPerSecond + pclk2 / 2) / pclk2;
}

void Board::uart_rx_burst(Picoseconds start, std::vector<SerialChar> chars) {
  if (chars.empty()) return;
  // The bit time is read when the burst begins, not when it is requested, so a burst may be queued
  // before the firmware has configured the USART. The chunks share one vector instead of copying
  // the characters.
  sched_.at(start, [this, chars = std::make_shared<const std::vector<SerialChar>>(std::move(chars))](Picoseconds when) {
    constexpr Picoseconds kDefaultBitTime = 2 * kPsPerUs;  // 500000 baud
    Picoseconds bit = uart_bit_time();
    if (bit == 0) bit = kDefaultBitTime;
    rx_burst_chunk(chars, 0, when, bit);
  });
}

// A burst of any length goes onto the line a chunk at a time, so that the
// event queue holds the edges of a few characters, not of the whole burst.
void Board::rx_burst_chunk(std::shared_ptr<const std::vector<SerialChar>> chars, std::size_t from, Picoseconds t,
                           Picoseconds bit) {
  constexpr unsigned kBitsPerFrame = 10;  // start, 8 data, stop
  constexpr std::size_t kChunk = 64;
  // The bit time stays the one found at the start of the burst, even if the firmware changes BRR
  // meanwhile, and is applied again for each chunk.
  periph_->set_uart_rx_bit_time(bit);
  const std::size_t to = std::min(chars->size(), from + kChunk);
  // After the loop t is the end of the last stop bit, which is where the next chunk starts, so no
  // idle time appears between chunks. At 2 us per bit a character takes 20 us and a full chunk
  // 1.28 ms; 150 characters go out as 64, 64 and 22.
  for (std::size_t i = from; i < to; ++i, t += kBitsPerFrame * bit) periph_->uart_rx(t, (*chars)[i]);
  if (to < chars->size())
    sched_.at(t, [this, chars, to, bit](Picoseconds when) { rx_burst_chunk(chars, to, when, bit); });
}

std::optional<ElfSymbol> Board::symbol(const std::string& name) const {
  if (!image_) return std::nullopt;
  return image_->symbol(name);
}

void Board::write_symbol(const std::string& name, double value, bool as_float) {
  const auto s = symbol(name);
  if (!s) throw std::invalid_argument("no symbol '" + name + "' in the image");
  // A symbol without a size counts as a 4-byte word, and of a larger object only the first 8 bytes
  // are written.
  const std::uint32_t size = s->size == 0 ? 4 : std::min<std::uint32_t>(s->size, 8);
  std::uint8_t raw[8] = {};
  if (as_float && size == 4) {
    const float f = float(value);
    std::memcpy(raw, &f, 4);
  } else if (as_float && size == 8) {
    std::memcpy(raw, &value, 8);
  } else {
    // Going through a signed integer keeps negative values in two's complement: -1 into a 2-byte
    // symbol stores FF FF. Fractions are cut off towards zero.
    const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    std::memcpy(raw, &v, size);
  }
  if (!cpu_.write_memory(s->address, raw, size)) throw std::invalid_argument("symbol '" + name + "' is not in RAM");
}

void Board::poke_at(Picoseconds when, const std::string& name, double value, bool as_float) {
  // An unknown name fails at the call rather than in the middle of a run. The event looks the name
  // up again, so it uses the address in the image loaded by then.
  if (!symbol(name)) throw std::invalid_argument("no symbol '" + name + "' in the image");
  sched_.at(when, [this, name, value, as_float](Picoseconds) { write_symbol(name, value, as_float); });
}

void Board::peek_at(Picoseconds when, const std::string& name, bool as_float) {
  const auto s = symbol(name);
  if (!s) throw std::invalid_argument("no symbol '" + name + "' in the image");
  Variable v;
  v.path = name;
  v.address = s->address;
  v.size = s->size == 0 ? 4 : std::min<std::uint32_t>(s->size, 8);
  // Without a declared type, as_float counts only for 4 and 8 bytes; anything else is read as
  // unsigned.
  v.kind = as_float && (v.size == 4 || v.size == 8) ? ValueKind::kFloat : ValueKind::kUnsigned;
  peek_at(when, v);
}

void Board::poke_at(Picoseconds when, const Variable& v, std::uint64_t bits) {
  std::uint8_t probe[8];
  // A trial read rejects a bad address now instead of during the run. The size test must come
  // first, since it keeps the read within the probe buffer.
  if (v.size > sizeof probe || !cpu_.read_memory(v.address, probe, v.size))
    throw std::invalid_argument(v.path + " is not in memory");
  sched_.at(when, [this, v, bits](Picoseconds t) {
    cpu_.write_memory(v.address, &bits, v.size);  // little-endian host, as the target
    pokes_.push_back({v, t, bits});
  });
}

void Board::peek_at(Picoseconds when, const Variable& v) {
  std::uint8_t probe[8];
  if (v.size > sizeof probe || !cpu_.read_memory(v.address, probe, v.size))
    throw std::invalid_argument(v.path + " is not in memory");
  sched_.at(when, [this, v](Picoseconds t) {
    // Cleared first because a variable shorter than 8 bytes fills only the low bytes.
    std::uint64_t bits = 0;
    cpu_.read_memory(v.address, &bits, v.size);
    // The raw bits are kept beside the decoded value because a double cannot hold every 8-byte
    // integer exactly.
    peeks_.push_back({v.path, t, decode_value(v, bits), v, bits});
  });
}

std::vector<std::string> Board::peripheral_names() const {
  std::vector<std::string> names;
  for (Peripheral* p : periph_->all()) names.push_back(p->name());
  // These four belong to the core and are not in all(); registers() handles the same names
  // separately, so the two lists must stay in step.
  names.insert(names.end(), {"NVIC", "SCB", "SysTick", "DWT"});
  return names;
}

std::vector<std::pair<std::string, std::uint32_t>> Board::registers(const std::string& name) const {
  // Even this const query has to run the lazy events due by now, or the registers could show a
  // state from before them. It can therefore call the plant and other listeners.
  const_cast<Scheduler&>(sched_).catch_up(sched_.now());
  if (name == "NVIC") return cpu_.scs().nvic_registers();
  if (name == "SCB") return cpu_.scs().scb_registers();
  if (name == "SysTick") return cpu_.scs().systick_registers();
  if (name == "DWT") return const_cast<CortexM4&>(cpu_).dwt().registers();
  for (Peripheral* p : periph_->all())
    if (name == p->name()) return p->registers();
  throw std::invalid_argument("no peripheral named '" + name + "'");
}

// An unknown peripheral throws from registers(), while an unknown register of a known one gives
// nullopt.
std::optional<std::uint32_t> Board::peek_register(const std::string& peripheral, const std::string& reg) const {
  for (auto& [n, v] : registers(peripheral))
    if (n == reg) return v;
  return std::nullopt;
}

// A listener for all pins also watches TIM1's outputs, so their edges stop being lazy and each
// costs an event.
void Board::on_pin_change(PinListener listener) { periph_->on_pin_change(std::move(listener)); }

// Takes an exception number, not an IRQ number: 53 is IRQ 37, "USART1". An interrupt missing from
// the table gets its number, so 66 gives "IRQ50", and a system exception without a case, such as
// 1, gives "Exception1".
std::string Board::exception_name(unsigned exc) {
  switch (exc) {
    case exception::kNmi: return "NMI";
    case exception::kHardFault: return "HardFault";
    case exception::kMemManage: return "MemManage";
    case exception::kBusFault: return "BusFault";
    case exception::kUsageFault: return "UsageFault";
    case exception::kSvCall: return "SVCall";
    case exception::kDebugMonitor: return "DebugMonitor";
    case exception::kPendSv: return "PendSV";
    case exception::kSysTick: return "SysTick";
    default: break;
  }
  // STM32F411 vector table (RM0383 table 37).
  static const std::map<unsigned, const char*> irqs = {
      {0, "WWDG"}, {1, "PVD"}, {2, "TAMP_STAMP"}, {3, "RTC_WKUP"}, {4, "FLASH"}, {5, "RCC"},
      {6, "EXTI0"}, {7, "EXTI1"}, {8, "EXTI2"}, {9, "EXTI3"}, {10, "EXTI4"}, {18, "ADC"},
      {23, "EXTI9_5"}, {24, "TIM1_BRK_TIM9"}, {25, "TIM1_UP_TIM10"}, {26, "TIM1_TRG_COM_TIM11"},
      {27, "TIM1_CC"}, {28, "TIM2"}, {29, "TIM3"}, {30, "TIM4"}, {37, "USART1"}, {38, "USART2"},
      {40, "EXTI15_10"}, {71, "USART6"}, {81, "FPU"}};
  if (exc >= exception::kFirstIrq) {
    const unsigned irq = exc - exception::kFirstIrq;
    const auto it = irqs.find(irq);
    return it != irqs.end() ? it->second : "IRQ" + std::to_string(irq);
  }
  return "Exception" + std::to_string(exc);
}

std::map<std::string, std::uint64_t> Board::interrupts_taken() const {
  std::map<std::string, std::uint64_t> m;
  // Starts at 1 because number 0 stands for thread mode, not an exception. Exceptions that were
  // not taken are left out of the map.
  for (unsigned e = 1; e < exception::kCount; ++e)
    if (const auto n = cpu_.exceptions_taken(e)) m[exception_name(e)] = n;
  return m;
}

}  // namespace vboard
