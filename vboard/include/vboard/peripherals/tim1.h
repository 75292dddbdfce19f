#pragma once
// TIM1, the advanced-control timer (RM0383 section 12).
//
// The counter is not stepped: between two counter extremes (overflow or
// underflow) it runs monotonically, so each such run is a "segment" with a
// start time, a first value, a direction, a length in counts and the count
// period. CNT is computed from virtual time; the end of a segment, each
// compare match that changes OCxREF or must set a flag eagerly, each
// dead-time-delayed output edge and each TRGO pulse end are events (the
// output edges lazy events where only lazy observers watch the pins:
// set_lazy_outputs).
// Compare matches that only set CCxIF (no interrupt enabled) are folded in
// when SR is read or the segment ends.
//
// Counting (RM0383 12.3.2): up 0..ARR then overflow to 0; down ARR..0 then
// underflow to ARR; centre-aligned 0..ARR-1, overflow as the counter reaches
// ARR, down to 1, underflow as it reaches 0. The repetition counter decides
// which overflows/underflows are update events (UEV): shadows of PSC, ARR
// (ARPE), CCRx (OCxPE) and RCR are loaded there.
//
// Outputs (RM0383 table 73): with CCxE and CCxNE both set the dead-time
// generator delays every rising edge of OCx and OCxN by the dead time, and
// a pulse shorter than the dead time disappears; with only one of them set
// the output is OCxREF xor polarity without dead time. MOE = 0 with
// OSSI = 0: not driven (floating); OSSI = 1: inactive level at once, the
// idle levels OISx/OISxN after the dead time. OSSR = 1 drives disabled
// outputs at their inactive level while MOE = 1.
// Not modelled: input capture, slave modes, the clear (OCxCE) and fast
// (OCxFE) features, the preloaded CCxE/CCxNE (CCPC), lock levels, DMA.
// Break: BKE is stored; the only break sources are BG and the clock
// security system of the RCC.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "vboard/peripherals/gpio.h"
#include "vboard/peripherals/register_model.h"

namespace vboard::periph {

class Tim1 final : public RegisterModelOf<Tim1>, private Scheduler::LazySource {
  friend class RegisterModel;

 public:
  static constexpr std::uint32_t kBase = 0x40010000;
  static constexpr unsigned kBrkIrq = 24, kUpIrq = 25, kTrgComIrq = 26, kCcIrq = 27;

  static constexpr std::uint32_t kCR1 = 0x00, kCR2 = 0x04, kSMCR = 0x08, kDIER = 0x0C, kSR = 0x10, kEGR = 0x14,
                                 kCCMR1 = 0x18, kCCMR2 = 0x1C, kCCER = 0x20, kCNT = 0x24, kPSC = 0x28,
                                 kARR = 0x2C, kRCR = 0x30, kCCR1 = 0x34, kCCR2 = 0x38, kCCR3 = 0x3C,
                                 kCCR4 = 0x40, kBDTR = 0x44, kDCR = 0x48, kDMAR = 0x4C;
  // CR1
  static constexpr std::uint32_t kCEN = bit(0), kUDIS = bit(1), kURS = bit(2), kOPM = bit(3), kDIR = bit(4),
                                 kARPE = bit(7);
  static constexpr unsigned kCmsShift = 5, kCkdShift = 8;
  // CR2
  static constexpr unsigned kMmsShift = 4, kOisShift = 8;
  // SR / DIER / EGR
  static constexpr std::uint32_t kUIF = bit(0), kCOMIF = bit(5), kTIF = bit(6), kBIF = bit(7);
  static constexpr std::uint32_t kUG = bit(0), kCOMG = bit(5), kTG = bit(6), kBG = bit(7);
  static constexpr std::uint32_t kUIE = bit(0), kCOMIE = bit(5), kTIE = bit(6), kBIE = bit(7);
  static constexpr std::uint32_t kCcif(unsigned ch) { return bit(1 + ch); }
  // BDTR
  static constexpr std::uint32_t kOSSI = bit(10), kOSSR = bit(11), kBKE = bit(12), kAOE = bit(14), kMOE = bit(15);
  // OCxM values
  enum OcMode : unsigned {
    kFrozen = 0,
    kActiveOnMatch = 1,
    kInactiveOnMatch = 2,
    kToggle = 3,
    kForceInactive = 4,
    kForceActive = 5,
    kPwm1 = 6,
    kPwm2 = 7
  };
  enum Mms : unsigned { kMmsReset = 0, kMmsEnable = 1, kMmsUpdate = 2, kMmsComparePulse = 3, kMmsOc1Ref = 4 };

  Tim1(Scheduler& sched, GuestErrors& errors, InterruptController& irq, const ClockTree& clocks,
       SignalBus& signals);
  ~Tim1() override;
  Tim1(const Tim1&) = delete;
  Tim1& operator=(const Tim1&) = delete;

  void reset() override;
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override;

  // TRGO as a level signal; pulses are one timer clock long.
  void on_trgo(std::function<void(bool level, Picoseconds when)> f) { trgo_listener_ = std::move(f); }
  bool trgo() const { return trgo_level_; }
  // Whether the TRGO listener acts on a falling edge now. While it does not,
  // the end of a pulse is a lazy event; without this every fall is an event.
  void set_trgo_fall_watched(std::function<bool()> f) { trgo_fall_watched_ = std::move(f); }
  // The listener's answer may have changed: a pending lazy fall it now acts
  // on becomes an event.
  void trgo_fall_watch_changed();
  // The kernel clock changed (RCC): the counter continues with the new
  // period. The clock tree must report every change of the APB2 timer
  // clock here: the period is kept from one report to the next.
  void clock_changed(Picoseconds when);
  // A break event (clock security system with BKE set).
  void break_input(Picoseconds when);

  // Edges of the outputs as lazy steps instead of events: for a board whose
  // only observers of the output pins see them through a register access, a
  // sense request or a catch-up. The timer keeps these steps itself (a
  // compare match, the end of a dead time, the end of the idle delay, at
  // most one of each per channel) as the scheduler's lazy source, so an edge
  // costs no event. A match that also does something else (an interrupt
  // flag with its interrupt enabled, TRGO from OCxREF or the compare pulse)
  // stays an event. Turning it off makes the pending steps events in their
  // places.
  void set_lazy_outputs(bool lazy);
  bool lazy_outputs() const { return lazy_outputs_; }

  // While set, each change of an output (0..3 CH1..CH4, 4..6 CH1N..CH3N)
  // goes to `sink` with its level and time instead of being announced on
  // the signal bus, which keeps the level without telling the ports: for a
  // board that hands the changes straight to the pins' only watchers.
  class OutputSink {
   public:
    virtual void output_changed(unsigned output, PinDrive level, Picoseconds when) = 0;

   protected:
    ~OutputSink() = default;
  };
  void set_output_sink(OutputSink* sink) { sink_ = sink; }

  // A compare match or a dead-time end of a channel with both outputs
  // through the dead-time generator (the inverter's set-up) takes a short
  // path of its own; off, it goes the general way like every other step:
  // for comparing the two, which must give the same pins, flags and TRGO.
  void set_pair_shortcut(bool on) {
    pair_shortcut_ = on;
    refresh_pairs();
  }

  // Dead time in picoseconds from DTG and CKD at the current kernel clock.
  // Asked at every change of OCxREF: kept for the settings it came from.
  Picoseconds dead_time() const {
    const Picoseconds kernel = kernel_period();
    if (kernel == dt_kernel_ && field(cr1_, kCkdShift, 2) == dt_ckd_ && field(bdtr_, 0, 8) == dt_dtg_) return dt_ps_;
    return compute_dead_time();
  }
  std::uint32_t counter_at(Picoseconds t) const;

 protected:
  RegisterValue read_register(std::uint32_t offset) override;
  RegisterValue peek_register(std::uint32_t offset) const override;
  bool write_register(std::uint32_t offset, std::uint32_t value) override;
  [[gnu::noinline]] bool write_any_register(std::uint32_t offset, std::uint32_t value);

 private:
  struct Segment {
    Picoseconds start = 0;
    std::uint32_t c0 = 0;
    bool up = true;
    std::uint64_t len = 0;  // counts until the next overflow/underflow
    Picoseconds tick = 0;   // one count
  };
  // The steps of a channel's outputs, each pending at most once: as an
  // event (Channel) or as a lazy step of the timer's own (OwnStep).
  enum StepKind : unsigned { kMatchStep, kOcRiseStep, kOcnRiseStep, kIdleStep, kStepKinds };
  struct Channel {
    bool ref = false;
    bool dt_oc = false;   // OCx after the dead-time generator (active level)
    bool dt_ocn = true;   // OCxN after the dead-time generator (active level)
    bool idle_settled = true;
    std::array<std::optional<Scheduler::EventId>, kStepKinds> ev;
    std::optional<Picoseconds> lazy_flag_at;
  };
  struct OwnStep {
    Picoseconds when = 0;
    Scheduler::EventId id = 0;  // from Scheduler::reserve_id
    bool live = false;
    bool up = false, flag = false;  // of a match
  };

  bool centre() const { return field(cr1_, kCmsShift, 2) != 0; }
  unsigned oc_mode(unsigned ch) const;
  bool is_output(unsigned ch) const;
  bool preload(unsigned ch) const;
  bool pwm_level(unsigned ch, std::uint32_t value, bool up) const;
  bool flag_on_match(bool up) const;
  // Asked at every output step: kept until the clock tree reports a change
  // (clock_changed).
  Picoseconds kernel_period() const { return kernel_known_ ? kernel_ps_ : fetch_kernel_period(); }
  [[gnu::noinline]] Picoseconds fetch_kernel_period() const;
  [[gnu::noinline]] Picoseconds compute_dead_time() const;

  void start_counter(Picoseconds when, std::uint32_t c0, bool up, bool fresh);
  void stop_counter(Picoseconds when);
  void reanchor(Picoseconds when);
  void schedule_segment_end();
  void segment_end(Picoseconds when);
  void begin_segment(Picoseconds when, bool fresh);
  void counter_event(Picoseconds when, bool from_ug);
  void load_shadows();

  void plan_channel(unsigned ch, Picoseconds from);
  void plan_match(unsigned ch, Picoseconds from, unsigned mode, bool flag);
  void on_match(unsigned ch, Picoseconds when, bool up, bool set_flag);
  void fold_flags(Picoseconds until);
  void set_ref(unsigned ch, bool level, Picoseconds when);
  void dead_time_step(unsigned ch, Picoseconds when);
  void update_outputs(unsigned ch, Picoseconds when);
  void refresh_pairs();
  void pair_match(unsigned ch, Picoseconds when, bool up, bool set_flag);
  void emit_pair(unsigned ch, Picoseconds when);
  void emit(unsigned output, PinDrive drive, Picoseconds when);
  void schedule_step(unsigned ch, StepKind kind, Picoseconds when, bool outputs_only, bool up = false,
                     bool flag = false);
  // The step as an event: kept off schedule_step's path for lazy steps.
  [[gnu::noinline]] void schedule_event_step(unsigned ch, StepKind kind, Picoseconds when, bool up, bool flag);
  // Most calls find nothing pending.
  void cancel_step(unsigned ch, StepKind kind) {
    if (ch_[ch].ev[kind] || (live_steps_ & bit(ch * kStepKinds + kind))) cancel_pending_step(ch, kind);
  }
  void cancel_pending_step(unsigned ch, StepKind kind);
  void run_step(unsigned ch, StepKind kind, Picoseconds when, bool up, bool flag);
  Scheduler::Action step_action(unsigned ch, StepKind kind, bool up, bool flag);
  void find_front();
  void publish_front();
  void run_lazy_steps() override;
  void moe_changed(bool was_on, Picoseconds when);
  void set_flags(std::uint32_t flags);
  void update_irqs();
  void trgo_pulse(Picoseconds when);
  void set_trgo(bool level, Picoseconds when);
  void write_cr1(std::uint32_t value, Picoseconds when);
  void write_egr(std::uint32_t value, Picoseconds when);

  InterruptController& irq_;
  const ClockTree& clocks_;
  SignalBus& signals_;

  std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0;
  std::uint32_t psc_ = 0, arr_ = 0, rcr_ = 0, bdtr_ = 0, dcr_ = 0;
  std::array<std::uint32_t, 4> ccr_{}, ccr_shadow_{};
  std::uint32_t psc_shadow_ = 0, arr_shadow_ = 0, rep_cnt_ = 0;

  bool running_ = false;
  std::uint32_t cnt_ = 0;  // counter while stopped
  bool dir_down_ = false;  // direction while stopped
  Segment seg_;
  Scheduler::Timer seg_end_timer_, trgo_fall_timer_;  // the end of the segment, of a TRGO pulse
  std::array<Channel, 4> ch_{};
  std::array<PinDrive, 7> out_{};  // CH1..CH4, CH1N..CH3N as driven
  std::uint32_t pairs_ = 0;        // bit ch: MOE, CCxE and CCxNE set (refresh_pairs)
  bool pair_shortcut_ = true;
  bool trgo_level_ = false;
  bool lazy_outputs_ = false;
  std::array<bool, 4> irq_level_{};
  std::function<void(bool, Picoseconds)> trgo_listener_;
  std::function<bool()> trgo_fall_watched_;
  OutputSink* sink_ = nullptr;
  std::array<OwnStep, 4 * kStepKinds> steps_{};  // [channel * kStepKinds + kind]
  std::uint32_t live_steps_ = 0;                 // bit i: steps_[i].live
  unsigned front_ = 0;                           // the earliest live step, while front_live_
  bool front_live_ = false;
  std::size_t source_ = 0;                       // handle as the scheduler's lazy source
  mutable bool kernel_known_ = false;            // kernel_ps_ is kernel_period()
  mutable Picoseconds kernel_ps_ = 0;
  mutable Picoseconds dt_kernel_ = 0, dt_ps_ = 0;  // dead_time() for this kernel period, CKD and DTG
  mutable unsigned dt_ckd_ = ~0U, dt_dtg_ = ~0U;
};

extern template class RegisterModelOf<Tim1>;

}  // namespace vboard::periph
