// Host-time benchmark of the plant: one virtual second of ideal centre-aligned
// PWM (10 kHz, 1.72 us dead time, modulation 0.6 at 50.05 Hz, 24 V link) with
// sense requests on PA0 and PA1 at 40 kHz, for the R-L load and the induction
// motor. Prints host seconds per virtual second (the best of five runs) and
// the final state, so that two builds can be compared for cost and result.
//
//   plant_bench [seconds [load]]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>

#include "plant/induction_motor.h"
#include "plant/inverter_plant.h"
#include "pwm_gates.h"

namespace {

using namespace plant_test;

constexpr double kFreq = 50.05;
constexpr double kModulation = 0.6;
constexpr Picoseconds kDeadTimePs = 1720 * vboard::kPsPerNs;
constexpr Picoseconds kSensePeriodPs = 25 * vboard::kPsPerUs;

// Best of kRepeats runs: the host's other load only ever adds time.
constexpr int kRepeats = 5;

void run(const char* load, double seconds) {
  vboard::PlantOptions o;
  o.load = load;
  const auto halves = static_cast<unsigned>(std::lround(seconds * 1e12 / static_cast<double>(kHalfPeriodPs)));
  const double w = 2.0 * std::numbers::pi * kFreq;
  const auto events = pwm_gate_events(halves, kDeadTimePs, [&](unsigned leg, unsigned, Picoseconds start) {
    const double t = static_cast<double>(start + kHalfPeriodPs / 2) * 1e-12;
    const double u = kModulation * std::cos(w * t - leg * 2.0 * std::numbers::pi / 3.0);
    return static_cast<unsigned>((u * 0.5 + 0.5) * kTopCount);
  });
  const Picoseconds end = halves * kHalfPeriodPs;
  std::unique_ptr<vboard::Plant> plant;
  double sense_sum = 0.0, host = 0.0;
  for (int r = 0; r < kRepeats; ++r) {
    plant = vboard::make_plant(o);
    sense_sum = 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t e = 0;
    for (Picoseconds t = 0; t <= end; t += kSensePeriodPs) {
      for (; e < events.size() && events[e].when <= t; ++e) plant->on_pin(events[e].pin, events[e].drive, events[e].when);
      sense_sum += plant->sense_voltage({'A', 0}, t) + plant->sense_voltage({'A', 1}, t);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    host = r == 0 ? took : std::min(host, took);
  }
  const double virt = static_cast<double>(end) * 1e-12;
  double i[3];
  plant->currents(i);
  std::printf("%-9s %zu pin events, %.4f s host per virtual s; currents %.12f %.12f %.12f A, sense sum %.9f V\n",
              load, events.size(), host / virt, i[0], i[1], i[2], sense_sum);
  for (const auto& line : plant->summary()) std::printf("          %s\n", line.c_str());
  if (const auto* inverter = dynamic_cast<const vboard::plant::InverterPlant*>(plant.get())) {
    if (const auto* m = dynamic_cast<const vboard::plant::InductionMotor*>(&inverter->motor())) {
      const auto psi = m->rotor_flux();
      std::printf("          speed %.12f rad/s, rotor flux %.12f %.12f Wb\n", m->speed_rad_s(), psi.alpha, psi.beta);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (argc > 2) {
    run(argv[2], seconds);
  } else {
    run("rl", seconds);
    run("induction", seconds);
  }
  return 0;
}
