#pragma once
// Running statistics of a telemetry capture: per-channel mean, RMS, minimum
// and maximum over the finite values, the electrical frequency from the
// rising zero crossings of ia (channel 2), and the harmonic content of the
// three phase currents over the last stretch of the capture.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/frame_decoder.h"
#include "telemetry/harmonics.h"

namespace telemetry {

inline constexpr const char* kChannelNames[kChannels] = {"iaref", "ia", "ib", "ic"};
inline constexpr std::size_t kFrequencyChannel = 1;  // ia

inline constexpr std::size_t kFirstPhaseChannel = 1;  // ia, ib, ic follow
inline constexpr double kDefaultHarmonicWindowSeconds = 0.5;

// What the frame rate and times of a report are taken from.
struct TimeBase {
  enum class Kind {
    kLineTime,    // the byte count at the line's byte rate (baud / 10 for 8N1)
    kFrameCount,  // the frame count at a frame rate the user gives
  };
  Kind kind = Kind::kLineTime;
  double rate = 50000.0;  // bytes/s or frames/s
  double seconds(std::uint64_t bytes, std::uint64_t frames) const;
  double time_of(const Frame& f) const;
  std::string describe(std::uint64_t bytes) const;
};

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
  // Harmonics are taken over the last `harmonic_window_seconds` of the
  // capture (0: all of it).
  explicit Statistics(double hysteresis_amps = 0.05,
                      double harmonic_window_seconds = kDefaultHarmonicWindowSeconds)
      : hysteresis_(hysteresis_amps), harmonic_window_(harmonic_window_seconds) {}

  void add(const Frame& f, double time_seconds);

  std::uint64_t frames() const { return frames_; }
  ChannelSummary channel(std::size_t k) const;
  // Cycles between the first and last rising crossing over their time
  // span; empty with fewer than two crossings.
  std::optional<double> electrical_frequency_hz() const;

  // Harmonics of ia, ib or ic (phase 0, 1, 2) over the window.
  std::optional<Harmonics> harmonics(std::size_t phase) const;

  // Report lines. The frame rate is the frame count over the capture time of
  // the time base (`bytes` of stream so far); `wall_seconds`, given for a
  // live source, only compares that time with the clock on the wall.
  // Without `with_harmonics` the harmonic lines are left out.
  std::vector<std::string> report(const TimeBase& base, std::uint64_t bytes,
                                  std::optional<double> wall_seconds = std::nullopt,
                                  bool with_harmonics = true) const;

 private:
  struct Accumulator {
    std::uint64_t finite = 0, non_finite = 0;
    double sum = 0.0, sum_squares = 0.0, min = 0.0, max = 0.0;
  };
  struct Sample {
    double time;
    std::array<float, 3> phase;
  };
  double hysteresis_;
  double harmonic_window_;
  std::deque<Sample> window_;
  std::uint64_t frames_ = 0;
  std::array<Accumulator, kChannels> acc_{};
  bool armed_ = false;
  bool have_previous_ = false;
  double previous_value_ = 0.0, previous_time_ = 0.0;
  std::uint64_t crossings_ = 0;
  double first_crossing_ = 0.0, last_crossing_ = 0.0;
};

}  // namespace telemetry
