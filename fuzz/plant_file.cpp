// Fuzz target: an arbitrary byte string as a plant file. A file the reader
// refuses must give a PlantFileError with a one-line message; a file it
// accepts must build the plant (the reader's checks cover the models'),
// and the text written for the options it read must read back alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vboard/plant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vboard::PlantOptions o;
  try {
    o = vboard::parse_plant(text, "fuzz.toml");
  } catch (const vboard::PlantFileError& e) {
    if (std::string_view(e.what()).find('\n') != std::string_view::npos) std::abort();
    return 0;
  }
  static_cast<void>(vboard::make_plant(o));
  const vboard::PlantOptions again = vboard::parse_plant(vboard::plant_file_text(o), "written");
  if (again.load != o.load || again.induction.pole_pairs != o.induction.pole_pairs ||
      again.load_torque.steps.size() != o.load_torque.steps.size() || again.dc_link_volts != o.dc_link_volts ||
      again.induction.stator_inductance_henries != o.induction.stator_inductance_henries)
    std::abort();
  return 0;
}
