#include "vboard/peripherals/pwr.h"

namespace vboard::periph {
namespace {
constexpr std::uint64_t kScaleLimitHz[] = {0, 100'000'000, 84'000'000, 64'000'000};
constexpr unsigned kScaleWithPllOff = 3;
}  // namespace

unsigned Pwr::voltage_scale() const {
  switch (field(cr_, kVosShift, 2)) {
    case 0b11: return 1;
    case 0b10: return 2;
    case 0b01: return 3;
    default: return 0;
  }
}

void Pwr::check_voltage_scale() {
  const unsigned scale = pll_ready_() ? voltage_scale() : kScaleWithPllOff;
  if (scale == 0) return;  // reported at the write
  const std::uint64_t hclk = clocks_.hclk_hz();
  if (hclk > kScaleLimitHz[scale])
    report(kCR, "HCLK " + std::to_string(hclk) + " Hz above the limit of voltage scale " + std::to_string(scale));
}

RegisterValue Pwr::peek_register(std::uint32_t offset) const {
  switch (offset) {
    case kCR: return cr_;
    case kCSR: return csr_value();
    default: return std::nullopt;
  }
}

bool Pwr::write_register(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kCR:
      // CWUF and CSBF are write-1 actions that read back as 0; neither
      // wake-up nor standby flags are ever set here.
      cr_ = value & kCrWritable & ~(kCSBF | kCWUF);
      if (field(cr_, kVosShift, 2) == 0) report(offset, "VOS = 0b00 is reserved");
      return true;
    case kCSR:
      csr_ = value & (kEWUP | kBRE);
      return true;
    default: return false;
  }
}

}  // namespace vboard::periph
