/*
 * Simulates an analog-to-digital converter whose regular and injected sequences share one
 * conversion at a time. A CR2 write or a timer edge becomes a request, which may wait for
 * power-up, then activates a sequence and arms two timers: one takes the sample, the later one
 * stores the result. The end of each conversion raises flags and starts the next one, with the
 * injected sequence going first. Flags and their enables are reduced to a single interrupt level,
 * passed on only when it changes.
 */
#include "vboard/peripherals/adc.h"

#include <algorithm>
#include <cmath>

namespace vboard::periph {
namespace {

constexpr std::uint32_t kSrMask = 0x3F;
// The write masks drop bits the model does not keep, so those read back as zero.
constexpr std::uint32_t kCr1Mask = 0x1FU | (0xFFU << 5) | (0x7U << 13) | bit(22) | bit(23) | (0x3U << 24) | bit(26);
constexpr std::uint32_t kCr2Mask = 0x3U | (0xFU << 8) | (0x7FU << 16) | (0x7FU << 24);
constexpr std::uint32_t kSmprMask1 = 0x07FFFFFF, kSmprMask2 = 0x3FFFFFFF;
constexpr std::uint32_t k12BitMask = 0xFFF;
constexpr std::uint32_t kSqr1Mask = 0x00FFFFFF, kSqrMask = 0x3FFFFFFF, kJsqrMask = 0x003FFFFF;
// Indexed by the 3-bit sampling field, as the next table is by the 2-bit resolution field, so
// neither index can leave its table.
constexpr unsigned kSamplingCycles[8] = {3, 15, 28, 56, 84, 112, 144, 480};
constexpr unsigned kResolutionBits[4] = {12, 10, 8, 6};
constexpr unsigned kChannelTemperature = 16, kChannelVrefint = 17, kChannelVbat = 18;
constexpr double kTemperatureSensorVolts = 0.76;  // V25 at 25 degC
constexpr double kVrefintVolts = 1.21;
constexpr double kVbatVolts = 3.3;
constexpr double kVbatDivider = 4.0;
constexpr unsigned kJextenRising = 1, kJextenFalling = 2, kJextenBoth = 3;

}  // namespace

Adc1::Adc1(Scheduler& sched, GuestErrors& errors, InterruptController& irq, const ClockTree& clocks)
    : RegisterModelOf("ADC1", kBase, 0x300, kWord, sched, errors), irq_(irq), clocks_(clocks),
      // One conversion at a time: its channel and group are the converter's.
      sample_timer_(sched, [this](Picoseconds t) { sample(sample_channel_, t); }),
      done_timer_(sched, [this](Picoseconds t) { finish(converting_group_, t); }),
      start_timer_(sched, [this](Picoseconds t) {
        // The slot is emptied before request() runs, because request() may fill it again and a
        // later reset would lose that entry.
        const auto g = deferred_;
        deferred_.reset();
        if (g) request(*g, t);
      }) {
  reset();
}

void Adc1::reset() {
  // Timers go first, so that no event of an old conversion can fire on the cleared registers.
  stop_all();
  sr_ = cr1_ = cr2_ = smpr1_ = smpr2_ = ltr_ = 0;
  irq_sources_ = 0;
  // With the upper limit at 4095 and the lower at 0 no code lies outside the window, so the
  // watchdog cannot trip until the guest narrows it.
  htr_ = k12BitMask;
  sqr1_ = sqr2_ = sqr3_ = jsqr_ = dr_ = 0;
  jofr_.fill(0);
  jdr_.fill(0);
  common_ccr_ = 0;
  ready_at_ = 0;
  reported_channels_ = 0;
  analog_known_ = 0;
  // Runs last, when flags and enables are both zero, and so lowers the interrupt line if it was
  // still high.
  update_irq();
}

std::vector<std::pair<std::string, std::uint32_t>> Adc1::registers() const {
  return {{"SR", sr_},       {"CR1", cr1_},     {"CR2", cr2_},     {"SMPR1", smpr1_}, {"SMPR2", smpr2_},
          {"JOFR1", jofr_[0]}, {"JOFR2", jofr_[1]}, {"JOFR3", jofr_[2]}, {"JOFR4", jofr_[3]}, {"HTR", htr_},
          {"LTR", ltr_},     {"SQR1", sqr1_},   {"SQR2", sqr2_},   {"SQR3", sqr3_},   {"JSQR", jsqr_},
          {"JDR1", jdr_[0]}, {"JDR2", jdr_[1]}, {"JDR3", jdr_[2]}, {"JDR4", jdr_[3]}, {"DR", dr_}};
}

Picoseconds Adc1::adc_clock_period() const {
  // The 2-bit prescaler gives 2, 4, 6 or 8: with PCLK2 at 84 MHz and a field value of 1 the
  // divider is 4 and the converter runs at 21 MHz.
  const unsigned div = 2U * (field(common_ccr_, kAdcpreShift, 2) + 1U);
  const std::uint64_t hz = clocks_.pclk2_hz() / div;
  if (hz != adc_hz_) {  // kept for the frequency it was computed from
    adc_hz_ = hz;
    adc_ps_ = period_ps(hz);
  }
  return adc_ps_;
}

unsigned Adc1::resolution_bits() const { return kResolutionBits[field(cr1_, kResShift, 2)]; }

unsigned Adc1::sampling_cycles(unsigned channel) const {
  // Channels 0 to 9 have their 3-bit fields in SMPR2, those from 10 up in SMPR1. Channel 12, for
  // example, uses SMPR1 bits 6 to 8, and a value of 3 there means 56 cycles.
  const unsigned smp = channel >= 10 ? field(smpr1_, 3 * (channel - 10), 3) : field(smpr2_, 3 * channel, 3);
  return kSamplingCycles[smp];
}

Adc1::Channels Adc1::regular_channels() const {
  // Without SCAN only the first rank is converted, whatever length SQR1 holds. With it the length
  // field is one less than the count, so 0 to 15 mean 1 to 16 ranks.
  const unsigned count = (cr1_ & kSCAN) ? field(sqr1_, 20, 4) + 1U : 1U;
  Channels out;
  for (unsigned i = 0; i < count; ++i) {
    // Six 5-bit ranks fit in a register, beginning with SQR3: index 7 is read from SQR2 bits 5 to
    // 9. SQR1 supplies at most four ranks, in bits 0 to 19, just below the length field.
    const std::uint32_t reg = i < 6 ? sqr3_ : (i < 12 ? sqr2_ : sqr1_);
    out.list[out.count++] = static_cast<std::uint8_t>(field(reg, 5 * (i % 6), 5));
  }
  return out;
}

Adc1::Channels Adc1::injected_channels() const {
  // Short injected sequences are packed at the top end of JSQR. A length field of 1 means two
  // channels, taken from slots 2 and 3 (bits 10 to 14 and 15 to 19), while their results still go
  // to JDR1 and JDR2.
  const unsigned jl = field(jsqr_, 20, 2);
  Channels out;
  for (unsigned slot = 3 - jl; slot < 4; ++slot) out.list[out.count++] = static_cast<std::uint8_t>(field(jsqr_, 5 * slot, 5));
  return out;
}

// --- conversions -------------------------------------------------------------

void Adc1::request(Group g, Picoseconds when) {
  // Requests made while the converter is off are dropped, not remembered.
  if (!(cr2_ & kADON)) return;
  if (when < ready_at_) {
    // Not yet stable: the start waits for tSTAB (the injected group first).
    if (!deferred_ || g == Group::kInjected) deferred_ = g;
    // One arming is enough, since every request made during power-up waits for the same moment.
    if (!start_timer_.pending()) start_timer_.arm(ready_at_);
    return;
  }
  start_group(g, when);
}

void Adc1::start_group(Group g, Picoseconds when) {
  if (g == Group::kInjected) {
    if (injected_.active) return;  // a trigger during the injected sequence is ignored
    // The channel list is copied when the sequence starts, so later writes to JSQR leave a running
    // sequence unchanged. The regular group does the same with its own registers.
    injected_ = Sequence{true, injected_channels(), 0};
    cr2_ &= ~kJSWSTART;
    set_flags(kJSTRT);
    if (converting_ && converting_group_ == Group::kRegular) {
      // The injected group interrupts the regular conversion, which starts
      // again afterwards.
      sample_timer_.cancel();
      done_timer_.cancel();
      // regular_ stays active and keeps its index, so finish() later restarts the interrupted
      // channel from its sampling phase instead of skipping it.
      converting_ = false;
    }
    if (!converting_) start_conversion(Group::kInjected, when);
    return;
  }
  if (regular_.active) return;
  regular_ = Sequence{true, regular_channels(), 0};
  cr2_ &= ~kSWSTART;
  set_flags(kSTRT);
  // If an injected conversion is under way, the regular sequence is only marked active here and
  // finish() starts it once the injected one is done.
  if (!converting_) start_conversion(Group::kRegular, when);
}

void Adc1::start_conversion(Group g, Picoseconds when) {
  const Sequence& seq = g == Group::kInjected ? injected_ : regular_;
  const unsigned channel = seq.channels[seq.index];
  // Clock period, sampling time and resolution fix both deadlines now, so a register write during
  // a conversion does not move its end.
  const Picoseconds tadc = adc_clock_period();
  const unsigned smp = sampling_cycles(channel);
  converting_ = true;
  converting_group_ = g;
  // The sample is a lazy event where nothing outside the converter sees it
  // as it happens: a channel whose pin is analog (it only asks the source,
  // in time order, and keeps the code for the end of the conversion, which
  // runs after it). The end of a conversion stays an event: it starts the
  // next one, whose events the core must see in time.
  const auto pin = channel_pin(channel);
  // A sample that would report a pin in the wrong mode must not be lazy, as the report has to
  // appear in time. Internal channels have no pin, and a channel already reported stays silent, so
  // both may be lazy.
  const bool quiet_sample = lazy_ && (!pin || analog(channel, *pin) || (reported_channels_ & bit(channel)));
  // Each result bit takes one cycle after sampling: with 3 sampling cycles and 12 bits the sample
  // falls at 3 periods and the end at 15.
  const Picoseconds sample_at = when + smp * tadc, done_at = when + (smp + resolution_bits()) * tadc;
  sample_channel_ = channel;
  if (quiet_sample) sample_timer_.arm_lazy(sample_at);
  else sample_timer_.arm(sample_at);
  done_timer_.arm(done_at);
}

// The sample timer is the only one armed lazily, so there is nothing else to promote.
void Adc1::make_events() { sample_timer_.promote(); }

double Adc1::voltage(unsigned channel, Picoseconds when) {
  if (const auto pin = channel_pin(channel)) {
    if (!analog(channel, *pin) && !(reported_channels_ & bit(channel))) {
      // Remembering the channel limits the report to one until the next reset, and lets later
      // samples of it be lazy.
      reported_channels_ |= bit(channel);
      report(kSR, "channel " + std::to_string(channel) + " sampled while " + pin->name() + " is not in analog mode");
    }
    // Without an analog source attached, external pins read as 0 V.
    return source_ ? source_(*pin, when) : 0.0;
  }
  // Internal channels give their fixed voltage only while their enable bit in the common register
  // is set, and 0 V otherwise. The battery channel sits behind a divider: 3.3 / 4 = 0.825 V.
  switch (channel) {
    case kChannelTemperature: return (common_ccr_ & kTSVREFE) ? kTemperatureSensorVolts : 0.0;
    case kChannelVrefint: return (common_ccr_ & kTSVREFE) ? kVrefintVolts : 0.0;
    case kChannelVbat: return (common_ccr_ & kVBATE) ? kVbatVolts / kVbatDivider : 0.0;
    default: return 0.0;
  }
}

void Adc1::sample(unsigned channel, Picoseconds when) {
  // The scale depends on the resolution: 12 bits give 4095, so half of kVref becomes 2047.5 and
  // rounds to 2048. Clamping afterwards keeps voltages below zero or above the reference within
  // the code range.
  const double full = static_cast<double>((1U << resolution_bits()) - 1U);
  const double code = std::round(voltage(channel, when) / kVref * full);
  sampled_code_ = static_cast<std::uint32_t>(std::clamp(code, 0.0, full));
}

std::uint32_t Adc1::store(std::int32_t value, bool injected) const {
  const unsigned bits = resolution_bits();
  // Right-aligned negative values keep their sign in the upper bits: -20 is stored as 0xFFEC.
  if (!(cr2_ & kALIGN)) return static_cast<std::uint32_t>(value) & 0xFFFFU;
  // Left alignment: regular data MSB at bit 15 (6-bit data byte-aligned);
  // injected data one bit lower, bit 15 holding the sign.
  unsigned shift = bits == 6 ? 2 : 16 - bits;
  if (injected && bits != 6) shift -= 1;
  // Multiplied rather than shifted, because an injected value can be negative after its offset is
  // subtracted.
  return static_cast<std::uint32_t>(value * (1 << shift)) & 0xFFFFU;
}

void Adc1::watchdog(unsigned channel, std::uint32_t code, bool injected) {
  if (!(cr1_ & (injected ? kJAWDEN : kAWDEN))) return;
  if ((cr1_ & kAWDSGL) && channel != field(cr1_, 0, 5)) return;
  // Both limits belong to the window: a code equal to HTR or LTR does not set the flag.
  if (code > htr_ || code < ltr_) set_flags(kAWD);
}

void Adc1::finish(Group g, Picoseconds when) {
  converting_ = false;
  const std::uint32_t code = sampled_code_;
  if (g == Group::kInjected) {
    const unsigned i = injected_.index;
    const unsigned channel = injected_.channels[i];
    // The rank, not the channel number, selects both the offset and the data register. The
    // subtraction is signed, so code 100 with offset 120 gives -20. The watchdog below compares
    // the raw code, before the offset.
    jdr_[i] = store(static_cast<std::int32_t>(code) - static_cast<std::int32_t>(jofr_[i]), true);
    watchdog(channel, code, true);
    if (++injected_.index == injected_.channels.size()) {
      injected_.active = false;
      set_flags(kJEOC);
    }
  } else {
    const unsigned channel = regular_.channels[regular_.index];
    const bool last = regular_.index + 1 == regular_.channels.size();
    // A set EOC means the previous result was not read. That counts as an overrun only with EOCS
    // or DMA on; otherwise the new result simply replaces DR.
    if ((sr_ & kEOC) && (cr2_ & (kEOCS | kDMA))) {
      // Overrun: the new data is lost and the regular sequence stops.
      set_flags(kOVR);
      regular_.active = false;
    } else {
      dr_ = store(static_cast<std::int32_t>(code), false);
      watchdog(channel, code, false);
      // With EOCS the flag follows every regular conversion, without it only the last of the
      // sequence.
      if ((cr2_ & kEOCS) || last) set_flags(kEOC);
      if (last) {
        // Continuous mode starts over with the channel list copied at the start, so SQR writes
        // wait for a new start.
        if (cr2_ & kCONT) regular_.index = 0;
        else regular_.active = false;
      } else {
        ++regular_.index;
      }
    }
  }
  // Injected work goes first. A regular sequence that was interrupted or held back continues here
  // from its saved index.
  if (injected_.active) start_conversion(Group::kInjected, when);
  else if (regular_.active) start_conversion(Group::kRegular, when);
}

// Drops pending and running work but leaves registers and flags alone, so switching the converter
// off keeps the last results readable.
void Adc1::stop_all() {
  sample_timer_.cancel();
  done_timer_.cancel();
  start_timer_.cancel();
  deferred_.reset();
  converting_ = false;
  regular_ = Sequence{};
  injected_ = Sequence{};
}

void Adc1::tim1_trgo(bool level, Picoseconds when) {
  const bool prev = trgo_level_;
  // The level is recorded before any early return, so that edges are still judged correctly if the
  // converter is turned on or its trigger selected later.
  trgo_level_ = level;
  if (level == prev || !(cr2_ & kADON)) return;
  if (field(cr2_, kJextselShift, 4) != kJextselTim1Trgo) return;
  const unsigned jexten = field(cr2_, kJextenShift, 2);
  const bool fire = (jexten == kJextenRising && level) || (jexten == kJextenFalling && !level) ||
                    jexten == kJextenBoth;
  if (fire) request(Group::kInjected, when);
}

bool Adc1::acts_on_trgo_fall() const {
  // These conditions must stay in step with tim1_trgo(), which decides whether a falling edge
  // really starts a sequence.
  const unsigned jexten = field(cr2_, kJextenShift, 2);
  return (cr2_ & kADON) && field(cr2_, kJextselShift, 4) == kJextselTim1Trgo &&
         (jexten == kJextenFalling || jexten == kJextenBoth);
}

// --- flags ---------------------------------------------------------------------

void Adc1::set_flags(std::uint32_t f) {
  sr_ |= f;
  update_irq();
}

std::uint32_t Adc1::irq_sources() const {
  // Enable bits in CR1 and flags in SR sit at different positions, so they are translated one by
  // one. The result is cached in irq_sources_ on each CR1 write.
  std::uint32_t m = 0;
  if (cr1_ & kEOCIE) m |= kEOC;
  if (cr1_ & kJEOCIE) m |= kJEOC;
  if (cr1_ & kAWDIE) m |= kAWD;
  if (cr1_ & kOVRIE) m |= kOVR;
  return m;
}

void Adc1::update_irq() {
  const bool level = (sr_ & irq_sources_) != 0;
  // The interrupt controller hears only of changes, so raising a second enabled flag while the
  // line is high has no further effect on it.
  if (level == irq_level_) return;
  irq_level_ = level;
  irq_.set_irq_level(kIrq, level);
}

void Adc1::check_triggers() {
  // Only the TIM1 trigger is modelled, and only for the injected group, hence any enabled edge for
  // the regular group is reported whatever its source.
  if (field(cr2_, kJextenShift, 2) != 0 && field(cr2_, kJextselShift, 4) != kJextselTim1Trgo)
    report(kCR2, "injected trigger source JEXTSEL " + std::to_string(field(cr2_, kJextselShift, 4)) +
                     " not modelled: the trigger never fires");
  if (field(cr2_, kExtenShift, 2) != 0)
    report(kCR2, "regular trigger source EXTSEL " + std::to_string(field(cr2_, kExtselShift, 4)) +
                     " not modelled: the trigger never fires");
}

// --- bus ---------------------------------------------------------------------------

inline RegisterValue Adc1::peek_register(std::uint32_t offset) const {
  switch (offset) {
    case kSR: return sr_;
    case kCR1: return cr1_;
    case kCR2: return cr2_;
    case kSMPR1: return smpr1_;
    case kSMPR2: return smpr2_;
    case kJOFR1:
    case kJOFR1 + 4:
    case kJOFR1 + 8:
    case kJOFR1 + 12: return jofr_[(offset - kJOFR1) / 4];
    case kHTR: return htr_;
    case kLTR: return ltr_;
    case kSQR1: return sqr1_;
    case kSQR2: return sqr2_;
    case kSQR3: return sqr3_;
    case kJSQR: return jsqr_;
    case kJDR1:
    case kJDR1 + 4:
    case kJDR1 + 8:
    case kJDR1 + 12: return jdr_[(offset - kJDR1) / 4];
    case kDR: return dr_;
    default: return std::nullopt;
  }
}

inline RegisterValue Adc1::read_register(std::uint32_t offset) {
  // The value is taken first and EOC cleared afterwards. peek_register() has no such side effect
  // and can be used to look without disturbing the guest.
  const auto v = peek_register(offset);
  if (offset == kDR) {
    sr_ &= ~kEOC;  // EOC is cleared by reading DR
    update_irq();
  }
  return v;
}

bool Adc1::write_register(std::uint32_t offset, std::uint32_t value) {
  const Picoseconds when = now();
  switch (offset) {
    case kSR:
      // rc_w0: writing 0 clears a flag, writing 1 has no effect.
      sr_ &= value | ~kSrMask;
      update_irq();
      return true;
    case kCR1: {
      const std::uint32_t rising = (value & kCr1Mask) & ~cr1_;
      cr1_ = value & kCr1Mask;
      // The cached mask must be refreshed before update_irq(), so that enabling an interrupt whose
      // flag is already set raises the line at once.
      irq_sources_ = irq_sources();
      if (rising & kDISCEN) report(offset, "regular discontinuous mode not modelled");
      if (rising & kJDISCEN) report(offset, "injected discontinuous mode not modelled");
      if (rising & kJAUTO) report(offset, "automatic injected conversion (JAUTO) not modelled");
      update_irq();
      return true;
    }
    case kCR2: {
      const std::uint32_t old = cr2_;
      cr2_ = value & kCr2Mask;
      // Called once cr2_ holds the new value, so a listener asking acts_on_trgo_fall() gets the
      // new trigger setting.
      if (trigger_listener_) trigger_listener_();
      if ((cr2_ & kDMA) && !(old & kDMA)) report(offset, "ADC DMA requests not modelled");
      // Trigger sources are checked once the converter runs (set-up code may
      // write the source and the edge in separate steps).
      const std::uint32_t trigger_fields = (0x3FU << kJextselShift) | (0x3FU << kExtselShift);
      if ((cr2_ & kADON) && (!(old & kADON) || ((old ^ cr2_) & trigger_fields))) check_triggers();
      if (!(cr2_ & kADON)) {
        if (old & kADON) stop_all();
        cr2_ &= ~(kSWSTART | kJSWSTART);  // start bits can be set only while ADON = 1
        return true;
      }
      if (!(old & kADON)) ready_at_ = when + kStabilisation;
      // SWSTART/JSWSTART set in the same write as ADON (0 -> 1) do not start
      // a conversion: the converter is still powering up.
      if (!(old & kADON)) {
        cr2_ &= ~(kSWSTART | kJSWSTART);
        return true;
      }
      // Injected is requested first: if both start bits are written together it converts at once
      // and the regular sequence waits its turn.
      if (value & kJSWSTART) request(Group::kInjected, when);
      if (value & kSWSTART) request(Group::kRegular, when);
      return true;
    }
    case kSMPR1: smpr1_ = value & kSmprMask1; return true;
    case kSMPR2: smpr2_ = value & kSmprMask2; return true;
    case kJOFR1:
    case kJOFR1 + 4:
    case kJOFR1 + 8:
    case kJOFR1 + 12: jofr_[(offset - kJOFR1) / 4] = value & k12BitMask; return true;
    case kHTR: htr_ = value & k12BitMask; return true;
    case kLTR: ltr_ = value & k12BitMask; return true;
    case kSQR1: sqr1_ = value & kSqr1Mask; return true;
    case kSQR2: sqr2_ = value & kSqrMask; return true;
    case kSQR3: sqr3_ = value & kSqrMask; return true;
    case kJSQR: jsqr_ = value & kJsqrMask; return true;
    case kJDR1:
    case kJDR1 + 4:
    case kJDR1 + 8:
    case kJDR1 + 12:
    case kDR: report(offset, "write to a read-only data register"); return true;
    default: return false;
  }
}

// The inline register methods are defined above, so the base template is instantiated here, where
// its code can reach their bodies.
template class RegisterModelOf<Adc1>;

}  // namespace vboard::periph
