#include "vboard/peripherals/register_model.h"

namespace vboard::periph {
// The error paths stay out of line, so that an accepted access saves and
// restores no more than it needs.
[[gnu::cold, gnu::noinline]] void RegisterModel::access_error(std::uint32_t offset, unsigned size, const char* kind) {
  const bool size_ok = (size == 1 && (widths_ & kByte)) || (size == 2 && (widths_ & kHalfWord)) ||
                       (size == 4 && (widths_ & kWord));
  if (!size_ok) report(offset, std::string(kind) + " of unsupported size " + std::to_string(size));
  else report(offset, std::string("unaligned ") + kind);
}

[[gnu::cold, gnu::noinline]] void RegisterModel::unknown_offset(std::uint32_t offset, const char* kind) {
  report(offset, std::string(kind) + " unknown register offset " + hex32(offset));
}

[[gnu::cold, gnu::noinline]] void RegisterModel::clock_off_write(std::uint32_t offset) {
  report(offset, "write while the peripheral clock is off (RCC enable bit clear)");
}

}  // namespace vboard::periph
