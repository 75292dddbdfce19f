#pragma once
// Virtual time and the one time-ordered event queue of a board.
//
// Time is counted in picoseconds: every clock period the board needs is an
// integer number of them (100 MHz -> 10000 ps, 16 MHz -> 62500 ps,
// 20 MHz timer count -> 50000 ps, 25 MHz ADC clock -> 40000 ps), so no
// rounding accumulates. 2^64 ps is about 213 days.
//
// The CPU runs ahead of the queue by at most one translated block. An event is
// therefore executed when the CPU time has reached or passed it; its action
// receives the time it was scheduled for, and models use that time (not now())
// for everything they derive from it (pin edges, flags, follow-up events).
// Events with equal times run in the order they were scheduled, which makes a
// run deterministic.
//
// Lazy events (at_lazy) take their place in the same order but nothing waits
// for them: next_event_time() leaves them out, so the CPU neither stops for
// them nor ends a fast-forwarded idle loop at them. A lazy event runs when
// its effects may be needed: before the first ordinary event that follows it
// in the order runs, at catch_up(t) if it is due at or before t, and at the
// end of run_until. Its action sees the time it was scheduled for, as any
// event's does, and the lazy events scheduled by a lazy action take the
// order they would have taken as events, so a model whose outputs only a
// lazy observer sees (gate edges only the plant watches) gives exactly the
// results it gives with events.
//
// A model with many short-lived lazy steps can keep them itself instead
// (TIM1's output steps): a LazySource. Each step takes an id from
// reserve_id() where it would have scheduled a lazy event, the source
// tells the queue its earliest step (set_source_front), and the queue runs
// it through run_lazy_steps() exactly where that lazy event would have run;
// the source goes on with the steps after it for as long as
// may_run_next() says that nothing else comes first.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vboard {

using Picoseconds = std::uint64_t;

inline constexpr Picoseconds kPsPerNs = 1000;
inline constexpr Picoseconds kPsPerUs = 1000 * kPsPerNs;
inline constexpr Picoseconds kPsPerMs = 1000 * kPsPerUs;
inline constexpr Picoseconds kPsPerSecond = 1000 * kPsPerMs;

// Period of a clock in picoseconds. Exact for every frequency that divides
// 10^12; others are rounded to the nearest picosecond.
constexpr Picoseconds period_ps(std::uint64_t hz) {
  return hz == 0 ? 0 : (kPsPerSecond + hz / 2) / hz;
}

// What an event does: any callable taking the event's time. The models'
// callables (a lambda that captures `this` and a few values) are kept in
// place and moved by copying their bytes, with one indirect call to run
// them; any other callable is kept on the heap.
class EventAction {
  template <class D>
  static constexpr bool kCallable = !std::is_same_v<D, EventAction> && !std::is_same_v<D, std::nullptr_t> &&
                                    std::is_invocable_v<D&, Picoseconds>;

 public:
  EventAction() = default;
  EventAction(std::nullptr_t) {}
  template <class F, class D = std::decay_t<F>, class = std::enable_if_t<kCallable<D>>>
  EventAction(F&& f) {
    hold(std::forward<F>(f));
  }
  // Replaces the callable by `f`, built in place.
  template <class F, class D = std::decay_t<F>, class = std::enable_if_t<kCallable<D>>>
  void emplace(F&& f) {
    reset();
    hold(std::forward<F>(f));
  }
  EventAction(EventAction&& o) noexcept { take(o); }
  EventAction& operator=(EventAction&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  EventAction& operator=(std::nullptr_t) {
    reset();
    return *this;
  }
  EventAction(const EventAction&) = delete;
  EventAction& operator=(const EventAction&) = delete;
  ~EventAction() { reset(); }

  explicit operator bool() const { return call_ != nullptr; }
  void operator()(Picoseconds when) const { call_(buf_, when); }

 private:
  static constexpr std::size_t kSize = 32;
  template <class D>
  static constexpr bool kInPlace = std::is_trivially_copyable_v<D> && sizeof(D) <= kSize &&
                                   alignof(D) <= alignof(std::max_align_t);
  template <class F, class D = std::decay_t<F>>
  void hold(F&& f) {
    if constexpr (kInPlace<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      call_ = [](unsigned char* buf, Picoseconds t) { (*std::launder(reinterpret_cast<D*>(buf)))(t); };
    } else {
      D* held = new D(std::forward<F>(f));
      std::memcpy(buf_, &held, sizeof held);
      call_ = [](unsigned char* buf, Picoseconds t) { (*on_heap<D>(buf))(t); };
      drop_ = [](unsigned char* buf) { delete on_heap<D>(buf); };
    }
  }
  template <class D>
  static D* on_heap(unsigned char* buf) {
    D* held;
    std::memcpy(&held, buf, sizeof held);
    return held;
  }
  void take(EventAction& o) {
    std::memcpy(buf_, o.buf_, kSize);
    call_ = o.call_;
    drop_ = o.drop_;
    o.call_ = nullptr;
    o.drop_ = nullptr;
  }
  void reset() {
    if (drop_) drop_(buf_);
    call_ = nullptr;
    drop_ = nullptr;
  }

  alignas(std::max_align_t) mutable unsigned char buf_[kSize];
  void (*call_)(unsigned char*, Picoseconds) = nullptr;
  void (*drop_)(unsigned char*) = nullptr;
};

class Scheduler {
 public:
  using EventId = std::uint64_t;
  using Action = EventAction;

  class LazySource {
   public:
    virtual ~LazySource() = default;
    // Runs the step last given as the source's front (it is due), then
    // each next one while may_run_next() allows; gives its front after.
    virtual void run_lazy_steps() = 0;
  };
  // A model's recurring event (the end of a USART frame, an ADC
  // conversion's sample and end): its action is given once, it is pending
  // at one time at most, and arming, running and cancelling it allocate
  // nothing and move no action. Armed, it takes the place in the order that
  // an event scheduled by at() (or at_lazy()) at that moment would take.
  // It must not outlive its scheduler.
  class Timer {
   public:
    template <class F, class = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&, Picoseconds>>>
    Timer(Scheduler& sched, F&& action) : sched_(sched), action_(std::forward<F>(action)) {
      slot_ = sched_.adopt(this);
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { sched_.abandon(slot_); }

    // Schedules the action at `when`; a pending time is cancelled first.
    void arm(Picoseconds when) { sched_.arm(slot_, when, false); }
    // The same as a lazy event.
    void arm_lazy(Picoseconds when) { sched_.arm(slot_, when, true); }
    // False if it was not pending.
    bool cancel() { return pending() && sched_.cancel(sched_.tags_[slot_] & ~kLazyTag); }
    bool pending() const { return sched_.tags_[slot_] != 0; }
    // A pending lazy arming becomes an ordinary event in its place.
    bool promote() { return pending() && sched_.promote(sched_.tags_[slot_] & ~kLazyTag); }

   private:
    friend class Scheduler;
    Scheduler& sched_;
    std::uint32_t slot_ = 0;
    Action action_;
  };

  // Returns the source's handle for set_source_front/remove_lazy_source.
  std::size_t add_lazy_source(LazySource* source) {
    sources_.push_back(SourceFront{source, {}, false});
    return sources_.size() - 1;
  }
  void remove_lazy_source(std::size_t handle) {
    sources_[handle] = SourceFront{};
    refresh_lazy_front();
  }
  // The source's earliest pending step, or none (nullopt).
  void set_source_front(std::size_t handle, std::optional<std::pair<Picoseconds, EventId>> front) {
    SourceFront& f = sources_[handle];
    f.pending = front.has_value();
    if (front) {
      f.front = Entry{front->first, front->second};
      if (int(handle) != running_source_) limit_batch(f.front);
      if (lazy_from_ == kNoLazy || before(f.front, lazy_front_)) {
        lazy_front_ = f.front;
        lazy_from_ = int(handle);
        return;
      }
    }
    // The earliest lazy step moves only if it was this source's.
    if (lazy_from_ == int(handle)) refresh_lazy_front();
  }
  // Inside run_lazy_steps(): whether the source's next step may run now, in
  // the same call: it is due where the queue is running lazy steps to, and
  // no other pending event, lazy event or source's step precedes it.
  bool may_run_next(Picoseconds when, EventId id) {
    if (!before(Entry{when, id}, batch_limit_)) return false;
    if (batch_advance_) advance_to(when);
    ++lazy_run_;
    return true;
  }
  // An id in the order of the events, for a step that a source keeps:
  // it orders as an event scheduled now would.
  EventId reserve_id() { return next_seq_++ << kSlotBits; }
  // Schedules `action` as an event (or a lazy one) with an id from
  // reserve_id(), in the place that id gives it: a source's step that
  // becomes an event.
  template <class F>
  EventId at_reserved(Picoseconds when, EventId reserved, F&& action, bool lazy) {
    const QueueTimer timer(*this);
    const EventId id = allocate(when, std::forward<F>(action), lazy, reserved);
    enqueue(Entry{when, id}, lazy);
    return id;
  }

  Picoseconds now() const { return now_; }

  // Moves the current time forward (the CPU does this as it executes).
  // Time never goes backwards.
  void advance_to(Picoseconds t) {
    if (t > now_) now_ = t;
  }

  // Schedules `action` at absolute time `when`. A time in the past is allowed
  // and means "as soon as possible", still with `when` passed to the action.
  // The action is any callable taking the time, or an Action.
  template <class F>
  EventId at(Picoseconds when, F&& action) {
    const QueueTimer timer(*this);
    const EventId id = allocate(when, std::forward<F>(action), false);
    enqueue(Entry{when, id}, false);
    return id;
  }

  // Schedules a lazy event (see the top of this file); cancel() takes its id.
  template <class F>
  EventId at_lazy(Picoseconds when, F&& action) {
    const QueueTimer timer(*this);
    const EventId id = allocate(when, std::forward<F>(action), true);
    enqueue(Entry{when, id}, true);
    return id;
  }

  // Runs, in their order, the lazy events due at or before `t` that no
  // pending ordinary event precedes: what an observer at `t` must see done.
  // Inside an action it does nothing: the lazy events before that action's
  // event have run, and the ones after it run after it, as events would.
  void catch_up(Picoseconds t) {
    // Every device access asks; the earliest lazy step is kept exactly, so
    // a call is made only when one is due.
    if (in_action_ || t < lazy_front_.when) return;
    catch_up_due(t);
  }
  // Whether catch_up(t) may have work to do (false: it returns at once).
  bool may_catch_up(Picoseconds t) const { return !in_action_ && t >= lazy_front_.when; }

 private:
  void catch_up_due(Picoseconds t) {
    const QueueTimer timer(*this);
    while (lazy_from_ != kNoLazy && lazy_front_.when <= t) {
      if (!queue_.empty() && before(queue_.front(), lazy_front_)) return;
      run_lazy(lazy_from_, t, false);
    }
  }

 public:
  // Turns every pending lazy event into an ordinary one, in the same place
  // of the order (its observer now needs every one as it happens).
  void promote_lazy() {
    for (const Entry& e : lazy_) {
      tags_[e.id & kSlotMask] = e.id;
      queue_.insert(e);
    }
    lazy_.clear();
    refresh_next();
    refresh_lazy_front();
  }
  // The same for one lazy event; false if it is not a pending lazy event.
  bool promote(EventId id) {
    const std::uint64_t slot = id & kSlotMask;
    if (id == 0 || slot >= slots_.size() || tags_[slot] != (id | kLazyTag)) return false;
    const Entry e{slots_[slot].when, id};
    lazy_.erase(e);
    if (lazy_from_ == kLazyEvents && lazy_front_.id == id) refresh_lazy_front();
    tags_[slot] = id;
    enqueue(e, false);
    return true;
  }
  std::size_t lazy_pending() const { return lazy_.size(); }
  // Lazy events run so far.
  std::uint64_t lazy_run() const { return lazy_run_; }

  template <class F>
  EventId after(Picoseconds delay, F&& action) {
    return at(now_ + delay, std::forward<F>(action));
  }

  // Removes a pending event. Returns false if it already ran or never existed.
  bool cancel(EventId id) {
    const std::uint64_t slot = id & kSlotMask;
    if (id == 0 || slot >= slots_.size() || (tags_[slot] & ~kLazyTag) != id) return false;
    const QueueTimer timer(*this);
    cancel_slot(std::uint32_t(slot));
    return true;
  }

  // Kept current with every change of the queue: the core asks at every
  // block it sees and after every device access.
  std::optional<Picoseconds> next_event_time() const {
    if (next_when_ == kNever && queue_.empty()) return std::nullopt;
    return next_when_;
  }

  // Host time spent in event actions, measured only while profiling is on
  // (a clock read around each action; the benchmark's breakdown).
  void set_profiling(bool on) { profiling_ = on; }
  std::uint64_t action_host_ns() const { return action_host_ns_; }
  // Host time of the queue's own work (scheduling, cancelling, taking the
  // due events off) outside the actions, while profiling; what the actions
  // schedule counts as theirs.
  std::uint64_t queue_host_ns() const { return queue_host_ns_; }
  // The calls measured for it (each adds about one clock read of its own).
  std::uint64_t queue_calls() const { return queue_calls_; }

  // Ordinary events only.
  bool empty() const { return queue_.empty(); }
  std::size_t pending() const { return queue_.size(); }

  // Runs, in time order, every event scheduled at or before now(). Events that
  // these actions schedule at or before now() run in the same call.
  // Returns the number of events run (lazy events run before them are not
  // counted).
  [[gnu::always_inline]] std::size_t run_due() {
    // The core asks after blocks that may have reached an event; most of
    // the time the kept earliest time says, without a call, that none is.
    if (next_when_ > now_) return 0;
    return run_due_events();
  }

  // Advances time to `until`, running every event on the way at its own time
  // (now() equals the event's time while it runs). Used when the CPU is idle
  // (WFI, a fast-forwarded polling loop) and by tests of models without a CPU.
  std::size_t run_until(Picoseconds until) {
    const QueueTimer timer(*this);
    std::size_t n = 0;
    while (!queue_.empty() && queue_.front().when <= until) {
      const Entry top = queue_.front();
      if (lazy_from_ != kNoLazy && before(lazy_front_, top)) {
        advance_to(lazy_front_.when);
        run_lazy(lazy_from_, top.when, true);
        continue;
      }
      advance_to(top.when);
      run_top();
      ++n;
    }
    advance_to(until);
    catch_up(until);
    return n;
  }

 private:
  [[gnu::noinline]] std::size_t run_due_events() {
    const QueueTimer timer(*this);
    std::size_t n = 0;
    // next_when_ is the front's time; kNever is a time too, only then is
    // the queue looked at.
    while (next_when_ <= now_ && (next_when_ != kNever || !queue_.empty())) {
      const Entry top = queue_.front();
      if (lazy_from_ != kNoLazy && before(lazy_front_, top)) {
        // The lazy steps before it, in their order; none after it.
        run_lazy(lazy_from_, top.when, false);
        continue;
      }
      run_top();
      ++n;
    }
    return n;
  }

  // Measures one call of the queue while profiling (not one made inside an
  // action or inside another measured call), less the actions it ran.
  // Off (no profiling), it costs one test of a flag: the clock and the
  // actions' time at its start are the scheduler's, not the object's.
  struct QueueTimer {
    Scheduler* s = nullptr;  // while measuring
    explicit QueueTimer(Scheduler& sched) {
      if (sched.profiling_) [[unlikely]] {
        if (sched.in_action_ || sched.in_queue_) return;
        s = &sched;
        s->queue_timer_start();
      }
    }
    ~QueueTimer() {
      if (s) [[unlikely]] s->queue_timer_stop();
    }
  };
  void queue_timer_start() {
    in_queue_ = true;
    queue_actions_before_ = action_host_ns_;
    queue_t0_ = std::chrono::steady_clock::now();
  }
  void queue_timer_stop() {
    const auto ns = std::uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - queue_t0_).count());
    const std::uint64_t actions = action_host_ns_ - queue_actions_before_;
    queue_host_ns_ += ns > actions ? ns - actions : 0;
    ++queue_calls_;
    in_queue_ = false;
  }
  static constexpr unsigned kSlotBits = 24;
  static constexpr std::uint64_t kSlotMask = (std::uint64_t(1) << kSlotBits) - 1;
  static constexpr Picoseconds kNever = ~Picoseconds(0);

  struct Entry {
    Picoseconds when;
    EventId id;
  };
  // The order of the queue: by time, then by id (ids grow with every
  // scheduling, so equal times run in the order they were scheduled).
  static bool before(const Entry& a, const Entry& b) { return a.when < b.when || (a.when == b.when && a.id < b.id); }

  // The pending entries of one kind in their order, the earliest first.
  // A board holds a handful (the main job at most eight events and two
  // lazy ones), so an entry is put in place by moving the later ones up,
  // taking the earliest is a step of `first_`, and a cancelled entry
  // leaves at once: the front is always a live event. The storage stays
  // at about twice the most entries ever pending.
  class Run {
   public:
    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    bool empty() const { return first_ == last_; }
    std::size_t size() const { return std::size_t(last_ - first_); }
    const Entry& front() const { return *first_; }
    const Entry* begin() const { return first_; }
    const Entry* end() const { return last_; }
    void clear() { first_ = last_ = buf_.data(); }
    void pop_front() {
      if (++first_ == last_) clear();
    }
    void insert(const Entry& e) {
      if (first_ != buf_.data() && before(e, *first_)) {
        *--first_ = e;  // before all: in the consumed start
        return;
      }
      if (last_ == buf_.data() + buf_.size()) make_room();
      Entry* p = last_++;
      if (std::size_t(p - first_) > kLinear && before(e, p[-1])) {
        // Many pending (a test, a long script of inputs): find the place.
        Entry* at = std::upper_bound(first_, p, e, before);
        std::memmove(static_cast<void*>(at + 1), at, std::size_t(p - at) * sizeof(Entry));
        *at = e;
        return;
      }
      while (p != first_ && before(e, p[-1])) {
        *p = p[-1];
        --p;
      }
      *p = e;
    }
    // Removes the entry equal to `e`, which is pending.
    void erase(const Entry& e) {
      Entry* at = size() > kLinear ? std::lower_bound(first_, last_, e, before)
                                   : std::find_if(first_, last_, [&e](const Entry& x) { return x.id == e.id; });
      if (at == first_) {
        pop_front();
        return;
      }
      std::memmove(static_cast<void*>(at), at + 1, std::size_t(last_ - at - 1) * sizeof(Entry));
      --last_;
    }

   private:
    static constexpr std::size_t kLinear = 16;
    // The consumed start is taken back first; the storage doubles only
    // when the entries fill more than half of it.
    void make_room() {
      const std::size_t n = size();
      const std::size_t first = std::size_t(first_ - buf_.data());
      if (first != 0 && n < buf_.size() / 2 + 1) {
        std::memmove(static_cast<void*>(buf_.data()), first_, n * sizeof(Entry));
      } else {
        std::vector<Entry> grown(std::max<std::size_t>(8, 2 * buf_.size()));
        if (n != 0) std::memcpy(static_cast<void*>(grown.data()), first_, n * sizeof(Entry));  // first_ is null while empty
        buf_.swap(grown);
      }
      first_ = buf_.data();
      last_ = first_ + n;
    }
    std::vector<Entry> buf_;  // the storage: its size is the capacity
    Entry* first_ = nullptr;
    Entry* last_ = nullptr;
  };

  struct Slot {
    Picoseconds when = 0;
    Action action;
    Timer* timer = nullptr;  // a Timer's slot: its own, for as long as it lives
  };
  // tags_[slot]: the id of the event in the slot, with kLazyTag while it is
  // lazy; 0 while the slot is free. Apart from the slots, so that the test
  // of an id reads a dense array.
  static constexpr EventId kLazyTag = EventId(1) << 63;

  template <class F>
  EventId allocate(Picoseconds when, F&& action, bool lazy, EventId reserved = 0) {
    const std::uint32_t slot = take_slot();
    // Ids grow with every call; the slot sits in the low bits, so ids still
    // order events of equal time by when they were scheduled.
    const EventId id = (reserved != 0 ? reserved : next_seq_++ << kSlotBits) | slot;
    tags_[slot] = lazy ? id | kLazyTag : id;
    slots_[slot].when = when;
    if constexpr (std::is_same_v<std::decay_t<F>, Action>) slots_[slot].action = std::forward<F>(action);
    else slots_[slot].action.emplace(std::forward<F>(action));
    return id;
  }
  void enqueue(const Entry& e, bool lazy) {
    limit_batch(e);
    if (lazy) {
      lazy_.insert(e);
      if (lazy_from_ == kNoLazy || before(e, lazy_front_)) {
        lazy_front_ = e;
        lazy_from_ = kLazyEvents;
      }
    } else {
      queue_.insert(e);
      if (e.when < next_when_) next_when_ = e.when;
    }
  }
  void refresh_next() { next_when_ = queue_.empty() ? kNever : queue_.front().when; }
  // Where the earliest lazy step is: none, the lazy events' front, or the
  // front of source i; kept in lazy_from_ and lazy_front_ (its time and id,
  // kNever while there is none).
  static constexpr int kNoLazy = -2, kLazyEvents = -1;
  void refresh_lazy_front() {
    lazy_from_ = kNoLazy;
    lazy_front_ = Entry{kNever, 0};
    if (!lazy_.empty()) {
      lazy_front_ = lazy_.front();
      lazy_from_ = kLazyEvents;
    }
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      const SourceFront& f = sources_[i];
      if (f.pending && (lazy_from_ == kNoLazy || before(f.front, lazy_front_))) {
        lazy_front_ = f.front;
        lazy_from_ = int(i);
      }
    }
  }
  // Runs the earliest lazy step; a source's steps after it while they are
  // due by `until` and first in the order (with `advance`, each at its own
  // time as run_until runs them).
  void run_lazy(int from, Picoseconds until, bool advance) {
    if (from == kLazyEvents) {
      run_lazy_top();
      return;
    }
    ++lazy_run_;
    sources_[std::size_t(from)].pending = false;  // the source gives its next front as it runs
    refresh_lazy_front();
    LazySource* source = sources_[std::size_t(from)].source;
    running_source_ = from;
    // The first thing the source's steps must not pass: the end of the
    // batch, the earliest event, the earliest other lazy step.
    batch_limit_ = Entry{until, ~EventId(0)};
    if (!queue_.empty()) limit_batch(queue_.front());
    if (lazy_from_ != kNoLazy) limit_batch(lazy_front_);
    batch_advance_ = advance;
    invoke([source](Picoseconds) { source->run_lazy_steps(); }, 0);
    running_source_ = -1;
  }
  // Whatever is scheduled while a source runs its steps may come first.
  // A cancelled one still stops the batch: the steps after it then run
  // from the queue, in the same order.
  void limit_batch(const Entry& e) {
    if (before(e, batch_limit_)) batch_limit_ = e;
  }
  void release(std::uint32_t slot) {
    tags_[slot] = 0;
    if (slots_[slot].timer) return;  // the Timer keeps its slot and action
    slots_[slot].action = nullptr;
    free_.push_back(slot);
  }
  void cancel_slot(std::uint32_t slot) {
    const EventId tag = tags_[slot];
    const Entry e{slots_[slot].when, tag & ~kLazyTag};
    if (tag & kLazyTag) {
      lazy_.erase(e);
      if (lazy_from_ == kLazyEvents && lazy_front_.id == e.id) refresh_lazy_front();
    } else {
      queue_.erase(e);
      refresh_next();
    }
    release(slot);
  }
  std::uint32_t take_slot() {
    if (!free_.empty()) {
      const std::uint32_t slot = free_.back();
      free_.pop_back();
      return slot;
    }
    const std::uint32_t slot = std::uint32_t(slots_.size());
    if (slot > kSlotMask) throw std::length_error("Scheduler: too many pending events");
    slots_.emplace_back();
    tags_.push_back(0);
    return slot;
  }
  std::uint32_t adopt(Timer* timer) {
    const std::uint32_t slot = take_slot();
    slots_[slot].timer = timer;
    return slot;
  }
  void abandon(std::uint32_t slot) {
    if (tags_[slot] != 0) cancel_slot(slot);
    slots_[slot].timer = nullptr;
    free_.push_back(slot);
  }
  void arm(std::uint32_t slot, Picoseconds when, bool lazy) {
    const QueueTimer timer(*this);
    if (tags_[slot] != 0) [[unlikely]] cancel_slot(slot);
    const EventId id = next_seq_++ << kSlotBits | slot;
    slots_[slot].when = when;
    tags_[slot] = lazy ? id | kLazyTag : id;
    enqueue(Entry{when, id}, lazy);
  }
  void run_top() {
    const Entry e = queue_.front();
    queue_.pop_front();
    refresh_next();
    run_entry(e);
  }
  void run_lazy_top() {
    ++lazy_run_;
    const Entry e = lazy_.front();
    lazy_.pop_front();
    refresh_lazy_front();
    run_entry(e);
  }
  [[gnu::always_inline]] void run_entry(const Entry& e) {
    const std::uint32_t slot = std::uint32_t(e.id & kSlotMask);
    if (Timer* timer = slots_[slot].timer) [[likely]] {
      // Its action lives in the Timer, which the action may arm again.
      tags_[slot] = 0;
      invoke(timer->action_, e.when);
      return;
    }
    run_action(slot, e.when);
  }
  [[gnu::noinline]] void run_action(std::uint32_t slot, Picoseconds when) {
    // Out of the slot first: the action may schedule events that take
    // the slot or move the slots.
    Action action = std::move(slots_[slot].action);
    release(slot);
    invoke(action, when);
  }
  template <class F>
  void invoke(F&& action, Picoseconds when) {
    struct Restore {
      bool& flag;
      bool old;
      ~Restore() { flag = old; }
    } restore{in_action_, in_action_};
    in_action_ = true;
    if (!profiling_) {
      action(when);
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    action(when);
    action_host_ns_ += std::uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  }

  Picoseconds now_ = 0;
  std::uint64_t next_seq_ = 1;
  Run queue_;  // the ordinary events
  Run lazy_;   // the lazy events
  Picoseconds next_when_ = kNever;  // the earliest ordinary event's time (kNever: none, or at kNever)
  Entry lazy_front_{kNever, 0};
  int lazy_from_ = kNoLazy;
  std::vector<Slot> slots_;
  std::vector<EventId> tags_;
  std::vector<std::uint32_t> free_;
  struct SourceFront {
    LazySource* source = nullptr;
    Entry front{};
    bool pending = false;
  };
  std::vector<SourceFront> sources_;
  // The source in run_lazy_steps() and how far it may go (may_run_next):
  // its steps run while they precede batch_limit_.
  int running_source_ = -1;
  Entry batch_limit_{0, 0};
  bool batch_advance_ = false;
  std::uint64_t lazy_run_ = 0;
  bool profiling_ = false;
  bool in_action_ = false;
  bool in_queue_ = false;  // a QueueTimer is measuring
  std::uint64_t queue_host_ns_ = 0, queue_calls_ = 0;
  std::chrono::steady_clock::time_point queue_t0_{};  // the measured call's start
  std::uint64_t queue_actions_before_ = 0;
  std::uint64_t action_host_ns_ = 0;
};

}  // namespace vboard
