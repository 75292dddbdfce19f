#include "vboard/peripherals/register_model.h"

namespace vboard::periph {
namespace {

// The bytes of a naturally aligned access of `size` bytes at `offset` within
// the register value: shifted down to bit 0.
std::uint32_t lanes(std::uint32_t value, std::uint32_t offset, unsigned size) {
  if (size == 4) return value;
  return (value >> ((offset & 3U) * 8U)) & ((1U << (size * 8U)) - 1U);
}

}  // namespace

RegisterValue RegisterModel::peek(std::uint32_t offset, unsigned size) const {
  sched_.catch_up(sched_.now());
  if (!access_ok(offset, size)) return std::nullopt;
  if (!clocked()) return 0;
  const auto value = peek_register(offset & ~3U);
  if (!value) return std::nullopt;
  return lanes(*value, offset, size);
}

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

std::uint32_t RegisterModel::read(std::uint32_t offset, unsigned size) {
  sched_.catch_up(sched_.now());
  if (!access_ok(offset, size)) [[unlikely]] {
    access_error(offset, size, "read");
    return 0;
  }
  if (!clocked()) return 0;
  const auto value = read_register(offset & ~3U);
  if (!value) [[unlikely]] {
    unknown_offset(offset, "read of");
    return 0;
  }
  return lanes(*value, offset, size);
}

void RegisterModel::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  sched_.catch_up(sched_.now());
  if (!access_ok(offset, size)) [[unlikely]] {
    access_error(offset, size, "write");
    return;
  }
  if (!clocked()) [[unlikely]] {
    clock_off_write(offset);
    return;
  }
  const std::uint32_t reg_offset = offset & ~3U;
  std::uint32_t merged = value;
  if (size != 4) {
    // A narrow write changes only its byte lanes; the others keep the value
    // the register currently reads (without the read's side effects).
    const auto old = peek_register(reg_offset);
    if (!old) [[unlikely]] {
      unknown_offset(offset, "write to");
      return;
    }
    const unsigned shift = (offset & 3U) * 8U;
    const std::uint32_t mask = ((1U << (size * 8U)) - 1U) << shift;
    merged = (*old & ~mask) | ((value << shift) & mask);
  }
  if (!write_register(reg_offset, merged)) [[unlikely]] unknown_offset(offset, "write to");
}

}  // namespace vboard::periph
