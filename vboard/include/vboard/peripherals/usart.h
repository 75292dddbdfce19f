#pragma once
// USART1 in asynchronous mode (RM0383 section 19).
//
// Bit time: OVER8 = 0: BRR / PCLK2 (16 x USARTDIV with USARTDIV =
// mantissa + fraction/16); OVER8 = 1: (8 x mantissa + BRR[2:0]) / PCLK2.
// The bit time is taken at the start of each frame.
//
// Transmitter: a data register (TDR) and a shift register. Writing DR
// clears TXE; the byte moves into the shift register (TXE set) at once if
// the shifter is idle, else at the end of the current stop bit. TC is set
// at the end of a stop bit when TDR is empty. Setting TE (with UE) first
// sends an idle frame (line high for one frame time, RM0383 19.3.2), and
// data written meanwhile waits for it. The TX signal is high while idle,
// driven while UE and TE are set (or a frame is still shifting out),
// otherwise not driven. Each change of the line is an event while something
// watches a pin that routes TX (set_tx_observed); otherwise a frame costs
// one event (its end) and the line level is computed from the frame's bits
// and its start whenever a port reads it, so IDR and pin queries stay exact
// (frames sent back to back stay computed from one to the next).
//
// Receiver: a frame on the line is sampled at the middle of each bit of the
// USART's own bit time (so a baud mismatch shows as wrong data or FE); the
// character is taken at the middle of the first stop bit: RXNE, or ORE when
// RXNE is still set (DR keeps the older byte, the new one is lost). FE, NF
// and PE are set with RXNE. IDLE is set after a frame time of idle line
// that follows a received character. Clearing: RXNE by a DR read (or
// writing 0); PE/FE/NF/ORE/IDLE by a read of SR followed by a read of DR
// (the flags seen by that SR read); TC by a read of SR followed by a write
// of DR, or by writing 0.
// Not modelled (reported): synchronous, smartcard, IrDA, LIN, half-duplex,
// hardware flow control, DMA, mute mode, send break.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vboard/peripherals/gpio.h"
#include "vboard/peripherals/register_model.h"

namespace vboard::periph {

class Usart1 final : public RegisterModelOf<Usart1>, private DeferredSignal {
  friend class RegisterModel;

 public:
  static constexpr std::uint32_t kBase = 0x40011000;
  static constexpr unsigned kIrq = 37;
  static constexpr std::uint32_t kSR = 0x00, kDR = 0x04, kBRR = 0x08, kCR1 = 0x0C, kCR2 = 0x10, kCR3 = 0x14,
                                 kGTPR = 0x18;
  // SR
  static constexpr std::uint32_t kPE = bit(0), kFE = bit(1), kNF = bit(2), kORE = bit(3), kIDLE = bit(4),
                                 kRXNE = bit(5), kTC = bit(6), kTXE = bit(7), kLBD = bit(8), kCTS = bit(9);
  // CR1
  static constexpr std::uint32_t kSBK = bit(0), kRWU = bit(1), kRE = bit(2), kTE = bit(3), kIDLEIE = bit(4),
                                 kRXNEIE = bit(5), kTCIE = bit(6), kTXEIE = bit(7), kPEIE = bit(8), kPS = bit(9),
                                 kPCE = bit(10), kWAKE = bit(11), kM = bit(12), kUE = bit(13), kOVER8 = bit(15);
  // CR2
  static constexpr unsigned kStopShift = 12;
  static constexpr std::uint32_t kLBDIE = bit(6), kCLKEN = bit(11), kLINEN = bit(14);
  // CR3
  static constexpr std::uint32_t kEIE = bit(0), kIREN = bit(1), kHDSEL = bit(3), kSCEN = bit(5), kDMAR = bit(6),
                                 kDMAT = bit(7), kRTSE = bit(8), kCTSE = bit(9), kCTSIE = bit(10);

  // A frame on the RX line as the sender puts it out: `bits[i]` is the line
  // level during bit i (0 = start bit), each `bit_time` long; the line is
  // high after the last bit.
  struct LineFrame {
    Picoseconds start = 0;
    Picoseconds bit_time = 0;
    std::vector<bool> bits;
    bool noise = false;
  };

  Usart1(Scheduler& sched, GuestErrors& errors, InterruptController& irq, const ClockTree& clocks,
         SignalBus& signals);

  void reset() override;
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override;

  // A start bit begins on the RX line (called at frame.start).
  void receive(const LineFrame& frame);
  void on_transmit(std::function<void(std::uint8_t, Picoseconds, Picoseconds)> f) { on_tx_ = std::move(f); }
  // Bit time at the current PCLK2 and BRR (0 if BRR gives no baud clock).
  Picoseconds bit_time() const;
  // Asked at the start of each frame: true if the TX line's changes must be
  // announced as they happen (a pin listener watches a pin that routes TX).
  // Without a query they always are.
  void set_tx_observed(std::function<bool()> q) { tx_observed_ = std::move(q); }

 protected:
  // Inline into the bus access (RegisterModelOf): SR is read again and
  // again while a blocking send waits for TXE, and peeked by the core's
  // idle-loop checks.
  [[gnu::always_inline]] RegisterValue read_register(std::uint32_t offset) override {
    if (offset == kSR) {
      sr_read_ = true;
      sr_seen_ = sr_;
      return sr_;
    }
    if (offset == kDR) return read_dr();
    return peek_register(offset);
  }
  [[gnu::always_inline]] RegisterValue peek_register(std::uint32_t offset) const override {
    switch (offset) {
      case kSR: return sr_;
      case kDR: return rdr_;
      case kBRR: return brr_;
      case kCR1: return cr1_;
      case kCR2: return cr2_;
      case kCR3: return cr3_;
      case kGTPR: return gtpr_;
      default: return std::nullopt;
    }
  }
  bool write_register(std::uint32_t offset, std::uint32_t value) override;

 private:
  unsigned data_bits() const { return (cr1_ & kM) ? 9 : 8; }
  unsigned stop_half_bits() const;
  Picoseconds frame_time(Picoseconds bit) const;

  void write_cr1(std::uint32_t value, Picoseconds when);
  void write_dr(std::uint32_t value, Picoseconds when);
  std::uint32_t read_dr();
  void start_idle_frame(Picoseconds when);
  void try_start_frame(Picoseconds when);
  // `observed`: the answer of the TX query if already asked at `when`.
  void start_frame(Picoseconds when, std::optional<bool> observed);
  void line_step(Picoseconds when);
  void frame_done(Picoseconds when);
  void set_tx_line(bool high, Picoseconds when);
  PinDrive level_now() const override;
  void end_deferred(Picoseconds when);
  void update_tx_drive(Picoseconds when);
  void stop_transmitter();
  // A received character as the stop-bit sample sees it.
  struct RxChar {
    std::uint32_t data = 0;
    bool fe = false, pe = false, nf = false;
    Picoseconds frame = 0;  // frame time at the receiver's baud rate
  };
  void deliver(RxChar c, Picoseconds when);
  void set_flags(std::uint32_t f);
  void update_irq();
  // CR1, CR2 or CR3 changed: the SR flags that raise the interrupt.
  void control_changed();

  InterruptController& irq_;
  const ClockTree& clocks_;
  SignalBus& signals_;

  std::uint32_t sr_ = 0, rdr_ = 0, tdr_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
  bool tdr_full_ = false;
  // Transmitter
  bool shifting_ = false;
  bool line_high_ = true;
  std::vector<std::pair<Picoseconds, bool>> edges_;  // level changes of the frame being sent, if announced
  Picoseconds frame_bit_ = 0;                         // bit time, data and data bits of that frame
  std::uint32_t frame_data_ = 0;
  unsigned frame_bits_ = 0;
  std::size_t next_edge_ = 0;
  std::uint8_t shift_byte_ = 0;
  Picoseconds frame_start_ = 0;

  // Receiver
  Picoseconds rx_busy_until_ = 0;
  bool idle_armed_ = false;
  RxChar rx_char_;  // the character rx_timer_ delivers
  // SR-then-DR sequence
  bool sr_read_ = false;
  std::uint32_t sr_seen_ = 0;
  bool irq_level_ = false;
  std::uint32_t irq_sources_ = 0;  // SR flags whose interrupt CR1, CR2 and CR3 enable
  std::function<void(std::uint8_t, Picoseconds, Picoseconds)> on_tx_;
  std::function<bool()> tx_observed_;
  bool deferred_ = false;  // the frame's edges are computed, not announced
  mutable std::uint32_t bit_key_ = 0xFFFFFFFF;  // bit_time() of this BRR and OVER8 (bit 16) ...
  mutable std::uint64_t bit_pclk_ = 0;           // ... and PCLK2
  mutable Picoseconds bit_ps_ = 0;
  // Declared after the state their actions use. The end of the idle
  // frame that TE sends first, the end of a data frame, the next TX level
  // change while it is announced, the stop-bit sample of a received
  // character, the idle line after it.
  Scheduler::Timer idle_frame_timer_, frame_timer_, edge_timer_, rx_timer_, idle_timer_;
};

extern template class RegisterModelOf<Usart1>;

}  // namespace vboard::periph
