// GPIO ports: reset values, BSRR, modes, alternate-function routing, lock.

#include <gtest/gtest.h>

#include "test_support.h"
#include "vboard/peripherals/gpio.h"

namespace vboard::test {
namespace {

using periph::AfSignal;
using periph::Gpio;

// Exercises the GPIO port model through its registers and checks register values, the level a pin
// drives, the signal routed to it and the changes announced to a listener. The fixture puts ports
// A, B and C on one scheduler, one error list and one signal bus, and sends their pin changes to a
// shared log that the tests query by pin. Tests configure pins, then write registers, drive the
// bus or advance the scheduler, whose time stamps the changes caused by register writes.
// GoogleTest builds a fresh fixture per test, so no port state carries over between tests.
struct GpioFixture : ::testing::Test {
  GpioFixture() : a('A', sched, errors, signals), b('B', sched, errors, signals), c('C', sched, errors, signals) {
    // The callback captures this and uses log, which is declared after the ports; registering it
    // in the constructor body means log already exists.
    for (Gpio* g : {&a, &b, &c}) g->on_change([this](PinId p, PinDrive d, Picoseconds t) { log.record(p, d, t); });
  }
  // Mode of one pin, leaving the others.
  static void set_mode(Gpio& g, unsigned pin, std::uint32_t mode) {
    // MODER holds two bits per pin, so pin 13 sits at bits 26 and 27; clearing the field first
    // lets the new mode be ORed in.
    const std::uint32_t m = g.read(Gpio::kMODER, 4) & ~(0x3U << (2 * pin));
    g.write(Gpio::kMODER, m | (mode << (2 * pin)), 4);
  }
  static void set_af(Gpio& g, unsigned pin, unsigned af) {
    // Four bits per pin: pins 0 to 7 are in AFRL, 8 to 15 in AFRH. Pin 15 gives AFRH with shift
    // 28.
    const std::uint32_t off = pin < 8 ? Gpio::kAFRL : Gpio::kAFRH;
    const unsigned shift = 4 * (pin % 8);
    g.write(off, (g.read(off, 4) & ~(0xFU << shift)) | (af << shift), 4);
    // The mode comes last, so a pin entering alternate mode already has its new function selected
    // and never shows the old one.
    set_mode(g, pin, Gpio::kModeAlternate);
  }
  // Members are built in declaration order: the scheduler, errors and signals must stay above the
  // ports, whose constructors take them.
  Scheduler sched;
  GuestErrors errors;
  periph::SignalBus signals;
  Gpio a, b, c;
  PinLog log;
};

TEST_F(GpioFixture, ResetValuesPerPort) {
  struct Case {
    Gpio* port;
    std::uint32_t moder, ospeedr, pupdr;
  };
  // In MODER, 0xA8000000 is field value 2 for PA13 to PA15, and 0x280 the same for PB3 and PB4. In
  // PUPDR, 0x64000000 is 1 (up) for PA13 and PA15 and 2 (down) for PA14.
  const Case cases[] = {{&a, 0xA8000000, 0x0C000000, 0x64000000},
                        {&b, 0x00000280, 0x000000C0, 0x00000100},
                        {&c, 0, 0, 0}};
  for (const auto& k : cases) {
    EXPECT_EQ(k.port->read(Gpio::kMODER, 4), k.moder) << k.port->name();
    EXPECT_EQ(k.port->read(Gpio::kOSPEEDR, 4), k.ospeedr) << k.port->name();
    EXPECT_EQ(k.port->read(Gpio::kPUPDR, 4), k.pupdr) << k.port->name();
    for (std::uint32_t off : {Gpio::kOTYPER, Gpio::kODR, Gpio::kLCKR, Gpio::kAFRL, Gpio::kAFRH})
      EXPECT_EQ(k.port->read(off, 4), 0u);
  }
  // Pull-ups of the debug pins show in IDR: PA13, PA15 up, PA14 down; PB4 up.
  EXPECT_EQ(a.read(Gpio::kIDR, 4), (1U << 13) | (1U << 15));
  EXPECT_EQ(b.read(Gpio::kIDR, 4), 1U << 4);
}

TEST_F(GpioFixture, BsrrSetWinsAndReadsZero) {
  set_mode(c, 13, Gpio::kModeOutput);
  c.write(Gpio::kODR, 0x00F0, 4);
  // Bits 0 and 1 are in both halves, so 0x0003 needs set to win there, while bits 4 to 7 from the
  // ODR write are cleared.
  c.write(Gpio::kBSRR, (0x00FFU << 16) | 0x0003U, 4);  // reset 0..7, set 0..1
  EXPECT_EQ(c.read(Gpio::kODR, 4), 0x0003u);
  c.write(Gpio::kBSRR, (1U << (16 + 5)) | (1U << 5), 4);
  EXPECT_TRUE(c.read(Gpio::kODR, 4) & (1U << 5)) << "set wins when both bits are written";
  EXPECT_EQ(c.read(Gpio::kBSRR, 4), 0u);
  // Offset 2 reaches the upper half, where bit 0 resets pin 0: ODR goes from 0x0023 to 0x0022.
  c.write(Gpio::kBSRR + 2, 0x0001, 2);  // half-word write to the reset half
  EXPECT_EQ(c.read(Gpio::kODR, 4), 0x0022u);
  c.write(Gpio::kBSRR, 1U << 13, 4);
  EXPECT_EQ(c.drive(13), PinDrive::kHigh);
  EXPECT_TRUE(errors.entries().empty());
}

TEST_F(GpioFixture, PinDriveAndInputLevelPerMode) {
  struct Case {
    std::uint32_t mode;
    bool open_drain;
    bool odr;
    std::uint32_t pull;
    // The level applied from outside the pin; nullopt means nothing drives it, so IDR follows the
    // pin's own output or its pull.
    std::optional<bool> external;
    PinDrive drive;
    bool idr;
  };
  const Case cases[] = {
      {Gpio::kModeOutput, false, true, 0, std::nullopt, PinDrive::kHigh, true},
      {Gpio::kModeOutput, false, false, Gpio::kPullUp, std::nullopt, PinDrive::kLow, false},
      {Gpio::kModeOutput, true, true, 0, false, PinDrive::kFloating, false},
      {Gpio::kModeOutput, true, true, Gpio::kPullUp, std::nullopt, PinDrive::kFloating, true},
      {Gpio::kModeOutput, true, false, 0, true, PinDrive::kLow, false},
      {Gpio::kModeInput, false, true, Gpio::kPullDown, std::nullopt, PinDrive::kFloating, false},
      {Gpio::kModeInput, false, false, Gpio::kPullUp, std::nullopt, PinDrive::kFloating, true},
      {Gpio::kModeInput, false, false, Gpio::kPullUp, false, PinDrive::kFloating, false},
      {Gpio::kModeInput, false, false, 0, true, PinDrive::kFloating, true},
      {Gpio::kModeAnalog, false, true, 0, true, PinDrive::kFloating, false},
  };
  constexpr unsigned kPin = 5;
  for (const auto& k : cases) {
    // All cases reuse the same pin, so each one rewrites ODR, OTYPER, PUPDR, the external level
    // and the mode; a setting left out would leak in from the previous case.
    c.write(Gpio::kODR, k.odr ? 1U << kPin : 0, 4);
    c.write(Gpio::kOTYPER, k.open_drain ? 1U << kPin : 0, 4);
    c.write(Gpio::kPUPDR, k.pull << (2 * kPin), 4);
    c.set_external(kPin, k.external);
    set_mode(c, kPin, k.mode);
    // drive() gives the pin's own driver alone: an input with a pull-up is kFloating here although
    // its IDR bit reads 1.
    EXPECT_EQ(c.drive(kPin), k.drive) << "mode " << k.mode << " od " << k.open_drain << " odr " << k.odr;
    EXPECT_EQ((c.read(Gpio::kIDR, 4) >> kPin) & 1U, k.idr ? 1u : 0u)
        << "mode " << k.mode << " od " << k.open_drain << " odr " << k.odr;
  }
}

TEST_F(GpioFixture, OutputLevelWrittenBeforeTheModeGivesNoGlitch) {
  sched.advance_to(5 * kPsPerUs);
  // PC13 is still in its reset mode, 0, so this write announces nothing; the first logged change
  // is the switch to output at 5 us, already low.
  c.write(Gpio::kBSRR, 1U << (16 + 13), 4);
  set_mode(c, 13, Gpio::kModeOutput);
  sched.advance_to(7 * kPsPerUs);
  c.write(Gpio::kBSRR, 1U << 13, 4);
  const auto ev = log.of(PinId{'C', 13});
  // ASSERT stops the test on a wrong count, before the lines below index the events.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].drive, PinDrive::kLow);
  EXPECT_EQ(ev[0].when, 5 * kPsPerUs);
  EXPECT_EQ(ev[1].drive, PinDrive::kHigh);
  EXPECT_EQ(ev[1].when, 7 * kPsPerUs);
}

TEST_F(GpioFixture, AlternateFunctionRouting) {
  struct Case {
    Gpio* port;
    unsigned pin, af;
    AfSignal signal;
  };
  const Case cases[] = {
      {&a, 8, 1, AfSignal::kTim1Ch1},    {&a, 9, 1, AfSignal::kTim1Ch2},    {&a, 10, 1, AfSignal::kTim1Ch3},
      {&a, 7, 1, AfSignal::kTim1Ch1N},   {&b, 13, 1, AfSignal::kTim1Ch1N},  {&b, 0, 1, AfSignal::kTim1Ch2N},
      {&b, 14, 1, AfSignal::kTim1Ch2N},  {&b, 1, 1, AfSignal::kTim1Ch3N},   {&b, 15, 1, AfSignal::kTim1Ch3N},
      {&a, 15, 7, AfSignal::kUsart1Tx},  {&a, 9, 7, AfSignal::kUsart1Tx},   {&b, 6, 7, AfSignal::kUsart1Tx},
      {&b, 3, 7, AfSignal::kUsart1Rx},   {&a, 10, 7, AfSignal::kUsart1Rx},  {&b, 7, 7, AfSignal::kUsart1Rx},
      {&a, 8, 7, AfSignal::kNone},       {&b, 13, 2, AfSignal::kNone},
  };
  // Routes are not undone between rows. PA8 goes from AF1 to AF7 and must then report kNone, which
  // shows that a new function number replaces the old route.
  for (const auto& k : cases) {
    set_af(*k.port, k.pin, k.af);
    EXPECT_EQ(k.port->routed_signal(k.pin), k.signal) << k.port->name() << " pin " << k.pin << " AF" << k.af;
  }
}

TEST_F(GpioFixture, AlternateFunctionPinFollowsItsSignal) {
  set_af(a, 8, 1);
  EXPECT_EQ(a.drive(8), PinDrive::kFloating) << "TIM1 CH1 not driven yet";
  signals.drive(AfSignal::kTim1Ch1, PinDrive::kHigh, 3 * kPsPerUs);
  signals.drive(AfSignal::kTim1Ch1, PinDrive::kLow, 4 * kPsPerUs);
  signals.drive(AfSignal::kTim1Ch2, PinDrive::kHigh, 5 * kPsPerUs);  // PA9 not routed
  // Routing PA8 logged nothing, because the pin was floating before and after it; the two events
  // are the two CH1 calls, with the times passed to the bus.
  const auto ev = log.of(PinId{'A', 8});
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].when, 3 * kPsPerUs);
  EXPECT_EQ(ev[1].drive, PinDrive::kLow);
  EXPECT_TRUE(log.of(PinId{'A', 9}).empty());
  // A function that no model drives leaves the pin floating.
  set_af(a, 8, 7);
  EXPECT_EQ(a.drive(8), PinDrive::kFloating);
  // Open drain in AF mode drives only the low level.
  set_af(a, 9, 1);
  // CH2 was last driven high, at 5 us; open drain turns that high into floating, while the low at
  // 6 us is driven.
  a.write(Gpio::kOTYPER, 1U << 9, 4);
  EXPECT_EQ(a.drive(9), PinDrive::kFloating);
  signals.drive(AfSignal::kTim1Ch2, PinDrive::kLow, 6 * kPsPerUs);
  EXPECT_EQ(a.drive(9), PinDrive::kLow);
}

TEST_F(GpioFixture, AnOutputWriteBringsThePinsOfDeferredSignalsUpToDate) {
  // USART1 TX as a signal computed when asked, on PA15 (AF7): its changes
  // are not announced, so the listener hears of them at the next ODR or
  // BSRR write; once announced again (undefer) it follows the bus.
  struct Computed final : periph::DeferredSignal {
    PinDrive level = PinDrive::kHigh;
    PinDrive level_now() const override { return level; }
  } tx;
  set_mode(a, 11, Gpio::kModeOutput);
  set_af(a, 15, 7);
  set_af(b, 6, 7);  // USART1 TX on a second port
  // The bus keeps using tx through this pointer, as the later changes of tx.level show, so tx must
  // live for as long as the signal is deferred.
  signals.defer(AfSignal::kUsart1Tx, &tx);
  EXPECT_EQ(a.drive(15), PinDrive::kHigh);
  EXPECT_TRUE(log.of(PinId{'A', 15}).empty());
  a.write(Gpio::kBSRR, 1U << 11, 4);
  tx.level = PinDrive::kLow;
  a.write(Gpio::kBSRR, 1U << (16 + 11), 4);
  a.write(Gpio::kODR, 0, 4);  // no output pin moves: the deferred pin is still checked
  tx.level = PinDrive::kHigh;
  a.write(Gpio::kODR, 0, 4);
  const auto pa15 = log.of(PinId{'A', 15});
  // The three events come from the first BSRR write (high), the second (low) and the last ODR
  // write (high). The ODR write between them adds none, since the level was still low.
  ASSERT_EQ(pa15.size(), 3u);
  EXPECT_EQ(pa15[0].drive, PinDrive::kHigh);
  EXPECT_EQ(pa15[1].drive, PinDrive::kLow);
  EXPECT_EQ(pa15[2].drive, PinDrive::kHigh);
  EXPECT_EQ(log.of(PinId{'A', 11}).size(), 3u);  // low as an output, high, low
  EXPECT_TRUE(log.of(PinId{'B', 6}).empty()) << "port B was not written";
  // Announced again: a write no longer looks at the pin, the bus moves it.
  signals.undefer(AfSignal::kUsart1Tx, PinDrive::kHigh, 0);
  tx.level = PinDrive::kLow;
  a.write(Gpio::kODR, 0, 4);
  EXPECT_EQ(log.of(PinId{'A', 15}).size(), 3u);
  signals.drive(AfSignal::kUsart1Tx, PinDrive::kLow, 0);
  EXPECT_EQ(log.of(PinId{'A', 15}).size(), 4u);
  EXPECT_EQ(a.drive(15), PinDrive::kLow);
}

TEST_F(GpioFixture, LockSequenceFreezesTheConfiguration) {
  constexpr std::uint32_t kPins = 1U << 13;
  set_mode(c, 13, Gpio::kModeOutput);
  // A broken sequence does not lock.
  c.write(Gpio::kLCKR, Gpio::kLCKK | kPins, 4);
  // The second write should have the key bit clear; repeating it set breaks the sequence.
  c.write(Gpio::kLCKR, Gpio::kLCKK | kPins, 4);
  EXPECT_FALSE(c.read(Gpio::kLCKR, 4) & Gpio::kLCKK);
  // Key set, clear, set, with the same pin mask throughout; it locks even right after the failed
  // attempt.
  for (std::uint32_t v : {Gpio::kLCKK | kPins, kPins, Gpio::kLCKK | kPins}) c.write(Gpio::kLCKR, v, 4);
  EXPECT_TRUE(c.read(Gpio::kLCKR, 4) & Gpio::kLCKK);
  // All ones asks for mode 3 on all sixteen pins; the locked field of pin 13, at bits 26 and 27,
  // must ignore it.
  c.write(Gpio::kMODER, 0xFFFFFFFF, 4);
  EXPECT_EQ((c.read(Gpio::kMODER, 4) >> 26) & 3U, Gpio::kModeOutput) << "locked pin keeps its mode";
  EXPECT_EQ(c.read(Gpio::kMODER, 4) & 0x3U, Gpio::kModeAnalog) << "unlocked pins still change";
  c.write(Gpio::kODR, 1U << 13, 4);
  EXPECT_EQ(c.drive(13), PinDrive::kHigh) << "the output data register is not locked";
  // A port reset lifts the lock and clears the stored pin mask too, since the whole register reads
  // 0.
  c.reset();
  EXPECT_EQ(c.read(Gpio::kLCKR, 4), 0u);
}

TEST_F(GpioFixture, ReadOnlyAndUnknownRegistersAreReported) {
  a.write(Gpio::kIDR, 1, 4);
  a.read(0x28, 4);
  // Both accesses are recorded in the order made, under absolute addresses: the port's base plus
  // the register offset.
  ASSERT_EQ(errors.entries().size(), 2u);
  EXPECT_EQ(errors.entries()[0].address, Gpio::kBaseA + Gpio::kIDR);
  EXPECT_EQ(errors.entries()[1].address, Gpio::kBaseA + 0x28);
}

}  // namespace
}  // namespace vboard::test
