#pragma once
// Native (host) builds only: control of the host-memory register blocks.
#ifndef DEVICE_HOST_MEMORY
#error "device_host.h belongs to host builds (DEVICE_HOST_MEMORY)"
#endif

namespace device {
// Called where a stop state would spin for ever; must not return
// (a test leaves through longjmp).
using HaltHook = void (*)();
HaltHook set_host_halt_hook(HaltHook hook);
}  // namespace device
