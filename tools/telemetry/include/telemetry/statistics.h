#pragma once
// Running statistics of a telemetry capture: per-channel mean, RMS, minimum
// and maximum over the finite values, and the electrical frequency from the
// rising zero crossings of ia (channel 2).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/frame_decoder.h"

namespace telemetry {

inline constexpr const char* kChannelNames[kChannels] = {"iaref", "ia", "ib", "ic"};
inline constexpr std::size_t kFrequencyChannel = 1;  // ia

struct ChannelSummary {
  std::uint64_t finite = 0;
  std::uint64_t non_finite = 0;  // NaN and infinities, left out of the figures
  double mean = 0.0;
  double rms = 0.0;
  double min = 0.0;
  double max = 0.0;
};

class Statistics {
 public:
  // A rising crossing counts once ia has been below -hysteresis and then
  // reaches zero or more, so noise around zero does not add crossings.
  explicit Statistics(double hysteresis_amps = 0.05) : hysteresis_(hysteresis_amps) {}

  void add(const Frame& f, double time_seconds);

  std::uint64_t frames() const { return frames_; }
  ChannelSummary channel(std::size_t k) const;
  // Cycles between the first and last rising crossing over their time
  // span; empty with fewer than two crossings.
  std::optional<double> electrical_frequency_hz() const;

  // Report lines; `elapsed_seconds` is the capture time the frame rate is
  // taken over (wall clock for a live port, stream time for a file).
  std::vector<std::string> report(double elapsed_seconds) const;

 private:
  struct Accumulator {
    std::uint64_t finite = 0, non_finite = 0;
    double sum = 0.0, sum_squares = 0.0, min = 0.0, max = 0.0;
  };
  double hysteresis_;
  std::uint64_t frames_ = 0;
  std::array<Accumulator, kChannels> acc_{};
  bool armed_ = false;
  bool have_previous_ = false;
  double previous_value_ = 0.0, previous_time_ = 0.0;
  std::uint64_t crossings_ = 0;
  double first_crossing_ = 0.0, last_crossing_ = 0.0;
};

}  // namespace telemetry
