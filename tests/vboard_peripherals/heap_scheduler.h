#pragma once
// The board's event queue as a binary heap with cancelled entries left in
// place until they reach the top: the slower queue that Scheduler's sorted
// runs replaced, kept as the reference its order is checked against
// (scheduler_test.cpp runs random scripts through both in lockstep).
#include "vboard/scheduler.h"

namespace vboard::test {

class HeapScheduler {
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
    Timer(HeapScheduler& sched, F&& action) : sched_(sched), action_(std::forward<F>(action)) {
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
    friend class HeapScheduler;
    HeapScheduler& sched_;
    std::uint32_t slot_ = 0;
    Action action_;
  };

  // Returns the source's handle for set_source_front/remove_lazy_source.
  std::size_t add_lazy_source(LazySource* source) {
    sources_.push_back(SourceFront{source, {}, false});
    return sources_.size() - 1;
  }
  void remove_lazy_source(std::size_t handle) { sources_[handle] = SourceFront{}; }
  // The source's earliest pending step, or none (nullopt).
  void set_source_front(std::size_t handle, std::optional<std::pair<Picoseconds, EventId>> front) {
    SourceFront& f = sources_[handle];
    f.pending = front.has_value();
    if (!front) return;
    f.front = Entry{front->first, front->second};
    lazy_floor_ = std::min(lazy_floor_, front->first);
  }
  // Inside run_lazy_steps(): whether the source's next step may run now, in
  // the same call: it is due where the queue is running lazy steps to, and
  // no other pending event, lazy event or source's step precedes it.
  bool may_run_next(Picoseconds when, EventId id) {
    const Entry e{when, id};
    if (when > batch_until_) return false;
    // A cancelled entry at a top stops the run too; the queue drops it.
    if (!heap_.empty() && !Later{}(heap_.front(), e)) return false;
    if (!lazy_heap_.empty() && !Later{}(lazy_heap_.front(), e)) return false;
    for (std::size_t i = 0; i < sources_.size(); ++i)
      if (int(i) != running_source_ && sources_[i].pending && !Later{}(sources_[i].front, e)) return false;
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
    if (lazy) {
      lazy_heap_.push_back(Entry{when, id});
      std::push_heap(lazy_heap_.begin(), lazy_heap_.end(), Later{});
      ++lazy_live_;
      lazy_floor_ = std::min(lazy_floor_, when);
    } else {
      heap_.push_back(Entry{when, id});
      std::push_heap(heap_.begin(), heap_.end(), Later{});
      ++live_;
      if (next_known_ && (!next_ || when < *next_)) next_ = when;
    }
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
    heap_.push_back(Entry{when, id});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    ++live_;
    if (next_known_ && (!next_ || when < *next_)) next_ = when;
    return id;
  }

  // Schedules a lazy event (see the top of this file); cancel() takes its id.
  template <class F>
  EventId at_lazy(Picoseconds when, F&& action) {
    const QueueTimer timer(*this);
    const EventId id = allocate(when, std::forward<F>(action), true);
    lazy_heap_.push_back(Entry{when, id});
    std::push_heap(lazy_heap_.begin(), lazy_heap_.end(), Later{});
    ++lazy_live_;
    lazy_floor_ = std::min(lazy_floor_, when);
    return id;
  }

  // Runs, in their order, the lazy events due at or before `t` that no
  // pending ordinary event precedes: what an observer at `t` must see done.
  // Inside an action it does nothing: the lazy events before that action's
  // event have run, and the ones after it run after it, as events would.
  void catch_up(Picoseconds t) {
    // Every device access asks: most (seven in eight in the main job) find
    // nothing due before the floor, without a call.
    if (in_action_ || t < lazy_floor_) return;
    catch_up_due(t);
  }

 private:
  void catch_up_due(Picoseconds t) {
    const QueueTimer timer(*this);
    for (;;) {
      drop_stale();
      Entry e;
      const int from = earliest_lazy(e);
      if (from == kNoLazy || e.when > t) {
        lazy_floor_ = from == kNoLazy ? kNever : e.when;
        return;
      }
      if (!heap_.empty() && Later{}(e, heap_.front())) return;
      run_lazy(from, t, false);
    }
  }

 public:
  // Turns every pending lazy event into an ordinary one, in the same place
  // of the order (its observer now needs every one as it happens).
  void promote_lazy() {
    for (const Entry& e : lazy_heap_) {
      if (!live_lazy(e)) continue;
      tags_[e.id & kSlotMask] = e.id;
      heap_.push_back(e);
      ++live_;
      --lazy_live_;
    }
    lazy_heap_.clear();
    std::make_heap(heap_.begin(), heap_.end(), Later{});
    next_known_ = false;
  }
  // The same for one lazy event; false if it is not a pending lazy event.
  bool promote(EventId id) {
    const std::uint64_t slot = id & kSlotMask;
    if (id == 0 || slot >= slots_.size() || tags_[slot] != (id | kLazyTag)) return false;
    tags_[slot] = id;  // its entry in the lazy heap is stale from now on
    heap_.push_back(Entry{slots_[slot].when, id});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    ++live_;
    --lazy_live_;
    if (next_known_ && (!next_ || slots_[slot].when < *next_)) next_ = slots_[slot].when;
    return true;
  }
  std::size_t lazy_pending() const { return lazy_live_; }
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

  // Kept between changes of the queue: the core asks at every block it
  // sees and after every device access.
  std::optional<Picoseconds> next_event_time() const {
    if (!next_known_) {
      drop_stale();
      next_ = heap_.empty() ? std::nullopt : std::optional<Picoseconds>(heap_.front().when);
      next_known_ = true;
    }
    return next_;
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
  bool empty() const { return live_ == 0; }
  std::size_t pending() const { return live_; }

  // Runs, in time order, every event scheduled at or before now(). Events that
  // these actions schedule at or before now() run in the same call.
  // Returns the number of events run.
  // Returns the number of events run (lazy events run before them are not
  // counted).
  [[gnu::always_inline]] std::size_t run_due() {
    // The core asks after blocks that may have reached an event; half of
    // the time the kept earliest time says, without a call, that none is.
    if (next_known_ && (!next_ || *next_ > now_)) return 0;
    return run_due_events();
  }

  // Advances time to `until`, running every event on the way at its own time
  // (now() equals the event's time while it runs). Used when the CPU is idle
  // (WFI, a fast-forwarded polling loop) and by tests of models without a CPU.
  std::size_t run_until(Picoseconds until) {
    const QueueTimer timer(*this);
    std::size_t n = 0;
    for (;;) {
      drop_stale();
      if (heap_.empty() || heap_.front().when > until) break;
      Entry e;
      if (const int from = lazy_first(e); from != kNoLazy) {
        advance_to(e.when);
        run_lazy(from, kNever, true);
        continue;
      }
      advance_to(heap_.front().when);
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
    for (;;) {
      drop_stale();
      if (heap_.empty() || heap_.front().when > now_) break;
      Entry e;
      if (const int from = lazy_first(e); from != kNoLazy) {
        run_lazy(from, kNever, false);
        continue;
      }
      run_top();
      ++n;
    }
    // The stale entries are gone: the top is the earliest event.
    next_ = heap_.empty() ? std::nullopt : std::optional<Picoseconds>(heap_.front().when);
    next_known_ = true;
    return n;
  }

  // Measures one call of the queue while profiling (not one made inside an
  // action or inside another measured call), less the actions it ran.
  // Off (no profiling), it costs one test of a flag: the clock and the
  // actions' time at its start are the scheduler's, not the object's.
  struct QueueTimer {
    HeapScheduler& s;
    const bool on;
    explicit QueueTimer(HeapScheduler& sched) : s(sched), on(sched.profiling_ && !sched.in_action_ && !sched.in_queue_) {
      if (on) [[unlikely]] s.queue_timer_start();
    }
    ~QueueTimer() {
      if (on) [[unlikely]] s.queue_timer_stop();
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
  static constexpr std::size_t kCompactSlack = 64;

  struct Entry {
    Picoseconds when;
    EventId id;
  };
  // Min-heap on (when, id).
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.when != b.when ? a.when > b.when : a.id > b.id; }
  };
  struct Slot {
    Picoseconds when = 0;
    Action action;
    Timer* timer = nullptr;  // a Timer's slot: its own, for as long as it lives
  };
  // tags_[slot]: the id of the event in the slot, with kLazyTag while it is
  // lazy; 0 while the slot is free. Apart from the slots, so that the test
  // of a heap entry reads a dense array.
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
  bool live(const Entry& e) const {
    return tags_[e.id & kSlotMask] == e.id;
  }
  bool live_lazy(const Entry& e) const {
    return tags_[e.id & kSlotMask] == (e.id | kLazyTag);
  }
  void drop_stale() const {
    while (!heap_.empty() && !live(heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      heap_.pop_back();
    }
  }
  void drop_stale_lazy() {
    while (!lazy_heap_.empty() && !live_lazy(lazy_heap_.front())) {
      std::pop_heap(lazy_heap_.begin(), lazy_heap_.end(), Later{});
      lazy_heap_.pop_back();
    }
  }
  // Where the earliest lazy step is: none, the lazy heap's top, or the
  // front of source kFirstSource + i; `e` its time and id.
  static constexpr int kNoLazy = -2, kLazyHeap = -1;
  int earliest_lazy(Entry& e) {
    int from = kNoLazy;
    if (lazy_live_ != 0) {
      drop_stale_lazy();
      if (!lazy_heap_.empty()) {
        e = lazy_heap_.front();
        from = kLazyHeap;
      }
    }
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      const SourceFront& f = sources_[i];
      if (f.pending && (from == kNoLazy || Later{}(e, f.front))) {
        e = f.front;
        from = int(i);
      }
    }
    return from;
  }
  // The earliest lazy step if it precedes the ordinary event at the top
  // (which is live), else kNoLazy.
  int lazy_first(Entry& e) {
    // Nothing lazy can precede an event before the floor.
    if (heap_.front().when < lazy_floor_) return kNoLazy;
    const int from = earliest_lazy(e);
    if (from == kNoLazy || Later{}(e, heap_.front())) {
      lazy_floor_ = from == kNoLazy ? kNever : e.when;  // the earliest lazy step, exactly
      return kNoLazy;
    }
    return from;
  }
  // Runs the earliest lazy step; a source's steps after it while they are
  // due by `until` and first in the order (with `advance`, each at its own
  // time as run_until runs them).
  void run_lazy(int from, Picoseconds until, bool advance) {
    if (from == kLazyHeap) {
      run_lazy_top();
      return;
    }
    ++lazy_run_;
    sources_[std::size_t(from)].pending = false;  // the source gives its next front as it runs
    LazySource* source = sources_[std::size_t(from)].source;
    running_source_ = from;
    batch_until_ = until;
    batch_advance_ = advance;
    invoke([source](Picoseconds) { source->run_lazy_steps(); }, 0);
    running_source_ = -1;
  }
  void release(std::uint32_t slot) {
    if (tags_[slot] & kLazyTag) --lazy_live_;
    else --live_;
    tags_[slot] = 0;
    if (slots_[slot].timer) return;  // the Timer keeps its slot and action
    slots_[slot].action = nullptr;
    free_.push_back(slot);
  }
  void cancel_slot(std::uint32_t slot) {
    release(slot);
    next_known_ = false;
    // The heap entry stays until it reaches the top; rebuild when stale
    // entries dominate (models that re-arm a far timer again and again).
    if (heap_.size() > 2 * live_ + kCompactSlack) compact(heap_, false);
    if (lazy_heap_.size() > 2 * lazy_live_ + kCompactSlack) compact(lazy_heap_, true);
  }
  std::uint32_t take_slot() {
    if (!free_.empty()) {
      const std::uint32_t slot = free_.back();
      free_.pop_back();
      return slot;
    }
    const std::uint32_t slot = std::uint32_t(slots_.size());
    if (slot > kSlotMask) throw std::length_error("HeapScheduler: too many pending events");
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
    if (lazy) {
      tags_[slot] = id | kLazyTag;
      lazy_heap_.push_back(Entry{when, id});
      std::push_heap(lazy_heap_.begin(), lazy_heap_.end(), Later{});
      ++lazy_live_;
      lazy_floor_ = std::min(lazy_floor_, when);
    } else {
      tags_[slot] = id;
      heap_.push_back(Entry{when, id});
      std::push_heap(heap_.begin(), heap_.end(), Later{});
      ++live_;
      if (next_known_ && (!next_ || when < *next_)) next_ = when;
    }
  }
  void run_top() { run_entry(heap_); }
  void run_lazy_top() {
    ++lazy_run_;
    run_entry(lazy_heap_);
  }
  void run_entry(std::vector<Entry>& heap) {
    const Entry e = heap.front();
    std::pop_heap(heap.begin(), heap.end(), Later{});
    heap.pop_back();
    const std::uint32_t slot = std::uint32_t(e.id & kSlotMask);
    next_known_ = false;
    if (Timer* timer = slots_[slot].timer) {
      // Its action lives in the Timer, which the action may arm again.
      release(slot);
      invoke(timer->action_, e.when);
      return;
    }
    Action action = std::move(slots_[slot].action);
    release(slot);
    invoke(action, e.when);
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
  void compact(std::vector<Entry>& heap, bool lazy) {
    std::erase_if(heap, [this, lazy](const Entry& e) { return lazy ? !live_lazy(e) : !live(e); });
    std::make_heap(heap.begin(), heap.end(), Later{});
  }

  Picoseconds now_ = 0;
  std::uint64_t next_seq_ = 1;
  mutable std::vector<Entry> heap_;
  std::vector<Entry> lazy_heap_;
  mutable std::optional<Picoseconds> next_;  // the earliest ordinary event, while next_known_
  mutable bool next_known_ = false;
  // No live lazy event is due before this time (a lower bound: lowered by
  // every lazy event scheduled, raised when catch_up() finds the earliest).
  static constexpr Picoseconds kNever = ~Picoseconds(0);
  Picoseconds lazy_floor_ = kNever;
  std::vector<Slot> slots_;
  std::vector<EventId> tags_;
  std::vector<std::uint32_t> free_;
  struct SourceFront {
    LazySource* source = nullptr;
    Entry front{};
    bool pending = false;
  };
  std::vector<SourceFront> sources_;
  // The source in run_lazy_steps() and how far it may go (may_run_next).
  int running_source_ = -1;
  Picoseconds batch_until_ = 0;
  bool batch_advance_ = false;
  std::size_t live_ = 0, lazy_live_ = 0;
  std::uint64_t lazy_run_ = 0;
  bool profiling_ = false;
  bool in_action_ = false;
  bool in_queue_ = false;  // a QueueTimer is measuring
  std::uint64_t queue_host_ns_ = 0, queue_calls_ = 0;
  std::chrono::steady_clock::time_point queue_t0_{};  // the measured call's start
  std::uint64_t queue_actions_before_ = 0;
  std::uint64_t action_host_ns_ = 0;
};

}  // namespace vboard::test
