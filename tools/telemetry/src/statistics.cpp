#include "telemetry/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace telemetry {

void Statistics::add(const Frame& f, double t) {
  ++frames_;
  for (std::size_t k = 0; k < kChannels; ++k) {
    const double v = f.channels[k];
    Accumulator& a = acc_[k];
    if (!std::isfinite(v)) {
      ++a.non_finite;
      continue;
    }
    a.min = a.finite == 0 ? v : std::min(a.min, v);
    a.max = a.finite == 0 ? v : std::max(a.max, v);
    ++a.finite;
    a.sum += v;
    a.sum_squares += v * v;
  }
  const double v = f.channels[kFrequencyChannel];
  if (!std::isfinite(v)) {
    have_previous_ = false;
    return;
  }
  if (v < -hysteresis_) armed_ = true;
  if (armed_ && v >= 0.0 && have_previous_ && previous_value_ < 0.0) {
    // Linear interpolation between the two samples around the crossing.
    const double crossing = previous_time_ + (t - previous_time_) * (-previous_value_ / (v - previous_value_));
    if (crossings_ == 0) first_crossing_ = crossing;
    last_crossing_ = crossing;
    ++crossings_;
    armed_ = false;
  }
  previous_value_ = v;
  previous_time_ = t;
  have_previous_ = true;
}

ChannelSummary Statistics::channel(std::size_t k) const {
  const Accumulator& a = acc_[k];
  ChannelSummary s;
  s.finite = a.finite;
  s.non_finite = a.non_finite;
  if (a.finite > 0) {
    const double n = static_cast<double>(a.finite);
    s.mean = a.sum / n;
    s.rms = std::sqrt(a.sum_squares / n);
    s.min = a.min;
    s.max = a.max;
  }
  return s;
}

std::optional<double> Statistics::electrical_frequency_hz() const {
  if (crossings_ < 2 || last_crossing_ <= first_crossing_) return std::nullopt;
  return static_cast<double>(crossings_ - 1) / (last_crossing_ - first_crossing_);
}

std::vector<std::string> Statistics::report(double elapsed_seconds) const {
  std::vector<std::string> lines;
  char line[160];
  const double rate = elapsed_seconds > 0.0 ? static_cast<double>(frames_) / elapsed_seconds : 0.0;
  std::snprintf(line, sizeof line, "frames %llu in %.3f s: %.1f frames/s",
                static_cast<unsigned long long>(frames_), elapsed_seconds, rate);
  lines.emplace_back(line);
  for (std::size_t k = 0; k < kChannels; ++k) {
    const ChannelSummary s = channel(k);
    std::snprintf(line, sizeof line, "%-5s mean %+.4f  rms %.4f  min %+.4f  max %+.4f", kChannelNames[k], s.mean,
                  s.rms, s.min, s.max);
    std::string text = line;
    if (s.non_finite > 0) text += "  (" + std::to_string(s.non_finite) + " non-finite)";
    lines.push_back(text);
  }
  if (const auto f = electrical_frequency_hz()) {
    std::snprintf(line, sizeof line, "electrical frequency %.3f Hz (zero crossings of ia)", *f);
  } else {
    std::snprintf(line, sizeof line, "electrical frequency: not seen (ia crosses zero fewer than twice)");
  }
  lines.emplace_back(line);
  return lines;
}

}  // namespace telemetry
