// TIM1's gate edges handed straight to their lazy watchers (the plant, and
// a recording listener beside it or not) and the ends of its TRGO pulses as
// lazy events, against the same board with every edge an event
// (BoardOptions::lazy_events off): the plant must get the same pin changes
// at the same times, so its integration, its figures and its trace, the
// sense voltages and so the firmware's telemetry are the same bit for bit. The firmware image runs in each case; the host changes TIM1's
// configuration under it at fixed times, as a debugger would.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "vboard/board.h"
#include "vboard/peripherals/gpio.h"
#include "vboard/peripherals/tim1.h"

namespace vboard::test {
namespace {

using periph::Gpio;
using periph::Tim1;

const std::vector<PinId> kGates = {{'A', 8}, {'A', 9}, {'A', 10}, {'B', 13}, {'B', 14}, {'B', 15}};

Peripheral& device(Board& board, const char* name) {
  for (Peripheral* p : board.peripherals().all())
    if (std::string(p->name()) == name) return *p;
  throw std::invalid_argument(name);
}

// A host change of the board at a time of the run.
struct Step {
  Picoseconds at;
  std::function<void(Board&)> apply;
};

void tim1_write(Board& b, std::uint32_t offset, std::uint32_t value) { device(b, "TIM1").write(offset, value, 4); }
std::uint32_t tim1_read(Board& b, std::uint32_t offset) { return device(b, "TIM1").read(offset, 4); }
// Read-modify-write of a TIM1 register: clear `clear`, then set `set`.
Step tim1_change(Picoseconds at, std::uint32_t offset, std::uint32_t clear, std::uint32_t set) {
  return {at, [=](Board& b) { tim1_write(b, offset, (tim1_read(b, offset) & ~clear) | set); }};
}
Step tim1_set(Picoseconds at, std::uint32_t offset, std::uint32_t value) {
  return {at, [=](Board& b) { tim1_write(b, offset, value); }};
}

void gpio_change(Board& b, const char* port, std::uint32_t offset, std::uint32_t clear, std::uint32_t set) {
  Peripheral& p = device(b, port);
  p.write(offset, (p.read(offset, 4) & ~clear) | set, 4);
}

constexpr Picoseconds kMs = kPsPerMs, kUs = kPsPerUs;
constexpr std::uint32_t kDtgMask = 0xFF;
// OCxPE of channels 1 and 2 (CCMR1) and channel 3 (CCMR2).
constexpr std::uint32_t kPreload12 = (1u << 3) | (1u << 11), kPreload3 = 1u << 3;

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool crystal_fails = false;
  std::size_t guest_errors = 0;  // with events
};

// Everything the two boards must agree on.
struct BoardRun {
  std::vector<std::tuple<std::string, PinDrive, Picoseconds>> plant_pins;  // what the plant was given
  std::vector<std::tuple<std::uint8_t, Picoseconds, Picoseconds>> tx;
  std::vector<std::vector<PinDrive>> pins_seen;                             // by the host after each step
  std::vector<std::uint32_t> idr_seen;                                      // GPIOA, GPIOB IDR after each step
  std::vector<std::pair<std::string, double>> figures;
  std::vector<std::tuple<double, double, double, double, double, double, double>> trace;
  std::vector<std::pair<Picoseconds, std::string>> plant_errors;
  std::vector<std::tuple<Picoseconds, std::uint32_t, std::uint32_t, std::string>> guest_errors;
  std::map<std::string, std::uint64_t> interrupts;
  std::uint64_t cycles = 0, instructions = 0;
  // Not compared: how the run got there.
  std::uint64_t events = 0, lazy_events = 0;
};

// How the board under test watches the gates.
enum class Watch {
  kEvents,    // lazy events off: every edge an event, a recording listener beside the plant
  kRecorded,  // lazy, with a recording lazy listener beside the plant
  kPlantOnly,  // lazy, the plant the only watcher (the main job's board): TIM1 calls it straight
  kProfiled    // the same with the plant's host time measured: its calls go through a timing closure
};

BoardRun run_case(const Case& c, Watch watch) {
  const bool lazy = watch != Watch::kEvents;
  BoardOptions options;
  options.plant.load = "induction";
  options.plant.trace_interval_s = 1e-3;
  options.lazy_events = lazy;
  options.profile = watch == Watch::kProfiled;
  if (c.crystal_fails) options.crystal.fails_at = 25 * kMs;
  Board board(options);
  board.load_elf(FIRMWARE_ELF);
  BoardRun r;
  auto record = [&r](PinId p, PinDrive d, Picoseconds t) { r.plant_pins.emplace_back(p.name(), d, t); };
  // Beside the plant: a lazy listener on the lazy board, a plain one on the
  // board with events.
  if (watch == Watch::kRecorded)
    board.peripherals().on_pin_change_lazy(record, kGates);
  else if (watch == Watch::kEvents)
    board.peripherals().on_pin_change(record, kGates);
  board.on_tx([&r](const TxByte& b) { r.tx.emplace_back(b.value, b.start, b.end); });
  board.poke_at(5 * kMs, "uref", 0.6, true);
  for (const Step& s : c.steps) {
    // The core stops at its first instruction boundary at or after the
    // step, as at a debugger's halt, with the lazy edges due by then not yet
    // run: the step's register access must run them first.
    board.cpu().run_until(s.at);
    s.apply(board);
    std::vector<PinDrive> pins;
    for (const PinId& p : kGates) pins.push_back(board.pin(p));
    r.pins_seen.push_back(pins);
    r.idr_seen.push_back(device(board, "GPIOA").read(0x10, 4));
    r.idr_seen.push_back(device(board, "GPIOB").read(0x10, 4));
  }
  board.run_until(40 * kMs);
  Plant& plant = *board.plant();
  r.figures = plant.figures().values;
  for (const PlantTraceSample& s : plant.trace())
    r.trace.emplace_back(s.time_s, s.rotor_speed_rpm, s.airgap_torque_nm, s.load_torque_nm, s.currents_a[0],
                         s.currents_a[1], s.currents_a[2]);
  for (const auto& e : plant.errors()) r.plant_errors.emplace_back(e.when, e.what);
  for (const auto& e : board.guest_errors()) r.guest_errors.emplace_back(e.when, e.address, e.pc, e.what);
  r.interrupts = board.interrupts_taken();
  r.cycles = board.cpu().cycles();
  r.instructions = board.cpu().instructions();
  r.events = board.cpu().events_run();
  r.lazy_events = board.scheduler().lazy_run();
  return r;
}

void expect_same_run(const BoardRun& lazy, const BoardRun& events, bool recorded);

class LazyGateEdges : public ::testing::TestWithParam<Case> {};

TEST_P(LazyGateEdges, PlantSeesTheSameEdgesAsWithAnEventPerEdge) {
  if (!std::filesystem::exists(FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const Case& c = GetParam();
  const BoardRun events = run_case(c, Watch::kEvents);
  ASSERT_GT(events.plant_pins.size(), 1000u);
  EXPECT_EQ(events.lazy_events, 0u);
  EXPECT_EQ(events.guest_errors.size(), c.guest_errors);
  for (Watch watch : {Watch::kRecorded, Watch::kPlantOnly, Watch::kProfiled}) {
    SCOPED_TRACE(watch == Watch::kRecorded    ? "with a recording lazy listener"
                 : watch == Watch::kPlantOnly ? "the plant the only watcher"
                                              : "the plant the only watcher, profiled");
    expect_same_run(run_case(c, watch), events, watch == Watch::kRecorded);
  }
}

void expect_same_run(const BoardRun& lazy, const BoardRun& events, bool recorded) {
  EXPECT_GT(lazy.lazy_events, 0u) << "the edges were not lazy";
  EXPECT_LT(lazy.events, events.events);
  if (recorded) {
    ASSERT_EQ(lazy.plant_pins.size(), events.plant_pins.size());
    for (std::size_t i = 0; i < lazy.plant_pins.size(); ++i)
      ASSERT_EQ(lazy.plant_pins[i], events.plant_pins[i]) << "pin change " << i;
  }
  EXPECT_EQ(lazy.pins_seen, events.pins_seen);
  EXPECT_EQ(lazy.idr_seen, events.idr_seen);
  EXPECT_EQ(lazy.tx, events.tx);
  EXPECT_EQ(lazy.figures, events.figures);
  EXPECT_EQ(lazy.trace, events.trace);
  EXPECT_EQ(lazy.plant_errors, events.plant_errors);
  EXPECT_EQ(lazy.guest_errors, events.guest_errors);
  EXPECT_EQ(lazy.interrupts, events.interrupts);
  EXPECT_EQ(lazy.cycles, events.cycles);
  EXPECT_EQ(lazy.instructions, events.instructions);
}

// The firmware writes CCR1..CCR3 after every conversion, with compare
// preload; the steps change what it runs under.
INSTANTIATE_TEST_SUITE_P(
    Board, LazyGateEdges,
    ::testing::Values(
        Case{"Image", {}},
        Case{"DeadTimes",
             {tim1_change(12 * kMs + 3 * kUs, Tim1::kBDTR, kDtgMask, 0),     // none
              tim1_change(16 * kMs + 17 * kUs, Tim1::kBDTR, kDtgMask, 7),    // 70 ns
              tim1_change(20 * kMs + 29 * kUs, Tim1::kBDTR, kDtgMask, 0xD3), // (32 + 19) x 8 x 10 ns
              tim1_change(24 * kMs + 41 * kUs, Tim1::kBDTR, kDtgMask, 0xFF), // 10.08 us: pulses vanish
              tim1_change(30 * kMs + 5 * kUs, Tim1::kBDTR, kDtgMask, 150)}},
        Case{"OffStatesAndMoeClearedMidPeriod",
             {tim1_change(12 * kMs + 21 * kUs, Tim1::kCCER, 1u << 6, 0),  // CC2NE off: PB14 undriven
              tim1_change(13 * kMs, Tim1::kBDTR, 0, Tim1::kOSSR),         // ... now driven inactive
              tim1_change(14 * kMs + 7 * kUs, Tim1::kCCER, 1u << 8, 0),   // CC3E off
              tim1_change(15 * kMs + 33 * kUs, Tim1::kBDTR, Tim1::kMOE, 0),  // OSSI off: all float
              tim1_change(16 * kMs + 11 * kUs, Tim1::kBDTR, 0, Tim1::kMOE),
              tim1_change(17 * kMs, Tim1::kCR2, 0, 0x3F00),  // idle levels OIS1..OIS3N high
              tim1_change(18 * kMs + 13 * kUs, Tim1::kBDTR, Tim1::kMOE, Tim1::kOSSI),  // idle after the dead time
              tim1_change(19 * kMs + 1 * kUs, Tim1::kBDTR, 0, Tim1::kMOE),
              tim1_change(19 * kMs + 1 * kUs + 600 * kPsPerNs, Tim1::kBDTR, Tim1::kMOE, 0),  // inside the dead time
              tim1_change(20 * kMs + 3 * kUs, Tim1::kBDTR, 0, Tim1::kMOE),
              tim1_change(21 * kMs, Tim1::kCCER, 0, (1u << 6) | (1u << 8)),
              tim1_change(22 * kMs, Tim1::kBDTR, Tim1::kOSSR | Tim1::kOSSI, 0)}},
        Case{"CompareValuesMidPeriodWithAndWithoutPreload",
             {tim1_change(12 * kMs, Tim1::kCCMR1, kPreload12, 0),  // the firmware's writes act at once
              tim1_change(12 * kMs, Tim1::kCCMR2, kPreload3, 0),
              tim1_set(14 * kMs + 23 * kUs, Tim1::kCCR1, 300),
              tim1_set(14 * kMs + 24 * kUs, Tim1::kCCR2, 10),  // shorter than the dead time
              tim1_change(18 * kMs, Tim1::kCCMR1, 0, kPreload12),
              tim1_change(18 * kMs, Tim1::kCCMR2, 0, kPreload3),
              tim1_set(20 * kMs + 37 * kUs, Tim1::kCCR3, 700),
              tim1_set(22 * kMs + 2 * kUs, Tim1::kCCR1, 0)}},
        // ARR at once (ARPE off) mid-period, below the compare values, and
        // preloaded again; the prescaler at the next update; CKD doubling
        // the dead time.
        Case{"PeriodPrescalerAndClockDivisionChanged",
             {tim1_change(12 * kMs + 7 * kUs, Tim1::kCR1, Tim1::kARPE, 0),
              tim1_set(13 * kMs + 11 * kUs, Tim1::kARR, 1200),
              tim1_set(15 * kMs + 3 * kUs, Tim1::kARR, 700),
              tim1_change(17 * kMs, Tim1::kCR1, 0, Tim1::kARPE),
              tim1_set(17 * kMs + 29 * kUs, Tim1::kARR, 999),
              tim1_set(19 * kMs + 5 * kUs, Tim1::kPSC, 2),
              tim1_change(22 * kMs + 13 * kUs, Tim1::kCR1, 3u << Tim1::kCkdShift, 1u << Tim1::kCkdShift),
              tim1_set(26 * kMs, Tim1::kPSC, 4),
              tim1_change(28 * kMs + 31 * kUs, Tim1::kCR1, 3u << Tim1::kCkdShift, 0)}},
        // One output of a pair enabled: OCxREF without dead time.
        Case{"SingleOutputsOfAPair",
             {tim1_change(12 * kMs + 9 * kUs, Tim1::kCCER, 1u << 0, 0),         // CH1N alone
              tim1_change(14 * kMs + 17 * kUs, Tim1::kCCER, 1u << 2, 1u << 0),  // CH1 alone
              tim1_change(16 * kMs + 5 * kUs, Tim1::kCCER, 0, (1u << 2) | (1u << 1)),  // both, CH1 inverted
              tim1_change(18 * kMs + 23 * kUs, Tim1::kCCER, 1u << 1, 0)}},
        Case{"FullAndZeroDuty",
             {{11 * kMs, [](Board& b) { b.write_symbol("uref", 1.6, true); }},  // clipped at 0 and 999
              tim1_set(13 * kMs + 30 * kUs, Tim1::kCCR1, 0),
              tim1_set(13 * kMs + 30 * kUs, Tim1::kCCR2, 999),
              tim1_set(13 * kMs + 30 * kUs, Tim1::kCCR3, 1000),
              {20 * kMs, [](Board& b) { b.write_symbol("uref", 0.6, true); }}}},
        Case{"BreakInput",
             {tim1_change(12 * kMs, Tim1::kBDTR, 0, Tim1::kBKE | Tim1::kOSSI),
              tim1_set(13 * kMs + 19 * kUs, Tim1::kEGR, Tim1::kBG),  // software break: MOE cleared
              tim1_change(15 * kMs + 2 * kUs, Tim1::kBDTR, 0, Tim1::kMOE),
              tim1_change(16 * kMs, Tim1::kBDTR, 0, Tim1::kAOE),     // MOE back at the next update
              tim1_set(17 * kMs + 44 * kUs, Tim1::kEGR, Tim1::kBG)},
             true},  // and the crystal fails at 25 ms: the clock security break, the firmware's NMI stop
        // PA8 taken from the timer and given back, PA0 out of analog mode
        // for a while (its samples are reported); then a listener that
        // watches every pin: from then on every edge is an event.
        Case{"RoutingChangedAndAllPinsWatchedMidRun",
             {{10 * kMs + 3 * kUs, [](Board& b) { gpio_change(b, "GPIOA", Gpio::kMODER, 3u, 0); }},
              {10 * kMs + 200 * kUs, [](Board& b) { gpio_change(b, "GPIOA", Gpio::kMODER, 0, 3u); }},
              {10 * kMs + 407 * kUs, [](Board& b) { gpio_change(b, "GPIOA", Gpio::kMODER, 3u << 16, 1u << 16); }},
              {11 * kMs + 9 * kUs, [](Board& b) { gpio_change(b, "GPIOA", Gpio::kMODER, 3u << 16, 2u << 16); }},
              {12 * kMs + 1 * kUs, [](Board& b) { b.on_pin_change([](PinId, PinDrive, Picoseconds) {}); }}},
             false,
             1}),  // PA0 sampled while not analog
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard::test
