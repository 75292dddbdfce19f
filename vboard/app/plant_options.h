#pragma once
// The plant's options of the `vboard` program: the plant file, settings on
// top of it, load-torque steps and the plant's time series.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "command_line.h"
#include "vboard/plant.h"

namespace vboard::cli {

void add_plant_options(CLI::App& app, Options& o);

// The plant the options describe: the plant file (or the built-in plant),
// the --plant-set settings, then --load, --dc-link and --load-torque.
// Throws PlantFileError or UsageError, one line each.
PlantOptions plant_options(const Options& o);

// The plant's time series as CSV, a row per sample as the plant takes it
// (the file is opened, and refused, before the run).
class PlantTraceWriter {
 public:
  PlantTraceWriter(Plant& plant, const std::string& path);
  ~PlantTraceWriter();
  PlantTraceWriter(const PlantTraceWriter&) = delete;
  PlantTraceWriter& operator=(const PlantTraceWriter&) = delete;
  // Flushes and closes; throws if any row could not be written.
  void finish();

 private:
  Plant& plant_;
  std::string path_;
  std::FILE* f_;
};

}  // namespace vboard::cli
