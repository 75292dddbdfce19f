/*
 * Measures how each leg hands over between its two gates and turns the result into a chart and a
 * text report. analyse_gates() comes first: it looks the pins up in the trace, has measure_leg()
 * merge each pair's changes into dead times and overlaps, and takes the PWM period from phase a's
 * high side. window_start(), gates_figure() and gates_report() then only read that GateTrace. It
 * holds pointers to the trace's signals, so the trace has to outlive it. Times stay in integer
 * ticks until they are summarised or drawn.
 */
#include "telemetry/gates.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace telemetry {
namespace {

constexpr double kLaneSpacing = 1.6;  // y units between lanes; a level swings 1
constexpr double kZoomMarginSeconds = 1.5e-6;
constexpr double kDefaultSpanSeconds = 200e-6;
const chart::Colour kBandColour{1.0, 0.55, 0.0, 0.35};
const chart::Colour kStepColour = chart::palette(4);

bool known(char c) { return c == '0' || c == '1'; }

// y of a level in a lane: 0 and 1 swing a whole level, an undriven or
// unknown pin sits in the middle, as logic analysers draw it.
double lane_y(double base, char level) { return base + (level == '1' ? 1.0 : level == '0' ? 0.0 : 0.5); }

std::string fixed(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

const char* kind_text(Handover k) { return k == Handover::kHighToLow ? "high side off, low side on" : "low side off, high side on"; }

std::string handover_title(const GateLeg& leg, Handover k) {
  return std::string(leg.phase) + ": " + (k == Handover::kHighToLow ? leg.high : leg.low) + " off \u2192 " +
         (k == Handover::kHighToLow ? leg.low : leg.high) + " on";
}

// A step series of `s` from `from` to `to`, x in µs from `origin`, in the lane at `base`.
chart::Series lane_series(const VcdSignal& s, double base, std::int64_t origin, std::int64_t from, std::int64_t to,
                          double us_per_tick, chart::Colour colour) {
  chart::Series out(s.name, {}, {}, colour);
  out.style = chart::Style::kSteps;
  out.width = 1.8;
  auto x = [&](std::int64_t t) { return static_cast<double>(t - origin) * us_per_tick; };
  // The window opens with the level already in force at `from`, which is why upper_bound then
  // skips a change at `from` itself: this point covers it.
  out.x.push_back(x(from));
  out.y.push_back(lane_y(base, s.level_at(from)));
  const auto first = std::upper_bound(s.changes.begin(), s.changes.end(), from,
                                      [](std::int64_t t, const VcdChange& c) { return t < c.time; });
  for (auto it = first; it != s.changes.end() && it->time < to; ++it) {
    out.x.push_back(x(it->time));
    out.y.push_back(lane_y(base, it->level));
  }
  out.x.push_back(x(to));
  out.y.push_back(out.y.back());
  return out;
}

}  // namespace

// Walks the two change lists together, one instant at a time, with h and l the levels before it
// and nh and nl those after. A turn-off opens a pending dead time and the other gate's turn-on
// completes it: high off at tick 100 and low on at 172 give {100, 172, kHighToLow}, 72 ticks.
// Overlaps are tracked separately from the same levels. Both lists must be in time order.
LegTiming measure_leg(const VcdSignal& hs, const VcdSignal& ls, std::int64_t end_time) {
  LegTiming out;
  std::size_t i = 0, j = 0;
  char h = 'x', l = 'x';
  std::optional<DeadTime> pending;
  bool overlapping = false;
  std::int64_t overlap_from = 0;
  const auto& hc = hs.changes;
  const auto& lc = ls.changes;
  while (i < hc.size() || j < lc.size()) {
    const std::int64_t t = std::min(i < hc.size() ? hc[i].time : INT64_MAX, j < lc.size() ? lc[j].time : INT64_MAX);
    // All changes of a pin at t collapse into its last level, so a pulse of zero length goes
    // unseen.
    char nh = h, nl = l;
    while (i < hc.size() && hc[i].time == t) nh = hc[i++].level;
    while (j < lc.size() && lc[j].time == t) nl = lc[j++].level;
    if (!known(nh) || !known(nl)) {
      pending.reset();
    } else {
      // Changes at one instant: the gate that turns off goes first, so that
      // an off and an on together count as a dead time of zero.
      if (h == '1' && nh == '0') pending = DeadTime{t, 0, Handover::kHighToLow};
      if (l == '1' && nl == '0') pending = DeadTime{t, 0, Handover::kLowToHigh};
      const bool low_on = l != '1' && nl == '1', high_on = h != '1' && nh == '1';
      if (low_on || high_on) {
        const Handover wanted = low_on ? Handover::kHighToLow : Handover::kLowToHigh;
        // A turn-on completes only a turn-off of the other gate. High off at 100 and on again at
        // 130 wants kLowToHigh but finds kHighToLow, so nothing is recorded and the pending entry
        // is dropped.
        if (pending && pending->kind == wanted) {
          pending->on = t;
          out.dead_times.push_back(*pending);
        }
        pending.reset();
      }
    }
    // Judged on the levels after every change at t, so two gates swapping at one instant do not
    // overlap, and an unknown level ends an overlap.
    const bool both = nh == '1' && nl == '1';
    if (both && !overlapping) {
      overlapping = true;
      overlap_from = t;
    }
    if (!both && overlapping) {
      out.overlaps.push_back({overlap_from, t});
      overlapping = false;
    }
    h = nh;
    l = nl;
  }
  // An overlap still open takes the trace's end, but never one before its own start, which keeps
  // its length from going negative.
  if (overlapping) out.overlaps.push_back({overlap_from, std::max(end_time, overlap_from)});
  return out;
}

DeadTimeSummary summarise(const std::vector<DeadTime>& dead_times, Handover kind, double seconds_per_tick) {
  DeadTimeSummary s;
  double sum = 0.0;
  for (const auto& d : dead_times) {
    if (d.kind != kind) continue;
    const double v = static_cast<double>(d.on - d.off) * seconds_per_tick;
    // The first match seeds both extremes; starting from the default 0.0 would pin the minimum at
    // zero. Without a match the figures stay zero and count tells the caller so.
    s.min = s.count == 0 ? v : std::min(s.min, v);
    s.max = s.count == 0 ? v : std::max(s.max, v);
    sum += v;
    ++s.count;
  }
  if (s.count > 0) s.mean = sum / static_cast<double>(s.count);
  return s;
}

// The median keeps a skipped pulse from shifting the result: rises at 0, 50, 100 and 200 leave
// gaps of 50, 50 and 100, of which index 1 is 50. With an even number of gaps the upper of the
// middle two is taken, so three rises give the longer gap.
std::optional<std::int64_t> pwm_period(const VcdSignal& gate) {
  std::vector<std::int64_t> rises, gaps;
  char prev = 'x';
  for (const auto& c : gate.changes) {
    // Only a change from a known low counts, so a pin that goes from undriven to high at the start
    // adds no edge.
    if (prev == '0' && c.level == '1') rises.push_back(c.time);
    prev = c.level;
  }
  if (rises.size() < 3) return std::nullopt;
  for (std::size_t k = 1; k < rises.size(); ++k) gaps.push_back(rises[k] - rises[k - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  return gaps[gaps.size() / 2];
}

GateTrace analyse_gates(const VcdTrace& trace) {
  GateTrace g;
  g.seconds_per_tick = trace.seconds_per_tick;
  g.end_time = trace.end_time;
  for (int k = 0; k < 3; ++k) {
    const char* names[2] = {kGateLegs[k].high, kGateLegs[k].low};
    for (int side = 0; side < 2; ++side) {
      g.gates[k][side] = trace.find(names[side]);
      if (!g.gates[k][side]) {
        throw std::runtime_error(std::string("the trace has no signal ") + names[side] + " (gate of phase " +
                                 kGateLegs[k].phase + ")");
      }
    }
    g.legs[k] = measure_leg(*g.gates[k][0], *g.gates[k][1], trace.end_time);
  }
  // Unlike the gates, the step pin may be missing; the null pointer then makes gates_figure()
  // leave its lane out.
  g.step = trace.find(kStepPin);
  g.period = pwm_period(*g.gates[0][0]);
  return g;
}

std::int64_t window_start(const GateTrace& g, std::int64_t at) {
  // A dead time delays only the turn-on edges, so the turn-off edges of the
  // two gates lie where the compare matches: the count's peak is midway
  // between the high side's turn-off and the low side's next turn-off.
  const auto& high = g.gates[0][0]->changes;
  const auto& low = g.gates[0][1]->changes;
  auto by_time = [](const VcdChange& ch, std::int64_t t) { return ch.time < t; };
  for (auto it = std::lower_bound(high.begin(), high.end(), at, by_time); it != high.end(); ++it) {
    if (it->level != '0' || it == high.begin() || std::prev(it)->level != '1') continue;
    for (auto l = std::lower_bound(low.begin(), low.end(), it->time, by_time); l != low.end(); ++l) {
      // High off at 1000 and low off at 1400 give 1200; an odd distance rounds down.
      if (l->level == '0' && l != low.begin() && std::prev(l)->level == '1') return it->time + (l->time - it->time) / 2;
    }
    // Only the first turn-off is tried: if the low side has no turn-off from there on, a later one
    // would find none either.
    break;
  }
  return at;
}

chart::Figure gates_figure(const GateTrace& g, std::int64_t start, unsigned periods) {
  const double us_per_tick = g.seconds_per_tick * 1e6;
  // Without a measured period the window is a fixed 200 µs, whatever `periods` says: 200000 ticks
  // at 1 ns each.
  const std::int64_t span = g.period ? *g.period * periods
                                     : static_cast<std::int64_t>(std::llround(kDefaultSpanSeconds / g.seconds_per_tick));
  const std::int64_t end = start + span;
  auto us = [&](std::int64_t t) { return static_cast<double>(t - start) * us_per_tick; };

  chart::Figure fig;
  fig.width = 1400;
  fig.height = 1060;
  {
    std::size_t all = 0;
    double lo = 0.0, hi = 0.0;
    std::size_t overlaps = 0;
    for (const auto& leg : g.legs) {
      overlaps += leg.overlaps.size();
      for (Handover k : {Handover::kHighToLow, Handover::kLowToHigh}) {
        const auto s = summarise(leg.dead_times, k, g.seconds_per_tick);
        if (s.count == 0) continue;
        lo = all == 0 ? s.min : std::min(lo, s.min);
        hi = all == 0 ? s.max : std::max(hi, s.max);
        all += s.count;
      }
    }
    // The exact comparison of doubles works because equal tick counts times the same
    // seconds_per_tick give identical values.
    fig.title = all == 0 ? "Gate outputs: no transition in the trace"
                : lo == hi
                    ? "Gate outputs: dead time " + fixed(lo * 1e6, 3) + " \u00b5s on all " + std::to_string(all) +
                          " transitions of the trace"
                    : "Gate outputs: dead time " + fixed(lo * 1e6, 3) + " to " + fixed(hi * 1e6, 3) +
                          " \u00b5s over " + std::to_string(all) + " transitions of the trace";
    fig.title += overlaps == 0 ? ", no overlap" : ", " + std::to_string(overlaps) + " overlaps (both gates high)";
  }

  // Overview: the seven lanes.
  chart::Panel overview;
  const double start_ms = static_cast<double>(start) * g.seconds_per_tick * 1e3;
  overview.title = std::to_string(periods) + " PWM periods" +
                   (g.period ? " of " + fixed(static_cast<double>(*g.period) * us_per_tick, 2) + " \u00b5s" : "") +
                   " from t = " + fixed(start_ms, 4) + " ms; shaded: dead time (\u00b5s); " + kStepPin +
                   ": control step";
  overview.legend = false;
  overview.x = {"time from " + fixed(start_ms, 4) + " ms", "\u00b5s", 0.0, us(end)};
  overview.y.min = -0.45;
  // The top lane's base is 6 * 1.6 = 9.6, its high level 10.6, and its dead time figures sit at
  // 10.82, so the axis ends at 11.05 to leave them room.
  overview.y.max = 6 * kLaneSpacing + 1.45;
  overview.y.grid = false;
  struct Lane {
    const VcdSignal* signal;
    std::string label;
    chart::Colour colour;
  };
  std::vector<Lane> lanes;
  for (int k = 0; k < 3; ++k) {
    lanes.push_back({g.gates[k][0], std::string(kGateLegs[k].high) + " " + kGateLegs[k].phase + " high", chart::palette(k)});
    lanes.push_back({g.gates[k][1], std::string(kGateLegs[k].low) + " " + kGateLegs[k].phase + " low", chart::palette(k)});
  }
  if (g.step) lanes.push_back({g.step, std::string(kStepPin) + " step", kStepColour});
  for (std::size_t k = 0; k < lanes.size(); ++k) {
    // Lanes are stacked from the top: the first has its base at 9.6, the seventh at 0. k must not
    // pass 6, since the unsigned difference would wrap.
    const double base = static_cast<double>(6 - k) * kLaneSpacing;
    overview.y.ticks.push_back({base + 0.5, lanes[k].label});
    overview.series.push_back(lane_series(*lanes[k].signal, base, start, start, end, us_per_tick, lanes[k].colour));
  }
  for (int k = 0; k < 3; ++k) {
    // Has to follow the order in which the lanes were pushed, high then low for each phase: phase
    // b's pair has bases 6.4 and 4.8.
    const double high_base = static_cast<double>(6 - 2 * k) * kLaneSpacing, low_base = high_base - kLaneSpacing;
    for (const auto& d : g.legs[k].dead_times) {
      // Only a dead time wholly inside the window is marked; one cut by either edge is left out.
      if (d.off < start || d.on > end) continue;
      chart::Band b;
      b.x0 = us(d.off);
      b.x1 = us(d.on);
      b.y0 = low_base - 0.2;
      b.y1 = high_base + 1.2;
      b.colour = kBandColour;
      overview.bands.push_back(b);
      chart::Note n;
      n.x = (b.x0 + b.x1) / 2.0;
      n.y = high_base + 1.22;
      n.text = fixed(static_cast<double>(d.on - d.off) * us_per_tick, 2);
      n.anchor = chart::Anchor::kCentre;
      n.size = 10.5;
      overview.notes.push_back(n);
    }
  }
  fig.add_panel(std::move(overview), 3.0);

  // One transition of each kind per leg, magnified.
  for (Handover kind : {Handover::kHighToLow, Handover::kLowToHigh}) {
    chart::Row row;
    row.weight = 1.3;
    for (int k = 0; k < 3; ++k) {
      const GateLeg& leg = kGateLegs[k];
      chart::Panel p;
      p.legend = false;
      p.title = handover_title(leg, kind);
      // dead_times is in time order, so this is the earliest of its kind from the window's start
      // on; it may lie beyond the window's end.
      const auto it = std::find_if(g.legs[k].dead_times.begin(), g.legs[k].dead_times.end(),
                                   [&](const DeadTime& d) { return d.kind == kind && d.off >= start; });
      const VcdSignal* on_top = g.gates[k][0];
      const VcdSignal* below = g.gates[k][1];
      p.y.min = -0.3;
      p.y.max = 3.3;
      p.y.grid = false;
      p.y.ticks = {{0.5, below->name}, {2.0, on_top->name}};
      if (it == g.legs[k].dead_times.end()) {
        p.title += ": none after the window's start";
        p.x = {"time", "\u00b5s", 0.0, 1.0};
      } else {
        const auto margin = static_cast<std::int64_t>(std::llround(kZoomMarginSeconds / g.seconds_per_tick));
        // The time axis has its zero at the turn-off. `from` can lie before the signal's first
        // change, where lane_series() draws the middle level.
        const std::int64_t from = it->off - margin, to = it->on + margin;
        auto x = [&](std::int64_t t) { return static_cast<double>(t - it->off) * us_per_tick; };
        p.x = {"time from " + std::string(kind == Handover::kHighToLow ? leg.high : leg.low) + " off", "\u00b5s",
               x(from), x(to)};
        p.series.push_back(lane_series(*on_top, 1.5, it->off, from, to, us_per_tick, chart::palette(k)));
        p.series.push_back(lane_series(*below, 0.0, it->off, from, to, us_per_tick, chart::palette(k)));
        chart::Band b;
        b.x0 = 0.0;
        b.x1 = x(it->on);
        b.colour = kBandColour;
        p.bands.push_back(b);
        chart::Dimension d;
        d.x0 = 0.0;
        d.x1 = x(it->on);
        d.y = 2.85;
        d.text = "dead time " + fixed(static_cast<double>(it->on - it->off) * us_per_tick, 3) + " \u00b5s";
        p.dimensions.push_back(d);
      }
      row.panels.push_back(std::move(p));
    }
    fig.rows.push_back(std::move(row));
  }
  return fig;
}

std::vector<std::string> gates_report(const GateTrace& g) {
  std::vector<std::string> lines;
  char buf[256];
  std::snprintf(buf, sizeof buf, "trace: %.3f ms, %g ns a tick", static_cast<double>(g.end_time) * g.seconds_per_tick * 1e3,
                g.seconds_per_tick * 1e9);
  std::string first = buf;
  if (g.period) {
    const double p = static_cast<double>(*g.period) * g.seconds_per_tick;
    // 50000 ticks of 1 ns make p = 5e-5 s, printed as 50.000 µs and 20.000 kHz.
    std::snprintf(buf, sizeof buf, "; PWM period %.3f \u00b5s (%.3f kHz, median of %s's rising edges)", p * 1e6,
                  1e-3 / p, kGateLegs[0].high);
    first += buf;
  }
  lines.push_back(first);
  lines.emplace_back("dead time from one gate off to the other on, every transition of the trace:");
  for (int k = 0; k < 3; ++k) {
    const GateLeg& leg = kGateLegs[k];
    for (Handover kind : {Handover::kHighToLow, Handover::kLowToHigh}) {
      const auto s = summarise(g.legs[k].dead_times, kind, g.seconds_per_tick);
      const std::string what = std::string(kind == Handover::kHighToLow ? leg.high : leg.low) + " off -> " +
                               (kind == Handover::kHighToLow ? leg.low : leg.high) + " on";
      // Separate wording, since the zeros of an empty summary would read as a measured dead time
      // of 0.
      if (s.count == 0) {
        std::snprintf(buf, sizeof buf, "  %s  %-20s none (%s)", leg.phase, what.c_str(), kind_text(kind));
      } else {
        std::snprintf(buf, sizeof buf, "  %s  %-20s %7zu x  min %.3f  mean %.3f  max %.3f \u00b5s", leg.phase,
                      what.c_str(), s.count, s.min * 1e6, s.mean * 1e6, s.max * 1e6);
      }
      lines.emplace_back(buf);
    }
  }
  std::string overlaps = "overlaps (both gates of a leg high):";
  bool any = false;
  for (int k = 0; k < 3; ++k) {
    const auto& o = g.legs[k].overlaps;
    if (o.empty()) continue;
    any = true;
    // The list is not empty here, so the iterator can be dereferenced; of equally long overlaps
    // the earliest is reported.
    const auto longest = std::max_element(o.begin(), o.end(), [](const Overlap& a, const Overlap& b) {
      return a.to - a.from < b.to - b.from;
    });
    std::snprintf(buf, sizeof buf, " %s %zu (longest %.3f \u00b5s at %.4f ms)", kGateLegs[k].phase, o.size(),
                  static_cast<double>(longest->to - longest->from) * g.seconds_per_tick * 1e6,
                  static_cast<double>(longest->from) * g.seconds_per_tick * 1e3);
    overlaps += buf;
  }
  lines.push_back(overlaps + (any ? "" : " none"));
  return lines;
}

}  // namespace telemetry
