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

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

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

class Scheduler {
 public:
  using EventId = std::uint64_t;
  using Action = std::function<void(Picoseconds when)>;

  Picoseconds now() const { return now_; }

  // Moves the current time forward (the CPU does this as it executes).
  // Time never goes backwards.
  void advance_to(Picoseconds t) {
    if (t > now_) now_ = t;
  }

  // Schedules `action` at absolute time `when`. A time in the past is allowed
  // and means "as soon as possible", still with `when` passed to the action.
  EventId at(Picoseconds when, Action action) {
    const EventId id = next_id_++;
    queue_.emplace(Key{when, id}, std::move(action));
    when_of_.emplace(id, when);
    return id;
  }

  EventId after(Picoseconds delay, Action action) { return at(now_ + delay, std::move(action)); }

  // Removes a pending event. Returns false if it already ran or never existed.
  bool cancel(EventId id) {
    const auto w = when_of_.find(id);
    if (w == when_of_.end()) return false;
    queue_.erase(Key{w->second, id});
    when_of_.erase(w);
    return true;
  }

  std::optional<Picoseconds> next_event_time() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.when;
  }

  bool empty() const { return queue_.empty(); }
  std::size_t pending() const { return queue_.size(); }

  // Runs, in time order, every event scheduled at or before now(). Events that
  // these actions schedule at or before now() run in the same call.
  // Returns the number of events run.
  std::size_t run_due() {
    std::size_t n = 0;
    while (!queue_.empty() && queue_.begin()->first.when <= now_) {
      auto node = queue_.extract(queue_.begin());
      when_of_.erase(node.key().id);
      node.mapped()(node.key().when);
      ++n;
    }
    return n;
  }

  // Advances time to `until`, running every event on the way at its own time
  // (now() equals the event's time while it runs). Used when the CPU is idle
  // (WFI, a fast-forwarded polling loop) and by tests of models without a CPU.
  std::size_t run_until(Picoseconds until) {
    std::size_t n = 0;
    while (!queue_.empty() && queue_.begin()->first.when <= until) {
      auto node = queue_.extract(queue_.begin());
      when_of_.erase(node.key().id);
      advance_to(node.key().when);
      node.mapped()(node.key().when);
      ++n;
    }
    advance_to(until);
    return n;
  }

 private:
  struct Key {
    Picoseconds when;
    EventId id;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
  };
  Picoseconds now_ = 0;
  EventId next_id_ = 1;
  std::map<Key, Action> queue_;
  std::unordered_map<EventId, Picoseconds> when_of_;
};

}  // namespace vboard
