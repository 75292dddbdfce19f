/*
 * Answers questions about a pin by scanning the shared event list from the oldest entry on. Three
 * of the scans stop at the first event past their limit, so events must be recorded in
 * non-decreasing time order. drive_at gives the level already in force when a window opens, and
 * time_at and ever_driven build on it.
 */
#include "pin_trace.h"

#include <algorithm>

namespace systest {

std::vector<PinEvent> PinTrace::of(PinId pin) const {
  std::vector<PinEvent> out;
  for (const auto& e : events_)
    if (e.pin == pin) out.push_back(e);
  return out;
}

std::vector<Picoseconds> PinTrace::edges(PinId pin, PinDrive drive, Picoseconds from, Picoseconds to) const {
  std::vector<Picoseconds> out;
  for (const auto& e : events_)
    if (e.pin == pin && e.drive == drive && e.when >= from && e.when < to) out.push_back(e.when);
  return out;
}

PinDrive PinTrace::drive_at(PinId pin, Picoseconds t) const {
  PinDrive d = PinDrive::kFloating;
  for (const auto& e : events_) {
    if (e.when > t) break;
    if (e.pin == pin) d = e.drive;
  }
  return d;
}

// Adds up the stretches at `drive`, seeding the level from before the window. If a pin is high at
// 100, falls at 130 and rises at 180, the window [100, 200) gives 30 + 20 = 50.
Picoseconds PinTrace::time_at(PinId pin, PinDrive drive, Picoseconds from, Picoseconds to) const {
  Picoseconds total = 0;
  PinDrive level = drive_at(pin, from);
  Picoseconds since = from;
  for (const auto& e : events_) {
    // An event exactly at `from` is skipped because drive_at has already counted it.
    if (e.pin != pin || e.when <= from) continue;
    if (e.when >= to) break;
    if (level == drive) total += e.when - since;
    level = e.drive;
    since = e.when;
  }
  if (level == drive) total += to - since;
  return total;
}

std::vector<Pulse> PinTrace::pulses(PinId pin, PinDrive drive, Picoseconds from, Picoseconds to) const {
  std::vector<Pulse> out;
  // Starting outside a pulse leaves out one already under way at `from`; one still open at `to` is
  // never pushed.
  bool inside = false;
  Picoseconds start = 0;
  for (const auto& e : events_) {
    if (e.pin != pin || e.when < from) continue;
    if (e.when >= to) break;
    if (e.drive == drive) {
      inside = true;
      start = e.when;
    } else if (inside) {
      out.push_back({start, e.when});
      inside = false;
    }
  }
  return out;
}

bool PinTrace::ever_driven(PinId pin, Picoseconds from, Picoseconds to) const {
  // Catches a pin that was driven before the window and has no event inside it.
  if (drive_at(pin, from) != PinDrive::kFloating) return true;
  return std::any_of(events_.begin(), events_.end(), [&](const PinEvent& e) {
    return e.pin == pin && e.when >= from && e.when < to && e.drive != PinDrive::kFloating;
  });
}

}  // namespace systest
