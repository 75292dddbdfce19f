#pragma once
// What a logic analyser on the board's pins records: every change of drive
// with its exact virtual time, from reset on, and the measurements read off
// that record (edges, pulse widths, time spent at a level).

#include <cstdint>
#include <vector>

#include "vboard/board_services.h"

namespace systest {

using vboard::PinDrive;
using vboard::PinId;
using vboard::Picoseconds;

inline constexpr PinId kPA0{'A', 0}, kPA1{'A', 1}, kPA8{'A', 8}, kPA9{'A', 9}, kPA10{'A', 10}, kPA11{'A', 11},
    kPA15{'A', 15}, kPB5{'B', 5}, kPB13{'B', 13}, kPB14{'B', 14}, kPB15{'B', 15}, kPC13{'C', 13};
// Gate outputs by phase: high side (main output), low side (complementary).
inline constexpr PinId kHighSide[3] = {kPA8, kPA9, kPA10};
inline constexpr PinId kLowSide[3] = {kPB13, kPB14, kPB15};
inline constexpr PinId kGatePins[6] = {kPA8, kPA9, kPA10, kPB13, kPB14, kPB15};

struct PinEvent {
  PinId pin;
  PinDrive drive;
  Picoseconds when;
};

struct Pulse {
  Picoseconds start, end;
  Picoseconds width() const { return end - start; }
};

class PinTrace {
 public:
  void record(PinId pin, PinDrive drive, Picoseconds when) { events_.push_back({pin, drive, when}); }
  const std::vector<PinEvent>& events() const { return events_; }

  std::vector<PinEvent> of(PinId pin) const;
  // Times at which `pin` changed to `drive` within [from, to).
  std::vector<Picoseconds> edges(PinId pin, PinDrive drive, Picoseconds from, Picoseconds to) const;
  // Drive of `pin` at `t` (pins start undriven).
  PinDrive drive_at(PinId pin, Picoseconds t) const;
  // Total time `pin` spends at `drive` within [from, to).
  Picoseconds time_at(PinId pin, PinDrive drive, Picoseconds from, Picoseconds to) const;
  // Complete pulses at `drive` that start and end within [from, to).
  std::vector<Pulse> pulses(PinId pin, PinDrive drive, Picoseconds from, Picoseconds to) const;
  // First time `pin` is driven (high or low), if ever.
  bool ever_driven(PinId pin, Picoseconds from, Picoseconds to) const;

 private:
  std::vector<PinEvent> events_;
};

}  // namespace systest
