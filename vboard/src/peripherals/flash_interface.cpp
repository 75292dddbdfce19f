/*
 * Emulates the flash controller's registers as far as start-up code needs them. Only ACR keeps
 * what is written; the others read as fixed values, and attempts to program flash are reported and
 * ignored. Each ACR write also compares the wait states with the bus clock. Questionable settings
 * are reported but still stored.
 */
#include "vboard/peripherals/flash_interface.h"

namespace vboard::periph {
namespace {
constexpr std::uint32_t kAcrWritable = FlashInterface::kLatencyMask | FlashInterface::kPRFTEN |
                                       FlashInterface::kICEN | FlashInterface::kDCEN | FlashInterface::kICRST |
                                       FlashInterface::kDCRST;
// Indexed by wait states: none allows up to 30 MHz, three up to 100 MHz.
constexpr std::uint64_t kMaxHclkPerWaitStates[] = {30'000'000, 64'000'000, 90'000'000, 100'000'000};
}  // namespace

RegisterValue FlashInterface::peek_register(std::uint32_t offset) const {
  switch (offset) {
    case kACR: return acr_;
    case kKEYR:
    case kOPTKEYR:
    case kSR: return 0;
    case kCR: return kCrReset;
    case kOPTCR: return kOptcrReset;
    default: return std::nullopt;
  }
}

bool FlashInterface::write_register(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case kACR: {
      std::uint32_t next = value & kAcrWritable;
      // The cache reset bits act only while the cache is disabled.
      if ((next & kICRST) && (next & kICEN)) {
        report(offset, "ICRST set while the instruction cache is enabled");
      }
      if ((next & kDCRST) && (next & kDCEN)) {
        report(offset, "DCRST set while the data cache is enabled");
      }
      acr_ = next;
      // Follows the store, so that the new latency is judged.
      check_wait_states();
      return true;
    }
    case kSR:
      return true;  // status flags are write-1-to-clear and never set here
    case kKEYR:
    case kOPTKEYR:
    case kCR:
    case kOPTCR:
      report(offset, "flash programming and option bytes are not modelled: write ignored");
      return true;
    default: return false;
  }
}

void FlashInterface::check_wait_states() {
  const unsigned ws = latency();
  const std::uint64_t hclk = clocks_.hclk_hz();
  // At 2 wait states 90 MHz passes and 100 MHz is reported. Latencies beyond the table are not
  // checked, which also keeps the index in range.
  if (ws < std::size(kMaxHclkPerWaitStates) && hclk > kMaxHclkPerWaitStates[ws])
    report(kACR, "HCLK " + std::to_string(hclk) + " Hz needs more than " + std::to_string(ws) +
                     " flash wait states");
}

}  // namespace vboard::periph
