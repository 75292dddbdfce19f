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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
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
    std::uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = std::uint32_t(slots_.size());
      if (slot > kSlotMask) throw std::length_error("Scheduler: too many pending events");
      slots_.emplace_back();
    }
    // Ids grow with every call; the slot sits in the low bits, so ids still
    // order events of equal time by when they were scheduled.
    const EventId id = (next_seq_++ << kSlotBits) | slot;
    slots_[slot].id = id;
    slots_[slot].action = std::move(action);
    heap_.push_back(Entry{when, id});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    ++live_;
    return id;
  }

  EventId after(Picoseconds delay, Action action) { return at(now_ + delay, std::move(action)); }

  // Removes a pending event. Returns false if it already ran or never existed.
  bool cancel(EventId id) {
    const std::uint64_t slot = id & kSlotMask;
    if (id == 0 || slot >= slots_.size() || slots_[slot].id != id) return false;
    release(std::uint32_t(slot));
    // The heap entry stays until it reaches the top; rebuild when stale
    // entries dominate (models that re-arm a far timer again and again).
    if (heap_.size() > 2 * live_ + kCompactSlack) compact();
    return true;
  }

  std::optional<Picoseconds> next_event_time() const {
    drop_stale();
    if (heap_.empty()) return std::nullopt;
    return heap_.front().when;
  }

  // Host time spent in event actions, measured only while profiling is on
  // (a clock read around each action; the benchmark's breakdown).
  void set_profiling(bool on) { profiling_ = on; }
  std::uint64_t action_host_ns() const { return action_host_ns_; }

  bool empty() const { return live_ == 0; }
  std::size_t pending() const { return live_; }

  // Runs, in time order, every event scheduled at or before now(). Events that
  // these actions schedule at or before now() run in the same call.
  // Returns the number of events run.
  std::size_t run_due() {
    std::size_t n = 0;
    for (;;) {
      drop_stale();
      if (heap_.empty() || heap_.front().when > now_) break;
      run_top();
      ++n;
    }
    return n;
  }

  // Advances time to `until`, running every event on the way at its own time
  // (now() equals the event's time while it runs). Used when the CPU is idle
  // (WFI, a fast-forwarded polling loop) and by tests of models without a CPU.
  std::size_t run_until(Picoseconds until) {
    std::size_t n = 0;
    for (;;) {
      drop_stale();
      if (heap_.empty() || heap_.front().when > until) break;
      advance_to(heap_.front().when);
      run_top();
      ++n;
    }
    advance_to(until);
    return n;
  }

 private:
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
    EventId id = 0;  // 0: free
    Action action;
  };

  bool live(const Entry& e) const { return slots_[e.id & kSlotMask].id == e.id; }
  void drop_stale() const {
    while (!heap_.empty() && !live(heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      heap_.pop_back();
    }
  }
  void release(std::uint32_t slot) {
    slots_[slot].id = 0;
    slots_[slot].action = nullptr;
    free_.push_back(slot);
    --live_;
  }
  void run_top() {
    const Entry e = heap_.front();
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
    const std::uint32_t slot = std::uint32_t(e.id & kSlotMask);
    Action action = std::move(slots_[slot].action);
    release(slot);
    if (!profiling_) {
      action(e.when);
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    action(e.when);
    action_host_ns_ += std::uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  void compact() {
    std::erase_if(heap_, [this](const Entry& e) { return !live(e); });
    std::make_heap(heap_.begin(), heap_.end(), Later{});
  }

  Picoseconds now_ = 0;
  std::uint64_t next_seq_ = 1;
  mutable std::vector<Entry> heap_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::size_t live_ = 0;
  bool profiling_ = false;
  std::uint64_t action_host_ns_ = 0;
};

}  // namespace vboard
