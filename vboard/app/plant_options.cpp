/*
 * Registers the plant's command-line options, turns the parsed values into a PlantOptions, and
 * writes the plant's samples to a CSV file during the run. The option callbacks only check and
 * store text or numbers in Options; plant_options later combines them, since some rules depend on
 * the load finally chosen. PlantTraceWriter then attaches itself to the built plant as its trace
 * sink and must be detached before its file closes.
 */
#include "plant_options.h"
#include "cli_options.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace vboard::cli {

// The callbacks keep a reference to the Options object, so it has to outlive the parsing done by
// the app.
void add_plant_options(CLI::App& app, Options& o) {
  const std::string group = "Load";
  typed_option<std::string>(app, "--plant", "FILE",
                            "plant file (TOML): motor, R-L load, DC link, shaft load, sense front end; "
                            "examples in vboard/plants/",
                            [](const std::string& s) {
                              if (s.empty()) throw UsageError("empty file name");
                              return s;
                            },
                            [&o](std::string s) { o.plant_file = std::move(s); }, false)
      ->group(group);
  typed_option<std::string>(app, "--plant-set", "KEY=VALUE",
                            "set one value of the plant (over the file or the built-in plant): a dotted key "
                            "and a TOML value, e.g. motor.rotor_resistance_ohm=2.5",
                            [](const std::string& s) {
                              // Only the presence of '=' is checked here. Keys and values are
                              // judged when the plant is built, and the settings keep their order
                              // on the command line.
                              if (s.find('=') == std::string::npos) throw UsageError(in_quotes(s) + " is not KEY=VALUE");
                              return s;
                            },
                            [&o](std::string s) { o.plant_sets.push_back(std::move(s)); })
      ->group(group);
  typed_option<LoadStep>(app, "--load-torque", "NM@TIME",
                         "from TIME the motor's load torque is NM newton metres (repeatable; with the "
                         "plant file's steps)",
                         [](const std::string& s) {
                           // "0.5@200ms" gives a torque of 0.5 and a time of 200 ms. Zero is
                           // accepted, which allows a step that removes the load.
                           auto [nm, when] = parse_timed(s, "NM@TIME");
                           const double v = parse_number(nm);
                           if (v < 0) throw UsageError(in_quotes(nm) + " N m is negative (a load opposes the rotation)");
                           return LoadStep{v, when};
                         },
                         [&o](LoadStep s) { o.load_steps.push_back(s); })
      ->group(group);
  typed_option<std::string>(app, "--plant-trace", "FILE",
                            "the plant's time series as CSV: speed, air-gap and load torque (means over "
                            "each interval), phase currents",
                            [](const std::string& s) {
                              if (s.empty()) throw UsageError("empty file name");
                              return s;
                            },
                            [&o](std::string s) { o.plant_trace = std::move(s); }, false)
      ->group(group);
  typed_option<Picoseconds>(app, "--plant-trace-interval", "DURATION",
                            "interval of --plant-trace, at least 1us (default 1ms)",
                            [](const std::string& s) {
                              const Picoseconds p = parse_duration(s);
                              // The plant integrates in steps of up to 20 us; one
                              // sample a microsecond already keeps 8 MB a second.
                              if (p < kPsPerUs) throw UsageError(in_quotes(s) + " is below 1us");
                              return p;
                            },
                            [&o](Picoseconds p) { o.plant_trace_interval = p; }, false)
      ->group(group);
}

PlantOptions plant_options(const Options& o) {
  // --load as the last setting: the file is checked for the load it will drive.
  std::vector<std::string> settings = o.plant_sets;
  // Added only when --load was given, because the default "none" in Options would otherwise
  // override the load named in the plant file.
  if (o.load_set) settings.push_back("load=" + o.load);
  PlantOptions p = o.plant_file.empty() ? default_plant(settings) : read_plant_file(o.plant_file, settings);
  if (o.dc_link_set) p.dc_link_volts = o.dc_link;
  // Command-line times are picoseconds while plant steps use seconds: 200 ms is 2e11 ps, which
  // becomes 0.2. These steps are added to those already in the plant.
  for (const LoadStep& s : o.load_steps)
    p.load_torque.steps.push_back({static_cast<double>(s.when) / static_cast<double>(kPsPerSecond), s.torque_nm});
  // The sort must be stable: for steps at the same time, those from the plant file stay ahead of
  // those from the command line, which keep the order given.
  std::stable_sort(p.load_torque.steps.begin(), p.load_torque.steps.end(),
                   [](const LoadTorque::Step& a, const LoadTorque::Step& b) { return a.at_s < b.at_s; });
  // Tests the combined result, so a motor chosen by the file, --plant-set or --load satisfies it
  // equally.
  if (!o.load_steps.empty() && p.load != "induction")
    throw UsageError("--load-torque needs a motor (load \"induction\"), the load is \"" + p.load + "\"");
  if (!o.plant_trace.empty()) {
    if (p.load == "none") throw UsageError("--plant-trace needs a load (--load, or load in the plant file)");
    p.trace_interval_s = static_cast<double>(o.plant_trace_interval) / static_cast<double>(kPsPerSecond);
  }
  return p;
}

// Opening with "w" empties an existing file before the run starts, and the header goes out before
// any sample can arrive.
PlantTraceWriter::PlantTraceWriter(Plant& plant, const std::string& path)
    : plant_(plant), path_(path), f_(std::fopen(path.c_str(), "w")) {
  if (!f_) throw std::runtime_error("cannot write " + path);
  std::fputs("time_s,rotor_speed_rpm,airgap_torque_nm,load_torque_nm,ia_a,ib_a,ic_a\n", f_);
  // The sink holds its own copy of the file pointer, so clearing f_ does not stop it; it has to be
  // removed from the plant before the file is closed.
  plant_.set_trace_sink([f = f_](const PlantTraceSample& s) {
    std::fprintf(f, "%.6f,%.4f,%.7g,%.7g,%.6g,%.6g,%.6g\n", s.time_s, s.rotor_speed_rpm, s.airgap_torque_nm,
                 s.load_torque_nm, s.currents_a[0], s.currents_a[1], s.currents_a[2]);
  });
}

// Handles the case where finish() was not reached, for example after an exception. The plant must
// still exist here, as the sink is removed through the reference.
PlantTraceWriter::~PlantTraceWriter() {
  plant_.set_trace_sink(nullptr);
  if (f_) std::fclose(f_);
}

void PlantTraceWriter::finish() {
  plant_.set_trace_sink(nullptr);
  // The error flag has to be read before fclose ends the stream. The close is checked too, since
  // it writes out buffered rows and can fail on a full disk.
  const bool failed = std::ferror(f_) != 0;
  const bool closed = std::fclose(f_) == 0;
  // Cleared before the throw so that the destructor does not close the file again.
  f_ = nullptr;
  if (failed || !closed) throw std::runtime_error("cannot write " + path_);
}

}  // namespace vboard::cli
