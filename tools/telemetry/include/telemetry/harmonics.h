#pragma once
// Harmonic content of a sampled periodic signal (a phase current).
//
// Method:
//  1. Frequency guess from the rising zero crossings (with hysteresis of a
//     tenth of the signal's RMS about its mean), cycles over their span.
//  2. Window: the largest whole number M of periods that ends at the last
//     sample; at least two periods are needed. Weights: the Hann window over
//     that span, w(t) = (1 - cos(2 pi (t - t0) / T)) / 2.
//  3. Fundamental frequency: the f within one bin (1/T) of the guess whose
//     weighted least-squares fit of DC and harmonics 1..7 of f leaves the
//     least residual (golden-section search). For a pure tone this is the
//     peak of the windowed DFT corrected for the skirt of the negative-
//     frequency image; fitting the low harmonics too keeps them from pulling
//     the estimate, so it holds down to M = 2. Steps 2 and 3 run twice.
//  4. Amplitudes: one weighted least-squares fit of DC and harmonics
//     1 .. H at multiples of f, with H the highest harmonic strictly below
//     half the sample rate (the Nyquist limit of the frame rate). On evenly
//     spaced samples over whole periods this equals the Hann-windowed DFT at
//     the harmonic frequencies (2 |X(h f)| / sum w); unlike the DFT it stays
//     exact where frames are missing (a resynchronised stream), because the
//     fit uses each sample's own time.
//  5. THD = sqrt(A_2^2 + ... + A_H^2) / A_1, amplitudes as peak values.
// The sample rate is the sample count less one over the window's span.
// Content between the harmonics (noise, a changing amplitude) is damped by
// the window and is not counted in the THD.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace telemetry {

struct Harmonics {
  double frequency_hz = 0.0;        // fundamental
  double sample_rate_hz = 0.0;      // over the window
  double window_seconds = 0.0;
  unsigned periods = 0;             // whole fundamental periods in the window
  std::size_t samples = 0;
  double mean = 0.0;                // DC, Hann-weighted
  std::vector<double> amplitude;    // peak amplitude of harmonic h at [h]; [0] unused (0)
  double thd = 0.0;                 // ratio, harmonics 2 .. highest()
  unsigned highest() const { return amplitude.empty() ? 0 : static_cast<unsigned>(amplitude.size() - 1); }
};

// Empty if the signal does not hold two whole periods (fewer than two rising
// zero crossings, fewer than 4 samples a period, or non-increasing times).
// Non-finite values are skipped.
std::optional<Harmonics> analyse_harmonics(std::span<const double> times, std::span<const double> values);

// "THD 2.31 % (h2..h24, < 1250 Hz): h5 1.92 %, h7 1.10 %, h11 0.31 %": the
// `largest` biggest harmonics, in % of the fundamental.
std::string describe_distortion(const Harmonics& h, std::size_t largest = 3);

}  // namespace telemetry
