#pragma once
// CSV of decoded frames: frame index, time estimate in seconds, then the four
// channels with every significant digit of a float (%.9g), non-finite values
// as nan, inf and -inf.

#include <cstdio>
#include <string>

#include "telemetry/frame_decoder.h"

namespace telemetry {

inline constexpr const char* kCsvHeader = "frame,time_s,iaref,ia,ib,ic";

// One value as the CSV writes it.
std::string format_value(double v);
// One row (no line end).
std::string csv_row(const Frame& f, double time_seconds);

class CsvWriter {
 public:
  // Throws std::runtime_error with the path and the reason if it cannot open.
  explicit CsvWriter(const std::string& path);
  ~CsvWriter();
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  void write(const Frame& f, double time_seconds);
  // Flushes and reports a write error (disk full, ...) as std::runtime_error.
  void close();

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

}  // namespace telemetry
