#pragma once
// Fakes shared by the peripheral model tests.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "vboard/board_services.h"

namespace vboard::test {

// Records every interrupt line change with its virtual time.
class FakeIrq final : public InterruptController {
 public:
  struct Change {
    unsigned irq;
    bool level;
    Picoseconds when;
  };
  explicit FakeIrq(const Scheduler& s) : sched_(s) {}
  void set_irq_level(unsigned irq, bool asserted) override {
    levels_[irq] = asserted;
    changes.push_back({irq, asserted, sched_.now()});
  }
  void raise_nmi() override { nmi_times.push_back(sched_.now()); }
  bool level(unsigned irq) const {
    const auto it = levels_.find(irq);
    return it != levels_.end() && it->second;
  }
  std::optional<Picoseconds> first_rise(unsigned irq) const {
    for (const auto& c : changes)
      if (c.irq == irq && c.level) return c.when;
    return std::nullopt;
  }
  std::vector<Change> changes;
  std::vector<Picoseconds> nmi_times;

 private:
  const Scheduler& sched_;
  std::map<unsigned, bool> levels_;
};

// A clock tree with settable frequencies.
class FakeClocks final : public ClockTree {
 public:
  std::uint64_t sysclk_hz() const override { return hclk; }
  std::uint64_t hclk_hz() const override { return hclk; }
  std::uint64_t pclk1_hz() const override { return pclk1; }
  std::uint64_t pclk2_hz() const override { return pclk2; }
  std::uint64_t apb2_timer_hz() const override { return timer; }
  void change(Picoseconds when) { notify_change(when); }
  std::uint64_t hclk = 100'000'000, pclk1 = 50'000'000, pclk2 = 100'000'000, timer = 100'000'000;
};

struct PinEvent {
  PinId pin;
  PinDrive drive;
  Picoseconds when;
};

// Pin changes of the tests, with helpers to read pulses off them.
class PinLog {
 public:
  void record(PinId p, PinDrive d, Picoseconds t) { events.push_back({p, d, t}); }
  std::vector<PinEvent> of(PinId p) const {
    std::vector<PinEvent> out;
    for (const auto& e : events)
      if (e.pin == p) out.push_back(e);
    return out;
  }
  // Times at which `p` changed to `d`, at or after `from`.
  std::vector<Picoseconds> edges(PinId p, PinDrive d, Picoseconds from = 0) const {
    std::vector<Picoseconds> out;
    for (const auto& e : events)
      if (e.pin == p && e.drive == d && e.when >= from) out.push_back(e.when);
    return out;
  }
  std::vector<PinEvent> events;
};

}  // namespace vboard::test
