// The whole set of models as the core sees it: mapping, clock gates,
// the clock tree feeding the models, TRGO -> ADC, the RX line on PB3.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>
#include <string>

#include "test_support.h"
#include "vboard/peripherals/adc.h"
#include "vboard/peripherals/gpio.h"
#include "vboard/peripherals/rcc.h"
#include "vboard/peripherals/tim1.h"
#include "vboard/peripherals/usart.h"
#include "vboard/stm32f411_peripherals.h"

namespace vboard::test {
namespace {

using periph::Adc1;
using periph::AdcCommon;
using periph::Gpio;
using periph::Rcc;
using periph::Tim1;
using periph::Usart1;
using periph::bit;

// The peripheral set with its models by name; no pin listener.
struct PeripheralBench {
  explicit PeripheralBench(CrystalConfig crystal = {}) : irq(sched), set(sched, irq, errors, crystal) {
    for (Peripheral* p : set.all()) by_name[p->name()] = p;
  }
  void w(const char* name, std::uint32_t off, std::uint32_t v) { by_name.at(name)->write(off, v, 4); }
  std::uint32_t r(const char* name, std::uint32_t off) { return by_name.at(name)->read(off, 4); }
  void modify(const char* name, std::uint32_t off, std::uint32_t clear, std::uint32_t set_bits) {
    w(name, off, (r(name, off) & ~clear) | set_bits);
  }
  // 100 MHz from the crystal, as the firmware's clock set-up does it.
  void clock_100mhz() {
    modify("RCC", Rcc::kAPB1ENR, 0, bit(Rcc::kPwrEn));
    w("PWR", 0, 0x3U << 14);
    w("FLASH", 0, 0x703);
    modify("RCC", Rcc::kCR, 0, Rcc::kHSEON);
    sched.run_until(sched.now() + 3 * kPsPerMs);
    w("RCC", Rcc::kPLLCFGR, 12U | (96U << 6) | Rcc::kPLLSRC | (4U << 24));
    modify("RCC", Rcc::kCR, 0, Rcc::kPLLON);
    sched.run_until(sched.now() + 1 * kPsPerMs);
    w("RCC", Rcc::kCFGR, (0b100U << Rcc::kPpre1Shift) | 0b10);
    sched.run_until(sched.now() + 1 * kPsPerUs);
    modify("RCC", Rcc::kCR, 0, Rcc::kCSSON);
  }
  // USART1 sending on PA15 at 500000 baud from the 16 MHz HSI, its line
  // then idle for 25 us.
  void usart1_tx_at_500k() {
    w("RCC", Rcc::kAHB1ENR, bit(Rcc::kGpioAEn));
    w("RCC", Rcc::kAPB2ENR, bit(Rcc::kUsart1En));
    w("GPIOA", Gpio::kAFRH, 7U << 28);
    modify("GPIOA", Gpio::kMODER, 3U << 30, 2U << 30);
    w("USART1", Usart1::kBRR, 32);
    w("USART1", Usart1::kCR1, Usart1::kUE | Usart1::kTE);
    sched.run_until(sched.now() + 25 * kPsPerUs);
  }
  Scheduler sched;
  GuestErrors errors;
  FakeIrq irq;
  Stm32f411Peripherals set;
  std::map<std::string, Peripheral*> by_name;
  PinLog log;
};

// The set with a listener that logs every pin.
struct BoardSet : ::testing::Test, PeripheralBench {
  explicit BoardSet(CrystalConfig crystal = {}) : PeripheralBench(crystal) {
    set.on_pin_change([this](PinId p, PinDrive d, Picoseconds t) { log.record(p, d, t); });
  }
};

TEST_F(BoardSet, EveryModelAtItsAddress) {
  const std::map<std::string, std::uint32_t> expected = {
      {"RCC", 0x40023800},   {"FLASH", 0x40023C00}, {"PWR", 0x40007000},  {"GPIOA", 0x40020000},
      {"GPIOB", 0x40020400}, {"GPIOC", 0x40020800}, {"GPIOH", 0x40021C00}, {"TIM1", 0x40010000},
      {"ADC1", 0x40012000},  {"ADC_COMMON", 0x40012300}, {"USART1", 0x40011000}};
  ASSERT_EQ(by_name.size(), expected.size());
  for (const auto& [name, base] : expected) {
    ASSERT_TRUE(by_name.count(name)) << name;
    EXPECT_EQ(by_name[name]->base(), base) << name;
  }
  // No two models decode the same address.
  auto all = set.all();
  std::sort(all.begin(), all.end(), [](Peripheral* a, Peripheral* b) { return a->base() < b->base(); });
  for (std::size_t i = 1; i < all.size(); ++i)
    EXPECT_LE(all[i - 1]->base() + all[i - 1]->size(), all[i]->base()) << all[i]->name();
  // Register dumps use reference-manual names.
  const auto regs = by_name["TIM1"]->registers();
  EXPECT_TRUE(std::any_of(regs.begin(), regs.end(), [](const auto& p) { return p.first == "BDTR"; }));
}

// A register value keeps all 32 bits apart from whether there is one: 0
// and 0xFFFFFFFF are values, none is none, through every conversion.
TEST(RegisterValue, KeepsValueAndPresenceApart) {
  for (const std::uint32_t v : {0U, 1U, 0x80000000U, 0xFFFFFFFFU}) {
    SCOPED_TRACE(v);
    const RegisterValue r = v;
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(*r, v);
    EXPECT_EQ(r.value_or(7), v);
    EXPECT_EQ(std::optional<std::uint32_t>(r), std::optional<std::uint32_t>(v));
    EXPECT_EQ(RegisterValue(std::optional<std::uint32_t>(v)), r);
    EXPECT_FALSE(r == RegisterValue(std::nullopt));
  }
  const RegisterValue none = std::nullopt;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.value_or(7), 7U);
  EXPECT_EQ(std::optional<std::uint32_t>(none), std::nullopt);
  EXPECT_EQ(RegisterValue(std::optional<std::uint32_t>()), none);
  EXPECT_FALSE(none == RegisterValue(0U));
}

TEST_F(BoardSet, PeripheralClockGates) {
  struct Case {
    const char* name;
    std::uint32_t enr_offset;
    unsigned enable_bit;
    std::uint32_t probe;  // a register that reads non-zero after reset
  };
  // RSTR is at ENR - 0x20 on every bus.
  const Case cases[] = {
      {"GPIOA", Rcc::kAHB1ENR, Rcc::kGpioAEn, Gpio::kMODER},
      {"GPIOB", Rcc::kAHB1ENR, Rcc::kGpioBEn, Gpio::kMODER},
      {"USART1", Rcc::kAPB2ENR, Rcc::kUsart1En, Usart1::kSR},
      {"TIM1", Rcc::kAPB2ENR, Rcc::kTim1En, Tim1::kARR},
      {"ADC1", Rcc::kAPB2ENR, Rcc::kAdc1En, Adc1::kHTR},
      {"PWR", Rcc::kAPB1ENR, Rcc::kPwrEn, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = errors.entries().size();
    EXPECT_EQ(r(c.name, c.probe), 0u) << "clock off: reads 0";
    w(c.name, c.probe, 0);
    ASSERT_EQ(errors.entries().size(), before + 1) << "clock off: write reported";
    EXPECT_EQ(errors.entries().back().address, by_name[c.name]->base() + c.probe);
    modify("RCC", c.enr_offset, 0, bit(c.enable_bit));
    EXPECT_NE(r(c.name, c.probe), 0u);
    // The bus's reset bit held: no clock (the peripheral is in reset); the
    // reset bit of another peripheral on the same bus leaves it clocked.
    const std::uint32_t rstr = c.enr_offset - 0x20;
    modify("RCC", rstr, 0, bit(c.enable_bit));
    EXPECT_EQ(r(c.name, c.probe), 0u) << "reset held: reads 0";
    modify("RCC", rstr, bit(c.enable_bit), bit(c.enable_bit == 31 ? 30 : c.enable_bit + 1));
    EXPECT_NE(r(c.name, c.probe), 0u) << "reset released";
    modify("RCC", rstr, ~0U, 0);
  }
}

TEST_F(BoardSet, InverterChainTim1TriggersTheInjectedPair) {
  clock_100mhz();
  ASSERT_EQ(set.clocks().apb2_timer_hz(), 100'000'000u);
  std::vector<Picoseconds> sampled;
  set.set_analog_source([&](PinId p, Picoseconds t) {
    sampled.push_back(t);
    return p.pin == 0 ? 0.825 : 2.475;
  });
  modify("RCC", Rcc::kAHB1ENR, 0, bit(Rcc::kGpioAEn) | bit(Rcc::kGpioBEn));
  modify("RCC", Rcc::kAPB2ENR, 0, bit(Rcc::kTim1En) | bit(Rcc::kAdc1En));
  modify("GPIOA", Gpio::kMODER, 0xF, 0xF);  // PA0, PA1 analog
  // ADC: PCLK2 / 4, injected channels 0 and 1, TIM1 TRGO rising, JEOCIE.
  w("ADC_COMMON", AdcCommon::kCCR, 1U << Adc1::kAdcpreShift);
  w("ADC1", Adc1::kCR1, Adc1::kSCAN | Adc1::kJEOCIE);
  w("ADC1", Adc1::kJSQR, (1U << 20) | (1U << 15));
  w("ADC1", Adc1::kCR2, (1U << 16) | (1U << 20) | Adc1::kADON);
  // TIM1: 20 MHz, centre-aligned 1, ARR 999, TRGO = update.
  w("TIM1", Tim1::kPSC, 4);
  w("TIM1", Tim1::kARR, 999);
  w("TIM1", Tim1::kCR1, 1U << Tim1::kCmsShift);
  w("TIM1", Tim1::kCR2, Tim1::kMmsUpdate << Tim1::kMmsShift);
  w("TIM1", Tim1::kEGR, Tim1::kUG);  // an update event: TRGO converts once
  sched.run_until(sched.now() + 10 * kPsPerUs);
  EXPECT_EQ(sampled.size(), 2u);
  sampled.clear();
  w("ADC1", Adc1::kSR, 0);
  const Picoseconds t0 = sched.now();
  w("TIM1", Tim1::kCR1, r("TIM1", Tim1::kCR1) | Tim1::kCEN);
  const Picoseconds peak = t0 + 999 * 50 * kPsPerNs;
  sched.run_until(peak + 1200 * kPsPerNs - 1);
  EXPECT_FALSE(irq.level(Adc1::kIrq));
  sched.run_until(peak + 1200 * kPsPerNs);
  EXPECT_TRUE(irq.level(Adc1::kIrq));
  EXPECT_EQ(r("ADC1", Adc1::kJDR1), 1024u);  // 0.825 V = quarter scale (1023.75)
  EXPECT_EQ(r("ADC1", Adc1::kJDR1 + 4), 3071u);
  w("ADC1", Adc1::kSR, ~Adc1::kJEOC);
  EXPECT_FALSE(irq.level(Adc1::kIrq));
  // The next sequence starts at the valley.
  sched.run_until(peak + 999 * 50 * kPsPerNs + 1200 * kPsPerNs);
  EXPECT_TRUE(irq.level(Adc1::kIrq));
  ASSERT_EQ(sampled.size(), 4u);
  EXPECT_EQ(sampled[2], peak + 999 * 50 * kPsPerNs + 120 * kPsPerNs);
  EXPECT_TRUE(errors.entries().empty());
}

// TRGO pulses one kernel clock (10 ns) at each update; the ADC starts the
// injected group on the edge JEXTEN selects. Its fall is a lazy event while
// the ADC does not act on falls, and must become an event when a CR2 write
// inside the pulse makes it act on them.
TEST_F(BoardSet, TrgoEdgesStartTheInjectedGroupAsJextenSelects) {
  struct Case {
    const char* name;
    unsigned jexten;            // from the start
    std::optional<unsigned> at_rise;  // written at the rising edge of the pulse at the peak
    std::vector<Picoseconds> starts;  // sequence starts after the peak
  };
  constexpr Picoseconds kTick = 50 * kPsPerNs, kFall = 10 * kPsPerNs, kHalf = 999 * kTick;
  const Case cases[] = {
      {"rising", 1, std::nullopt, {0, kHalf}},
      {"falling", 2, std::nullopt, {kFall, kHalf + kFall}},
      {"both", 3, std::nullopt, {0, kHalf}},  // the fall comes while the group converts
      {"falling from inside the pulse", 0, 2, {kFall, kHalf + kFall}},
      {"none from inside the pulse", 2, 0, {}},
  };
  set.set_lazy_events(true);
  clock_100mhz();
  modify("RCC", Rcc::kAHB1ENR, 0, bit(Rcc::kGpioAEn));
  modify("RCC", Rcc::kAPB2ENR, 0, bit(Rcc::kTim1En) | bit(Rcc::kAdc1En));
  modify("GPIOA", Gpio::kMODER, 0xF, 0xF);  // PA0, PA1 analog
  w("TIM1", Tim1::kPSC, 4);  // 20 MHz
  w("TIM1", Tim1::kARR, 999);
  w("TIM1", Tim1::kEGR, Tim1::kUG);
  w("TIM1", Tim1::kCR2, Tim1::kMmsUpdate << Tim1::kMmsShift);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Picoseconds> sampled;
    set.set_analog_source([&](PinId p, Picoseconds t) {
      if (p.pin == 0) sampled.push_back(t);
      return 1.0;
    });
    auto cr2 = [](unsigned jexten) { return (1U << 16) | (jexten << 20) | Adc1::kADON; };
    w("ADC_COMMON", AdcCommon::kCCR, 1U << Adc1::kAdcpreShift);  // 25 MHz: 3 cycles sample 120 ns
    w("ADC1", Adc1::kCR1, Adc1::kSCAN | Adc1::kJEOCIE);
    w("ADC1", Adc1::kSR, 0);
    irq.changes.clear();
    w("ADC1", Adc1::kJSQR, (1U << 20) | (1U << 15));
    w("ADC1", Adc1::kCR2, cr2(c.jexten));
    sched.run_until(sched.now() + 5 * kPsPerUs);  // tSTAB
    w("TIM1", Tim1::kCR1, (1U << Tim1::kCmsShift) | Tim1::kCEN);
    const Picoseconds peak = sched.now() + kHalf;
    sched.run_until(peak);
    if (c.at_rise) w("ADC1", Adc1::kCR2, cr2(*c.at_rise));
    // A fall the ADC acts on is an event: the core stops for it.
    if (c.at_rise.value_or(c.jexten) >= 2) {
      EXPECT_EQ(sched.next_event_time(), peak + kFall);
    }
    sched.run_until(peak + kHalf + 2 * kPsPerUs);
    std::vector<Picoseconds> starts;
    for (Picoseconds t : sampled) starts.push_back(t - peak - 120 * kPsPerNs);
    EXPECT_EQ(starts, c.starts);
    // The end of the first sequence raises the interrupt at its own time.
    const auto rise = irq.first_rise(Adc1::kIrq);
    EXPECT_EQ(rise.has_value(), !c.starts.empty());
    if (rise && !c.starts.empty()) {
      EXPECT_EQ(*rise, peak + c.starts[0] + 1200 * kPsPerNs);
    }
    w("TIM1", Tim1::kCR1, 0);
    w("TIM1", Tim1::kCNT, 0);
    w("ADC1", Adc1::kCR2, 0);
  }
  EXPECT_TRUE(errors.entries().empty());
}

// With lazy events an ADC sample of an analog pin is a lazy event; a pin
// that leaves analog mode before its sample, or before the next conversion
// of its channel, makes it an event again, so that the report of the
// sample comes at its time.
TEST_F(BoardSet, SampleOfAPinThatLeftAnalogModeIsAnEvent) {
  set.set_lazy_events(true);
  errors.set_time_source(&sched);
  modify("RCC", Rcc::kAHB1ENR, 0, bit(Rcc::kGpioAEn));
  modify("RCC", Rcc::kAPB2ENR, 0, bit(Rcc::kAdc1En));
  modify("GPIOA", Gpio::kMODER, 0x3 | 0xC, 0x3 | 0xC);  // PA0, PA1 analog
  w("ADC1", Adc1::kJSQR, 0);                            // one conversion of channel 0
  w("ADC1", Adc1::kCR2, Adc1::kADON);
  sched.run_until(sched.now() + 5 * kPsPerUs);
  const Picoseconds convert = 3 * period_ps(8'000'000);  // 16 MHz / 2, 3 cycles sampling
  // Channel 1 converts once in analog mode; it leaves analog mode before
  // its next conversion, whose sample must then be an event.
  w("ADC1", Adc1::kJSQR, 1U << 15);
  w("ADC1", Adc1::kCR2, Adc1::kADON | Adc1::kJSWSTART);
  sched.run_until(sched.now() + 5 * kPsPerUs);  // 15 ADC cycles: 1.875 us
  EXPECT_TRUE(errors.entries().empty());
  modify("GPIOA", Gpio::kMODER, 0xC, 0);
  const Picoseconds sample1_at = sched.now() + convert;
  w("ADC1", Adc1::kCR2, Adc1::kADON | Adc1::kJSWSTART);
  EXPECT_EQ(sched.next_event_time(), sample1_at);
  sched.run_until(sample1_at + 5 * kPsPerUs);
  ASSERT_EQ(errors.entries().size(), 1u);
  EXPECT_EQ(errors.entries()[0].when, sample1_at);
  // Channel 0 leaves analog mode between its conversion's start and sample.
  w("ADC1", Adc1::kJSQR, 0);
  const Picoseconds sample_at = sched.now() + convert;
  w("ADC1", Adc1::kCR2, Adc1::kADON | Adc1::kJSWSTART);
  EXPECT_GT(sched.next_event_time(), sample_at) << "the sample of an analog pin is lazy";
  modify("GPIOA", Gpio::kMODER, 0x3, 0);
  EXPECT_EQ(sched.next_event_time(), sample_at);
  sched.run_until(sample_at + kPsPerUs);
  ASSERT_EQ(errors.entries().size(), 2u);
  EXPECT_EQ(errors.entries()[1].when, sample_at);
}

TEST_F(BoardSet, RxInjectorDrivesPb3AndTheUsart) {
  clock_100mhz();
  modify("RCC", Rcc::kAHB1ENR, 0, bit(Rcc::kGpioAEn) | bit(Rcc::kGpioBEn));
  modify("RCC", Rcc::kAPB2ENR, 0, bit(Rcc::kUsart1En));
  w("USART1", Usart1::kBRR, 200);
  w("USART1", Usart1::kCR1, Usart1::kUE | Usart1::kRE | Usart1::kTE | Usart1::kRXNEIE);
  const Picoseconds t = sched.now() + 100 * kPsPerUs;
  // PB3 still in its reset function (AF0, JTDO): the USART does not see it.
  set.uart_rx(t, SerialChar{0x01});
  sched.run_until(t + 5 * kPsPerUs);
  EXPECT_EQ(r("GPIOB", Gpio::kIDR) & bit(3), 0u) << "start bit visible on PB3";
  sched.run_until(t + 40 * kPsPerUs);
  EXPECT_FALSE(r("USART1", Usart1::kSR) & Usart1::kRXNE);
  EXPECT_TRUE(r("GPIOB", Gpio::kIDR) & bit(3)) << "idle line high";
  // Routed with AF7: characters arrive, back to back.
  w("GPIOB", Gpio::kAFRL, 7U << 12);
  const Picoseconds t2 = t + 100 * kPsPerUs;
  set.uart_rx(t2, SerialChar{0x01});
  set.uart_rx(t2 + 20 * kPsPerUs, SerialChar{0x00, false, false, true});  // break
  sched.run_until(t2 + 19 * kPsPerUs);
  EXPECT_TRUE(irq.level(Usart1::kIrq));
  EXPECT_EQ(r("USART1", Usart1::kDR), 0x01u);
  sched.run_until(t2 + 39 * kPsPerUs);
  EXPECT_EQ(r("USART1", Usart1::kSR) & Usart1::kFE, Usart1::kFE);
  EXPECT_EQ(r("USART1", Usart1::kDR), 0x00u);
}

TEST_F(BoardSet, TxBytesOnPa15) {
  clock_100mhz();
  modify("RCC", Rcc::kAHB1ENR, 0, bit(Rcc::kGpioAEn));
  modify("RCC", Rcc::kAPB2ENR, 0, bit(Rcc::kUsart1En));
  std::vector<std::uint8_t> bytes;
  set.on_uart_tx([&](std::uint8_t b, Picoseconds, Picoseconds) { bytes.push_back(b); });
  w("GPIOA", Gpio::kAFRH, 7U << 28);
  w("USART1", Usart1::kBRR, 200);
  w("USART1", Usart1::kCR1, Usart1::kUE | Usart1::kTE);
  EXPECT_EQ(set.pin(PinId{'A', 15}), PinDrive::kHigh);
  sched.run_until(sched.now() + 25 * kPsPerUs);
  w("USART1", Usart1::kDR, 0x7F);
  const Picoseconds t = sched.now();
  sched.run_until(t + 25 * kPsPerUs);
  EXPECT_EQ(bytes, std::vector<std::uint8_t>{0x7F});
  EXPECT_EQ(log.edges(PinId{'A', 15}, PinDrive::kLow, t), (std::vector<Picoseconds>{t, t + 16 * kPsPerUs}));
}

// Whether or not a listener watches the TX pin, the pin and IDR follow the
// frame bit by bit; a listener of the pin gets every edge, a listener of
// other pins none of them.
TEST(BoardSetTxLine, LevelsExactWhetherOrNotThePinIsWatched) {
  constexpr PinId kTx{'A', 15};
  constexpr Picoseconds kBit = 2 * kPsPerUs;  // 500000 baud
  enum class Watch { kAllPins, kTxPin, kOtherPin, kNothing };
  for (Watch watch : {Watch::kAllPins, Watch::kTxPin, Watch::kOtherPin, Watch::kNothing}) {
    SCOPED_TRACE(int(watch));
    PeripheralBench b;
    Scheduler& sched = b.sched;
    Stm32f411Peripherals& set = b.set;
    PinLog& log = b.log;
    auto record = [&log](PinId p, PinDrive d, Picoseconds t) { log.record(p, d, t); };
    if (watch == Watch::kAllPins) set.on_pin_change(record);
    if (watch == Watch::kTxPin) set.on_pin_change(record, {kTx});
    if (watch == Watch::kOtherPin) set.on_pin_change(record, {PinId{'A', 8}});
    auto w = [&b](const char* n, std::uint32_t off, std::uint32_t v) { b.w(n, off, v); };
    b.usart1_tx_at_500k();
    const std::uint8_t byte = 0xA6;  // 0110 0101 LSB first: several edges
    w("USART1", Usart1::kDR, byte);
    const Picoseconds t0 = sched.now();
    std::vector<Picoseconds> falls, rises;
    bool level = true;
    for (unsigned half = 1; half < 22; half += 2) {
      sched.run_until(t0 + half * kBit / 2);
      const unsigned bitno = half / 2;
      const bool expect = bitno == 0 ? false : bitno <= 8 ? ((byte >> (bitno - 1)) & 1U) != 0 : true;
      EXPECT_EQ(set.pin(kTx), expect ? PinDrive::kHigh : PinDrive::kLow) << "bit " << bitno;
      EXPECT_EQ((b.r("GPIOA", Gpio::kIDR) >> 15) & 1U, expect ? 1U : 0U) << "bit " << bitno;
      if (bitno < 10 && expect != level) (expect ? rises : falls).push_back(t0 + bitno * kBit);
      level = expect;
    }
    const bool watched = watch == Watch::kAllPins || watch == Watch::kTxPin;
    EXPECT_EQ(log.edges(kTx, PinDrive::kLow, t0), watched ? falls : std::vector<Picoseconds>{});
    EXPECT_EQ(log.edges(kTx, PinDrive::kHigh, t0), watched ? rises : std::vector<Picoseconds>{});
    EXPECT_TRUE(b.errors.entries().empty());
  }
}

// Frames sent back to back while nothing watches TX keep the line's level
// computed from one frame to the next: the pin and IDR still follow every
// bit, and a listener of the pin added during the first frame gets every
// edge from the next frame on.
TEST(BoardSetTxLine, BackToBackFramesExactWhileUnwatchedAndOnceWatched) {
  constexpr PinId kTx{'A', 15};
  constexpr Picoseconds kBit = 2 * kPsPerUs;  // 500000 baud
  constexpr std::uint8_t kBytes[3] = {0xA6, 0x35, 0x80};
  for (const bool watch_later : {false, true}) {
    SCOPED_TRACE(watch_later);
    PeripheralBench b;
    Scheduler& sched = b.sched;
    Stm32f411Peripherals& set = b.set;
    PinLog& log = b.log;
    set.on_pin_change([&log](PinId p, PinDrive d, Picoseconds t) { log.record(p, d, t); }, {PinId{'A', 8}});
    auto w = [&b](const char* n, std::uint32_t off, std::uint32_t v) { b.w(n, off, v); };
    b.usart1_tx_at_500k();
    const Picoseconds t0 = sched.now();
    w("USART1", Usart1::kDR, kBytes[0]);
    std::vector<Picoseconds> falls, rises;
    bool level = true;
    for (unsigned frame = 0; frame < 3; ++frame) {
      const Picoseconds start = t0 + frame * 10 * kBit;
      for (unsigned half = 1; half < 20; half += 2) {
        sched.run_until(start + half * kBit / 2);
        // The next byte waits in DR while this one shifts out.
        if (half == 1 && frame < 2) w("USART1", Usart1::kDR, kBytes[frame + 1]);
        if (half == 5 && frame == 0 && watch_later)
          set.on_pin_change([&log](PinId p, PinDrive d, Picoseconds t) { log.record(p, d, t); }, {kTx});
        const unsigned bitno = half / 2;
        const std::uint8_t byte = kBytes[frame];
        const bool expect = bitno == 0 ? false : bitno <= 8 ? ((byte >> (bitno - 1)) & 1U) != 0 : true;
        EXPECT_EQ(set.pin(kTx), expect ? PinDrive::kHigh : PinDrive::kLow) << "frame " << frame << " bit " << bitno;
        EXPECT_EQ((b.r("GPIOA", Gpio::kIDR) >> 15) & 1U, expect ? 1U : 0U)
            << "frame " << frame << " bit " << bitno;
        if (frame > 0 && expect != level) (expect ? rises : falls).push_back(start + bitno * kBit);
        level = expect;
      }
    }
    sched.run_until(t0 + 40 * kBit);
    EXPECT_EQ(set.pin(kTx), PinDrive::kHigh);
    EXPECT_EQ(log.edges(kTx, PinDrive::kLow, t0), watch_later ? falls : std::vector<Picoseconds>{});
    EXPECT_EQ(log.edges(kTx, PinDrive::kHigh, t0), watch_later ? rises : std::vector<Picoseconds>{});
    EXPECT_TRUE(b.errors.entries().empty());
  }
}

TEST_F(BoardSet, ResetReturnsEveryModelToItsResetState) {
  clock_100mhz();
  modify("RCC", Rcc::kAHB1ENR, 0, bit(Rcc::kGpioCEn));
  w("GPIOC", Gpio::kMODER, 1U << 26);
  w("GPIOC", Gpio::kBSRR, 1U << 13);
  EXPECT_EQ(set.pin(PinId{'C', 13}), PinDrive::kHigh);
  set.reset();
  EXPECT_EQ(set.clocks().sysclk_hz(), 16'000'000u);
  EXPECT_EQ(set.pin(PinId{'C', 13}), PinDrive::kFloating);
  EXPECT_EQ(log.events.back().pin, (PinId{'C', 13}));
  EXPECT_EQ(r("RCC", Rcc::kCR), 0x00000083u);
  EXPECT_EQ(r("FLASH", 0), 0u);
}

struct BoardWithFailingCrystal : BoardSet {
  BoardWithFailingCrystal() : BoardSet(CrystalConfig{true, 2 * kPsPerMs, 20 * kPsPerMs}) {}
};

TEST_F(BoardWithFailingCrystal, ClockFailureSlowsTim1AndRaisesNmi) {
  clock_100mhz();
  modify("RCC", Rcc::kAPB2ENR, 0, bit(Rcc::kTim1En));
  w("TIM1", Tim1::kPSC, 4);
  w("TIM1", Tim1::kARR, 999);
  w("TIM1", Tim1::kCR1, (1U << Tim1::kCmsShift) | Tim1::kCEN);
  sched.run_until(20 * kPsPerMs);
  ASSERT_EQ(irq.nmi_times.size(), 1u);
  EXPECT_EQ(set.clocks().sysclk_hz(), 16'000'000u);
  // The counter keeps running, now from 16 MHz: 5 x 62.5 ns per count.
  const std::uint32_t c0 = r("TIM1", Tim1::kCNT);
  sched.run_until(sched.now() + 10 * 312'500);
  const std::uint32_t c1 = r("TIM1", Tim1::kCNT);
  EXPECT_EQ(c0 > c1 ? c0 - c1 : c1 - c0, 10u);
}

}  // namespace
}  // namespace vboard::test
