// gates: the power stage's gate signals in a VCD trace of the board: the
// dead time of every transition of each leg, overlaps, the PWM period, and
// a figure of two PWM periods of the six gates and the control-step pin.

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "chart/chart.h"
#include "telemetry/gates.h"
#include "telemetry/vcd.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Upper limit for --periods; the validator and its message both use it.
constexpr unsigned kMaxPeriods = 50;

struct UsageError {
  std::string what;
};

// "750ms", "0.75s", "750000us", "7.5e8ns" or bare seconds; empty if not a
// finite non-negative time.
std::optional<double> parse_time(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(v) || v < 0.0 || std::isspace(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  const std::string unit = end;
  // The empty name makes a bare number count as seconds.
  static const std::pair<const char*, double> kUnits[] = {{"", 1.0}, {"s", 1.0}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}};
  for (const auto& [name, scale] : kUnits) {
    if (unit == name) return v * scale;
  }
  return std::nullopt;
}

}  // namespace

// Parses the options, reads the trace, prints the report, and draws the figure only with --plot.
// Status 2 stands for a wrong command line, including an --at beyond the trace; status 1 for a
// trace that cannot be read or used.
int main(int argc, char** argv) {
  // `at_text` stays text until the trace is read, because turning it into ticks needs the trace's
  // own time scale. The validator refuses an empty --at, so an empty string here means that the
  // option was not given.
  std::string vcd, plot, at_text;
  unsigned periods = 2;
  CLI::App app(
      "Measures the dead time of every gate transition in a VCD trace of the board\n"
      "(legs PA8/PB13, PA9/PB14, PA10/PB15; PA11 marks the control step) and draws\n"
      "a few PWM periods with each dead time marked and measured.",
      "gates");
  app.get_formatter()->label("Usage", "usage");
  app.get_formatter()->column_width(26);
  app.add_option("--vcd", vcd, "trace written by vboard --vcd")->type_name("FILE")->required();
  app.add_option("--plot", plot, "figure of the gates; .png or .svg")
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](std::string& p) -> std::string {
            try {
              chart::format_for(p);
            } catch (const std::invalid_argument&) {
              return "the file must end in .png or .svg, not '" + p + "'";
            }
            return {};
          },
          "", ""));
  app.add_option("--at", at_text, "start of the figure: the first PWM peak from TIME on (750ms, 0.75s;\n"
                                  "default: the middle of the switching part of the trace)")
      ->type_name("TIME")
      ->check(CLI::Validator(
          [](std::string& t) -> std::string {
            return parse_time(t) ? std::string{} : "needs a time such as 750ms, 0.75s or 750us, not '" + t + "'";
          },
          "", ""));
  app.add_option("--periods", periods, "PWM periods in the figure")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& t) -> std::string {
            // At most three digits reach stoul, so it cannot overflow or throw; the range test
            // then cuts 999 down to 50.
            const bool digits = !t.empty() && t.size() < 4 && t.find_first_not_of("0123456789") == std::string::npos;
            const unsigned long v = digits ? std::stoul(t) : 0;
            return digits && v >= 1 && v <= kMaxPeriods
                       ? std::string{}
                       : "needs a whole number from 1 to " + std::to_string(kMaxPeriods) + ", not '" + t + "'";
          },
          "", ""))
      ->capture_default_str();
  app.footer("Exit status: 0 ok, 1 an unreadable trace or gates that never switch, 2 usage error.");
  // Two levels are needed because an exception thrown inside a handler is not caught by the
  // handlers beside it. The inner level rewords CLI11's errors as UsageError and the outer one
  // prints them and returns 2.
  try {
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      std::fputs(app.help().c_str(), stdout);
      return kExitOk;
    } catch (const CLI::ExtrasError&) {
      std::string extras;
      for (const auto& a : app.remaining()) extras += (extras.empty() ? "" : " ") + a;
      throw UsageError{"unknown option or argument: " + extras};
    } catch (const CLI::ArgumentMismatch& e) {
      for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_expected_max() == 1 && opt->count() > 1) {
          throw UsageError{opt->get_name() + ": given " + std::to_string(opt->count()) + " times; give it once"};
        }
      }
      throw UsageError{e.what()};
    } catch (const CLI::ParseError& e) {
      throw UsageError{e.what()};
    }
  } catch (const UsageError& e) {
    std::fprintf(stderr, "gates: %s (gates --help lists the options)\n", e.what.c_str());
    return kExitUsage;
  }

  try {
    // The names of the signals the analysis needs: the step pin and both gates of each leg. They
    // are passed to read_vcd as the selection to keep.
    std::set<std::string> keep{telemetry::kStepPin};
    for (const auto& leg : telemetry::kGateLegs) {
      keep.insert(leg.high);
      keep.insert(leg.low);
    }
    const telemetry::VcdTrace trace = telemetry::read_vcd(vcd, keep);
    const telemetry::GateTrace g = telemetry::analyse_gates(trace);
    for (const auto& line : telemetry::gates_report(g)) std::printf("%s\n", line.c_str());
    // One leg with a measured dead time is enough. The report is already printed at this point, so
    // a trace without switching still shows its findings before status 1.
    bool switching = false;
    for (const auto& leg : g.legs) switching |= !leg.dead_times.empty();
    if (!switching) {
      std::fprintf(stderr, "gates: the gates never hand over in %s: no dead time to measure\n", vcd.c_str());
      return kExitFailure;
    }
    if (!plot.empty()) {
      std::int64_t at = 0;
      if (!at_text.empty()) {
        // Seconds to ticks: 0.75 s at 1 ns per tick is 750000000. Rounding matters because the
        // division can land just below the whole number, and a plain cast would then lose a tick.
        at = static_cast<std::int64_t>(std::llround(*parse_time(at_text) / trace.seconds_per_tick));
        if (at >= trace.end_time) {
          std::fprintf(stderr, "gates: --at %s is past the trace's end (%.3f ms)\n", at_text.c_str(),
                       static_cast<double>(trace.end_time) * trace.seconds_per_tick * 1e3);
          return kExitUsage;
        }
      } else {
        // Starts from the trace's end so that any hand-over replaces it; the check on `switching`
        // has made sure that there is one.
        std::int64_t first = trace.end_time;
        for (const auto& leg : g.legs) {
          if (!leg.dead_times.empty()) first = std::min(first, leg.dead_times.front().off);
        }
        // Halfway between the first hand-over and the end, so an idle start does not pull the
        // figure into a stretch without switching: with the first at tick 800 and the end at 1000
        // it gives 900, while half the trace would be 500.
        at = first + (trace.end_time - first) / 2;
      }
      // The figure starts at the tick returned here, not at `at` itself, and the line printed
      // below reports that start in milliseconds.
      const std::int64_t start = telemetry::window_start(g, at);
      chart::write(telemetry::gates_figure(g, start, periods), plot);
      std::printf("figure: %u PWM periods from %.6f ms in %s\n", periods,
                  static_cast<double>(start) * trace.seconds_per_tick * 1e3, plot.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gates: %s\n", e.what());
    return kExitFailure;
  }
  return kExitOk;
}
