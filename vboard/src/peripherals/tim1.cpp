/*
 * Simulates the TIM1 advanced timer of an STM32 on a picosecond scheduler without ticking the
 * counter. Counting is cut into segments of constant direction and tick length; CNT is computed
 * from elapsed time, and one timer fires at the segment end, where update events load the shadow
 * registers. Each segment start plans the compare matches of the output channels as a scheduler
 * event, a lazy output step or a bare flag time. A match moves OCxREF, which passes through the
 * dead-time generator to the pins. Code that changes what a running segment was built from must
 * stop and restart the counter, folding due flags first.
 */
#include "vboard/peripherals/tim1.h"

#include <algorithm>

namespace vboard::periph {
namespace {

constexpr std::uint32_t kArrReset = 0xFFFF;
constexpr std::uint32_t kCounterMax = 0xFFFF;
constexpr std::uint32_t kCr1Mask = 0x3FF;
constexpr std::uint32_t kCr2Mask = 0x7FFD;
constexpr std::uint32_t kSmcrMask = 0xFFF7;
constexpr std::uint32_t kDierMask = 0x7FFF;
constexpr std::uint32_t kSrMask = 0x1EFF;
constexpr std::uint32_t kCcerMask = 0x3FFF | bit(15);
constexpr unsigned kDtgBits = 8;

constexpr AfSignal kMainSignal[4] = {AfSignal::kTim1Ch1, AfSignal::kTim1Ch2, AfSignal::kTim1Ch3,
                                     AfSignal::kTim1Ch4};
constexpr AfSignal kCompSignal[3] = {AfSignal::kTim1Ch1N, AfSignal::kTim1Ch2N, AfSignal::kTim1Ch3N};

// Polarity inverts the active level, so an inactive output with inverted polarity is high:
// level(false, true) gives kHigh.
PinDrive level(bool active, bool inverted) { return (active != inverted) ? PinDrive::kHigh : PinDrive::kLow; }

}  // namespace

Tim1::Tim1(Scheduler& sched, GuestErrors& errors, InterruptController& irq, const ClockTree& clocks,
           SignalBus& signals)
    : RegisterModelOf("TIM1", kBase, 0x400, kHalfOrWord, sched, errors), irq_(irq), clocks_(clocks),
      signals_(signals),
      seg_end_timer_(sched, [this](Picoseconds t) { segment_end(t); }),
      trgo_fall_timer_(sched, [this](Picoseconds t) { set_trgo(false, t); }) {
  // out_ holds the last drive sent per output. Starting it at floating means the emit() calls made
  // by reset(), which leave all outputs floating, find no change and send nothing.
  out_.fill(PinDrive::kFloating);
  source_ = sched_.add_lazy_source(this);
  reset();
}

Tim1::~Tim1() { sched_.remove_lazy_source(source_); }

void Tim1::reset() {
  seg_end_timer_.cancel();
  trgo_fall_timer_.cancel();
  for (unsigned ch = 0; ch < 4; ++ch) {
    // Steps are cancelled before the Channel is overwritten, because the channel holds the event
    // handles needed to cancel them.
    for (unsigned k = 0; k < kStepKinds; ++k) cancel_step(ch, StepKind(k));
    ch_[ch] = Channel{};
  }
  cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccmr1_ = ccmr2_ = ccer_ = 0;
  psc_ = rcr_ = bdtr_ = dcr_ = 0;
  arr_ = arr_shadow_ = kArrReset;
  psc_shadow_ = rep_cnt_ = 0;
  ccr_.fill(0);
  ccr_shadow_.fill(0);
  running_ = false;
  cnt_ = 0;
  dir_down_ = false;
  // pairs_ is derived from BDTR and CCER, so it has to be rebuilt once both are zero.
  refresh_pairs();
  const Picoseconds t = sched_.now();
  for (unsigned ch = 0; ch < 4; ++ch) update_outputs(ch, t);
  set_trgo(false, t);
  // With SR and DIER both zero this drops whichever interrupt lines were still raised.
  update_irqs();
}

std::vector<std::pair<std::string, std::uint32_t>> Tim1::registers() const {
  // CR1 goes through peek_register() because its DIR bit is computed from the counting direction
  // in centre-aligned mode.
  const std::uint32_t cr1 = *peek_register(kCR1);
  return {{"CR1", cr1},       {"CR2", cr2_},     {"SMCR", smcr_},   {"DIER", dier_},   {"SR", sr_},
          {"EGR", 0},         {"CCMR1", ccmr1_}, {"CCMR2", ccmr2_}, {"CCER", ccer_},   {"CNT", counter_at(sched_.now())},
          {"PSC", psc_},      {"ARR", arr_},     {"RCR", rcr_},     {"CCR1", ccr_[0]}, {"CCR2", ccr_[1]},
          {"CCR3", ccr_[2]},  {"CCR4", ccr_[3]}, {"BDTR", bdtr_},   {"DCR", dcr_},     {"DMAR", 0}};
}

// --- helpers ------------------------------------------------------------

inline unsigned Tim1::oc_mode(unsigned ch) const {
  // Each CCMR register serves two channels with eight bits apiece. For ch = 3 the mode field is in
  // CCMR2 at bit (3 % 2) * 8 + 4 = 12.
  const std::uint32_t ccmr = ch < 2 ? ccmr1_ : ccmr2_;
  return field(ccmr, (ch % 2) * 8 + 4, 3);
}
inline bool Tim1::is_output(unsigned ch) const {
  const std::uint32_t ccmr = ch < 2 ? ccmr1_ : ccmr2_;
  return field(ccmr, (ch % 2) * 8, 2) == 0;
}
inline bool Tim1::preload(unsigned ch) const {
  const std::uint32_t ccmr = ch < 2 ? ccmr1_ : ccmr2_;
  return field(ccmr, (ch % 2) * 8 + 3, 1) != 0;
}

// Compares against the shadow value, not the written CCR. With CCR = 3 in PWM mode 1, counting up
// is active at 0, 1 and 2, and counting down becomes active on reaching 3. Every mode other than
// kPwm1 is treated as PWM mode 2, so callers must check the mode first.
inline bool Tim1::pwm_level(unsigned ch, std::uint32_t value, bool up) const {
  // PWM mode 1: up-counting active while CNT < CCR, down-counting active
  // while CNT <= CCR; PWM mode 2 is the inverse.
  const std::uint32_t n = ccr_shadow_[ch];
  const bool pwm1 = up ? value < n : value <= n;
  return oc_mode(ch) == kPwm1 ? pwm1 : !pwm1;
}

inline bool Tim1::flag_on_match(bool up) const {
  // Centre-aligned mode 1 flags compare matches counting down only, mode 2
  // counting up only, mode 3 both.
  switch (field(cr1_, kCmsShift, 2)) {
    case 1: return !up;
    case 2: return up;
    default: return true;
  }
}

// Caches the timer clock period until clock_changed() clears kernel_known_.
Picoseconds Tim1::fetch_kernel_period() const {
  kernel_ps_ = period_ps(clocks_.apb2_timer_hz());
  kernel_known_ = true;
  return kernel_ps_;
}

// Decodes the DTG field, whose upper bits select a step of 1, 2, 8 or 16 tDTS. The ranges join up:
// 0x7F gives 127, 0x80 gives 64 * 2 = 128, 0xC0 gives 32 * 8 = 256, 0xE0 gives 32 * 16 = 512 and
// 0xFF gives 63 * 16 = 1008. The inputs are stored beside the result.
Picoseconds Tim1::compute_dead_time() const {
  const unsigned ckd = field(cr1_, kCkdShift, 2);
  const unsigned dtg = field(bdtr_, 0, kDtgBits);
  const Picoseconds kernel = kernel_period();
  // tDTS is one, two or four kernel periods; a CKD of 3 is treated like 2.
  const Picoseconds tdts = kernel << std::min(ckd, 2U);
  Picoseconds dt;
  if ((dtg & 0x80U) == 0) dt = dtg * tdts;
  else if ((dtg & 0xC0U) == 0x80U) dt = (64U + (dtg & 0x3FU)) * 2U * tdts;
  else if ((dtg & 0xE0U) == 0xC0U) dt = (32U + (dtg & 0x1FU)) * 8U * tdts;
  else dt = (32U + (dtg & 0x1FU)) * 16U * tdts;
  dt_kernel_ = kernel;
  dt_ckd_ = ckd;
  dt_dtg_ = dtg;
  dt_ps_ = dt;
  return dt;
}

// Derives CNT from the time since the segment began. The step count is clamped to the last value
// of the segment, so a read at the exact end, before segment_end() has run, cannot run past it:
// with c0 = 0 and len = 10, ten elapsed ticks still give 9.
std::uint32_t Tim1::counter_at(Picoseconds t) const {
  if (!running_) return cnt_;
  const std::uint64_t elapsed = t > seg_.start ? (t - seg_.start) / seg_.tick : 0;
  const std::uint64_t k = std::min<std::uint64_t>(elapsed, seg_.len ? seg_.len - 1 : 0);
  return static_cast<std::uint32_t>(seg_.up ? seg_.c0 + k : seg_.c0 - k) & kCounterMax;
}

// --- counting -------------------------------------------------------------

void Tim1::start_counter(Picoseconds when, std::uint32_t c0, bool up, bool fresh) {
  // Builds the segment that begins at `when` with value c0. It reads centre() and the shadow
  // registers, so cr1_ and the shadows must be up to date before the call.
  seg_end_timer_.cancel();
  if (arr_shadow_ == 0) {  // RM0383: the counter is blocked while ARR = 0
    running_ = false;
    cnt_ = c0;
    return;
  }
  running_ = true;
  seg_.start = when;
  // The prescaler divides by PSC + 1, so PSC = 0 counts every kernel period.
  seg_.tick = kernel_period() * (psc_shadow_ + 1U);
  if (!centre()) {
    seg_.up = up;
    seg_.c0 = c0;
    // The length counts the values the segment holds, both ends included. With ARR = 99, starting
    // at 0 gives 100 ticks. A start above ARR misses the reload and runs to the 16-bit wrap:
    // 0xFFF0 gives 16 ticks.
    if (up) seg_.len = c0 <= arr_shadow_ ? arr_shadow_ - c0 + 1U : kCounterMax + 1U - c0;
    else seg_.len = c0 + 1U;
  } else if (up && c0 < arr_shadow_) {
    // Centre-aligned segments leave out their turning value, which opens the next segment. With
    // ARR = 4 the up segment holds 0, 1, 2, 3 and the down segment 4, 3, 2, 1, so a period is 2 *
    // ARR = 8 ticks.
    seg_ = Segment{when, c0, true, arr_shadow_ - c0, seg_.tick};
  } else if (c0 == 0) {
    seg_ = Segment{when, 0, true, arr_shadow_, seg_.tick};
  } else {
    // Also taken when counting up from ARR or above: the counter turns round at once.
    seg_ = Segment{when, c0, false, c0, seg_.tick};
  }
  begin_segment(when, fresh);
}

// `fresh` tells whether the counter reached c0 by counting. A match on the first value acts only
// then; restarting mid-count at a value equal to CCR must not count as a second match.
// plan_match() ignores the first value, so it is handled here.
void Tim1::begin_segment(Picoseconds when, bool fresh) {
  schedule_segment_end();
  const bool flag = flag_on_match(seg_.up);
  for (unsigned ch = 0; ch < 4; ++ch) {
    auto& c = ch_[ch];
    cancel_step(ch, kMatchStep);
    // Discards a lazy flag without recording it, which is why segment_end() and stop_counter()
    // fold the due flags beforehand.
    c.lazy_flag_at.reset();
    if (!is_output(ch)) continue;
    const unsigned mode = oc_mode(ch);
    if (mode == kPwm1 || mode == kPwm2) {
      // Most segments start at the level OCxREF already has.
      const bool ref = pwm_level(ch, seg_.c0, seg_.up);
      if (ref != c.ref) set_ref(ch, ref, when);
    }
    if (fresh && seg_.c0 == ccr_shadow_[ch]) on_match(ch, when, seg_.up, flag);
    // plan_channel() without its clearing again: set_ref and on_match leave
    // the match step and the lazy flag alone.
    plan_match(ch, when, mode, flag);
  }
}

inline void Tim1::schedule_segment_end() {
  seg_end_timer_.arm(seg_.start + seg_.len * seg_.tick);
}

// Runs at the tick after the last value of a segment and opens the next one. Due flags are folded
// before the new segment's plan replaces them.
void Tim1::segment_end(Picoseconds when) {
  fold_flags(when);
  const bool was_up = seg_.up;
  // Taken before counter_event(), which may load a new ARR. In centre-aligned mode the counter has
  // climbed to the old value and must come down from there: if ARR goes from 100 to 80 at the
  // peak, it descends from 100 and next turns at 80.
  const std::uint32_t top = arr_shadow_;
  counter_event(when, false);
  if (!running_) return;  // one-pulse mode stopped the counter
  // Computed after counter_event(), so that a prescaler loaded by the update event applies from
  // this segment on.
  const Picoseconds tick = kernel_period() * (psc_shadow_ + 1U);
  if (!centre()) {
    if (was_up) seg_ = Segment{when, 0, true, arr_shadow_ + 1U, tick};
    else seg_ = Segment{when, arr_shadow_, false, arr_shadow_ + 1U, tick};
  } else if (was_up) {
    seg_ = Segment{when, top, false, top, tick};
  } else {
    seg_ = Segment{when, 0, true, arr_shadow_, tick};
  }
  if (seg_.len == 0) {  // ARR became 0: the counter is blocked
    running_ = false;
    cnt_ = seg_.c0;
    return;
  }
  begin_segment(when, true);
}

// Handles an overflow, an underflow or a UG request. UG skips the repetition count. With RCR = 1,
// the first overflow takes rep_cnt_ from 1 to 0 and returns, the second is an update event and
// reloads it, so every second overflow updates.
inline void Tim1::counter_event(Picoseconds when, bool from_ug) {
  // Overflow/underflow (or UG): the repetition counter decides whether
  // this is an update event.
  if (cr1_ & kUDIS) return;
  if (!from_ug && rep_cnt_ != 0) {
    --rep_cnt_;
    return;
  }
  load_shadows();
  // URS keeps UG from raising UIF; overflows and underflows still raise it.
  if (!(from_ug && (cr1_ & kURS))) set_flags(kUIF);
  if (field(cr2_, kMmsShift, 3) == kMmsUpdate) trgo_pulse(when);
  // AOE switches the outputs back on at the update event after a break has cleared MOE.
  if ((bdtr_ & kAOE) && !(bdtr_ & kMOE)) {
    bdtr_ |= kMOE;
    moe_changed(false, when);
  }
  // One-pulse mode ends at an update event, so the repetitions run out first, and UG does not end
  // it. The counter is left on the value that would have opened the next segment, 0 after counting
  // up in edge-aligned mode, and dir_down_ keeps the direction for a later restart.
  if (!from_ug && (cr1_ & kOPM)) {
    cr1_ &= ~kCEN;
    running_ = false;
    cnt_ = centre() ? (seg_.up ? arr_shadow_ : 0) : (seg_.up ? 0 : arr_shadow_);
    dir_down_ = centre() ? seg_.up : dir_down_;
    for (unsigned ch = 0; ch < 4; ++ch) cancel_step(ch, kMatchStep);
    if (field(cr2_, kMmsShift, 3) == kMmsEnable) set_trgo(false, when);
  }
}

// Copies the written values into the ones the counter works with. Compare channels without preload
// are skipped, as their shadow is set when CCR is written.
inline void Tim1::load_shadows() {
  psc_shadow_ = psc_;
  arr_shadow_ = arr_;
  rep_cnt_ = rcr_;
  for (unsigned ch = 0; ch < 4; ++ch)
    if (preload(ch)) ccr_shadow_[ch] = ccr_[ch];
}

// Freezes the counter at `when`. The value must be read while running_ is still true, since
// counter_at() otherwise returns the old cnt_. dir_down_ remembers the direction for whoever
// restarts it.
void Tim1::stop_counter(Picoseconds when) {
  fold_flags(when);
  cnt_ = counter_at(when);
  dir_down_ = !seg_.up;
  running_ = false;
  seg_end_timer_.cancel();
  for (unsigned ch = 0; ch < 4; ++ch) cancel_step(ch, kMatchStep);
}

// Restarts the count from its present value so that a new ARR or clock takes hold within the
// period. The new segment begins with a whole tick at `when`.
void Tim1::reanchor(Picoseconds when) {
  if (!running_) return;
  const std::uint32_t c = counter_at(when);
  const bool up = seg_.up;
  stop_counter(when);
  start_counter(when, c, up, false);
}

void Tim1::clock_changed(Picoseconds when) {
  // Only the cached period is dropped here. The time up to `when` is still counted with the old
  // seg_.tick, and start_counter() then fetches the new period.
  kernel_known_ = false;
  reanchor(when);
}

// --- channels ------------------------------------------------------------

void Tim1::plan_channel(unsigned ch, Picoseconds from) {
  // Plans one channel again inside the running segment, after a register write has changed its
  // match or how promptly the match must be handled.
  auto& c = ch_[ch];
  cancel_step(ch, kMatchStep);
  c.lazy_flag_at.reset();
  if (!running_ || !is_output(ch)) return;
  plan_match(ch, from, oc_mode(ch), flag_on_match(seg_.up));
}

// Finds the channel's match in the current segment and decides how much work it deserves: an
// event, a lazy output step, a remembered flag time, or nothing. Expects the previous plan to have
// been cancelled.
inline void Tim1::plan_match(unsigned ch, Picoseconds from, unsigned mode, bool flag) {
  auto& c = ch_[ch];
  const std::uint32_t n = ccr_shadow_[ch];
  // k is the number of ticks from the segment start to the match. Zero belongs to begin_segment().
  // k equal to len lies in the next segment: centre-aligned with ARR = CCR = 100, the up segment
  // has len 100, and the match is the first value of the down segment.
  std::int64_t k = seg_.up ? static_cast<std::int64_t>(n) - seg_.c0 : static_cast<std::int64_t>(seg_.c0) - n;
  if (k <= 0 || static_cast<std::uint64_t>(k) >= seg_.len) return;
  const Picoseconds t = seg_.start + static_cast<std::uint64_t>(k) * seg_.tick;
  // A match at or before `from` has already had its effect.
  if (t <= from) return;
  bool eager = mode == kActiveOnMatch || mode == kInactiveOnMatch || mode == kToggle;
  // A PWM match needs a step only if OCxREF is not yet at the level it takes there, so c.ref must
  // be current before planning.
  if (mode == kPwm1 || mode == kPwm2) eager = pwm_level(ch, n, seg_.up) != c.ref;
  // An enabled interrupt or the compare-pulse TRGO must appear on time, so the flag cannot wait
  // for the next look at SR.
  if (flag && ((dier_ & kCcif(ch)) || (ch == 0 && field(cr2_, kMmsShift, 3) == kMmsComparePulse))) eager = true;
  if (eager) {
    const bool up = seg_.up;
    // A match that only moves OCxREF (and sets CCxIF without its interrupt)
    // changes nothing but the outputs.
    const unsigned mms = field(cr2_, kMmsShift, 3);
    const bool outputs_only = mms != kMmsOc1Ref + ch && !(flag && (dier_ & kCcif(ch))) &&
                              !(flag && ch == 0 && mms == kMmsComparePulse);
    schedule_step(ch, kMatchStep, t, outputs_only, up, flag);
  } else if (flag) {
    // Nobody is notified of this flag, so its time is enough; fold_flags() or a read of SR turns
    // it into CCxIF later.
    c.lazy_flag_at = t;
  }
}

// Full handling of a compare match for any output mode. Modes in the default branch keep OCxREF,
// so their match just sets the flag.
inline void Tim1::on_match(unsigned ch, Picoseconds when, bool up, bool set_flag) {
  bool ref = ch_[ch].ref;
  switch (oc_mode(ch)) {
    case kActiveOnMatch: ref = true; break;
    case kInactiveOnMatch: ref = false; break;
    case kToggle: ref = !ref; break;
    case kPwm1:
    case kPwm2: ref = pwm_level(ch, ccr_shadow_[ch], up); break;
    default: break;
  }
  if (set_flag) {
    set_flags(kCcif(ch));
    if (ch == 0 && field(cr2_, kMmsShift, 3) == kMmsComparePulse) trgo_pulse(when);
  }
  set_ref(ch, ref, when);
}

// Moves lazy compare flags due by `until` into SR, in one set_flags() call. It has to precede
// clearing SR or discarding a plan; otherwise a match that has happened would be lost or would
// reappear after the clear.
inline void Tim1::fold_flags(Picoseconds until) {
  std::uint32_t flags = 0;
  for (unsigned ch = 0; ch < 4; ++ch) {
    auto& c = ch_[ch];
    if (c.lazy_flag_at && *c.lazy_flag_at <= until) {
      flags |= kCcif(ch);
      c.lazy_flag_at.reset();
    }
  }
  if (flags) set_flags(flags);
}

// c.ref is stored first because dead_time_step() reads the new level to tell the rising output
// from the falling one. update_outputs() then sends the result to the pins.
void Tim1::set_ref(unsigned ch, bool level, Picoseconds when) {
  auto& c = ch_[ch];
  if (c.ref == level) return;
  c.ref = level;
  dead_time_step(ch, when);
  update_outputs(ch, when);
  // Relies on the OCxREF selections of MMS being consecutive in channel order.
  if (field(cr2_, kMmsShift, 3) == kMmsOc1Ref + ch) set_trgo(level, when);
}

void Tim1::dead_time_step(unsigned ch, Picoseconds when) {
  // The dead-time generator: the falling edge of one output follows
  // OCxREF at once, the rising edge of the other waits the dead time and is
  // dropped if OCxREF changes back before.
  auto& c = ch_[ch];
  // With a dead time of 1 us and OCxREF rising at t, OCxN drops at t and OCx rises at t + 1 us. If
  // OCxREF falls again at t + 0.5 us, the waiting rise is cancelled and the pulse does not appear
  // on OCx. Only the dt_ flags change here; the caller updates the pins.
  const Picoseconds dt = dead_time();
  bool& rising = c.ref ? c.dt_oc : c.dt_ocn;
  bool& falling = c.ref ? c.dt_ocn : c.dt_oc;
  const StepKind rise = c.ref ? kOcRiseStep : kOcnRiseStep;
  cancel_step(ch, c.ref ? kOcnRiseStep : kOcRiseStep);
  cancel_step(ch, rise);
  falling = false;
  if (dt == 0) {
    rising = true;
    return;
  }
  schedule_step(ch, rise, when + dt, true);
}

// --- output steps ----------------------------------------------------------

void Tim1::schedule_event_step(unsigned ch, StepKind kind, Picoseconds when, bool up, bool flag) {
  ch_[ch].ev[kind] = sched_.at(when, step_action(ch, kind, up, flag));
}

// Files a step either as a scheduler event or, if it affects nothing but outputs and laziness is
// on, in steps_, of which the scheduler knows only the earliest entry. The slot must be empty:
// overwriting the current front with a later time would leave the published front wrong, so
// callers cancel first.
inline void Tim1::schedule_step(unsigned ch, StepKind kind, Picoseconds when, bool outputs_only, bool up, bool flag) {
  if (!(outputs_only && lazy_outputs_)) {
    schedule_event_step(ch, kind, when, up, flag);
    return;
  }
  // The id is taken where the lazy event would have been scheduled, so the
  // step keeps that event's place among equal times.
  OwnStep& s = steps_[ch * kStepKinds + kind];
  s = OwnStep{when, sched_.reserve_id(), true, up, flag};
  live_steps_ |= bit(ch * kStepKinds + kind);
  const OwnStep* front = front_live_ ? &steps_[front_] : nullptr;
  // Order is by time, then by id; the scheduler is told only when the new step comes first.
  if (!front || when < front->when || (when == front->when && s.id < front->id)) {
    front_ = ch * kStepKinds + kind;
    front_live_ = true;
    sched_.set_source_front(source_, std::pair{s.when, s.id});
  }
}

// Clears both forms of the step, since it may have been filed as an event or as a lazy entry. The
// front is searched again only if this entry was it.
void Tim1::cancel_pending_step(unsigned ch, StepKind kind) {
  cancel_event(sched_, ch_[ch].ev[kind]);
  const unsigned i = ch * kStepKinds + kind;
  if (!steps_[i].live) return;
  steps_[i].live = false;
  live_steps_ &= ~bit(i);
  if (front_live_ && front_ == i) publish_front();
}

inline void Tim1::find_front() {
  front_live_ = live_steps_ != 0;
  if (!front_live_) return;
  // The early return matters: counting trailing zeros of 0 is undefined. The loop clears the
  // lowest set bit each time, so for live steps 0b10010 it starts with slot 1 and compares slot 4.
  front_ = static_cast<unsigned>(__builtin_ctz(live_steps_));
  for (std::uint32_t rest = live_steps_ & (live_steps_ - 1); rest != 0; rest &= rest - 1) {
    const unsigned i = static_cast<unsigned>(__builtin_ctz(rest));
    const OwnStep& s = steps_[i];
    const OwnStep& f = steps_[front_];
    if (s.when < f.when || (s.when == f.when && s.id < f.id)) front_ = i;
  }
}

void Tim1::publish_front() {
  find_front();
  if (front_live_) sched_.set_source_front(source_, std::pair{steps_[front_].when, steps_[front_].id});
  else sched_.set_source_front(source_, std::nullopt);
}

// Must be called with a live front, which is read without a check.
void Tim1::run_lazy_steps() {
  // One PWM half-period's switching instants in a row, as long as nothing
  // else in the queue (a sample of the sense inputs, an event) comes between.
  for (;;) {
    const unsigned i = front_;
    // Copied and retired before it runs, because run_step() may file a new step in the same slot
    // and schedule_step() compares against the current front.
    const OwnStep s = steps_[i];
    steps_[i].live = false;
    live_steps_ &= ~bit(i);
    find_front();
    run_step(i / kStepKinds, StepKind(i % kStepKinds), s.when, s.up, s.flag);
    if (!front_live_ || !sched_.may_run_next(steps_[front_].when, steps_[front_].id)) break;
  }
  // front_ is current: schedule_step and cancel_pending_step keep it so.
  if (front_live_) sched_.set_source_front(source_, std::pair{steps_[front_].when, steps_[front_].id});
  else sched_.set_source_front(source_, std::nullopt);
}

// Outputs 0 to 3 are the main ones, 4 to 6 the complementary ones. A drive equal to the last one
// is dropped. With a sink attached the bus is updated quietly and the sink receives the timed
// edge.
inline void Tim1::emit(unsigned output, PinDrive drive, Picoseconds when) {
  if (drive == out_[output]) return;
  out_[output] = drive;
  const AfSignal s = output < 4 ? kMainSignal[output] : kCompSignal[output - 4];
  if (sink_) {
    signals_.set_quiet(s, drive);
    sink_->output_changed(output, drive, when);
  } else {
    signals_.drive(s, drive, when);
  }
}

// Carries out a due step, whether it came from a scheduler event or from run_lazy_steps().
// Channels in pairs_ take the shorter paths.
inline void Tim1::run_step(unsigned ch, StepKind kind, Picoseconds when, bool up, bool flag) {
  auto& c = ch_[ch];
  const bool pair = pairs_ & bit(ch);
  switch (kind) {
    case kMatchStep: {
      const unsigned mode = oc_mode(ch);
      if (pair && (mode == kPwm1 || mode == kPwm2)) pair_match(ch, when, up, flag);
      else on_match(ch, when, up, flag);
      return;
    }
    case kOcRiseStep:
      c.dt_oc = true;
      // Only this output moves (the outputs of a pair follow dt_oc and
      // dt_ocn at every change of them).
      if (pair) return emit(ch, level(true, ccer_ & bit(4 * ch + 1)), when);
      break;
    case kOcnRiseStep:
      c.dt_ocn = true;
      if (pair) return emit(4 + ch, level(true, ccer_ & bit(4 * ch + 3)), when);
      break;
    // The dead time after MOE went off is over, so update_outputs() now moves from the inactive to
    // the idle levels.
    case kIdleStep: c.idle_settled = true; break;
    case kStepKinds: return;
  }
  if (pair) emit_pair(ch, when);
  else update_outputs(ch, when);
}

// Must give the same result as the longer path through on_match(), so a change to the flag,
// OCxREF, dead-time or TRGO rules there has to be repeated here.
inline void Tim1::pair_match(unsigned ch, Picoseconds when, bool up, bool set_flag) {
  // on_match, set_ref, dead_time_step and update_outputs in one, for the
  // inverter's channels (PWM mode, CCxE, CCxNE and MOE set): two of these
  // and two dead-time ends make every PWM period of a phase.
  if (set_flag) {
    set_flags(kCcif(ch));
    if (ch == 0 && field(cr2_, kMmsShift, 3) == kMmsComparePulse) trgo_pulse(when);
  }
  auto& c = ch_[ch];
  const bool ref = pwm_level(ch, ccr_shadow_[ch], up);
  // The flag and pulse are already done above, since a match sets CCxIF even if the level stays.
  if (c.ref == ref) return;
  c.ref = ref;
  const Picoseconds dt = dead_time();
  cancel_step(ch, ref ? kOcnRiseStep : kOcRiseStep);
  cancel_step(ch, ref ? kOcRiseStep : kOcnRiseStep);
  (ref ? c.dt_ocn : c.dt_oc) = false;
  if (dt == 0) {
    (ref ? c.dt_oc : c.dt_ocn) = true;
    emit_pair(ch, when);
  } else {
    schedule_step(ch, ref ? kOcRiseStep : kOcnRiseStep, when + dt, true);
    // The falling output alone moves now.
    if (ref) emit(4 + ch, level(false, ccer_ & bit(4 * ch + 3)), when);
    else emit(ch, level(false, ccer_ & bit(4 * ch + 1)), when);
  }
  if (field(cr2_, kMmsShift, 3) == kMmsOc1Ref + ch) set_trgo(ref, when);
}

void Tim1::emit_pair(unsigned ch, Picoseconds when) {
  const auto& c = ch_[ch];
  emit(ch, level(c.dt_oc, ccer_ & bit(4 * ch + 1)), when);
  emit(4 + ch, level(c.dt_ocn, ccer_ & bit(4 * ch + 3)), when);
}

Scheduler::Action Tim1::step_action(unsigned ch, StepKind kind, bool up, bool flag) {
  // Packed so that the action fits std::function's local buffer.
  const std::uint32_t code = ch | (kind << 2) | (unsigned(up) << 4) | (unsigned(flag) << 5);
  return [this, code](Picoseconds when) {
    const unsigned c = code & 3U;
    const StepKind k = StepKind((code >> 2) & 3U);
    // The handle is cleared before the step runs, because the step may store a new event in this
    // place.
    ch_[c].ev[k].reset();
    run_step(c, k, when, (code >> 4) & 1U, (code >> 5) & 1U);
  };
}

// Switching laziness on affects steps filed from then on; events already queued stay events.
// Switching it off converts the waiting entries under their reserved ids, so their order among
// equal times is kept.
void Tim1::set_lazy_outputs(bool lazy) {
  if (lazy == lazy_outputs_) return;
  lazy_outputs_ = lazy;
  if (!lazy) {
    // Every edge is wanted as it happens from now on: the ones due have
    // happened, the others become events in their places.
    sched_.catch_up(sched_.now());
    for (unsigned i = 0; i < steps_.size(); ++i) {
      OwnStep& s = steps_[i];
      if (!s.live) continue;
      s.live = false;
      live_steps_ &= ~bit(i);
      const unsigned ch = i / kStepKinds;
      const StepKind kind = StepKind(i % kStepKinds);
      ch_[ch].ev[kind] = sched_.at_reserved(s.when, s.id, step_action(ch, kind, s.up, s.flag), false);
    }
    publish_front();
    sched_.promote_lazy();
  }
}

// Marks the channels with MOE, CCxE and CCxNE all set; channel index 1 tests CCER bits 4 and 6.
// Call it after any change to MOE or CCER, as run_step() trusts the result.
void Tim1::refresh_pairs() {
  std::uint32_t pairs = 0;
  if (pair_shortcut_ && (bdtr_ & kMOE))
    for (unsigned ch = 0; ch < 3; ++ch)
      if ((ccer_ & bit(4 * ch)) && (ccer_ & bit(4 * ch + 2))) pairs |= bit(ch);
  pairs_ = pairs;
}

// Works out both pins of a channel from the registers and the channel state. With both outputs
// enabled they follow the dead-time flags; a single enabled output follows OCxREF directly.
void Tim1::update_outputs(unsigned ch, Picoseconds when) {
  const auto& c = ch_[ch];
  const bool e = ccer_ & bit(4 * ch), p = ccer_ & bit(4 * ch + 1);
  const bool has_n = ch < 3;
  const bool ne = has_n && (ccer_ & bit(4 * ch + 2)), np = has_n && (ccer_ & bit(4 * ch + 3));
  const bool ossr = bdtr_ & kOSSR, ossi = bdtr_ & kOSSI;
  // RM0383 TIM1 output control bits (CCER description): OSSR and OSSI
  // drive a disabled output of a channel at its inactive (MOE = 1) or idle
  // (MOE = 0) level only while CCxE or CCxNE is set; with both clear the
  // channel's outputs are not driven whatever OSSR and OSSI say.
  PinDrive oc = PinDrive::kFloating, ocn = PinDrive::kFloating;
  if (bdtr_ & kMOE) {
    if (e && ne) {
      oc = level(c.dt_oc, p);
      ocn = level(c.dt_ocn, np);
    } else if (e) {
      oc = level(c.ref, p);
      if (ossr && has_n) ocn = level(false, np);
    } else if (ne) {
      ocn = level(c.ref, np);
      if (ossr) oc = level(false, p);
    }
  } else if (ossi && (e || ne)) {
    // After MOE goes off the outputs first sit at their inactive level for the dead time, then
    // take the idle levels from the OIS bits of CR2.
    if (c.idle_settled) {
      oc = (cr2_ & bit(kOisShift + 2 * ch)) ? PinDrive::kHigh : PinDrive::kLow;
      if (has_n) ocn = (cr2_ & bit(kOisShift + 2 * ch + 1)) ? PinDrive::kHigh : PinDrive::kLow;
    } else {
      oc = level(false, p);
      if (has_n) ocn = level(false, np);
    }
  }
  emit(ch, oc, when);
  if (has_n) emit(4 + ch, ocn, when);
}

// Expects bdtr_ to hold the new MOE already, with the previous state in was_on. Only a change from
// on to off starts the idle delay, and with no dead time the idle levels apply at once.
void Tim1::moe_changed(bool was_on, Picoseconds when) {
  refresh_pairs();
  const bool on = bdtr_ & kMOE;
  const Picoseconds dt = dead_time();
  for (unsigned ch = 0; ch < 4; ++ch) {
    auto& c = ch_[ch];
    cancel_step(ch, kIdleStep);
    c.idle_settled = true;
    if (was_on && !on && dt != 0) {
      c.idle_settled = false;
      schedule_step(ch, kIdleStep, when + dt, true);
    }
    update_outputs(ch, when);
  }
}

// The break is ignored unless BKE is set. BIF is raised even if MOE is already off.
void Tim1::break_input(Picoseconds when) {
  if (!(bdtr_ & kBKE)) return;
  set_flags(kBIF);
  if (bdtr_ & kMOE) {
    bdtr_ &= ~kMOE;
    moe_changed(true, when);
  }
}

// --- flags, interrupts, TRGO ------------------------------------------------

inline void Tim1::set_flags(std::uint32_t flags) {
  // Every match of a PWM channel sets its CCxIF again: with no new flag
  // the interrupt lines stay as they are.
  if ((sr_ & flags) == flags) return;
  sr_ |= flags;
  update_irqs();
}

// Must follow every change to SR or DIER. The 0x1E mask takes bits 1 to 4, the four compare flags
// that share one line; just the lines that changed are passed on.
void Tim1::update_irqs() {
  const std::uint32_t active = sr_ & dier_;
  const bool lines[4] = {(active & kBIF) != 0, (active & kUIF) != 0, (active & (kTIF | kCOMIF)) != 0,
                         (active & 0x1EU) != 0};
  static constexpr unsigned kIrq[4] = {kBrkIrq, kUpIrq, kTrgComIrq, kCcIrq};
  for (unsigned i = 0; i < 4; ++i) {
    if (lines[i] == irq_level_[i]) continue;
    irq_level_[i] = lines[i];
    irq_.set_irq_level(kIrq[i], lines[i]);
  }
}

void Tim1::set_trgo(bool level, Picoseconds when) {
  if (level == trgo_level_) return;
  trgo_level_ = level;
  if (trgo_listener_) trgo_listener_(level, when);
}

// Raises TRGO for one kernel period. If an earlier pulse is still high, the listener sees no
// second rise and the fall moves to the later time.
inline void Tim1::trgo_pulse(Picoseconds when) {
  trgo_fall_timer_.cancel();
  set_trgo(true, when);
  // The fall is a lazy event while the listener takes it only as a level
  // (it then reaches the listener before anything that follows it).
  const bool watched = !trgo_fall_watched_ || trgo_fall_watched_();
  if (watched) trgo_fall_timer_.arm(when + kernel_period());
  else trgo_fall_timer_.arm_lazy(when + kernel_period());
}

void Tim1::trgo_fall_watch_changed() {
  // A fall queued lazily must become a real event once the listener starts to watch for it.
  if (trgo_fall_timer_.pending() && trgo_fall_watched_ && trgo_fall_watched_()) trgo_fall_timer_.promote();
}

// --- bus -------------------------------------------------------------------

RegisterValue Tim1::peek_register(std::uint32_t offset) const {
  switch (offset) {
    case kCR1: {
      // In centre-aligned mode DIR is read-only and shows the counting direction.
      if (!centre()) return cr1_;
      const bool down = running_ ? !seg_.up : dir_down_;
      return down ? (cr1_ | kDIR) : (cr1_ & ~kDIR);
    }
    case kCR2: return cr2_;
    case kSMCR: return smcr_;
    case kDIER: return dier_;
    case kSR: {
      // Merges due lazy flags into the returned value without storing them, since a peek must not
      // change state.
      std::uint32_t sr = sr_;
      for (unsigned ch = 0; ch < 4; ++ch)
        if (ch_[ch].lazy_flag_at && *ch_[ch].lazy_flag_at <= sched_.now()) sr |= kCcif(ch);
      return sr;
    }
    case kEGR: return 0;
    case kCCMR1: return ccmr1_;
    case kCCMR2: return ccmr2_;
    case kCCER: return ccer_;
    case kCNT: return counter_at(sched_.now());
    case kPSC: return psc_;
    case kARR: return arr_;
    case kRCR: return rcr_;
    case kCCR1:
    case kCCR2:
    case kCCR3:
    case kCCR4: return ccr_[(offset - kCCR1) / 4];
    case kBDTR: return bdtr_;
    case kDCR: return dcr_;
    case kDMAR: {
      // The low five bits of DCR select a register by word index: 13 means offset 52. DMAR
      // selecting itself yields 0, which stops the recursion.
      const std::uint32_t target = field(dcr_, 0, 5) * 4;
      return target == kDMAR ? RegisterValue(0U) : peek_register(target);
    }
    default: return std::nullopt;
  }
}

// Unlike a peek, a bus read of SR records the due compare flags.
RegisterValue Tim1::read_register(std::uint32_t offset) {
  if (offset == kSR) fold_flags(now());
  if (offset == kDMAR) {
    const std::uint32_t target = field(dcr_, 0, 5) * 4;
    return target == kDMAR ? RegisterValue(0U) : read_register(target);
  }
  return peek_register(offset);
}

void Tim1::write_cr1(std::uint32_t value, Picoseconds when) {
  const std::uint32_t old = cr1_;
  std::uint32_t next = value & kCr1Mask;
  // While the timer stays centre-aligned, DIR is read-only and keeps its old value.
  if (field(next, kCmsShift, 2) != 0 && field(old, kCmsShift, 2) != 0) next = (next & ~kDIR) | (old & kDIR);
  if ((old & kCEN) && field(old, kCmsShift, 2) == 0 && field(next, kCmsShift, 2) != 0)
    report(kCR1, "switch from edge-aligned to centre-aligned mode while the counter runs");
  // Stored before the counter is started, because centre() and flag_on_match() read cr1_.
  cr1_ = next;
  const bool was_on = old & kCEN, on = next & kCEN;
  if (was_on && !on) {
    stop_counter(when);
  } else if (!was_on && on) {
    // Centre-aligned mode resumes in the direction it was stopped in; edge-aligned mode takes DIR
    // from the write.
    const bool up = centre() ? !dir_down_ : !(next & kDIR);
    start_counter(when, cnt_, up, false);
  } else if (on && ((old ^ next) & ((0x3U << kCmsShift) | kDIR))) {
    const std::uint32_t c = counter_at(when);
    stop_counter(when);
    start_counter(when, c, centre() ? seg_.up : !(next & kDIR), false);
  }
  if (was_on != on && field(cr2_, kMmsShift, 3) == kMmsEnable) set_trgo(on, when);
  if ((old ^ next) & (0x3U << kCkdShift))
    for (unsigned ch = 0; ch < 4; ++ch) update_outputs(ch, when);
}

void Tim1::write_egr(std::uint32_t value, Picoseconds when) {
  if (value & kUG) {
    // RM0383: UG clears the counter (or loads ARR when down-counting in
    // edge-aligned mode) and the prescaler, then generates an update event.
    fold_flags(when);
    const bool down = !centre() && (cr1_ & kDIR);
    const bool was_running = running_;
    if (running_) stop_counter(when);
    if (!(cr1_ & kUDIS)) counter_event(when, true);
    if (field(cr2_, kMmsShift, 3) == kMmsReset) trgo_pulse(when);
    // Read after counter_event(), so that a down-counter starts from the ARR just loaded.
    const std::uint32_t c0 = down ? arr_shadow_ : 0;
    dir_down_ = down;
    if (was_running && (cr1_ & kCEN)) start_counter(when, c0, !down, false);
    else cnt_ = c0;
    // A running counter gets its PWM levels from begin_segment(); a stopped one has to be set
    // here.
    if (!was_running)
      for (unsigned ch = 0; ch < 4; ++ch) {
        const unsigned mode = oc_mode(ch);
        if (is_output(ch) && (mode == kPwm1 || mode == kPwm2)) set_ref(ch, pwm_level(ch, c0, !down), when);
      }
  }
  std::uint32_t flags = 0;
  for (unsigned ch = 0; ch < 4; ++ch)
    if (value & kCcif(ch)) {
      flags |= kCcif(ch);
      if (ch == 0 && field(cr2_, kMmsShift, 3) == kMmsComparePulse) trgo_pulse(when);
    }
  if (value & kCOMG) flags |= kCOMIF;
  if (value & kTG) flags |= kTIF;
  if (flags) set_flags(flags);
  // Acts like the break input but does not depend on BKE.
  if (value & kBG) {
    set_flags(kBIF);
    if (bdtr_ & kMOE) {
      bdtr_ &= ~kMOE;
      moe_changed(true, when);
    }
  }
}

bool Tim1::write_register(std::uint32_t offset, std::uint32_t value) {
  // The firmware's writes of every PWM period: preloaded compare values,
  // which act at the next update event.
  if (offset >= kCCR1 && offset <= kCCR4 && preload((offset - kCCR1) / 4)) {
    // The shadow is untouched, so the current plan stays valid and nothing has to be rescheduled.
    ccr_[(offset - kCCR1) / 4] = value & 0xFFFFU;
    return true;
  }
  return write_any_register(offset, value);
}

bool Tim1::write_any_register(std::uint32_t offset, std::uint32_t value) {
  const Picoseconds when = now();
  switch (offset) {
    case kCR1: write_cr1(value, when); break;
    case kCR2: {
      const unsigned old_mms = field(cr2_, kMmsShift, 3);
      cr2_ = value & kCr2Mask;
      const unsigned mms = field(cr2_, kMmsShift, 3);
      // TRGO takes the level of its new source. A pulse still in progress is left for its fall
      // timer to end.
      if (mms != old_mms) {
        if (mms == kMmsEnable) set_trgo(cr1_ & kCEN, when);
        else if (mms >= kMmsOc1Ref) set_trgo(ch_[mms - kMmsOc1Ref].ref, when);
        else if (!trgo_fall_timer_.pending()) set_trgo(false, when);
      }
      // The idle-level bits may alter the pins, and MMS decides whether a match must be handled on
      // time.
      for (unsigned ch = 0; ch < 4; ++ch) {
        update_outputs(ch, when);
        plan_channel(ch, when);
      }
      break;
    }
    case kSMCR:
      smcr_ = value & kSmcrMask;
      if (field(smcr_, 0, 3) != 0) report(offset, "slave mode controller not modelled");
      break;
    case kDIER:
      dier_ = value & kDierMask;
      if (dier_ & (0x7FU << 8)) report(offset, "TIM1 DMA requests not modelled");
      // Replanning discards lazy flags, so the due ones go into SR first; a newly enabled
      // interrupt then sees them.
      fold_flags(when);
      for (unsigned ch = 0; ch < 4; ++ch) plan_channel(ch, when);
      update_irqs();
      break;
    case kSR:
      // rc_w0: writing 0 clears a flag, writing 1 leaves it.
      fold_flags(when);
      // Writing 0xFFFE clears UIF alone. The fold above makes sure a match that has already
      // happened is cleared too.
      sr_ &= (value | ~kSrMask);
      update_irqs();
      break;
    case kEGR: write_egr(value, when); break;
    case kCCMR1:
    case kCCMR2: {
      (offset == kCCMR1 ? ccmr1_ : ccmr2_) = value & 0xFFFFU;
      for (unsigned ch = (offset == kCCMR1 ? 0 : 2), end = ch + 2; ch < end; ++ch) {
        if (!is_output(ch)) {
          report(offset, "input capture not modelled (CC" + std::to_string(ch + 1) + "S != 0)");
          continue;
        }
        // Without preload the last written CCR takes effect immediately.
        if (!preload(ch)) ccr_shadow_[ch] = ccr_[ch];
        switch (oc_mode(ch)) {
          case kForceActive: set_ref(ch, true, when); break;
          case kForceInactive: set_ref(ch, false, when); break;
          case kPwm1:
          case kPwm2:
            if (running_) set_ref(ch, pwm_level(ch, counter_at(when), seg_.up), when);
            break;
          default: break;
        }
        if (value & bit((ch % 2) * 8 + 7)) report(offset, "OCxCE (clear on ETRF) not modelled");
        plan_channel(ch, when);
      }
      break;
    }
    case kCCER:
      ccer_ = value & kCcerMask;
      refresh_pairs();
      for (unsigned ch = 0; ch < 4; ++ch) update_outputs(ch, when);
      break;
    case kCNT: {
      const bool was_running = running_;
      const bool up = running_ ? seg_.up : !dir_down_;
      // The order matters: stop_counter() writes cnt_, so the new value is stored after it.
      if (running_) stop_counter(when);
      cnt_ = value & kCounterMax;
      if (was_running) start_counter(when, cnt_, up, false);
      break;
    }
    // The prescaler is buffered and takes effect at the next update event.
    case kPSC: psc_ = value & 0xFFFFU; break;
    case kARR:
      arr_ = value & 0xFFFFU;
      // Without ARPE the new limit applies at once, so the running segment has to be rebuilt.
      if (!(cr1_ & kARPE)) {
        arr_shadow_ = arr_;
        if (running_) reanchor(when);
      }
      break;
    case kRCR: rcr_ = value & 0xFFU; break;
    case kCCR1:
    case kCCR2:
    case kCCR3:
    case kCCR4: {
      const unsigned ch = (offset - kCCR1) / 4;
      ccr_[ch] = value & 0xFFFFU;
      if (!preload(ch)) {
        ccr_shadow_[ch] = ccr_[ch];
        const unsigned mode = oc_mode(ch);
        // OCxREF is corrected before planning, because plan_match() compares the coming level with
        // it.
        if (running_ && is_output(ch) && (mode == kPwm1 || mode == kPwm2))
          set_ref(ch, pwm_level(ch, counter_at(when), seg_.up), when);
        plan_channel(ch, when);
      }
      break;
    }
    case kBDTR: {
      // Saved before BDTR is overwritten, so that moe_changed() can tell a switch-off from an
      // unchanged MOE.
      const bool was_on = bdtr_ & kMOE;
      bdtr_ = value & 0xFFFFU;
      if (field(bdtr_, 8, 2) != 0) report(offset, "lock levels not modelled");
      moe_changed(was_on, when);
      break;
    }
    case kDCR: dcr_ = value & 0x1F1FU; break;
    case kDMAR: {
      const std::uint32_t target = field(dcr_, 0, 5) * 4;
      if (target == kDMAR) return true;
      // Goes through write_register() again, so a compare register reached this way gets the same
      // preload handling.
      return write_register(target, value);
    }
    default: return false;
  }
  return true;
}

// Instantiates the base template here, where the inline members of Tim1 are visible.
template class RegisterModelOf<Tim1>;

}  // namespace vboard::periph
