#pragma once
// Power controller (RM0383 5.4): CR with the regulator voltage scale (VOS)
// and CSR with VOSRDY. The scale applies only while the main PLL runs
// (with the PLL off the regulator is in scale 3), so VOSRDY follows the
// PLL lock. HCLK above the limit of the selected scale (scale 3: 64 MHz,
// scale 2: 84 MHz, scale 1: 100 MHz) is reported as a guest error.

#include <functional>

#include "vboard/peripherals/register_model.h"

namespace vboard::periph {

class Pwr final : public RegisterModel {
 public:
  static constexpr std::uint32_t kBase = 0x40007000;
  static constexpr std::uint32_t kCR = 0x00, kCSR = 0x04;
  static constexpr std::uint32_t kCrReset = 0x00008000;  // VOS = 0b10, scale 2
  static constexpr unsigned kVosShift = 14;
  static constexpr std::uint32_t kVosMask = 0x3U << kVosShift;
  static constexpr std::uint32_t kDBP = bit(8);
  static constexpr std::uint32_t kCrWritable = 0xFFU | kDBP | bit(9) | bit(10) | bit(11) | bit(13) | kVosMask;
  static constexpr std::uint32_t kVOSRDY = bit(14), kBRE = bit(9), kEWUP = bit(8);
  static constexpr std::uint32_t kCSBF = bit(3), kCWUF = bit(2);

  Pwr(Scheduler& sched, GuestErrors& errors, const ClockTree& clocks, std::function<bool()> pll_ready)
      : RegisterModel("PWR", kBase, 0x400, kWord, sched, errors), clocks_(clocks), pll_ready_(std::move(pll_ready)) {
    reset();
  }

  void reset() override { cr_ = kCrReset; csr_ = 0; }
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override {
    return {{"CR", cr_}, {"CSR", csr_value()}};
  }
  // Scale 1, 2 or 3 as selected by VOS (0 for the reserved value 0b00).
  unsigned voltage_scale() const;
  void check_voltage_scale();

 protected:
  RegisterValue read_register(std::uint32_t offset) override { return peek_register(offset); }
  RegisterValue peek_register(std::uint32_t offset) const override;
  bool write_register(std::uint32_t offset, std::uint32_t value) override;

 private:
  std::uint32_t csr_value() const { return csr_ | (pll_ready_() ? kVOSRDY : 0); }
  const ClockTree& clocks_;
  std::function<bool()> pll_ready_;
  std::uint32_t cr_ = kCrReset, csr_ = 0;
};

}  // namespace vboard::periph
