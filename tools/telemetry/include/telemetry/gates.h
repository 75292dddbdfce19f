#pragma once
// The power stage's gate signals in a trace: the dead time of every
// transition of each leg (one gate off, then the other on), overlaps (both
// gates of a leg high: shoot-through), the PWM period, and a figure of two
// periods of the six gates and the control-step pin with each dead time
// marked and measured.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chart/chart.h"
#include "telemetry/vcd.h"

namespace telemetry {

struct GateLeg {
  const char* phase;  // "a"
  const char* high;   // high-side gate pin
  const char* low;    // low-side gate pin
};
inline constexpr GateLeg kGateLegs[3] = {{"a", "PA8", "PB13"}, {"b", "PA9", "PB14"}, {"c", "PA10", "PB15"}};
inline constexpr const char* kStepPin = "PA11";  // high while the control step runs

enum class Handover {
  kHighToLow,  // high side off, then low side on
  kLowToHigh,  // low side off, then high side on
};

// One transition: the gate that was on turns off at `off`, the other turns
// on at `on` (times in trace ticks).
struct DeadTime {
  std::int64_t off = 0, on = 0;
  Handover kind = Handover::kHighToLow;
};

struct Overlap {
  std::int64_t from = 0, to = 0;  // both gates high; `to` is the trace's end if it never ends
};

struct LegTiming {
  std::vector<DeadTime> dead_times;  // in time order
  std::vector<Overlap> overlaps;
};

// Every transition of a leg. A gate that turns off and on again while the
// other stays off (a pulse narrower than the dead time) is no transition; an
// undriven or unknown level ends the one in progress.
LegTiming measure_leg(const VcdSignal& high, const VcdSignal& low, std::int64_t end_time);

struct DeadTimeSummary {
  std::size_t count = 0;
  double min = 0.0, mean = 0.0, max = 0.0;  // seconds
};
DeadTimeSummary summarise(const std::vector<DeadTime>& dead_times, Handover kind, double seconds_per_tick);

// Median time between rising edges of the signal, in ticks; empty with
// fewer than three rising edges.
std::optional<std::int64_t> pwm_period(const VcdSignal& gate);

struct GateTrace {
  double seconds_per_tick = 1e-9;
  std::int64_t end_time = 0;
  const VcdSignal* gates[3][2] = {};  // [leg][0 high, 1 low]
  const VcdSignal* step = nullptr;    // may be absent
  LegTiming legs[3];
  std::optional<std::int64_t> period;  // of phase a's high side
};

// Finds the six gates (and PA11) in the trace and measures every leg;
// std::runtime_error naming a gate that is missing.
GateTrace analyse_gates(const VcdTrace& trace);

// The start of the figure's window: the first peak of the centre-aligned
// count from `at` on, midway between phase a's high-side turn-off and the
// low side's next turn-off; `at` itself when that leg does not switch.
std::int64_t window_start(const GateTrace& g, std::int64_t at);

// Figure: top, the seven signals over `periods` PWM periods from `start`
// with each dead time shaded and its value written above it; below, for
// each leg, one transition of each kind magnified with its dead time
// dimensioned.
chart::Figure gates_figure(const GateTrace& g, std::int64_t start, unsigned periods = 2);

// The text report: period, per leg and kind the count and min/mean/max dead
// time, overlaps.
std::vector<std::string> gates_report(const GateTrace& g);

}  // namespace telemetry
