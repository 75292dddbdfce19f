#include "vboard/peripherals/usart.h"

#include <bit>

namespace vboard::periph {
namespace {

constexpr std::uint32_t kSrReset = Usart1::kTXE | Usart1::kTC;
constexpr std::uint32_t kSrSoftwareClear = Usart1::kTC | Usart1::kRXNE | Usart1::kLBD | Usart1::kCTS;
constexpr std::uint32_t kSrSequenceClear = Usart1::kPE | Usart1::kFE | Usart1::kNF | Usart1::kORE | Usart1::kIDLE;
constexpr std::uint32_t kCr1Mask = 0xBFFF;
constexpr std::uint32_t kCr2Mask = 0x7F6F;
constexpr std::uint32_t kCr3Mask = 0x0FFF;
constexpr std::uint32_t kDataMask9 = 0x1FF;
constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits

}  // namespace

Usart1::Usart1(Scheduler& sched, GuestErrors& errors, InterruptController& irq, const ClockTree& clocks,
               SignalBus& signals)
    : RegisterModelOf("USART1", kBase, 0x400, kHalfOrWord, sched, errors), irq_(irq), clocks_(clocks),
      signals_(signals),
      idle_frame_timer_(sched, [this](Picoseconds t) {
        shifting_ = false;
        if (tdr_full_) start_frame(t, std::nullopt);
        else set_flags(kTC);
      }),
      frame_timer_(sched, [this](Picoseconds t) { frame_done(t); }),
      edge_timer_(sched, [this](Picoseconds t) { line_step(t); }),
      rx_timer_(sched, [this](Picoseconds t) { deliver(rx_char_, t); }),
      idle_timer_(sched, [this](Picoseconds) {
        if (!idle_armed_ || !(cr1_ & kRE)) return;
        idle_armed_ = false;
        set_flags(kIDLE);
      }) {
  reset();
}

void Usart1::reset() {
  stop_transmitter();
  idle_timer_.cancel();
  rx_timer_.cancel();
  sr_ = kSrReset;
  rdr_ = tdr_ = brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  irq_sources_ = 0;
  tdr_full_ = false;
  rx_busy_until_ = 0;
  idle_armed_ = false;
  sr_read_ = false;
  sr_seen_ = 0;
  line_high_ = true;
  update_tx_drive(sched_.now());
  update_irq();
}

std::vector<std::pair<std::string, std::uint32_t>> Usart1::registers() const {
  return {{"SR", sr_}, {"DR", rdr_}, {"BRR", brr_}, {"CR1", cr1_}, {"CR2", cr2_}, {"CR3", cr3_}, {"GTPR", gtpr_}};
}

Picoseconds Usart1::bit_time() const {
  // Asked twice a frame: kept for the BRR, OVER8 and clock it came from
  // (BRR holds 16 bits; OVER8 goes above them).
  const std::uint64_t pclk = clocks_.pclk2_hz();
  const std::uint32_t key = brr_ | ((cr1_ & kOVER8) << 1);
  if (key == bit_key_ && pclk == bit_pclk_) return bit_ps_;
  const std::uint64_t mantissa = brr_ >> 4;
  const std::uint64_t clocks_per_bit = (cr1_ & kOVER8) ? mantissa * 8 + (brr_ & 0x7U) : brr_;
  bit_key_ = key;
  bit_pclk_ = pclk;
  bit_ps_ = mantissa == 0 || pclk == 0 ? 0 : (clocks_per_bit * kPsPerSecond + pclk / 2) / pclk;
  return bit_ps_;
}

unsigned Usart1::stop_half_bits() const { return kStopHalfBits[field(cr2_, kStopShift, 2)]; }

Picoseconds Usart1::frame_time(Picoseconds bit) const {
  return (1 + data_bits()) * bit + stop_half_bits() * bit / 2;
}

// --- transmitter ---------------------------------------------------------------

void Usart1::stop_transmitter() {
  end_deferred(sched_.now());
  edge_timer_.cancel();
  frame_timer_.cancel();
  idle_frame_timer_.cancel();
  shifting_ = false;
  edges_.clear();
  next_edge_ = 0;
}

void Usart1::update_tx_drive(Picoseconds when) {
  const bool driving = (cr1_ & kUE) && ((cr1_ & kTE) || shifting_);
  PinDrive d = PinDrive::kFloating;
  if (driving) d = line_high_ ? PinDrive::kHigh : PinDrive::kLow;
  signals_.drive(AfSignal::kUsart1Tx, d, when);
}

PinDrive Usart1::level_now() const {
  // The level of the frame being sent at the current time: high (the idle
  // level) before the start bit, then the start bit, the data bits LSB
  // first and the stop bit(s).
  const Picoseconds t = sched_.now();
  if (!shifting_ || t < frame_start_ || frame_bit_ == 0) return line_high_ ? PinDrive::kHigh : PinDrive::kLow;
  const std::uint64_t i = (t - frame_start_) / frame_bit_;
  bool high = true;
  if (i == 0) high = false;
  else if (i <= frame_bits_) high = ((frame_data_ >> (i - 1)) & 1U) != 0;
  return high ? PinDrive::kHigh : PinDrive::kLow;
}

void Usart1::end_deferred(Picoseconds when) {
  if (!deferred_) return;
  deferred_ = false;
  // The frame is over (or stopped): the line holds its stored level again.
  line_high_ = true;
  const bool driving = (cr1_ & kUE) && ((cr1_ & kTE) || shifting_);
  signals_.undefer(AfSignal::kUsart1Tx, driving ? PinDrive::kHigh : PinDrive::kFloating, when);
}

void Usart1::set_tx_line(bool high, Picoseconds when) {
  line_high_ = high;
  update_tx_drive(when);
}

void Usart1::start_idle_frame(Picoseconds when) {
  const Picoseconds bit = bit_time();
  stop_transmitter();
  set_tx_line(true, when);
  if (bit == 0) return;  // no baud clock yet: nothing to shift
  shifting_ = true;
  frame_start_ = when;
  frame_bit_ = 0;  // all idle level
  idle_frame_timer_.arm(when + frame_time(bit));
}

void Usart1::try_start_frame(Picoseconds when) {
  if (shifting_ || !tdr_full_ || !(cr1_ & kUE) || !(cr1_ & kTE)) return;
  start_frame(when, std::nullopt);
}

void Usart1::start_frame(Picoseconds when, std::optional<bool> observed) {
  const Picoseconds bit = bit_time();
  if (bit == 0) {
    report(kBRR, "transmission with BRR mantissa 0: no baud clock");
    return;
  }
  std::uint32_t data = tdr_ & ((cr1_ & kM) ? kDataMask9 : 0xFFU);
  tdr_full_ = false;
  set_flags(kTXE);
  const unsigned n = data_bits();
  if (cr1_ & kPCE) {
    // The parity bit replaces the most significant data bit.
    const std::uint32_t payload = data & ((1U << (n - 1)) - 1U);
    const bool odd = std::popcount(payload) % 2 != 0;
    const bool parity = (cr1_ & kPS) ? !odd : odd;
    data = payload | (parity ? (1U << (n - 1)) : 0U);
  }
  shift_byte_ = static_cast<std::uint8_t>(data);
  shifting_ = true;
  frame_start_ = when;
  frame_bit_ = bit;
  frame_data_ = data;
  frame_bits_ = n;
  if (!observed) observed = !tx_observed_ || tx_observed_();
  if (*observed) {
    // Level changes of the frame: start bit low, LSB first, stop bit(s) high.
    edges_.clear();
    next_edge_ = 0;
    bool level = true;
    for (unsigned i = 0; i <= n; ++i) {
      const bool b = i == 0 ? false : ((data >> (i - 1)) & 1U) != 0;
      if (b != level) edges_.emplace_back(when + i * bit, b);
      level = b;
    }
    if (!level) edges_.emplace_back(when + (n + 1) * bit, true);
    line_step(when);
  } else if (!deferred_) {
    // Driven while the frame shifts out; the bus asks level_now().
    update_tx_drive(when);
    deferred_ = true;
    signals_.defer(AfSignal::kUsart1Tx, this);
  }
  frame_timer_.arm(when + frame_time(bit));
}

void Usart1::line_step(Picoseconds when) {
  while (next_edge_ < edges_.size() && edges_[next_edge_].first <= when) set_tx_line(edges_[next_edge_++].second, when);
  if (next_edge_ < edges_.size()) edge_timer_.arm(edges_[next_edge_].first);
}

void Usart1::frame_done(Picoseconds when) {
  // A frame that follows at once while nothing watches the line keeps the
  // line's level computed: the stored level it would get in between is the
  // idle level the next start bit leaves at the same instant, and no port
  // announces the pin.
  const bool next = tdr_full_ && (cr1_ & kUE) && (cr1_ & kTE);
  std::optional<bool> observed;
  if (next && deferred_ && bit_time() != 0) observed = !tx_observed_ || tx_observed_();
  if (!next || !observed || *observed) end_deferred(when);
  shifting_ = false;
  if (on_tx_) on_tx_(shift_byte_, frame_start_, when);
  if (next) {
    start_frame(when, observed);
  } else {
    set_flags(kTC);
    update_tx_drive(when);
  }
}

void Usart1::write_dr(std::uint32_t value, Picoseconds when) {
  if (sr_read_ && (sr_seen_ & kTC)) sr_ &= ~kTC;
  sr_read_ = false;
  if (tdr_full_) report(kDR, "DR written while TXE = 0: the previous byte is overwritten");
  tdr_ = value & kDataMask9;
  tdr_full_ = true;
  sr_ &= ~(kTXE | kTC);
  update_irq();
  try_start_frame(when);
}

// --- receiver ----------------------------------------------------------------------

void Usart1::receive(const LineFrame& frame) {
  const Picoseconds start = frame.start;
  if (!(cr1_ & kUE) || !(cr1_ & kRE) || start < rx_busy_until_) return;
  const Picoseconds bit = bit_time();
  if (bit == 0 || frame.bit_time == 0) return;
  auto line_at = [&frame](Picoseconds t) {
    const std::uint64_t i = (t - frame.start) / frame.bit_time;
    return i < frame.bits.size() ? frame.bits[i] : true;
  };
  // Start bit confirmed at its middle, data and the first stop bit sampled
  // at the middle of each bit of the receiver's own bit time.
  if (line_at(start + bit / 2)) return;
  const unsigned n = data_bits();
  std::uint32_t data = 0;
  for (unsigned i = 0; i < n; ++i)
    if (line_at(start + (i + 1) * bit + bit / 2)) data |= 1U << i;
  const Picoseconds stop_sample = start + (n + 1) * bit + bit / 2;
  const bool fe = !line_at(stop_sample);
  bool pe = false;
  if (cr1_ & kPCE) {
    const bool odd = std::popcount(data) % 2 != 0;  // includes the parity bit
    pe = (cr1_ & kPS) ? !odd : odd;
  }
  rx_busy_until_ = stop_sample;
  idle_timer_.cancel();
  rx_timer_.cancel();
  rx_char_ = RxChar{data, fe, pe, frame.noise, frame_time(bit)};
  rx_timer_.arm(stop_sample);
}

void Usart1::deliver(RxChar c, Picoseconds when) {
  if (!(cr1_ & kUE) || !(cr1_ & kRE)) return;
  if (sr_ & kRXNE) {
    set_flags(kORE);  // the new character is lost, DR keeps the older one
  } else {
    rdr_ = c.data;
    std::uint32_t f = kRXNE;
    if (c.fe) f |= kFE;
    if (c.pe) f |= kPE;
    if (c.nf) f |= kNF;
    set_flags(f);
  }
  idle_armed_ = true;
  // Idle line: a whole frame time of high level after the stop bit.
  const Picoseconds bit_half = bit_time() / 2;
  idle_timer_.arm(when + bit_half + c.frame);
}

// --- flags ----------------------------------------------------------------------------

void Usart1::set_flags(std::uint32_t f) {
  sr_ |= f;
  update_irq();
}

void Usart1::control_changed() {
  std::uint32_t m = 0;
  if (cr1_ & kTXEIE) m |= kTXE;
  if (cr1_ & kTCIE) m |= kTC;
  if (cr1_ & kRXNEIE) m |= kRXNE | kORE;
  if (cr1_ & kIDLEIE) m |= kIDLE;
  if (cr1_ & kPEIE) m |= kPE;
  if ((cr3_ & kEIE) && (cr3_ & kDMAR)) m |= kFE | kNF | kORE;
  if (cr2_ & kLBDIE) m |= kLBD;
  if (cr3_ & kCTSIE) m |= kCTS;
  irq_sources_ = m;
}

void Usart1::update_irq() {
  const bool level = (sr_ & irq_sources_) != 0;
  if (level == irq_level_) return;
  irq_level_ = level;
  irq_.set_irq_level(kIrq, level);
}

// --- bus ----------------------------------------------------------------------------------

std::uint32_t Usart1::read_dr() {
  if (sr_read_) sr_ &= ~(sr_seen_ & kSrSequenceClear);
  sr_read_ = false;
  sr_ &= ~kRXNE;
  const std::uint32_t v = rdr_;
  update_irq();
  return v;
}

void Usart1::write_cr1(std::uint32_t value, Picoseconds when) {
  const std::uint32_t old = cr1_;
  cr1_ = value & kCr1Mask;
  control_changed();
  if ((cr1_ & kSBK) && !(old & kSBK)) report(kCR1, "send break (SBK) not modelled");
  if ((cr1_ & kRWU) && !(old & kRWU)) report(kCR1, "mute mode (RWU) not modelled");
  const bool tx_was = (old & kUE) && (old & kTE);
  const bool tx_now = (cr1_ & kUE) && (cr1_ & kTE);
  if (!(cr1_ & kUE)) {
    // UE = 0 stops the prescalers and outputs.
    stop_transmitter();
    rx_timer_.cancel();
    idle_timer_.cancel();
  } else if (tx_now && !tx_was && !shifting_) {
    start_idle_frame(when);
  }
  update_tx_drive(when);
  update_irq();
}

bool Usart1::write_register(std::uint32_t offset, std::uint32_t value) {
  const Picoseconds when = now();
  switch (offset) {
    case kSR:
      // TC, RXNE, LBD and CTS clear by writing 0; the other flags are read-only.
      sr_ &= value | ~kSrSoftwareClear;
      update_irq();
      return true;
    case kDR: write_dr(value, when); return true;
    case kBRR: brr_ = value & 0xFFFFU; return true;
    case kCR1: write_cr1(value, when); return true;
    case kCR2:
      cr2_ = value & kCr2Mask;
      control_changed();
      if (cr2_ & (kCLKEN | kLINEN)) report(offset, "synchronous or LIN mode not modelled");
      update_irq();
      return true;
    case kCR3:
      cr3_ = value & kCr3Mask;
      control_changed();
      if (cr3_ & (kIREN | kHDSEL | kSCEN | kRTSE | kCTSE | kDMAT | kDMAR))
        report(offset, "IrDA, half-duplex, smartcard, flow control or DMA not modelled");
      update_irq();
      return true;
    case kGTPR: gtpr_ = value & 0xFFFFU; return true;
    default: return false;
  }
}

template class RegisterModelOf<Usart1>;

}  // namespace vboard::periph
