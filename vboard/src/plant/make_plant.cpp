#include <numbers>
#include <stdexcept>

#include "induction_motor.h"
#include "inverter_plant.h"
#include "rl_load.h"
#include "vboard/plant.h"

namespace vboard {

std::unique_ptr<Plant> make_plant(const PlantOptions& options) {
  if (options.load == "none") return nullptr;
  if (options.load == "rl") {
    return std::make_unique<plant::InverterPlant>(options, std::make_unique<plant::RlLoad>(options.rl));
  }
  if (options.load == "induction") {
    // The shaft load: its constant part until the first step, its fan law
    // as k w |w| with k from the fan's torque at its speed.
    InductionMotorParameters motor = options.induction;
    const LoadTorque& load = options.load_torque;
    motor.load_torque_nm = load.constant_nm;
    if (load.fan_torque_nm != 0.0) {
      const double fan_speed = load.fan_speed_rpm * 2.0 * std::numbers::pi / 60.0;
      if (!(fan_speed > 0.0)) throw std::invalid_argument("the fan law needs a positive speed");
      motor.fan_nm_per_rad_s2 = load.fan_torque_nm / (fan_speed * fan_speed);
    }
    return std::make_unique<plant::InverterPlant>(options, std::make_unique<plant::InductionMotor>(motor));
  }
  throw std::invalid_argument("unknown load \"" + options.load + "\": use none, rl or induction");
}

}  // namespace vboard
