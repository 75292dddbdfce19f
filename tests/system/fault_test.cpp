// The stop states, as the pins and a debugger show them: no crystal at
// start-up, the crystal failing at run time (clock security NMI), a hard
// fault, and the receive re-arm that collides with the transmit lock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "firmware_board.h"
#include "reference_manual.h"
#include "telemetry_frames.h"

namespace systest {
namespace {

using namespace rm;
using vboard::SerialChar;

constexpr Picoseconds kHseStartupTimeout = 100 * kPsPerMs;
// After a stop in a running drive the timer drives every gate low within
// this time (a few instructions, then the dead time at the HSI clock).
constexpr Picoseconds kGatesLowWithin = 10 * kPsPerUs;
constexpr unsigned kIpsrNmi = vboard::exception::kNmi, kIpsrHardFault = vboard::exception::kHardFault;

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(missing_firmware_message().empty()) << missing_firmware_message(); }
};

void expect_no_gate_driven(const FirmwareBoard& fw, Picoseconds from, Picoseconds to) {
  for (const PinId& gate : kGatePins)
    EXPECT_FALSE(fw.pins().ever_driven(gate, from, to)) << gate.name() << " driven after the stop";
  EXPECT_EQ(fw.reg("TIM1", "BDTR") & tim1::kBdtrMoe, 0u) << "MOE cleared";
}

// From `by` until `to` each of the six gates is driven low without a
// break, and from `from` (the fault) on none of them is left undriven.
void expect_gates_held_low(const FirmwareBoard& fw, Picoseconds from, Picoseconds by, Picoseconds to) {
  for (const PinId& gate : kGatePins) {
    EXPECT_EQ(fw.pins().drive_at(gate, by), PinDrive::kLow) << gate.name() << " not driven low " << (by - from) / kPsPerNs
                                                            << " ns after the stop";
    EXPECT_TRUE(fw.pins().edges(gate, PinDrive::kHigh, by, to).empty()) << gate.name() << " driven high again";
    EXPECT_TRUE(fw.pins().edges(gate, PinDrive::kFloating, from, to).empty()) << gate.name() << " left floating";
  }
  const std::uint32_t bdtr = fw.reg("TIM1", "BDTR");
  EXPECT_EQ(bdtr & tim1::kBdtrMoe, 0u) << "MOE cleared";
  EXPECT_NE(bdtr & tim1::kBdtrOssi, 0u) << "off state selected for idle";
  EXPECT_EQ(fw.reg("TIM1", "CR2") & tim1::kCr2OisMask, 0u) << "idle levels low";
}

std::size_t count_from(const std::vector<Picoseconds>& times, Picoseconds from) {
  return std::count_if(times.begin(), times.end(), [&](Picoseconds t) { return t >= from; });
}

TEST_F(Faults, NoCrystalEndsInErrorHandlerAfterTheOscillatorTimeoutStillOnHsi) {
  BootOptions options;
  options.board.crystal.fitted = false;
  FirmwareBoard fw(options);
  std::optional<Picoseconds> hse_on;
  fw.poll(10 * kPsPerUs, 300 * kPsPerMs, [&](Picoseconds t) {
    if (!hse_on && (fw.reg("RCC", "CR") & rcc::kCrHseOn)) hse_on = t;
  });
  ASSERT_TRUE(fw.run_until([&] { return fw.pc_in("Error_Handler"); }, 100 * kPsPerUs, 300 * kPsPerMs))
      << "never reached Error_Handler";
  const Picoseconds stopped = fw.now();
  ASSERT_TRUE(hse_on.has_value()) << "the oscillator was never switched on";
  const double waited_ms = double(stopped - *hse_on) / kPsPerMs;
  EXPECT_NEAR(waited_ms, double(kHseStartupTimeout) / kPsPerMs, 2.0);
  RecordProperty("oscillator_wait_ms", std::to_string(waited_ms));

  fw.run_for(20 * kPsPerMs);
  EXPECT_TRUE(fw.pc_in("Error_Handler")) << "stays in Error_Handler";
  EXPECT_EQ(fw.board().cpu().state().primask & 1, 1u) << "interrupts masked";
  EXPECT_EQ((fw.reg("RCC", "CFGR") & rcc::kSwsMask) >> rcc::kSwsShift, rcc::kClockHsi);
  EXPECT_EQ(fw.read_u32("SystemCoreClock"), 16000000u);
  expect_no_gate_driven(fw, 0, fw.now());
  EXPECT_EQ(fw.reg("TIM1", "CR1") & tim1::kCr1Cen, 0u) << "PWM never started";
  EXPECT_EQ(fw.reg("USART1", "CR1") & usart::kCr1RxneIe, 0u) << "reception never armed";
  EXPECT_TRUE(fw.board().tx().empty());
  EXPECT_TRUE(fw.entries(kAdcException).empty());
}

TEST_F(Faults, CrystalFailureAtRunTimeStopsInTheNmiWithTheGatesDrivenLow) {
  constexpr Picoseconds kFailsAt = 15 * kPsPerMs;
  BootOptions options;
  options.board.crystal.fails_at = kFailsAt;
  FirmwareBoard fw(options);
  fw.run_until(kFailsAt - kPsPerMs);
  ASSERT_FALSE(fw.entries(kAdcException).empty()) << "running before the failure";
  fw.run_until(kFailsAt + 5 * kPsPerMs);
  const auto& nmis = fw.entries(vboard::exception::kNmi);
  ASSERT_EQ(nmis.size(), 1u);
  EXPECT_GE(nmis[0], kFailsAt);
  EXPECT_LT(nmis[0], kFailsAt + 10 * kPsPerUs) << "the clock security system reacts at once";
  EXPECT_EQ(fw.board().cpu().state().ipsr(), kIpsrNmi) << "stays in the NMI";
  EXPECT_EQ((fw.reg("RCC", "CFGR") & rcc::kSwsMask) >> rcc::kSwsShift, rcc::kClockHsi) << "hardware fell back";
  EXPECT_EQ(fw.reg("RCC", "CIR") & rcc::kCirCssf, 0u) << "CSS flag cleared";
  ASSERT_FALSE(fw.pins().edges(kPA8, PinDrive::kHigh, kFailsAt - kPsPerMs, kFailsAt).empty()) << "bridge switching";
  expect_gates_held_low(fw, kFailsAt, kFailsAt + kGatesLowWithin, fw.now());
  EXPECT_FALSE(fw.board().cpu().locked_up()) << fw.board().cpu().lockup_reason();
  EXPECT_EQ(count_from(fw.entries(kAdcException), nmis[0]), 0u) << "no control step after the NMI";
  EXPECT_TRUE(fw.pins().edges(kPA11, PinDrive::kHigh, nmis[0], fw.now()).empty());
  const auto& tx = fw.board().tx();
  EXPECT_TRUE(std::none_of(tx.begin(), tx.end(), [&](const vboard::TxByte& b) { return b.start > nmis[0] + kCharacterTime; }))
      << "telemetry stops";
}

TEST_F(Faults, HardFaultStopsWithTheGatesDrivenLow) {
  FirmwareBoard fw;
  fw.run_until(kRunning);
  // The ADC handle's pointer to ADC1, pointed at unmapped space: the next
  // ADC interrupt's register read faults.
  constexpr std::uint32_t kUnmapped = 0x30000000;
  const std::uint32_t handle = fw.symbol_address("hadc1");
  bool corrupted = false;
  for (std::uint32_t off = 0; off + 4 <= fw.symbol_size("hadc1"); off += 4) {
    std::uint32_t word;
    const auto b = fw.read_bytes(handle + off, 4);
    std::memcpy(&word, b.data(), 4);
    if (word == kAdc1Base) {
      fw.board().write_memory(handle + off, &kUnmapped, 4);
      corrupted = true;
    }
  }
  ASSERT_TRUE(corrupted) << "hadc1 holds no pointer to ADC1";
  const Picoseconds poked = fw.now();
  fw.run_for(3 * kPsPerMs);
  const auto& faults = fw.entries(vboard::exception::kHardFault);
  ASSERT_FALSE(faults.empty()) << "no hard fault";
  EXPECT_LT(faults[0] - poked, 100 * kPsPerUs) << "at the next ADC interrupt";
  EXPECT_EQ(fw.board().cpu().state().ipsr(), kIpsrHardFault) << "stays in the fault handler";
  expect_gates_held_low(fw, faults[0], faults[0] + kGatesLowWithin, fw.now());
  EXPECT_TRUE(fw.pins().edges(kPA11, PinDrive::kHigh, faults[0], fw.now()).empty()) << "no control step after it";
}

// The stack pointer outside RAM: the next exception entry cannot stack its
// frame, the core enters HardFault anyway, and the handler reaches the
// power stage without touching the stack.
TEST_F(Faults, HardFaultWithTheStackPointerOutsideRamDrivesTheGatesLow) {
  FirmwareBoard fw;
  fw.run_until(kRunning);
  // Between control steps: the stack pointer is poked in thread mode.
  fw.run_until([&] { return fw.board().cpu().state().ipsr() == 0; }, kPsPerUs, kRunning + kPsPerMs);
  ASSERT_EQ(fw.board().cpu().state().ipsr(), 0u) << "thread mode, on the main stack";
  constexpr std::uint32_t kOutsideRam = 0x30000000;
  const Picoseconds poked = fw.now();
  fw.board().cpu().set_register(vboard::cpu::Reg::kMsp, kOutsideRam);
  fw.run_for(3 * kPsPerMs);
  const auto& faults = fw.entries(vboard::exception::kHardFault);
  ASSERT_EQ(faults.size(), 1u) << "one hard fault";
  EXPECT_LT(faults[0] - poked, 60 * kPsPerUs) << "at the next stack access or exception entry";
  EXPECT_FALSE(fw.board().cpu().locked_up()) << fw.board().cpu().lockup_reason();
  EXPECT_EQ(fw.board().cpu().state().ipsr(), kIpsrHardFault) << "spinning in the fault handler";
  EXPECT_TRUE(fw.pc_in("HardFault_Handler"));
  expect_gates_held_low(fw, faults[0], faults[0] + kGatesLowWithin, fw.now());
  EXPECT_EQ(count_from(fw.entries(kAdcException), faults[0]), 0u) << "no control step after it";
}

// When the clock bring-up reaches each stage, from a run with a good crystal
// (the same image and board give the same times on every run).
struct BringUp {
  Picoseconds hse_ready = 0, pll_locked = 0, on_pll = 0, css_on = 0;
};

BringUp measure_bring_up() {
  FirmwareBoard fw;
  BringUp b;
  fw.poll(100 * kPsPerNs, 5 * kPsPerMs, [&](Picoseconds t) {
    const std::uint32_t cr = fw.reg("RCC", "CR");
    const std::uint32_t sws = (fw.reg("RCC", "CFGR") & rcc::kSwsMask) >> rcc::kSwsShift;
    if (!b.hse_ready && (cr & rcc::kCrHseRdy)) b.hse_ready = t;
    if (!b.pll_locked && (cr & rcc::kCrPllRdy)) b.pll_locked = t;
    if (!b.on_pll && sws == rcc::kClockPll) b.on_pll = t;
    if (!b.css_on && (cr & rcc::kCrCssOn)) b.css_on = t;
  });
  fw.run_until(5 * kPsPerMs);
  return b;
}

// The crystal stops after HSERDY, while the PLL locks (about 2.14 to 2.28 ms
// into start-up): the PLL never locks, the HAL's PLL wait times out and the
// start-up ends in Error_Handler on HSI, before any PWM output.
TEST_F(Faults, CrystalFailingWhileThePllLocksEndsInErrorHandler) {
  const BringUp b = measure_bring_up();
  ASSERT_TRUE(b.hse_ready && b.pll_locked > b.hse_ready) << "bring-up not seen";
  BootOptions options;
  options.board.crystal.fails_at = (b.hse_ready + b.pll_locked) / 2;
  FirmwareBoard fw(options);
  ASSERT_TRUE(fw.run_until([&] { return fw.pc_in("Error_Handler"); }, 10 * kPsPerUs, 20 * kPsPerMs))
      << "never reached Error_Handler";
  const double after_ms = double(fw.now() - *options.board.crystal.fails_at) / kPsPerMs;
  EXPECT_LT(after_ms, 3.0) << "after the HAL's 2 ms PLL wait";
  RecordProperty("error_handler_after_failure_ms", std::to_string(after_ms));
  fw.run_for(5 * kPsPerMs);
  EXPECT_TRUE(fw.pc_in("Error_Handler"));
  EXPECT_FALSE(fw.reg("RCC", "CR") & rcc::kCrPllRdy) << "the PLL never locked";
  EXPECT_EQ((fw.reg("RCC", "CFGR") & rcc::kSwsMask) >> rcc::kSwsShift, rcc::kClockHsi);
  EXPECT_EQ(fw.read_u32("SystemCoreClock"), 16000000u);
  EXPECT_TRUE(fw.entries(vboard::exception::kNmi).empty());
  EXPECT_TRUE(fw.board().guest_errors().empty()) << fw.board().guest_errors().front().what;
  expect_no_gate_driven(fw, 0, fw.now());
}

// The crystal stops during the system-clock switch (about 2.298 ms), after
// SYSCLK went to the PLL and before CSSON: the PLL loses its lock and the
// clock detector, once CSSON enables it, finds the failure at once: HSE off,
// SYSCLK back to HSI, NMI with CSSF, as the reference manual describes.
TEST_F(Faults, CrystalFailingDuringTheClockSwitchIsTakenOverByTheClockSecuritySystem) {
  const BringUp b = measure_bring_up();
  ASSERT_TRUE(b.on_pll && b.css_on > b.on_pll) << "bring-up not seen";
  BootOptions options;
  options.board.crystal.fails_at = (b.on_pll + b.css_on) / 2;
  FirmwareBoard fw(options);
  std::optional<std::uint32_t> cir_at_nmi;
  fw.on_exception_entry(vboard::exception::kNmi, [&](Picoseconds) {
    if (!cir_at_nmi) cir_at_nmi = fw.reg("RCC", "CIR");
  });
  fw.run_until(10 * kPsPerMs);
  const auto& nmis = fw.entries(vboard::exception::kNmi);
  ASSERT_EQ(nmis.size(), 1u);
  EXPECT_LE(nmis[0], b.css_on + 10 * kPsPerUs) << "when CSSON is set";
  ASSERT_TRUE(cir_at_nmi.has_value());
  EXPECT_TRUE(*cir_at_nmi & rcc::kCirCssf) << "CSSF set at the NMI";
  EXPECT_EQ(fw.reg("RCC", "CIR") & rcc::kCirCssf, 0u) << "and cleared by the handler";
  EXPECT_FALSE(fw.reg("RCC", "CR") & (rcc::kCrHseOn | rcc::kCrPllOn));
  EXPECT_EQ((fw.reg("RCC", "CFGR") & rcc::kSwsMask) >> rcc::kSwsShift, rcc::kClockHsi);
  EXPECT_EQ(fw.board().cpu().state().ipsr(), kIpsrNmi);
  EXPECT_FALSE(fw.board().cpu().locked_up()) << fw.board().cpu().lockup_reason();
  EXPECT_TRUE(fw.board().guest_errors().empty()) << fw.board().guest_errors().front().what;
  expect_no_gate_driven(fw, 0, fw.now());
}

// The transmit path holds huart1's lock while it sets up each frame. The
// bench finds the lock byte and its windows on one run, then replays the
// same run on a second board with a command byte completing inside a lock
// window, confirms at the USART1 interrupt entry that the lock is held,
// and shows that reception carries on.
struct LockWindow {
  Picoseconds on, off;
};

struct LockProbe {
  std::optional<std::uint32_t> lock_offset;
  std::vector<LockWindow> windows;
};

constexpr Picoseconds kLockPollInterval = 10 * kPsPerNs;
constexpr Picoseconds kLockProbeWindow = 3 * kPsPerMs;

// Every byte of the handle over the probe window, sampled at block starts.
struct HandleSamples {
  std::vector<Picoseconds> when;
  std::vector<std::vector<std::uint8_t>> bytes;
};

void sample_handle(FirmwareBoard& fw, HandleSamples& out) {
  const std::uint32_t address = fw.symbol_address("huart1");
  const std::uint32_t size = fw.symbol_size("huart1");
  fw.poll(kLockPollInterval, kRunning + kLockProbeWindow, [&fw, &out, address, size](Picoseconds t) {
    auto b = fw.read_bytes(address, size);
    if (!out.bytes.empty() && out.bytes.back() == b) return;
    out.when.push_back(t);
    out.bytes.push_back(std::move(b));
  });
}

LockProbe find_lock(const HandleSamples& s, const std::vector<vboard::TxByte>& tx) {
  LockProbe probe;
  if (s.bytes.empty()) return probe;
  for (std::uint32_t off = 0; off < s.bytes[0].size() && !probe.lock_offset; ++off) {
    std::vector<LockWindow> windows;
    bool only_0_or_1 = true;
    bool held = false;
    Picoseconds on = 0;
    for (std::size_t i = 0; i < s.bytes.size(); ++i) {
      const std::uint8_t v = s.bytes[i][off];
      only_0_or_1 &= v <= 1;
      if (v == 1 && !held) {
        held = true;
        on = s.when[i];
      } else if (v == 0 && held) {
        windows.push_back({on, s.when[i]});
        held = false;
      }
    }
    // The lock is taken just before each frame's first byte is written.
    const bool before_frames = windows.size() >= 3 && std::all_of(windows.begin(), windows.end(), [&](const LockWindow& w) {
      return std::any_of(tx.begin(), tx.end(), [&](const vboard::TxByte& b) {
        return b.start >= w.on && b.start - w.on < 10 * kPsPerUs;
      });
    });
    if (only_0_or_1 && before_frames) {
      probe.lock_offset = off;
      probe.windows = windows;
    }
  }
  return probe;
}

TEST_F(Faults, ReceiveReArmThatCollidesWithTheTransmitLockRecovers) {
  HandleSamples learned;
  FirmwareBoard probe_board;
  probe_board.run_until(kRunning);
  sample_handle(probe_board, learned);
  probe_board.run_until(kRunning + kLockProbeWindow);
  const LockProbe probe = find_lock(learned, probe_board.board().tx());
  ASSERT_TRUE(probe.lock_offset.has_value()) << "no byte of huart1 behaves as the transmit lock";

  const auto& probe_steps = probe_board.steps();
  bool collided = false;
  for (const LockWindow& w : probe.windows) {
    // A control step inside the window would hold the receive interrupt off.
    const bool step_overlaps = std::any_of(probe_steps.begin(), probe_steps.end(), [&](const ControlStep& s) {
      return s.start < w.off + kPsPerUs && s.end + kPsPerUs > w.on;
    });
    if (step_overlaps) continue;
    SCOPED_TRACE(testing::Message() << "lock window " << w.on << " - " << w.off << " ps");
    FirmwareBoard fw;
    fw.run_until(kRunning);
    HandleSamples ignored;
    sample_handle(fw, ignored);  // the same events as on the probe board
    std::optional<std::uint8_t> lock_at_entry;
    const std::uint32_t lock_address = fw.symbol_address("huart1") + *probe.lock_offset;
    fw.on_exception_entry(kUsart1Exception, [&](Picoseconds) {
      if (!lock_at_entry) lock_at_entry = fw.read_bytes(lock_address, 1)[0];
    });
    constexpr Picoseconds kCharacterTaken = 19 * kPsPerUs;  // middle of the stop bit
    fw.run_until(w.on - kCharacterTaken - 2 * kBitTime);
    fw.board().uart_rx(w.on - kCharacterTaken, SerialChar{0x01, false, false, false});
    fw.run_until(kRunning + kLockProbeWindow);
    if (!lock_at_entry || *lock_at_entry != 1) continue;
    collided = true;
    EXPECT_EQ(fw.read_u8("enable"), 1u) << "the colliding byte is handled";
    EXPECT_TRUE(fw.reg("USART1", "CR1") & usart::kCr1RxneIe) << "reception armed again";
    for (std::uint8_t command : {std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0x00}}) {
      fw.board().uart_rx(fw.now() + kBitTime, SerialChar{command, false, false, false});
      fw.run_for(kCharacterTime + 2 * (kFrameBytes * kCharacterTime + 25 * kPsPerUs));
      EXPECT_EQ(fw.read_u8("enable"), command) << "byte " << int(command) << " after the collision";
      EXPECT_EQ(fw.board().pin(kPC13), command ? PinDrive::kHigh : PinDrive::kLow);
    }
    break;
  }
  EXPECT_TRUE(collided) << "no attempt brought the receive interrupt into a lock window (" << probe.windows.size()
                        << " windows)";
}

}  // namespace
}  // namespace systest
