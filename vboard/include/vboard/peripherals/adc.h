#pragma once
// ADC1 and the ADC common registers (RM0383 section 11).
//
// Timing: ADC clock = PCLK2 / (2, 4, 6, 8) from ADCPRE; each conversion
// takes the channel's sampling time (3 .. 480 cycles) plus the resolution
// (12/10/8/6 cycles); the channel's voltage is taken from the AnalogSource
// at the moment its sampling window closes. After ADON the converter needs
// tSTAB = 3 us; a conversion requested earlier starts when it has passed.
// The trigger latency of the datasheet is not modelled: a conversion starts
// at its trigger. Samples may be lazy events (set_lazy_conversions).
//
// Result: code = round(V / 3.3 V x (2^bits - 1)) to the nearest code
// (halves away from zero), clipped to 0 .. 2^bits - 1. Injected results have
// JOFRx subtracted (signed, in the 16-bit register).
//
// Injected group: JL + 1 conversions from the last JL + 1 slots of
// JSQ1..JSQ4 (JL = 1: JSQ3 then JSQ4); the i-th conversion lands in JDRi.
// A trigger while the injected group converts is ignored; one arriving
// while the regular group converts interrupts it, and the interrupted
// regular conversion restarts after the injected sequence.
// Hardware triggers: only TIM1 TRGO (JEXTSEL = 0b0001) is modelled; other
// selected sources are reported. Not modelled: discontinuous modes, JAUTO,
// DMA (reported when enabled).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vboard/peripherals/register_model.h"

namespace vboard::periph {

class Adc1 final : public RegisterModelOf<Adc1> {
  friend class RegisterModel;

 public:
  static constexpr std::uint32_t kBase = 0x40012000;
  static constexpr unsigned kIrq = 18;
  static constexpr Picoseconds kStabilisation = 3 * kPsPerUs;
  static constexpr double kVref = 3.3;

  static constexpr std::uint32_t kSR = 0x00, kCR1 = 0x04, kCR2 = 0x08, kSMPR1 = 0x0C, kSMPR2 = 0x10,
                                 kJOFR1 = 0x14, kHTR = 0x24, kLTR = 0x28, kSQR1 = 0x2C, kSQR2 = 0x30,
                                 kSQR3 = 0x34, kJSQR = 0x38, kJDR1 = 0x3C, kDR = 0x4C;
  // SR
  static constexpr std::uint32_t kAWD = bit(0), kEOC = bit(1), kJEOC = bit(2), kJSTRT = bit(3), kSTRT = bit(4),
                                 kOVR = bit(5);
  // CR1
  static constexpr std::uint32_t kEOCIE = bit(5), kAWDIE = bit(6), kJEOCIE = bit(7), kSCAN = bit(8),
                                 kAWDSGL = bit(9), kJAUTO = bit(10), kDISCEN = bit(11), kJDISCEN = bit(12),
                                 kJAWDEN = bit(22), kAWDEN = bit(23), kOVRIE = bit(26);
  static constexpr unsigned kResShift = 24;
  // CR2
  static constexpr std::uint32_t kADON = bit(0), kCONT = bit(1), kDMA = bit(8), kDDS = bit(9), kEOCS = bit(10),
                                 kALIGN = bit(11), kJSWSTART = bit(22), kSWSTART = bit(30);
  static constexpr unsigned kJextselShift = 16, kJextenShift = 20, kExtselShift = 24, kExtenShift = 28;
  static constexpr unsigned kJextselTim1Trgo = 0b0001;
  // Common CCR
  static constexpr unsigned kAdcpreShift = 16;
  static constexpr std::uint32_t kVBATE = bit(22), kTSVREFE = bit(23);

  Adc1(Scheduler& sched, GuestErrors& errors, InterruptController& irq, const ClockTree& clocks);

  void reset() override;
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override;

  void set_analog_source(AnalogSource s) { source_ = std::move(s); }
  // Tells whether a pin is in analog mode (GPIO); sampling a pin that is
  // not is reported once per channel. The answers are kept until
  // pins_changed().
  void set_analog_mode_query(std::function<bool(PinId)> q) {
    is_analog_ = std::move(q);
    analog_known_ = 0;
  }
  // TIM1 TRGO level change.
  void tim1_trgo(bool level, Picoseconds when);
  // A falling edge of TRGO would start the injected group now (JEXTEN
  // falling or both edges, TRGO selected, ADON).
  bool acts_on_trgo_fall() const;
  // Called after a CR2 write, which may change that.
  void on_trigger_change(std::function<void()> f) { trigger_listener_ = std::move(f); }
  // Samples of analog pins as lazy events (nothing outside the converter
  // sees them as they happen): for a board whose analog source takes the
  // samples in time order whenever they run.
  void set_lazy_conversions(bool lazy) { lazy_ = lazy; }
  // The pins' modes changed: a pending lazy sample becomes an event (a
  // sample of a pin no longer analog is reported as it happens).
  void pins_changed() {
    analog_known_ = 0;
    make_events();
  }

  // Common block access (AdcCommon).
  std::uint32_t common_ccr() const { return common_ccr_; }
  void set_common_ccr(std::uint32_t v) { common_ccr_ = v; }
  std::uint32_t status() const { return sr_; }

  // Asked at every conversion: inline, so that the result stays in registers.
  static std::optional<PinId> channel_pin(unsigned channel) {
    if (channel <= 7) return PinId{'A', static_cast<std::uint8_t>(channel)};
    if (channel <= 9) return PinId{'B', static_cast<std::uint8_t>(channel - 8)};
    if (channel <= 15) return PinId{'C', static_cast<std::uint8_t>(channel - 10)};
    return std::nullopt;
  }
  Picoseconds adc_clock_period() const;
  // The pin of an external channel (0..15) is in analog mode, as the query
  // says (true without a query); asked at every conversion and sample.
  bool analog(unsigned channel, PinId pin) {
    if (!(analog_known_ & bit(channel))) {
      analog_known_ |= bit(channel);
      if (!is_analog_ || is_analog_(pin)) analog_ |= bit(channel);
      else analog_ &= ~bit(channel);
    }
    return (analog_ & bit(channel)) != 0;
  }

 protected:
  // Inline into the bus access (RegisterModelOf, in adc.cpp): the control
  // step reads the injected data and clears JEOC every period.
  [[gnu::always_inline]] inline RegisterValue read_register(std::uint32_t offset) override;
  [[gnu::always_inline]] inline RegisterValue peek_register(std::uint32_t offset) const override;
  bool write_register(std::uint32_t offset, std::uint32_t value) override;

 private:
  enum class Group : std::uint8_t { kRegular, kInjected };
  // A regular sequence has up to 16 conversions, an injected one up to 4.
  static constexpr unsigned kMaxSequence = 16;
  struct Channels {
    std::array<std::uint8_t, kMaxSequence> list{};
    unsigned count = 0;
    unsigned operator[](unsigned i) const { return list[i]; }
    unsigned size() const { return count; }
  };
  struct Sequence {
    bool active = false;
    Channels channels;
    unsigned index = 0;
  };

  unsigned resolution_bits() const;
  unsigned sampling_cycles(unsigned channel) const;
  Channels regular_channels() const;
  Channels injected_channels() const;

  void request(Group g, Picoseconds when);
  void start_group(Group g, Picoseconds when);
  void start_conversion(Group g, Picoseconds when);
  void make_events();
  void sample(unsigned channel, Picoseconds when);
  void finish(Group g, Picoseconds when);
  void stop_all();
  std::uint32_t store(std::int32_t value, bool injected) const;
  double voltage(unsigned channel, Picoseconds when);
  void watchdog(unsigned channel, std::uint32_t code, bool injected);
  void set_flags(std::uint32_t f);
  void update_irq();
  std::uint32_t irq_sources() const;  // the SR flags whose interrupt CR1 enables
  void check_triggers();

  InterruptController& irq_;
  const ClockTree& clocks_;
  AnalogSource source_;
  std::function<bool(PinId)> is_analog_;
  std::uint32_t analog_known_ = 0, analog_ = 0;  // by channel: the query's answer, while known
  std::function<void()> trigger_listener_;
  bool lazy_ = false;

  std::uint32_t sr_ = 0, cr1_ = 0, cr2_ = 0, smpr1_ = 0, smpr2_ = 0, htr_ = 0, ltr_ = 0;
  std::uint32_t sqr1_ = 0, sqr2_ = 0, sqr3_ = 0, jsqr_ = 0, dr_ = 0;
  std::array<std::uint32_t, 4> jofr_{}, jdr_{};
  std::uint32_t common_ccr_ = 0;

  Picoseconds ready_at_ = 0;
  Sequence regular_, injected_;
  bool converting_ = false;
  Group converting_group_ = Group::kRegular;
  std::optional<Group> deferred_;  // a start waiting for tSTAB or for the other group
  unsigned sample_channel_ = 0;  // of the conversion being sampled
  // Declared after the state their actions use.
  Scheduler::Timer sample_timer_, done_timer_, start_timer_;
  std::uint32_t sampled_code_ = 0;
  std::uint32_t reported_channels_ = 0;  // channels already reported as not analog
  bool irq_level_ = false;
  std::uint32_t irq_sources_ = 0;  // irq_sources() of the current CR1
  bool trgo_level_ = false;
  mutable std::uint64_t adc_hz_ = 0;  // adc_clock_period() of this frequency
  mutable Picoseconds adc_ps_ = 0;
};

class AdcCommon final : public RegisterModel {
 public:
  static constexpr std::uint32_t kBase = 0x40012300;
  static constexpr std::uint32_t kCSR = 0x00, kCCR = 0x04, kCDR = 0x08;
  static constexpr std::uint32_t kCcrWritable = (0x3U << Adc1::kAdcpreShift) | Adc1::kVBATE | Adc1::kTSVREFE;

  AdcCommon(Scheduler& sched, GuestErrors& errors, Adc1& adc)
      : RegisterModel("ADC_COMMON", kBase, 0x100, kWord, sched, errors), adc_(adc) {}
  void reset() override { adc_.set_common_ccr(0); }
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override {
    return {{"CSR", adc_.status() & 0x3FU}, {"CCR", adc_.common_ccr()}, {"CDR", 0}};
  }

 protected:
  RegisterValue read_register(std::uint32_t offset) override { return peek_register(offset); }
  RegisterValue peek_register(std::uint32_t offset) const override {
    switch (offset) {
      case kCSR: return adc_.status() & 0x3FU;
      case kCCR: return adc_.common_ccr();
      case kCDR: return 0;
      default: return std::nullopt;
    }
  }
  bool write_register(std::uint32_t offset, std::uint32_t value) override {
    switch (offset) {
      case kCCR: adc_.set_common_ccr(value & kCcrWritable); return true;
      case kCSR:
      case kCDR: report(offset, "write to a read-only ADC common register"); return true;
      default: return false;
    }
  }

 private:
  Adc1& adc_;
};

extern template class RegisterModelOf<Adc1>;

}  // namespace vboard::periph
