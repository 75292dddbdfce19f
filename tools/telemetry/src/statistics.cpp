/*
 * Gathers running sums, extremes and zero crossings frame by frame, keeps recent phase samples in
 * a window, and turns all this into a text report. Summaries and the frequency come straight from
 * the running totals and can be read at any point of the stream; the harmonics are computed from
 * the window on request. Frame times should ascend, since trimming the window and interpolating
 * crossings both rely on their order.
 */
#include "telemetry/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace telemetry {

// The unit of rate follows kind, bytes or frames per second, and it must not be zero. With line
// time, 46080 bytes at 92160 bytes/s are 0.5 s, however many frames they held.
double TimeBase::seconds(std::uint64_t bytes, std::uint64_t frames) const {
  return static_cast<double>(kind == Kind::kLineTime ? bytes : frames) / rate;
}

double TimeBase::time_of(const Frame& f) const {
  return static_cast<double>(kind == Kind::kLineTime ? f.offset : f.index) / rate;
}

std::string TimeBase::describe(std::uint64_t bytes) const {
  char buf[128];
  if (kind == Kind::kLineTime) {
    std::snprintf(buf, sizeof buf, "line time: %llu bytes at %.0f bytes/s", static_cast<unsigned long long>(bytes),
                  rate);
  } else {
    std::snprintf(buf, sizeof buf, "frame count at the given %.6g frames/s", rate);
  }
  return buf;
}

void Statistics::add(const Frame& f, double t) {
  ++frames_;
  // Pushed before the trim, so the window is not empty when front() is read, and the new sample
  // itself ends the loop. A harmonic window of 0 keeps the whole capture. Non-finite values are
  // stored too; analyse_harmonics() skips them.
  window_.push_back({t, {f.channels[kFirstPhaseChannel], f.channels[kFirstPhaseChannel + 1],
                         f.channels[kFirstPhaseChannel + 2]}});
  while (harmonic_window_ > 0.0 && window_.front().time < t - harmonic_window_) window_.pop_front();
  for (std::size_t k = 0; k < kChannels; ++k) {
    const double v = f.channels[k];
    Accumulator& a = acc_[k];
    if (!std::isfinite(v)) {
      ++a.non_finite;
      continue;
    }
    // The first finite value sets both extremes, so the count may be raised only after these two
    // lines.
    a.min = a.finite == 0 ? v : std::min(a.min, v);
    a.max = a.finite == 0 ? v : std::max(a.max, v);
    ++a.finite;
    a.sum += v;
    a.sum_squares += v * v;
  }
  const double v = f.channels[kFrequencyChannel];
  if (!std::isfinite(v)) {
    // A gap breaks the pair of neighbours: no crossing is interpolated across it. armed_ survives.
    have_previous_ = false;
    return;
  }
  // Only a dip below -hysteresis_ arms the detector, so noise around zero does not count as
  // several crossings.
  if (v < -hysteresis_) armed_ = true;
  // previous_value_ is negative and v is not, so the divisor below is positive. From -1 at 10 ms
  // to 3 at 14 ms, the crossing falls at 10 + 4 * 1/4 = 11 ms.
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

// Without finite values only the counts are filled in. The rms is taken about zero, not about the
// mean: 3 and -1 give a mean of 1 and an rms of sqrt(5) = 2.236.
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

// N crossings enclose N - 1 periods: 11 of them between 0.1 s and 0.3 s give 10 / 0.2 = 50 Hz.
// Averaging over the whole span spreads the error of the two end points over all periods.
std::optional<double> Statistics::electrical_frequency_hz() const {
  if (crossings_ < 2 || last_crossing_ <= first_crossing_) return std::nullopt;
  return static_cast<double>(crossings_ - 1) / (last_crossing_ - first_crossing_);
}

// `phase` counts from 0 to 2 within the window's samples, not in channel numbers. The window is
// copied into two parallel vectors and stays unchanged.
std::optional<Harmonics> Statistics::harmonics(std::size_t phase) const {
  std::vector<double> t, v;
  t.reserve(window_.size());
  v.reserve(window_.size());
  for (const auto& s : window_) {
    t.push_back(s.time);
    v.push_back(s.phase[phase]);
  }
  return analyse_harmonics(t, v);
}

std::vector<std::string> Statistics::report(const TimeBase& base, std::uint64_t bytes,
                                            std::optional<double> wall_seconds, bool with_harmonics) const {
  std::vector<std::string> lines;
  char line[256];
  const double elapsed = base.seconds(bytes, frames_);
  const double rate = elapsed > 0.0 ? static_cast<double>(frames_) / elapsed : 0.0;
  std::snprintf(line, sizeof line, "frames %llu in %.3f s (%s): %.1f frames/s",
                static_cast<unsigned long long>(frames_), elapsed, base.describe(bytes).c_str(), rate);
  lines.emplace_back(line);
  // Above 1x the stream's time ran faster than the clock: 10 s of stream in 5 s is 2.00x.
  if (wall_seconds && *wall_seconds > 0.0) {
    std::snprintf(line, sizeof line, "wall clock %.3f s: the stream's time ran at %.2fx real time", *wall_seconds,
                  elapsed / *wall_seconds);
    lines.emplace_back(line);
  }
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
  // Leaving here skips the three harmonic analyses, whose cost grows with the window.
  if (!with_harmonics) return lines;
  char span[48];
  if (harmonic_window_ > 0.0) {
    std::snprintf(span, sizeof span, "last %.6g s", harmonic_window_);
  } else {
    std::snprintf(span, sizeof span, "whole capture");
  }
  std::snprintf(line, sizeof line, "harmonics over the %s (Hann window over whole periods, amplitudes peak):", span);
  lines.emplace_back(line);
  for (std::size_t p = 0; p < 3; ++p) {
    // The name needs the channel number, harmonics() the phase number, hence the offset here only.
    const char* name = kChannelNames[kFirstPhaseChannel + p];
    if (const auto h = harmonics(p)) {
      std::snprintf(line, sizeof line, "%-5s fundamental %.4f A at %.3f Hz (%u periods, %zu frames, %.1f/s); ", name,
                    h->amplitude[1], h->frequency_hz, h->periods, h->samples, h->sample_rate_hz);
      lines.push_back(line + describe_distortion(*h));
    } else {
      std::snprintf(line, sizeof line, "%-5s harmonics: not seen (fewer than two whole periods)", name);
      lines.emplace_back(line);
    }
  }
  return lines;
}

}  // namespace telemetry
