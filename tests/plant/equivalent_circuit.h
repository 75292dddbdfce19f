#pragma once
// Steady state of a cage induction machine from its per-phase T-equivalent
// circuit at one supply frequency, in peak phasors (amplitude-invariant, as
// the models use): Zs = Rs + jw Lls, Zm = jw Lm, Zr = Rr/s + jw Llr,
// Is = V / (Zs + Zm || Zr), Ir = Is Zm / (Zm + Zr), and the air-gap torque
// T = 3/2 |Ir|^2 (Rr / s) / (w / p).

#include <cmath>
#include <complex>

#include "vboard/plant.h"

namespace plant_test {

class EquivalentCircuit {
 public:
  using Complex = std::complex<double>;

  EquivalentCircuit(const vboard::InductionMotorParameters& m, double supply_rad_s, double phase_volts_peak)
      : m_(m), w_(supply_rad_s), v_(phase_volts_peak) {}

  struct Point {
    Complex stator_current;
    double torque_nm;
  };

  Point at_slip(double s) const {
    const Complex j(0.0, 1.0);
    const Complex zs = m_.stator_resistance_ohms + j * w_ * (m_.stator_inductance_henries - m_.magnetising_inductance_henries);
    const Complex zm = j * w_ * m_.magnetising_inductance_henries;
    const Complex zr = m_.rotor_resistance_ohms / s + j * w_ * (m_.rotor_inductance_henries - m_.magnetising_inductance_henries);
    const Complex is = v_ / (zs + zm * zr / (zm + zr));
    const Complex ir = is * zm / (zm + zr);
    return {is, 1.5 * std::norm(ir) * m_.rotor_resistance_ohms / s / (w_ / m_.pole_pairs)};
  }

  // Slip of the torque's maximum between 0 and 1 (golden-section search:
  // the torque has one maximum there).
  double breakdown_slip() const {
    double lo = 1e-4, hi = 1.0;
    const double g = 0.5 * (std::sqrt(5.0) - 1.0);
    for (int it = 0; it < 200; ++it) {
      const double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
      if (at_slip(a).torque_nm < at_slip(b).torque_nm) {
        lo = a;
      } else {
        hi = b;
      }
    }
    return 0.5 * (lo + hi);
  }
  double breakdown_torque() const { return at_slip(breakdown_slip()).torque_nm; }

  // Slip on the stable branch (below breakdown) where the air-gap torque
  // carries the load plus the viscous friction at the resulting speed.
  double slip_for_load(double load_nm) const {
    double lo = 1e-12, hi = breakdown_slip();
    for (int it = 0; it < 200; ++it) {
      const double s = 0.5 * (lo + hi);
      const double speed = (1.0 - s) * w_ / m_.pole_pairs;
      (at_slip(s).torque_nm < load_nm + m_.friction_nm_per_rad_s * speed ? lo : hi) = s;
    }
    return 0.5 * (lo + hi);
  }

 private:
  vboard::InductionMotorParameters m_;
  double w_, v_;
};

}  // namespace plant_test
