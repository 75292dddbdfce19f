// The event queue's lazy events: they run in the place of the time order an
// event would take, only later, when something needs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "heap_scheduler.h"
#include "vboard/scheduler.h"

namespace vboard::test {
namespace {

std::string tag(char what, int n, Picoseconds t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%d@%llu", what, n, static_cast<unsigned long long>(t));
  return buf;
}

// The index of a source's earliest step (by time, then id), and the queue
// told of it: what every lazy source does after its steps change.
template <class Steps>
std::size_t earliest_step(const Steps& steps) {
  std::size_t f = 0;
  for (std::size_t i = 1; i < steps.size(); ++i)
    if (std::pair{steps[i].when, steps[i].id} < std::pair{steps[f].when, steps[f].id}) f = i;
  return f;
}
template <class Q, class Steps>
void publish_front(Q& queue, std::size_t handle, const Steps& steps) {
  if (steps.empty()) return queue.set_source_front(handle, std::nullopt);
  const auto& f = steps[earliest_step(steps)];
  queue.set_source_front(handle, std::pair{f.when, f.id});
}

// Keeps lazy steps itself instead of lazy events, as TIM1 does.
struct StepSource : Scheduler::LazySource {
  struct Step {
    Picoseconds when;
    Scheduler::EventId id;
    Scheduler::Action action;
  };
  Scheduler& s;
  std::size_t handle;
  std::vector<Step> steps;
  explicit StepSource(Scheduler& sched) : s(sched), handle(sched.add_lazy_source(this)) {}
  ~StepSource() override { s.remove_lazy_source(handle); }
  void add(Picoseconds when, Scheduler::Action a) {
    steps.push_back({when, s.reserve_id(), std::move(a)});
    publish();
  }
  std::size_t front() const { return earliest_step(steps); }
  void publish() { publish_front(s, handle, steps); }
  void run_lazy_steps() override {
    for (;;) {
      const std::size_t i = front();
      Step st = std::move(steps[i]);
      steps.erase(steps.begin() + std::ptrdiff_t(i));
      st.action(st.when);
      if (steps.empty() || !s.may_run_next(steps[front()].when, steps[front()].id)) break;
    }
    publish();
  }
  // Every pending step becomes an event in its place.
  void to_events() {
    for (Step& st : steps) s.at_reserved(st.when, st.id, std::move(st.action), false);
    steps.clear();
    publish();
  }
};

// How Script schedules its a and b steps.
enum class Mode { kEvents, kLazy, kSource };

// A small model: "a" events, each of which schedules a follow-up "b" 5 ps
// later, and ordinary "x" events in between, some at equal times. Lazy (as
// lazy events or a source's steps), x observes a and b at its time by
// catch_up (which must do nothing inside an action).
struct Script {
  Scheduler s;
  StepSource source{s};
  std::vector<std::string> log;
  Mode mode;
  explicit Script(Mode m) : mode(m) {}
  void add(Picoseconds when, Scheduler::Action a, bool may_be_lazy) {
    if (mode == Mode::kLazy && may_be_lazy) s.at_lazy(when, std::move(a));
    else if (mode == Mode::kSource && may_be_lazy) source.add(when, std::move(a));
    else s.at(when, std::move(a));
  }
  void a(Picoseconds when, int n) {
    add(when, [this, n](Picoseconds t) {
      log.push_back(tag('a', n, t));
      add(t + 5, [this, n](Picoseconds t2) { log.push_back(tag('b', n, t2)); },
          true);
    }, true);
  }
  void x(Picoseconds when, int n) {
    add(when, [this, n](Picoseconds t) {
      s.catch_up(t + 100);
      log.push_back(tag('x', n, t));
    }, false);
  }
  std::vector<std::string> run() {
    a(10, 1);
    x(15, 1);  // ties with b1, scheduled before it
    a(20, 2);
    x(20, 2);  // ties with a2, scheduled after it
    a(30, 3);
    x(35, 3);  // ties with b3, scheduled after x3's own scheduling
    a(50, 4);
    s.run_until(40);
    // An observer between events: b3 is due, a4 is not.
    s.catch_up(40);
    log.push_back("observe@40");
    s.run_until(100);
    return log;
  }
};

// An event's action owns what it captures: a small callable kept in place
// and a large or non-trivial one kept on the heap both run with their own
// values after the queue has moved them around (its tables grow), and
// what they hold is released once they have run or been cancelled.
TEST(SchedulerActions, RunWithTheirCapturesAndReleaseThemOnce) {
  Scheduler s;
  auto held = std::make_shared<int>(0);
  std::vector<std::string> log;
  std::vector<Scheduler::EventId> cancelled;
  for (int n = 0; n < 300; ++n) {
    const Picoseconds when = Picoseconds(1000 - n);  // each one at the top of the queue
    switch (n % 3) {
      case 0: s.at(when, [&log, n](Picoseconds t) { log.push_back(tag('i', n, t)); }); break;
      case 1:
        s.at(when, [&log, held, name = std::string(40, 'x') + std::to_string(n)](Picoseconds t) {
          log.push_back(name.substr(40) + "@" + std::to_string(t));
        });
        break;
      default:
        cancelled.push_back(s.at_lazy(when, [held, &log](Picoseconds) { log.push_back("cancelled ran"); }));
        break;
    }
  }
  EXPECT_EQ(held.use_count(), 1 + 200);
  for (Scheduler::EventId id : cancelled) EXPECT_TRUE(s.cancel(id));
  EXPECT_EQ(held.use_count(), 1 + 100);
  s.run_until(2000);
  EXPECT_EQ(held.use_count(), 1);
  ASSERT_EQ(log.size(), 200U);
  for (int n = 299, i = 0; n >= 0; --n) {
    if (n % 3 == 2) continue;
    const Picoseconds t = Picoseconds(1000 - n);
    EXPECT_EQ(log[std::size_t(i++)], n % 3 == 0 ? tag('i', n, t) : std::to_string(n) + "@" + std::to_string(t));
  }
}

TEST(SchedulerLazyEvents, RunInTheOrderTheyWouldRunAsEvents) {
  Script events(Mode::kEvents), lazy(Mode::kLazy), source(Mode::kSource);
  const auto expected = events.run();
  EXPECT_EQ(lazy.run(), expected);
  EXPECT_EQ(source.run(), expected);
  EXPECT_EQ(expected, (std::vector<std::string>{"a1@10", "x1@15", "b1@15", "a2@20", "x2@20", "b2@25", "a3@30",
                                                "x3@35", "b3@35", "observe@40", "a4@50", "b4@55"}));
  EXPECT_EQ(lazy.s.lazy_run(), 8u);
  EXPECT_EQ(source.s.lazy_run(), 8u);
  EXPECT_EQ(source.s.pending(), 0u);  // no event was scheduled for a step
}

TEST(SchedulerLazyEvents, SourceStepsTakeTheirPlacesBesideLazyEventsAndBecomeEventsInThem) {
  Scheduler s;
  StepSource source(s);
  std::vector<int> ran;
  auto push = [&ran](int n) { return [&ran, n](Picoseconds) { ran.push_back(n); }; };
  source.add(10, push(1));
  s.at_lazy(10, push(2));
  source.add(10, push(3));
  s.at(10, push(4));
  source.add(12, push(5));
  source.add(30, push(7));
  s.at_lazy(20, push(6));
  EXPECT_EQ(s.next_event_time(), Picoseconds{10});  // the steps are not waited for
  s.advance_to(25);
  EXPECT_EQ(s.run_due(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  s.catch_up(25);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // The remaining step as an event: now the core stops for it.
  source.to_events();
  EXPECT_EQ(s.next_event_time(), Picoseconds{30});
  s.at(30, push(8));
  EXPECT_EQ(s.run_until(30), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(SchedulerLazyEvents, NothingWaitsForThemUntilSomethingNeedsThem) {
  Scheduler s;
  std::vector<int> ran;
  s.at_lazy(10, [&](Picoseconds) { ran.push_back(1); });
  const auto cancelled = s.at_lazy(12, [&](Picoseconds) { ran.push_back(99); });
  s.at_lazy(30, [&](Picoseconds) { ran.push_back(3); });
  s.at(20, [&](Picoseconds) { ran.push_back(2); });
  EXPECT_EQ(s.next_event_time(), Picoseconds{20});
  EXPECT_TRUE(s.cancel(cancelled));
  // run_due at 25 runs the event at 20 and the lazy one before it, not the
  // one at 30 (not due) nor anything due only by a later catch_up.
  s.advance_to(25);
  EXPECT_EQ(s.run_due(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_FALSE(s.next_event_time().has_value());
  // catch_up does not run a lazy event past an earlier pending event.
  s.at(28, [&](Picoseconds) { ran.push_back(4); });
  s.advance_to(35);
  s.catch_up(35);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  s.run_due();
  s.catch_up(35);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4, 3}));
  EXPECT_EQ(s.lazy_pending(), 0u);
}

TEST(SchedulerLazyEvents, PromotedOnesBecomeEventsInTheirPlaces) {
  Scheduler s;
  std::vector<int> ran;
  s.at_lazy(10, [&](Picoseconds) { ran.push_back(1); });
  s.at(10, [&](Picoseconds) { ran.push_back(2); });
  s.at_lazy(10, [&](Picoseconds) { ran.push_back(3); });
  s.promote_lazy();
  EXPECT_EQ(s.lazy_pending(), 0u);
  EXPECT_EQ(s.pending(), 3u);
  EXPECT_EQ(s.run_until(10), 3u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}


// Timers against events: the same script of operations, through Timers and
// through at()/at_lazy()/cancel()/promote() with the ids kept by hand, must
// run the same actions at the same times in the same order. Some actions
// re-arm their own timer (a frame that starts the next one), some arm
// another one, as the models' actions do.
struct TimerScript {
  static constexpr int kTimers = 6;
  struct Op {
    enum Kind { kArm, kArmLazy, kCancel, kPromote, kRunUntil, kRunDue, kCatchUp } kind;
    int timer;
    Picoseconds t;
  };
  static std::vector<Op> ops(unsigned seed) {
    std::vector<Op> out;
    std::uint32_t x = seed;
    auto next = [&x](std::uint32_t n) {
      x = x * 1664525U + 1013904223U;
      return (x >> 8) % n;
    };
    Picoseconds now = 0;
    for (int i = 0; i < 400; ++i) {
      const auto kind = static_cast<Op::Kind>(next(7));
      const int timer = int(next(kTimers));
      // Many equal times: the order among them is the point.
      const Picoseconds t = now + 5 * next(8);
      if (kind == Op::kRunUntil || kind == Op::kCatchUp) now = t;
      out.push_back({kind, timer, t});
    }
    out.push_back({Op::kRunUntil, 0, now + 1000});
    return out;
  }

  Scheduler s;
  std::vector<std::string> log;
  // The action of timer n: log, and for the odd ones arm a follow-up (the
  // next timer, or itself again for the last one) a little later.
  void fired(int n, Picoseconds t) {
    log.push_back(tag('t', n, t));
    if (n % 2 == 1 && t % 3 != 0) arm((n + 1) % kTimers == 0 ? n : (n + 1) % kTimers, t + 5, false);
  }
  virtual void arm(int n, Picoseconds when, bool lazy) = 0;
  virtual bool cancel(int n) = 0;
  virtual bool promote(int n) = 0;
  virtual ~TimerScript() = default;

  std::vector<std::string> run(unsigned seed) {
    for (const Op& op : ops(seed)) {
      switch (op.kind) {
        case Op::kArm: arm(op.timer, op.t, false); break;
        case Op::kArmLazy: arm(op.timer, op.t, true); break;
        case Op::kCancel: log.push_back(std::string("cancel ") + (cancel(op.timer) ? "yes" : "no")); break;
        case Op::kPromote: log.push_back(std::string("promote ") + (promote(op.timer) ? "yes" : "no")); break;
        case Op::kRunUntil: s.run_until(op.t); break;
        case Op::kRunDue:
          s.advance_to(op.t);
          log.push_back("due " + std::to_string(s.run_due()));
          break;
        case Op::kCatchUp: s.catch_up(op.t); break;
      }
      log.push_back("pending " + std::to_string(s.pending()) + "/" + std::to_string(s.lazy_pending()));
    }
    return log;
  }
};

struct WithTimers : TimerScript {
  std::vector<std::unique_ptr<Scheduler::Timer>> timers;
  WithTimers() {
    for (int n = 0; n < kTimers; ++n)
      timers.push_back(std::make_unique<Scheduler::Timer>(s, [this, n](Picoseconds t) { fired(n, t); }));
  }
  void arm(int n, Picoseconds when, bool lazy) override {
    if (lazy) timers[std::size_t(n)]->arm_lazy(when);
    else timers[std::size_t(n)]->arm(when);
  }
  bool cancel(int n) override { return timers[std::size_t(n)]->cancel(); }
  bool promote(int n) override { return timers[std::size_t(n)]->promote(); }
};

struct WithEvents : TimerScript {
  std::vector<std::optional<Scheduler::EventId>> ids = std::vector<std::optional<Scheduler::EventId>>(kTimers);
  void arm(int n, Picoseconds when, bool lazy) override {
    cancel(n);
    auto action = [this, n](Picoseconds t) {
      ids[std::size_t(n)].reset();
      fired(n, t);
    };
    ids[std::size_t(n)] = lazy ? s.at_lazy(when, action) : s.at(when, action);
  }
  bool cancel(int n) override {
    auto& id = ids[std::size_t(n)];
    const bool was = id && s.cancel(*id);
    id.reset();
    return was;
  }
  bool promote(int n) override { return ids[std::size_t(n)] && s.promote(*ids[std::size_t(n)]); }
};

TEST(SchedulerTimers, RunAsTheEventsTheyReplaceWouldRun) {
  for (unsigned seed : {1U, 2U, 3U, 17U, 1234U}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    WithTimers timers;
    WithEvents events;
    const auto expected = events.run(seed);
    EXPECT_EQ(timers.run(seed), expected);
    EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](const std::string& l) { return l[0] == 't'; }), 50);
  }
}

TEST(SchedulerTimers, ADestroyedTimerNeverRunsAndGivesItsSlotBack) {
  Scheduler s;
  std::vector<int> ran;
  {
    Scheduler::Timer gone(s, [&](Picoseconds) { ran.push_back(1); });
    gone.arm(10);
    gone.arm_lazy(12);  // replaces the pending time
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_EQ(s.lazy_pending(), 1u);
  }
  EXPECT_EQ(s.lazy_pending(), 0u);
  // A new event takes the slot; the old heap entries stay stale.
  s.at(12, [&](Picoseconds) { ran.push_back(2); });
  Scheduler::Timer later(s, [&](Picoseconds t) {
    ran.push_back(3);
    if (t < 30) later.arm(t + 10);  // re-armed from its own action
  });
  later.arm(10);
  s.run_until(100);
  EXPECT_EQ(ran, (std::vector<int>{3, 2, 3, 3}));
  EXPECT_FALSE(later.pending());
  EXPECT_FALSE(later.cancel());
}


// The queue against the heap it replaced: the same random script of
// scheduling, cancelling, promoting, arming and running, through both, must
// run the same actions at the same times in the same order, with the same
// answers and the same pending counts after every step. The actions schedule
// follow-ups (events, lazy events, a source's steps, often at equal times),
// arm timers and cancel events, the pending earliest among them too.
template <class Q>
struct Lockstep {
  using Id = typename Q::EventId;
  static constexpr int kTimers = 4;

  struct Source : Q::LazySource {
    struct Step {
      Picoseconds when;
      Id id;
      int n;
    };
    Lockstep& o;
    std::size_t handle;
    std::vector<Step> steps;
    explicit Source(Lockstep& owner) : o(owner), handle(owner.s.add_lazy_source(this)) {}
    ~Source() override { o.s.remove_lazy_source(handle); }
    void add(Picoseconds when, int n) {
      steps.push_back({when, o.s.reserve_id(), n});
      publish();
    }
    std::size_t front() const { return earliest_step(steps); }
    void publish() { publish_front(o.s, handle, steps); }
    void run_lazy_steps() override {
      if (steps.empty()) {
        o.log.push_back("a source without steps was run");
        return;
      }
      for (;;) {
        const std::size_t i = front();
        const Step st = steps[i];
        steps.erase(steps.begin() + std::ptrdiff_t(i));
        o.fired('s', st.n, st.when);
        if (steps.empty() || !o.s.may_run_next(steps[front()].when, steps[front()].id)) break;
      }
      publish();
    }
    // A step cancelled (TIM1 cancels a pending output step): the front
    // moves later, or goes.
    void drop(std::uint32_t k) {
      if (steps.empty()) return;
      steps.erase(steps.begin() + std::ptrdiff_t(k % steps.size()));
      publish();
    }
    void to_events() {
      for (const Step& st : steps)
        o.ids.push_back(o.s.at_reserved(st.when, st.id, [this, n = st.n](Picoseconds t) { o.fired('e', n, t); }, false));
      steps.clear();
      publish();
    }
  };

  Q s;
  Source source{*this};
  std::vector<std::unique_ptr<typename Q::Timer>> timers;
  std::vector<Id> ids;  // every id handed out: cancel and promote take stale ones too
  std::vector<std::string> log;
  int tags = 0;
  std::uint64_t fires = 0;

  Lockstep() {
    for (int n = 0; n < kTimers; ++n)
      timers.push_back(std::make_unique<typename Q::Timer>(s, [this, n](Picoseconds t) { fired('t', n, t); }));
  }

  static std::uint32_t mix(std::uint64_t a, std::uint64_t b) {
    std::uint64_t x = a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    return std::uint32_t(x >> 32);
  }
  void schedule(unsigned how, Picoseconds when) {
    const int n = tags++;
    if (how == 0) ids.push_back(s.at(when, [this, n](Picoseconds t) { fired('e', n, t); }));
    else if (how == 1) ids.push_back(s.at_lazy(when, [this, n](Picoseconds t) { fired('l', n, t); }));
    else source.add(when, n);
  }
  void fired(char kind, int n, Picoseconds t) {
    log.push_back(tag(kind, n, t) + " now " + std::to_string(s.now()));
    // The count of firings (the same in both while they agree) varies the
    // choice of a timer that fires again at the same time.
    const std::uint32_t h = mix(std::uint64_t(n) * 4 + std::uint64_t(kind) + (fires++ << 20), t);
    const Picoseconds later = t + 5 * ((h >> 8) % 4);  // often the same time
    switch (h % 8) {
      case 0:
      case 1: schedule((h >> 4) % 3, later); break;
      case 2:
        if (!ids.empty()) log.push_back(std::string(" cancel ") + (s.cancel(ids[(h >> 12) % ids.size()]) ? "y" : "n"));
        break;
      case 3: timers[(h >> 12) % kTimers]->arm(later); break;
      case 4: timers[(h >> 12) % kTimers]->arm_lazy(later); break;
      case 5: s.catch_up(t + 100); break;  // nothing inside an action
      case 6: source.drop(h >> 12); break;
      default: break;
    }
  }

  std::vector<std::string> run(unsigned seed) {
    std::uint32_t x = seed;
    auto next = [&x](std::uint32_t n) {
      x = x * 1664525U + 1013904223U;
      return (x >> 8) % n;
    };
    for (int i = 0; i < 600; ++i) {
      const Picoseconds now = s.now();
      const Picoseconds t = now + 5 * next(6);
      const Picoseconds past = now >= 10 ? now - 10 : 0;
      const std::uint32_t k = next(17);
      std::string r;
      auto yes = [](bool b) { return b ? "y" : "n"; };
      switch (k) {
        case 0:
        case 1:
        case 2: schedule(next(3), next(8) == 0 ? past : t); break;
        case 3: timers[next(kTimers)]->arm(t); break;
        case 4: timers[next(kTimers)]->arm_lazy(t); break;
        case 5: r = std::string("tc ") + yes(timers[next(kTimers)]->cancel()); break;
        case 6: r = std::string("tp ") + yes(timers[next(kTimers)]->promote()); break;
        case 7:
          if (!ids.empty()) r = std::string("c ") + yes(s.cancel(ids[next(std::uint32_t(ids.size()))]));
          break;
        case 8:
          if (!ids.empty()) r = std::string("p ") + yes(s.promote(ids[next(std::uint32_t(ids.size()))]));
          break;
        case 9:
          if (next(2) == 0) source.drop(next(8));
          else if (next(6) == 0) s.promote_lazy();
          else if (next(6) == 0) source.to_events();
          break;
        case 10:
        case 11: r = "until " + std::to_string(s.run_until(t)); break;
        case 12:
        case 13:
          s.advance_to(t);
          r = "due " + std::to_string(s.run_due());
          break;
        case 14: s.catch_up(next(2) ? t : past); break;
        case 16:
          // A burst (a script of inputs): many pending at once, in any order.
          for (int j = 0; j < 40; ++j) schedule(next(3), now + 5 * next(60));
          break;
        default: {
          const auto e = s.next_event_time();
          r = "next " + (e ? std::to_string(*e) : std::string("none"));
        } break;
      }
      log.push_back(r + " | " + std::to_string(s.pending()) + "/" + std::to_string(s.lazy_pending()) + " now " +
                    std::to_string(s.now()));
    }
    s.run_until(s.now() + 1000);
    log.push_back("end " + std::to_string(s.pending()) + "/" + std::to_string(s.lazy_pending()) + " lazy run " +
                  std::to_string(s.lazy_run()));
    return log;
  }
};

TEST(SchedulerOrder, IsTheHeapQueuesOrder) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Lockstep<HeapScheduler> heap;
    Lockstep<Scheduler> sorted;
    const auto expected = heap.run(seed);
    const auto got = sorted.run(seed);
    const auto [a, b] = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
    if (a != expected.end() || b != got.end()) {
      ADD_FAILURE() << "first difference at line " << (a - expected.begin()) << ": heap \""
                    << (a != expected.end() ? *a : "(end)") << "\", sorted \"" << (b != got.end() ? *b : "(end)")
                    << "\"";
      continue;
    }
    EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](const std::string& l) { return l[0] == 's'; }), 20);
    EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](const std::string& l) { return l[0] == 'l'; }), 20);
  }
}

}  // namespace
}  // namespace vboard::test
