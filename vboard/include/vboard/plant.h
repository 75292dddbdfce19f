#pragma once
// The electrical load on the inverter's gate outputs: the power stage, the
// motor or passive load, and the current-sense front end that feeds the ADC.
// It sees the six gate signals as pin events and answers the ADC's requests
// for the sense voltages, always with monotonic times.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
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
  double load_torque_nm = 0.0;          // constant part of the load, opposes rotation
  double fan_nm_per_rad_s2 = 0.0;       // fan law: k w |w|, opposes rotation
  double initial_speed_rad_s = 0.0;     // mechanical speed at start
};

// Mechanical load on the motor's shaft: a constant torque that steps to new
// values at given times, plus a fan law (torque proportional to the square of
// the speed). Both oppose the rotation.
struct LoadTorque {
  double constant_nm = 0.0;  // until the first step
  struct Step {
    double at_s = 0.0;       // virtual time from which the constant part is torque_nm
    double torque_nm = 0.0;
  };
  std::vector<Step> steps;   // in time order
  double fan_torque_nm = 0.0;       // the fan's torque at fan_speed_rpm
  double fan_speed_rpm = 1500.0;
};

// Current-sense front end of phases a and b: V = zero - volts_per_amp * i,
// clipped by the amplifier's rails at 0 and 3.3 V. Positive current flows
// out of the inverter leg into the machine. With the defaults the firmware's
// ia = 3.02 - 2 V(PA0) and ib = 3.01 - 2 V(PA1) read the currents exactly.
struct SenseParameters {
  double volts_per_amp = 0.5;
  double zero_volts_a = 1.51;
  double zero_volts_b = 1.505;
  double noise_rms_volts = 0.0;  // deterministic Gaussian noise, before the rails
  std::uint64_t noise_seed = 1;
};

struct PlantOptions {
  std::string load = "none";  // "none", "rl" or "induction"
  double dc_link_volts = 24.0;
  SenseParameters sense;
  RlLoadParameters rl;
  InductionMotorParameters induction;
  LoadTorque load_torque;
  // Interval of the plant's time series (speed, torques, currents); 0: none.
  double trace_interval_s = 0.0;
};

// Every figure of a plant at one instant, each a number with its unit in its
// key ("rotor_speed_rpm", "phase_a_rms_current_a", ...), in a fixed order.
struct PlantFigures {
  double time_s = 0.0;
  std::vector<std::pair<std::string, double>> values;
};

// One sample of the plant's time series: means over the interval that ends
// at time_s, except the currents (instantaneous).
struct PlantTraceSample {
  double time_s = 0.0;
  double rotor_speed_rpm = 0.0;
  double airgap_torque_nm = 0.0;
  double load_torque_nm = 0.0;
  double currents_a[3] = {};
};

class Plant : public PinSink {
 public:
  virtual ~Plant() = default;
  // A gate pin (PA8/PA9/PA10 high side, PB13/PB14/PB15 low side) changed.
  void on_pin(PinId pin, PinDrive drive, Picoseconds when) override = 0;
  // Sense voltage on PA0 (phase a) or PA1 (phase b) at `when`; other pins 0 V.
  virtual double sense_voltage(PinId pin, Picoseconds when) = 0;
  // Problems the plant saw (shoot-through of a leg, ...), with their times:
  // the first kKeptErrors of them (a leg shorted every PWM period would add
  // 20000 a second); the figures count them all (shoot_through_count).
  struct Event {
    Picoseconds when;
    std::string what;
  };
  static constexpr std::size_t kKeptErrors = 1000;
  virtual const std::vector<Event>& errors() const = 0;
  // Phase currents a, b, c in amperes at the last time the plant advanced to.
  virtual void currents(double out[3]) const = 0;
  // One line per quantity worth reporting ("rotor speed 1478 rpm", ...).
  virtual std::vector<std::string> summary() const = 0;
  // What the plant drives ("induction motor, star", "R-L load, star").
  virtual std::string description() const = 0;
  // The figures now, at the last time the plant advanced to.
  virtual PlantFigures figures() const = 0;
  // The figures just before each load step took effect, in time order.
  virtual const std::vector<PlantFigures>& before_load_steps() const = 0;
  // The time series (PlantOptions::trace_interval_s), oldest first; empty
  // while a sink takes the samples.
  virtual const std::vector<PlantTraceSample>& trace() const = 0;
  // Hands each sample of the time series to `sink` as it is taken instead of
  // keeping it (an hour at 1 ms would hold 230 MB).
  virtual void set_trace_sink(std::function<void(const PlantTraceSample&)> sink) = 0;
};

// nullptr for load "none"; throws std::invalid_argument for an unknown load.
std::unique_ptr<Plant> make_plant(const PlantOptions& options);

// A plant file or setting that cannot be used. what() is one line: where
// ("motor.toml:7", or the --plant-set setting), the dotted key, and why.
class PlantFileError : public std::runtime_error {
 public:
  // Control characters that a file's quoted strings or keys bring into the
  // message appear escaped (\n, \xNN), so what() stays one line.
  explicit PlantFileError(const std::string& what);
};

// The plant file (TOML; keys and units in the README and in
// vboard/plants/default.toml), with `settings` ("KEY=VALUE": a dotted key
// and a TOML value, or a bare word as a string) applied on top. Every value
// is checked; throws PlantFileError.
PlantOptions read_plant_file(const std::string& path, const std::vector<std::string>& settings = {});
// The same from text; `origin` names the text in errors.
PlantOptions parse_plant(std::string_view text, const std::string& origin,
                         const std::vector<std::string>& settings = {});
// The built-in defaults (PlantOptions{}) with `settings` applied.
PlantOptions default_plant(const std::vector<std::string>& settings);
// The plant file that reads back as `options` (load steps included).
std::string plant_file_text(const PlantOptions& options);

}  // namespace vboard
