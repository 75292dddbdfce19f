#include "vboard/peripherals/register_model.h"

#include <cstdio>

namespace vboard::periph {

RegisterValue RegisterModel::peek(std::uint32_t offset, unsigned size) const {
  sched_.catch_up(sched_.now());
  if (!access_ok(offset, size)) return std::nullopt;
  if (!clocked()) return 0;
  const auto value = peek_register(offset & ~3U);
  if (!value) return std::nullopt;
  const unsigned shift = (offset & 3U) * 8U;
  const std::uint32_t mask = size == 4 ? 0xFFFFFFFFU : ((1U << (size * 8U)) - 1U);
  return (*value >> shift) & mask;
}

bool RegisterModel::access_error(std::uint32_t offset, unsigned size, const char* kind) {
  const bool size_ok = (size == 1 && (widths_ & kByte)) || (size == 2 && (widths_ & kHalfWord)) ||
                       (size == 4 && (widths_ & kWord));
  if (!size_ok) {
    report(offset, std::string(kind) + " of unsupported size " + std::to_string(size));
    return false;
  }
  if (offset % size != 0) {
    report(offset, std::string("unaligned ") + kind);
    return false;
  }
  return true;
}

std::uint32_t RegisterModel::read(std::uint32_t offset, unsigned size) {
  sched_.catch_up(sched_.now());
  if (!check_access(offset, size, "read")) return 0;
  if (!clocked()) return 0;
  const std::uint32_t reg_offset = offset & ~3U;
  const auto value = read_register(reg_offset);
  if (!value) {
    report(offset, "read of unknown register offset " + hex32(offset));
    return 0;
  }
  const unsigned shift = (offset & 3U) * 8U;
  const std::uint32_t mask = size == 4 ? 0xFFFFFFFFU : ((1U << (size * 8U)) - 1U);
  return (*value >> shift) & mask;
}

void RegisterModel::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  sched_.catch_up(sched_.now());
  if (!check_access(offset, size, "write")) return;
  if (!clocked()) {
    report(offset, "write while the peripheral clock is off (RCC enable bit clear)");
    return;
  }
  const std::uint32_t reg_offset = offset & ~3U;
  std::uint32_t merged = value;
  if (size != 4) {
    // A narrow write changes only its byte lanes; the others keep the value
    // the register currently reads (without the read's side effects).
    const auto old = peek_register(reg_offset);
    if (!old) {
      report(offset, "write to unknown register offset " + hex32(offset));
      return;
    }
    const unsigned shift = (offset & 3U) * 8U;
    const std::uint32_t mask = ((1U << (size * 8U)) - 1U) << shift;
    merged = (*old & ~mask) | ((value << shift) & mask);
  }
  if (!write_register(reg_offset, merged)) report(offset, "write to unknown register offset " + hex32(offset));
}

}  // namespace vboard::periph
