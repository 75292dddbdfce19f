// The VCD reader (syntax a trace may use, faults with their line), the dead
// times and overlaps of a leg, and the gates program end to end on a
// synthetic centre-aligned PWM trace with a known dead time.

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include "programs.h"
#include "telemetry/gates.h"
#include "telemetry/vcd.h"

namespace {

using telemetry::Handover;
using telemetry_test::Result;

TEST(VcdTest, ReadsScopesTypesAliasesAndEveryKindOfChange) {
  const std::string text =
      "$date today $end\n$version test $end\n$timescale 10 ps $end\n"
      "$scope module top $end\n"
      "$var wire 1 ! clk $end\n"
      "$scope module sub $end\n$var reg 4 # bus [3:0] $end\n$var real 64 $ vin $end\n$upscope $end\n"
      "$var wire 1 ! clk_alias $end\n"
      "$upscope $end\n$enddefinitions $end\n"
      "#0\n$dumpvars\nx!\nbxx01 #\nr0 $\n$end\n"
      "#5\n1!\nb1010 #\nr1.25e-1 $\n"
      "$comment a note $end\n"
      "#7 Z! #9 0!\n";
  const auto t = telemetry::parse_vcd(text);
  EXPECT_DOUBLE_EQ(t.seconds_per_tick, 10e-12);
  EXPECT_EQ(t.end_time, 9);
  ASSERT_EQ(t.signals.size(), 4u);
  const auto* clk = t.find("clk");
  ASSERT_NE(clk, nullptr);
  EXPECT_EQ(clk->scope, "top");
  EXPECT_EQ(clk->level_at(-1), 'x');
  EXPECT_EQ(clk->level_at(4), 'x');
  EXPECT_EQ(clk->level_at(5), '1');
  EXPECT_EQ(clk->level_at(8), 'z');
  EXPECT_EQ(clk->level_at(100), '0');
  EXPECT_EQ(t.find("clk_alias")->changes.size(), clk->changes.size());
  const auto* bus = t.find("top.sub.bus");
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->width, 4u);
  EXPECT_EQ(bus->changes.at(0).level, 'x');
  EXPECT_EQ(bus->changes.at(1).level, 'v');
  EXPECT_DOUBLE_EQ(bus->changes.at(1).value, 10.0);
  const auto* vin = t.find("vin");
  EXPECT_EQ(vin->type, "real");
  EXPECT_DOUBLE_EQ(vin->changes.at(1).value, 0.125);
  EXPECT_EQ(t.find("nothing"), nullptr);

  // Only the kept names hold changes.
  const auto only = telemetry::parse_vcd(text, "<vcd>", std::set<std::string>{"vin"});
  EXPECT_TRUE(only.find("clk")->changes.empty());
  EXPECT_EQ(only.find("vin")->changes.size(), 2u);

  const std::string units[][2] = {{"1ns", "1e-9"}, {"100 us", "1e-4"}, {"1 s", "1"}, {"10fs", "1e-14"}};
  for (const auto& u : units) {
    const auto v = telemetry::parse_vcd("$timescale " + u[0] + " $end $enddefinitions $end");
    EXPECT_DOUBLE_EQ(v.seconds_per_tick, std::stod(u[1])) << u[0];
  }
}

TEST(VcdTest, FaultsNameTheFileAndLine) {
  const std::string head = "$timescale 1 ns $end\n$var wire 1 ! a $end\n$enddefinitions $end\n";
  const std::pair<std::string, std::string> cases[] = {
      {"$timescale 1 ns $end\n", "trace.vcd:2: no $enddefinitions"},
      {head + "#10\n1!\n#5\n", "trace.vcd:6: time goes back from #10 to #5"},
      {head + "#1\n1?\n", "trace.vcd:5: value change for an undeclared identifier '?'"},
      {"$timescale 3 ns $end $enddefinitions $end", "timescale '3ns' is not 1, 10 or 100"},
      {"$timescale 1 ks $end $enddefinitions $end", "timescale unit 'ks'"},
      {"$var wire 0 ! a $end $enddefinitions $end", "$var size '0' is not 1 to 64"},
      {"$var wire 1 ! $end", "$var needs a type, a size"},
      {head + "#1\nq!\n", "trace.vcd:5: unexpected 'q!'"},
      {head + "#-4\n", "bad time stamp '#-4'"},
      {head + "b12 !\n", "has a bit that is not 0, 1, x or z"},
      {"$scope module m $end $upscope $end $upscope $end", "$upscope without a $scope"},
      {"$date never ends", "$date has no $end"},
      {"1! $enddefinitions $end", "'1!' before $enddefinitions"},
  };
  for (const auto& [text, message] : cases) {
    try {
      telemetry::parse_vcd(text, "trace.vcd");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const telemetry::VcdError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(telemetry::read_vcd("/nonexistent/trace.vcd"), telemetry::VcdError);
  EXPECT_THROW(telemetry::read_vcd(::testing::TempDir()), telemetry::VcdError);
}

telemetry::VcdSignal signal(const char* name, std::vector<std::pair<std::int64_t, char>> changes) {
  telemetry::VcdSignal s;
  s.name = name;
  for (const auto& [t, l] : changes) s.changes.push_back({t, l, 0.0});
  return s;
}

TEST(GateTimingTest, DeadTimesOverlapsAndWhatIsNoTransition) {
  // High side: on at 100, off at 300, on at 410 (narrow: the low side stays
  // off), off at 420, on at 600, undriven at 900.
  // Low side: on at 320, off at 580, on at 420 (same instant as the high
  // side's off: zero dead time), off at 590; overlap 650..700.
  const auto high = signal("H", {{0, '0'}, {100, '1'}, {300, '0'}, {410, '1'}, {420, '0'}, {600, '1'}, {900, 'z'}});
  const auto low = signal("L", {{0, '1'}, {90, '0'}, {320, '1'}, {400, '0'}, {420, '1'}, {590, '0'}, {650, '1'},
                                {700, '0'}, {1000, '1'}});
  const auto timing = telemetry::measure_leg(high, low, 1200);
  struct Expected {
    std::int64_t off, on;
    Handover kind;
  };
  const Expected expected[] = {
      {90, 100, Handover::kLowToHigh},   // 10
      {300, 320, Handover::kHighToLow},  // 20
      {400, 410, Handover::kLowToHigh},  // 10
      {420, 420, Handover::kHighToLow},  // 0: off and on at one instant
      {590, 600, Handover::kLowToHigh},  // 10
  };
  ASSERT_EQ(timing.dead_times.size(), std::size(expected));
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    EXPECT_EQ(timing.dead_times[k].off, expected[k].off) << k;
    EXPECT_EQ(timing.dead_times[k].on, expected[k].on) << k;
    EXPECT_EQ(timing.dead_times[k].kind, expected[k].kind) << k;
  }
  // 650..700 both high; the low side's rise at 1000 meets an undriven high
  // side: neither a transition nor an overlap.
  ASSERT_EQ(timing.overlaps.size(), 1u);
  EXPECT_EQ(timing.overlaps[0].from, 650);
  EXPECT_EQ(timing.overlaps[0].to, 700);

  const auto s = telemetry::summarise(timing.dead_times, Handover::kLowToHigh, 1e-9);
  EXPECT_EQ(s.count, 3u);
  EXPECT_DOUBLE_EQ(s.min, 10e-9);
  EXPECT_DOUBLE_EQ(s.max, 10e-9);
  const auto z = telemetry::summarise(timing.dead_times, Handover::kHighToLow, 1e-9);
  EXPECT_DOUBLE_EQ(z.min, 0.0);
  EXPECT_DOUBLE_EQ(z.mean, 10e-9);

  // A narrow pulse swallowed: high side off and on again, low side never on.
  const auto narrow = telemetry::measure_leg(signal("H", {{0, '1'}, {50, '0'}, {55, '1'}}),
                                             signal("L", {{0, '0'}}), 100);
  EXPECT_TRUE(narrow.dead_times.empty());
  // An overlap that lasts to the end of the trace ends there.
  const auto stuck = telemetry::measure_leg(signal("H", {{0, '1'}}), signal("L", {{10, '1'}}), 100);
  ASSERT_EQ(stuck.overlaps.size(), 1u);
  EXPECT_EQ(stuck.overlaps[0].to, 100);
}

// A board-like trace: TIM1 centre-aligned at period `period` ns, each leg's
// high side on around every valley for duty * period, `dead` ns of dead
// time on both edges; PA11 high for 1850 ns after every peak and valley.
std::string pwm_vcd(std::int64_t period, std::int64_t dead, int periods, const double duty[3]) {
  const char* names[7] = {"PA8", "PB13", "PA9", "PB14", "PA10", "PB15", "PA11"};
  std::vector<std::tuple<std::int64_t, int, char>> ev;
  for (int n = 1; n <= periods; ++n) {
    const std::int64_t valley = n * period;
    for (int k = 0; k < 3; ++k) {
      const auto half = static_cast<std::int64_t>(duty[k] * static_cast<double>(period) / 2.0);
      ev.emplace_back(valley - half, 2 * k + 1, '0');         // low side off
      ev.emplace_back(valley - half + dead, 2 * k, '1');      // high side on
      ev.emplace_back(valley + half, 2 * k, '0');             // high side off
      ev.emplace_back(valley + half + dead, 2 * k + 1, '1');  // low side on
    }
    for (std::int64_t at : {valley, valley + period / 2}) {
      ev.emplace_back(at + 800, 6, '1');
      ev.emplace_back(at + 2650, 6, '0');
    }
  }
  std::sort(ev.begin(), ev.end());
  std::ostringstream o;
  o << "$timescale 1 ns $end\n$scope module board $end\n";
  for (int k = 0; k < 7; ++k) o << "$var wire 1 " << char('!' + k) << " " << names[k] << " $end\n";
  o << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (int k = 0; k < 7; ++k) o << (k % 2 == 1 && k < 6 ? '1' : '0') << char('!' + k) << "\n";
  o << "$end\n";
  std::int64_t last = -1;
  for (const auto& [t, k, l] : ev) {
    if (t != last) o << "#" << t << "\n";
    last = t;
    o << l << char('!' + k) << "\n";
  }
  o << "#" << (periods + 1) * period << "\n";
  return o.str();
}

TEST(GateTimingTest, FigureMarksEveryDeadTimeOfTheWindow) {
  const double duty[3] = {0.5, 0.8, 0.2};
  const auto trace = telemetry::parse_vcd(pwm_vcd(99900, 1720, 20, duty));
  const auto g = telemetry::analyse_gates(trace);
  ASSERT_TRUE(g.period.has_value());
  EXPECT_EQ(*g.period, 99900);
  for (const auto& leg : g.legs) {
    EXPECT_EQ(leg.dead_times.size(), 40u);
    EXPECT_TRUE(leg.overlaps.empty());
  }
  // The window starts at a peak (middle of phase a's low interval).
  const std::int64_t start = telemetry::window_start(g, 500000);
  EXPECT_EQ(start, 5 * 99900 + 99900 / 2);  // 549450 ns
  const chart::Figure fig = telemetry::gates_figure(g, start, 2);
  ASSERT_EQ(fig.rows.size(), 3u);
  const chart::Panel& overview = fig.rows[0].panels[0];
  EXPECT_EQ(overview.series.size(), 7u);
  EXPECT_EQ(overview.bands.size(), 12u);  // two transitions a period for each leg
  for (const auto& n : overview.notes) EXPECT_EQ(n.text, "1.72");
  for (int r = 1; r <= 2; ++r) {
    ASSERT_EQ(fig.rows[r].panels.size(), 3u);
    for (const auto& p : fig.rows[r].panels) {
      ASSERT_EQ(p.dimensions.size(), 1u) << p.title;
      EXPECT_EQ(p.dimensions[0].text, "dead time 1.720 \u00b5s");
    }
  }
  EXPECT_EQ(fig.rows[1].panels[0].title, "a: PA8 off \u2192 PB13 on");
  EXPECT_EQ(fig.rows[2].panels[2].title, "c: PB15 off \u2192 PA10 on");
  // Drawn: a band's colour in the middle of phase a's first shaded interval.
  const chart::Raster r = chart::render(fig);
  const auto& a = r.areas[0][0];
  const auto& band = overview.bands[0];
  const std::uint8_t* p = r.at(static_cast<int>(a.px((band.x0 + band.x1) / 2.0)),
                               static_cast<int>(a.py((*band.y0 + *band.y1) / 2.0)));
  EXPECT_GT(p[0], 240);
  EXPECT_LT(p[2], 200);  // orange, not white
}

Result run(const std::string& args) { return telemetry_test::run_program(GATES_PROGRAM, args); }

TEST(GatesProgramTest, ReportsDeadTimesAndDrawsTheFigure) {
  const double duty[3] = {0.3, 0.6, 0.9};
  const std::string vcd = ::testing::TempDir() + "gates_test.vcd", png = ::testing::TempDir() + "gates_test.png";
  std::ofstream(vcd) << pwm_vcd(99900, 1720, 12, duty);
  const Result r = run("--vcd " + vcd + " --plot " + png + " --at 0.5ms");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("PWM period 99.900 \u00b5s (10.010 kHz"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  c  PB15 off -> PA10 on       12 x  min 1.720  mean 1.720  max 1.720 \u00b5s"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("overlaps (both gates of a leg high): none"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("figure: 2 PWM periods from 0.549450 ms"), std::string::npos) << r.output;
  std::ifstream in(png, std::ios::binary);
  char sig[4] = {};
  in.read(sig, 4);
  EXPECT_EQ(std::string(sig + 1, 3), "PNG");

  // A trace without one of the gates, and one where the gates never switch.
  std::ofstream(::testing::TempDir() + "gates_missing.vcd") << "$timescale 1 ns $end\n$var wire 1 ! PA8 $end\n"
                                                               "$enddefinitions $end\n";
  std::string still = "$timescale 1 ns $end\n";
  for (const char* n : {"PA8", "PB13", "PA9", "PB14", "PA10", "PB15"}) still += std::string("$var wire 1 ") + n + " " + n + " $end\n";
  std::ofstream(::testing::TempDir() + "gates_still.vcd") << still + "$enddefinitions $end\n#100\n";
  const std::pair<std::string, std::string> failures[] = {
      {"--vcd " + ::testing::TempDir() + "gates_missing.vcd", "the trace has no signal PB13 (gate of phase a)"},
      {"--vcd " + ::testing::TempDir() + "gates_still.vcd", "the gates never hand over"},
      {"--vcd /nonexistent.vcd", "cannot read /nonexistent.vcd"},
  };
  for (const auto& [args, message] : failures) {
    const Result f = run(args);
    EXPECT_EQ(f.status, 1) << args;
    EXPECT_NE(f.output.find(message), std::string::npos) << f.output;
  }
  const std::pair<std::string, std::string> usage[] = {
      {"", "--vcd is required"},
      {"--vcd " + vcd + " --at soon", "--at: needs a time such as 750ms"},
      {"--vcd " + vcd + " --at -1ms", "--at: needs a time"},
      {"--vcd " + vcd + " --periods 0", "--periods: needs a whole number from 1 to 50, not '0'"},
      {"--vcd " + vcd + " --plot g.gif", "--plot: the file must end in .png or .svg"},
      {"--vcd " + vcd + " --vcd " + vcd, "--vcd: given 2 times"},
      {"--vcd " + vcd + " --plot " + png + " --at 2s", "--at 2s is past the trace's end (1.299 ms)"},
  };
  for (const auto& [args, message] : usage) {
    const Result u = run(args);
    EXPECT_EQ(u.status, 2) << args << "\n" << u.output;
    EXPECT_NE(u.output.find(message), std::string::npos) << u.output;
  }
}

}  // namespace
