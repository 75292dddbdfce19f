#pragma once
// What the board's Unicorn engine and the reference stepper both need from
// Unicorn: QEMU's exception numbers and its error codes as exceptions.
#include <unicorn/unicorn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vboard::cpu::unicorn {

// QEMU's exception numbers, as Unicorn's interrupt hook (UC_HOOK_INTR)
// reports them.
constexpr std::uint32_t kExcpUdef = 1;
constexpr std::uint32_t kExcpSwi = 2;
constexpr std::uint32_t kExcpPrefetchAbort = 3;
constexpr std::uint32_t kExcpDataAbort = 4;
constexpr std::uint32_t kExcpBkpt = 7;
constexpr std::uint32_t kExcpExceptionExit = 8;
constexpr std::uint32_t kExcpNoCp = 17;
constexpr std::uint32_t kExcpInvState = 18;
constexpr std::uint32_t kExcpUnaligned = 22;
constexpr std::uint32_t kExcpDivByZero = 23;

inline void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

}  // namespace vboard::cpu::unicorn
