#pragma once
// Centre-aligned complementary PWM gate signals for the plant tests, shaped
// like TIM1 in PWM mode 1: a 20 MHz count from 0 up to 999 and back down, the
// reference active while the count is below the compare value, high side =
// reference with its rising edge delayed by the dead time, low side = the
// inverse of the reference with its rising edge delayed likewise (pulses
// shorter than the dead time vanish). Compare values change at every peak
// and valley (update events).

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "vboard/plant.h"

namespace plant_test {

using vboard::Picoseconds;
using vboard::PinDrive;
using vboard::PinId;

inline constexpr Picoseconds kCountPs = 50'000;  // 20 MHz
inline constexpr unsigned kTopCount = 999;
inline constexpr Picoseconds kHalfPeriodPs = kTopCount * kCountPs;  // 49.95 us
inline constexpr PinId kHighPins[3] = {{'A', 8}, {'A', 9}, {'A', 10}};
inline constexpr PinId kLowPins[3] = {{'B', 13}, {'B', 14}, {'B', 15}};

struct GateEvent {
  Picoseconds when;
  PinId pin;
  PinDrive drive;
};

// compare(leg, half_period_index, half_period_start) gives the compare value
// of one half period. Returns every gate change over `halves` half periods,
// starting at a valley at time 0, in time order (turn-offs before turn-ons
// at equal times, so a zero dead time never shorts a leg).
inline std::vector<GateEvent> pwm_gate_events(
    unsigned halves, Picoseconds dead_time,
    const std::function<unsigned(unsigned leg, unsigned half, Picoseconds start)>& compare) {
  std::vector<GateEvent> events;
  for (unsigned leg = 0; leg < 3; ++leg) {
    // Reference edges: (time, level).
    std::vector<std::pair<Picoseconds, bool>> ref;
    bool level = false;
    auto set = [&](Picoseconds t, bool l) {
      if (l != level) ref.emplace_back(t, l);
      level = l;
    };
    for (unsigned h = 0; h < halves; ++h) {
      const Picoseconds start = h * kHalfPeriodPs;
      const unsigned n = std::min(compare(leg, h, start), kTopCount);
      if (h % 2 == 0) {  // counting up from the valley: active while count < n
        set(start, n > 0);
        if (n > 0 && n < kTopCount) set(start + n * kCountPs, false);
      } else {  // counting down from the peak: active once count <= n
        set(start, n >= kTopCount);
        if (n > 0 && n < kTopCount) set(start + (kTopCount - n) * kCountPs, true);
      }
    }
    const Picoseconds end = halves * kHalfPeriodPs;
    if (ref.empty() || ref.front().first != 0) events.push_back({0, kLowPins[leg], PinDrive::kHigh});
    for (std::size_t e = 0; e < ref.size(); ++e) {
      const auto [t, rising] = ref[e];
      const Picoseconds next = e + 1 < ref.size() ? ref[e + 1].first : end;
      const PinId off = rising ? kLowPins[leg] : kHighPins[leg];
      const PinId on = rising ? kHighPins[leg] : kLowPins[leg];
      events.push_back({t, off, PinDrive::kLow});
      if (t + dead_time < next) events.push_back({t + dead_time, on, PinDrive::kHigh});
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const GateEvent& a, const GateEvent& b) {
    if (a.when != b.when) return a.when < b.when;
    return a.drive == PinDrive::kLow && b.drive == PinDrive::kHigh;
  });
  return events;
}

}  // namespace plant_test
