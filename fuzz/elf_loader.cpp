// Fuzz target: an arbitrary byte string as an ELF image, parsed and, when
// the reader accepts it, loaded into the core's flash and SRAM. A rejected
// image must be an ElfError; nothing else may escape or crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vboard/cortex_m4.h"
#include "vboard/elf_image.h"
#include "vboard/scheduler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vboard::Scheduler sched;
  static vboard::GuestErrors errors;
  static vboard::CortexM4 cpu{sched, errors};
  const std::vector<std::uint8_t> bytes(data, data + size);
  try {
    const vboard::ElfImage image = vboard::ElfImage::from_bytes(bytes, "fuzz input");
    for (const auto& [name, symbol] : image.symbols()) static_cast<void>(image.symbol(name));
    cpu.load_image(image);
  } catch (const vboard::ElfError&) {
  }
  return 0;
}
