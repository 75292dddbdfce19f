#pragma once
// Current-sense front end of phases a and b: an amplifier with an offset that
// maps the phase current onto the ADC input range,
//   V = V0 - G * i,   by default G = 0.5 V/A, V0 = 1.51 V (phase a), 1.505 V (phase b),
// clipped by the amplifier's rails to 0 .. 3.3 V (the ADC's reference: a
// current beyond the range reads as the end of the range, 0 or 4095).
// Positive current flows out of the inverter leg into the motor.

#include <algorithm>
#include <cstdint>

#include "vboard/plant.h"

namespace vboard::plant {

inline constexpr double kSenseRailLowVolts = 0.0;
inline constexpr double kSenseRailHighVolts = 3.3;

// Sense voltage of a phase (0 = a, 1 = b) for a current, plus `noise` volts
// ahead of the rails.
// Inline: the ADC asks for one at every sample.
inline double sense_volts(const SenseParameters& p, unsigned phase, double amps, double noise = 0.0) {
  const double zero = phase == 0 ? p.zero_volts_a : p.zero_volts_b;
  return std::clamp(zero - p.volts_per_amp * amps + noise, kSenseRailLowVolts, kSenseRailHighVolts);
}

// Deterministic Gaussian noise: the same seed gives the same sequence of
// samples, whatever the wall clock or the host.
class SenseNoise {
 public:
  SenseNoise(double rms_volts, std::uint64_t seed) : rms_(rms_volts), state_(seed) {}
  double sample() { return rms_ == 0.0 ? 0.0 : gaussian(); }

 private:
  // A sample of the noise with rms_ != 0.
  double gaussian();
  std::uint64_t next_u64();
  double rms_;
  std::uint64_t state_;
  double spare_ = 0.0;
  bool have_spare_ = false;
};

}  // namespace vboard::plant
