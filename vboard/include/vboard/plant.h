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

struct PlantOptions {
  std::string load = "none";  // "none", "rl" or "induction"
  double dc_link_volts = 24.0;
  double sense_noise_volts = 0.0;  // rms of deterministic noise on the sense inputs
  std::uint64_t noise_seed = 1;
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
