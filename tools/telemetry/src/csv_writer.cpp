/*
 * Writes decoded frames to a CSV file, one row each under a header line. The constructor opens the
 * file and puts the header down, write() adds rows built by csv_row(), and close() is where a
 * failed write surfaces; the destructor closes without reporting.
 */
#include "telemetry/csv_writer.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace telemetry {

std::string format_value(double v) {
  // printf writes "-nan" for a NaN with the sign bit set; a NaN has no sign.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  // Nine significant digits bring a float back exactly: 0.1f is written as 0.100000001.
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

std::string csv_row(const Frame& f, double time_seconds) {
  std::string row = std::to_string(f.index);
  row.push_back(',');
  row.append(format_value(time_seconds));
  for (float c : f.channels) {
    row.push_back(',');
    row.append(format_value(c));
  }
  return row;
}

CsvWriter::CsvWriter(const std::string& path) : path_(path) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  std::fprintf(file_, "%s\n", kCsvHeader);
}

CsvWriter::~CsvWriter() {
  if (file_) std::fclose(file_);
}

void CsvWriter::write(const Frame& f, double time_seconds) {
  std::fprintf(file_, "%s\n", csv_row(f, time_seconds).c_str());
}

void CsvWriter::close() {
  if (!file_) return;
  const bool failed = std::ferror(file_) != 0;
  const int rc = std::fclose(file_);
  // Cleared before the throw, so that the destructor does not close the stream a second time.
  file_ = nullptr;
  if (failed || rc != 0) throw std::runtime_error("error writing " + path_);
}

}  // namespace telemetry
