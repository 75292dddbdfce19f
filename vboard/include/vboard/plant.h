#pragma once
// The electrical load on the inverter's gate outputs: the power stage, the
// motor or passive load, and the current-sense front end that feeds the ADC.
// It sees the six gate signals as pin events and answers the ADC's requests
// for the sense voltages, always with monotonic times.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vboard/board_services.h"

namespace vboard {

// Passive star-connected load, per phase. With these values an amplitude of
// 0.8 of half a 24 V link (9.6 V peak) drives 2.8 A peak at 50 Hz, inside the
// sense range of about -3.5 A to +3 A.
struct RlLoadParameters {
  double resistance_ohms = 3.0;
  double inductance_henries = 5e-3;
};

// Star-connected squirrel-cage induction motor, per-phase values of the
// T-equivalent circuit referred to the stator. At 9.6 V peak and 50 Hz the
// no-load current is about 0.6 A and the locked-rotor current about 1.6 A.
struct InductionMotorParameters {
  double stator_resistance_ohms = 2.0;
  double rotor_resistance_ohms = 2.0;
  double stator_inductance_henries = 0.048;  // leakage 8 mH + magnetising
  double rotor_inductance_henries = 0.048;
  double magnetising_inductance_henries = 0.040;
  unsigned pole_pairs = 2;
  double inertia_kg_m2 = 2e-5;
  double friction_nm_per_rad_s = 5e-6;  // viscous friction torque per unit speed
  double load_torque_nm = 0.0;          // opposes positive rotation
  double initial_speed_rad_s = 0.0;     // mechanical speed at start
};

struct PlantOptions {
  std::string load = "none";  // "none", "rl" or "induction"
  double dc_link_volts = 24.0;
  double sense_noise_volts = 0.0;  // rms of deterministic noise on the sense inputs
  std::uint64_t noise_seed = 1;
  RlLoadParameters rl;
  InductionMotorParameters induction;
};

class Plant {
 public:
  virtual ~Plant() = default;
  // A gate pin (PA8/PA9/PA10 high side, PB13/PB14/PB15 low side) changed.
  virtual void on_pin(PinId pin, PinDrive drive, Picoseconds when) = 0;
  // Sense voltage on PA0 (phase a) or PA1 (phase b) at `when`; other pins 0 V.
  virtual double sense_voltage(PinId pin, Picoseconds when) = 0;
  // Problems the plant saw (shoot-through of a leg, ...), with their times.
  struct Event {
    Picoseconds when;
    std::string what;
  };
  virtual const std::vector<Event>& errors() const = 0;
  // Phase currents a, b, c in amperes at the last time the plant advanced to.
  virtual void currents(double out[3]) const = 0;
  // One line per quantity worth reporting ("rotor speed 1478 rpm", ...).
  virtual std::vector<std::string> summary() const = 0;
};

// nullptr for load "none"; throws std::invalid_argument for an unknown load.
std::unique_ptr<Plant> make_plant(const PlantOptions& options);

}  // namespace vboard
