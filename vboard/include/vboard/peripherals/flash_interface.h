#pragma once
// Embedded flash interface registers (RM0383 3.8). Only the access control
// register is functional; programming and option bytes are not modelled,
// so writes to KEYR, OPTKEYR, CR and OPTCR are reported.
//
// The wait states are checked against HCLK (RM0383 table 5, 2.7 to 3.6 V:
// up to 30 MHz 0 WS, 64 MHz 1 WS, 90 MHz 2 WS, 100 MHz 3 WS): running
// faster than the latency allows would read wrong instructions on silicon,
// so it is reported as a guest error.

#include "vboard/peripherals/register_model.h"

namespace vboard::periph {

class FlashInterface final : public RegisterModel {
 public:
  static constexpr std::uint32_t kBase = 0x40023C00;
  static constexpr std::uint32_t kACR = 0x00, kKEYR = 0x04, kOPTKEYR = 0x08, kSR = 0x0C, kCR = 0x10, kOPTCR = 0x14;
  static constexpr std::uint32_t kLatencyMask = 0xFU, kPRFTEN = bit(8), kICEN = bit(9), kDCEN = bit(10),
                                 kICRST = bit(11), kDCRST = bit(12);
  static constexpr std::uint32_t kCrReset = 0x80000000;    // LOCK
  static constexpr std::uint32_t kOptcrReset = 0x0FFFAAED;

  FlashInterface(Scheduler& sched, GuestErrors& errors, const ClockTree& clocks)
      : RegisterModel("FLASH", kBase, 0x400, kAnyWidth, sched, errors), clocks_(clocks) {
    reset();
  }

  void reset() override { acr_ = 0; }
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override {
    return {{"ACR", acr_}, {"KEYR", 0}, {"OPTKEYR", 0}, {"SR", 0}, {"CR", kCrReset}, {"OPTCR", kOptcrReset}};
  }
  unsigned latency() const { return acr_ & kLatencyMask; }
  // Reports HCLK above what the programmed wait states allow.
  void check_wait_states();

 protected:
  RegisterValue read_register(std::uint32_t offset) override { return peek_register(offset); }
  RegisterValue peek_register(std::uint32_t offset) const override;
  bool write_register(std::uint32_t offset, std::uint32_t value) override;

 private:
  const ClockTree& clocks_;
  std::uint32_t acr_ = 0;
};

}  // namespace vboard::periph
