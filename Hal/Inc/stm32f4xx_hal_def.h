#pragma once
// Common definitions of the HAL: status values, the handle lock, weak linkage.
#include <cstdint>

#include "stm32f411_device.h"

enum HAL_StatusTypeDef : std::uint32_t {
  HAL_OK = 0x00u,
  HAL_ERROR = 0x01u,
  HAL_BUSY = 0x02u,
  HAL_TIMEOUT = 0x03u,
};

enum HAL_LockTypeDef : std::uint32_t {
  HAL_UNLOCKED = 0x00u,
  HAL_LOCKED = 0x01u,
};

enum FunctionalState : std::uint32_t {
  DISABLE = 0u,
  ENABLE = 1u,
};

// Time-out argument meaning "no limit".
inline constexpr std::uint32_t HAL_MAX_DELAY = 0xFFFF'FFFFu;

#define HAL_WEAK __attribute__((weak))

// Handle locks guard the set-up of a transfer against a second set-up from
// the same context (thread mode here: the UART's receive arming claims only
// its own state and never takes the lock), so a plain test-and-set suffices.
template <typename Handle>
inline bool hal_try_lock(Handle* handle) {
  if (handle->Lock == HAL_LOCKED) {
    return false;
  }
  handle->Lock = HAL_LOCKED;
  return true;
}

template <typename Handle>
inline void hal_unlock(Handle* handle) {
  handle->Lock = HAL_UNLOCKED;
}
