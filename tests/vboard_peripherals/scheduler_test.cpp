// The event queue's lazy events: they run in the place of the time order an
// event would take, only later, when something needs them.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vboard/scheduler.h"

namespace vboard::test {
namespace {

std::string tag(char what, int n, Picoseconds t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%d@%llu", what, n, static_cast<unsigned long long>(t));
  return buf;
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
  std::size_t front() const {
    std::size_t f = 0;
    for (std::size_t i = 1; i < steps.size(); ++i)
      if (std::pair{steps[i].when, steps[i].id} < std::pair{steps[f].when, steps[f].id}) f = i;
    return f;
  }
  void publish() {
    if (steps.empty()) return s.set_source_front(handle, std::nullopt);
    const Step& f = steps[front()];
    s.set_source_front(handle, std::pair{f.when, f.id});
  }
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

}  // namespace
}  // namespace vboard::test
