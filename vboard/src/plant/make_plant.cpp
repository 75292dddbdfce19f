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
    return std::make_unique<plant::InverterPlant>(options,
                                                  std::make_unique<plant::InductionMotor>(options.induction));
  }
  throw std::invalid_argument("unknown load \"" + options.load + "\": use none, rl or induction");
}

}  // namespace vboard
