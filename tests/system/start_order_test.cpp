// The order of the start-up sequence as the registers and the pins show it:
// each configuration step becomes visible after the one before, the
// discrete outputs never glitch high, no gate is driven before the PWM
// start, and the compare registers hold 1, 0, 0 until the first step.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "firmware_board.h"
#include "reference_manual.h"

namespace systest {
namespace {

using namespace rm;

constexpr Picoseconds kObserved = 12 * kPsPerMs;
constexpr std::uint32_t kSineEntries = 360;
// All bits set: a time later than any real one, so minimum searches and window ends can use it
// directly.
constexpr Picoseconds kNever = ~Picoseconds{0};

// A board state and the poll time at which it was first found true; a state that is later undone
// keeps that first time.
struct Landmark {
  std::string name;
  std::function<bool(const FirmwareBoard&)> reached;
  Picoseconds first_seen = kNever;
};

// Copies one entry's bytes out of target memory into a host float; index 359 reads at byte offset
// 1436.
float sine_entry(const FirmwareBoard& fw, std::uint32_t index) {
  float v;
  const auto bytes = fw.read_bytes(fw.symbol_address("sin_table") + index * sizeof v, sizeof v);
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

// MODER holds two bits per pin, so pin 13 is shifted down by 26 before the mask.
std::uint32_t gpio_mode(const FirmwareBoard& fw, const char* port, unsigned pin) {
  return (fw.reg(port, "MODER") >> (2 * pin)) & 0b11;
}

// In the order the start-up sequence must make them visible.
std::vector<Landmark> start_up_landmarks() {
  // Position in this list is the expected order, and the names are the keys of StartRecord::at, so
  // renaming an entry means changing the tests that look it up.
  return {
      {"HAL_Init: prefetch and caches on",
       [](const FirmwareBoard& fw) {
         // All three bits must be set; a plain nonzero test would pass with one.
         const std::uint32_t all = flash::kPrftEn | flash::kIcEn | flash::kDcEn;
         return (fw.reg("FLASH", "ACR") & all) == all;
       }},
      {"HAL_Init: tick running", [](const FirmwareBoard& fw) { return fw.reg("SysTick", "CTRL") & systick::kEnable; }},
      {"SystemClock_Config: crystal oscillator on",
       [](const FirmwareBoard& fw) { return fw.reg("RCC", "CR") & rcc::kCrHseOn; }},
      {"SystemClock_Config: SYSCLK from the PLL",
       [](const FirmwareBoard& fw) {
         // SWS reports the clock in use, SW only the one requested, so this holds once the switch
         // is done.
         return ((fw.reg("RCC", "CFGR") & rcc::kSwsMask) >> rcc::kSwsShift) == rcc::kClockPll;
       }},
      {"SystemClock_Config: clock security on", [](const FirmwareBoard& fw) { return fw.reg("RCC", "CR") & rcc::kCrCssOn; }},
      {"MX_GPIO_Init: PC13 an output",
       [](const FirmwareBoard& fw) { return gpio_mode(fw, "GPIOC", 13) == gpio::kModeOutput; }},
      {"MX_GPIO_Init: PB5 an output",
       [](const FirmwareBoard& fw) { return gpio_mode(fw, "GPIOB", 5) == gpio::kModeOutput; }},
      {"MX_ADC1_Init: PA0 analog", [](const FirmwareBoard& fw) { return gpio_mode(fw, "GPIOA", 0) == gpio::kModeAnalog; }},
      {"MX_ADC1_Init: injected rank 2 = channel 1",
       [](const FirmwareBoard& fw) { return fw.reg("ADC1", "JSQR") & field(1, adc::kJsq4Shift); }},
      {"MX_TIM1_Init: prescaler", [](const FirmwareBoard& fw) { return fw.reg("TIM1", "PSC") == 4; }},
      {"MX_TIM1_Init: dead time", [](const FirmwareBoard& fw) { return fw.reg("TIM1", "BDTR") != 0; }},
      {"MX_TIM1_Init: PA8 to TIM1", [](const FirmwareBoard& fw) { return gpio_mode(fw, "GPIOA", 8) == gpio::kModeAf; }},
      {"MX_USART1_UART_Init: baud rate", [](const FirmwareBoard& fw) { return fw.reg("USART1", "BRR") != 0; }},
      {"MX_USART1_UART_Init: USART enabled",
       [](const FirmwareBoard& fw) { return fw.reg("USART1", "CR1") & usart::kCr1Ue; }},
      {"generate_sin_table: entry 1 filled",
       [](const FirmwareBoard& fw) { return sine_entry(fw, 1) == 0.017452406f; }},
      {"generate_sin_table: last entry filled",
       [](const FirmwareBoard& fw) { return sine_entry(fw, kSineEntries - 1) == -0.017452132f; }},
      {"PWM start: channel 1 output on",
       [](const FirmwareBoard& fw) { return fw.reg("TIM1", "CCER") & tim1::kCcerCc1e; }},
      {"PWM start: main output enable", [](const FirmwareBoard& fw) { return fw.reg("TIM1", "BDTR") & tim1::kBdtrMoe; }},
      {"PWM start: counter on", [](const FirmwareBoard& fw) { return fw.reg("TIM1", "CR1") & tim1::kCr1Cen; }},
      {"PWM start: channel 3 complement on",
       [](const FirmwareBoard& fw) { return fw.reg("TIM1", "CCER") & tim1::kCcerCc3ne; }},
      {"CCR1 preset to 1", [](const FirmwareBoard& fw) { return fw.reg("TIM1", "CCR1") == 1; }},
      {"HAL_ADC_Start: converter on", [](const FirmwareBoard& fw) { return fw.reg("ADC1", "CR2") & adc::kCr2Adon; }},
      {"HAL_ADCEx_InjectedStart_IT: interrupt on",
       [](const FirmwareBoard& fw) { return fw.reg("ADC1", "CR1") & adc::kCr1JeocIe; }},
      {"HAL_UART_Receive_IT: reception armed",
       [](const FirmwareBoard& fw) { return fw.reg("USART1", "CR1") & usart::kCr1RxneIe; }},
      {"main loop: first telemetry byte", [](const FirmwareBoard& fw) { return !fw.board().tx().empty(); }},
  };
}

// The board's hooks keep a raw pointer to this object, so it must stay at one address while the
// board can still run.
struct StartRecord {
  std::unique_ptr<FirmwareBoard> fw;
  std::vector<Landmark> landmarks;
  bool first_step_seen = false;
  std::uint32_t ccr_at_first_step[3] = {};
  Picoseconds first_step = kNever;

  // An unknown name fails the running test but still returns a value, since the ASSERT macros
  // cannot be used in a function that returns one.
  Picoseconds at(const std::string& name) const {
    for (const auto& l : landmarks)
      if (l.name == name) return l.first_seen;
    ADD_FAILURE() << "no landmark " << name;
    return kNever;
  }
};

// Runs the board once, on the first call, and gives each test the same finished record. Both hooks
// are set before time advances, so nothing early is missed.
const StartRecord& start_record() {
  static const std::unique_ptr<StartRecord> record = [] {
    auto r = std::make_unique<StartRecord>();
    r->fw = std::make_unique<FirmwareBoard>();
    r->landmarks = start_up_landmarks();
    // Returning r moves only the owner; the record stays where it is on the heap, so the hooks'
    // pointer remains valid.
    StartRecord* rec = r.get();
    rec->fw->on_exception_entry(kAdcException, [rec](Picoseconds t) {
      if (rec->first_step_seen) return;
      rec->first_step_seen = true;
      rec->first_step = t;
      rec->ccr_at_first_step[0] = rec->fw->reg("TIM1", "CCR1");
      rec->ccr_at_first_step[1] = rec->fw->reg("TIM1", "CCR2");
      rec->ccr_at_first_step[2] = rec->fw->reg("TIM1", "CCR3");
    });
    // Tests only the landmarks still open. Two that come true between the same polls get the same
    // time, which is why the ordering test accepts equality.
    rec->fw->poll(kPollInterval, kObserved, [rec](Picoseconds t) {
      for (auto& l : rec->landmarks)
        if (l.first_seen == kNever && l.reached(*rec->fw)) l.first_seen = t;
    });
    rec->fw->run_until(kObserved);
    return r;
  }();
  return *record;
}

class StartOrder : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so start_record() builds no board when the firmware
  // is missing.
  void SetUp() override { ASSERT_TRUE(missing_firmware_message().empty()) << missing_firmware_message(); }
};

TEST_F(StartOrder, ConfigurationStepsBecomeVisibleInTheStartUpOrder) {
  const StartRecord& r = start_record();
  Picoseconds previous = 0;
  std::string previous_name = "reset";
  for (const auto& l : r.landmarks) {
    // Stops at the first missing landmark: as previous, kNever would make the later entries look
    // out of order.
    ASSERT_NE(l.first_seen, kNever) << l.name << " never happened";
    EXPECT_GE(l.first_seen, previous) << l.name << " (at " << l.first_seen / kPsPerUs << " us) came before "
                                      << previous_name << " (at " << previous / kPsPerUs << " us)";
    previous = l.first_seen;
    previous_name = l.name;
  }
  EXPECT_GE(r.first_step, r.at("HAL_ADCEx_InjectedStart_IT: interrupt on"))
      << "no control step before the injected interrupt is armed";
  EXPECT_GT(r.first_step, r.at("generate_sin_table: last entry filled"));
}

TEST_F(StartOrder, DiscreteOutputsDriveLowFromTheMomentTheyBecomeOutputsAndNeverGlitchHigh) {
  const StartRecord& r = start_record();
  const PinTrace& pins = r.fw->pins();
  ASSERT_TRUE(r.first_step_seen);
  const Picoseconds first_step_pin = r.fw->steps().empty() ? kNever : r.fw->steps().front().start;
  struct Case {
    PinId pin;
    // End of the window in which a high level is an error: kNever covers the whole run, while PA11
    // may go high from the first control step on.
    Picoseconds high_allowed_from;
  };
  for (const Case& c : {Case{kPC13, kNever}, Case{kPB5, kNever}, Case{kPA11, first_step_pin}}) {
    SCOPED_TRACE(c.pin.name());
    const auto events = pins.of(c.pin);
    ASSERT_FALSE(events.empty()) << "never driven";
    EXPECT_EQ(events.front().drive, PinDrive::kLow) << "first driven level";
    const auto highs = pins.edges(c.pin, PinDrive::kHigh, 0, c.high_allowed_from);
    // The message is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(highs.empty()) << "high at " << highs.front() / kPsPerUs << " us";
  }
  // A change is noticed at most one poll interval late, so that interval is added before comparing
  // an exact pin time with a polled landmark.
  EXPECT_GE(r.fw->pins().of(kPA11).front().when + kPollInterval, r.at("MX_GPIO_Init: PC13 an output"));
}

TEST_F(StartOrder, NoGateIsDrivenBeforeThePwmStart) {
  const StartRecord& r = start_record();
  const Picoseconds pwm_start = r.at("PWM start: channel 1 output on");
  for (const PinId& gate : kGatePins) {
    SCOPED_TRACE(gate.name());
    const auto driven_low = r.fw->pins().edges(gate, PinDrive::kLow, 0, kNever);
    const auto driven_high = r.fw->pins().edges(gate, PinDrive::kHigh, 0, kNever);
    // At least one edge is needed: with both lists empty the minimum below would be kNever, and
    // adding the poll interval to it would overflow.
    ASSERT_FALSE(driven_low.empty() && driven_high.empty()) << "never driven after the PWM start";
    // The earliest drive in either direction counts; kNever stands in for an empty list so that
    // the other one wins.
    const Picoseconds first = std::min(driven_low.empty() ? kNever : driven_low.front(),
                                       driven_high.empty() ? kNever : driven_high.front());
    // The landmark is seen up to one poll interval after it happened.
    EXPECT_GE(first + kPollInterval, pwm_start) << "driven at " << first / kPsPerUs << " us";
  }
}

TEST_F(StartOrder, ComparesHoldOneZeroZeroUntilTheFirstControlStep) {
  const StartRecord& r = start_record();
  // The array starts as zeros, so without a captured step the checks of CCR2 and CCR3 would pass
  // without evidence.
  ASSERT_TRUE(r.first_step_seen);
  EXPECT_EQ(r.ccr_at_first_step[0], 1u);
  EXPECT_EQ(r.ccr_at_first_step[1], 0u);
  EXPECT_EQ(r.ccr_at_first_step[2], 0u);
}

}  // namespace
}  // namespace systest
