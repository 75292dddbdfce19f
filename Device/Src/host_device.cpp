// Host-memory register blocks for native builds of the firmware modules.
#include <cstdlib>
#include <cstring>

#include "device_host.h"
#include "stm32f411_device.h"

namespace device {
namespace {
PeripheralBlocks g_blocks{};
CoreBlocks g_core{};
HaltHook g_halt_hook = nullptr;
}  // namespace

PeripheralBlocks& host_blocks() { return g_blocks; }
CoreBlocks& host_core() { return g_core; }

// Zeroes both register images but leaves g_halt_hook installed, so a hook outlives a reset.
void host_reset() {
  std::memset(static_cast<void*>(&g_blocks), 0, sizeof g_blocks);
  std::memset(static_cast<void*>(&g_core), 0, sizeof g_core);
}

// Hands back the replaced hook so the caller can restore it; passing nullptr removes the hook.
HaltHook set_host_halt_hook(HaltHook hook) {
  HaltHook previous = g_halt_hook;
  g_halt_hook = hook;
  return previous;
}

[[noreturn]] void host_halt() {
  // A hook that returns still ends in std::abort.
  if (g_halt_hook != nullptr) {
    g_halt_hook();
  }
  std::abort();
}

}  // namespace device
