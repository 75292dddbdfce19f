#include "vboard/cortex_m4.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "vboard/hex.h"

namespace vboard {
namespace {

using namespace memory_map;

using cpu::Reg;

// Branches to 0xFFFFFFxx in handler mode are exception returns (Armv7-M B1.5.8).
constexpr std::uint32_t kExcReturnFixedBits = 0xFFFFFFE1;
constexpr std::uint32_t kExcReturnNoFpFrame = 1u << 4;
constexpr std::uint32_t kExcReturnThread = 1u << 3;
constexpr std::uint32_t kExcReturnPsp = 1u << 2;
constexpr std::uint32_t kExcReturnValidMask = 0xFFFFFFE3;  // bits that are fixed apart from 2..4

constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kXpsrStackAligned = 1u << 9;  // stacked xPSR: 4 bytes of padding were added
constexpr std::uint32_t kXpsrIpsrMask = 0x1FF;
constexpr std::uint32_t kControlSpsel = 1u << 1;
constexpr std::uint32_t kControlFpca = 1u << 2;
constexpr std::uint32_t kBasicFrameBytes = 8 * 4;
constexpr std::uint32_t kExtendedFrameBytes = 26 * 4;  // + S0-S15, FPSCR, reserved
constexpr unsigned kFpFrameRegisters = 16;
constexpr std::uint32_t kResetLr = 0xFFFFFFFF;
constexpr std::uint32_t kVectorBytes = 4;

constexpr std::uint64_t kResetHclk = 16'000'000;  // HSI


std::uint32_t round_up_page(std::uint32_t n) { return (n + kMmioPage - 1) / kMmioPage * kMmioPage; }

struct DeviceGroup {
  // Base and size of each device, read once (they are fixed).
  struct Entry {
    std::uint32_t base, size;
    Peripheral* device;
    CortexM4* cpu;  // the bus's: the context of the device's port
  };
  std::uint32_t base, end;
  std::vector<Entry> devices;
  const Entry* find(std::uint32_t address) const {
    for (const Entry& e : devices)
      if (address >= e.base && address - e.base < e.size) return &e;
    return nullptr;
  }
};
// One MMIO window over a whole bus range (peripherals, private bus): the
// device groups in it, sorted by base; addresses outside every group are
// unmodelled. Few windows keep Unicorn's list of mapped blocks short: it
// searches that list on every store to SRAM.
struct BusWindow final : cpu::MmioHandler {
  CortexM4* cpu;
  std::uint32_t base;
  std::vector<const DeviceGroup*> groups;
  mutable std::size_t last = 0;  // the group of the previous access
  // The device of the previous access: a status register polled, a run of
  // one device's registers.
  mutable const DeviceGroup::Entry* last_entry = nullptr;
  // The device last found in each 1 KiB page (direct-mapped on the page
  // number): the firmware's accesses alternate between a few devices
  // (GPIO, TIM1, USART1, the ADC), each in pages of its own.
  struct PageSlot {
    std::uint32_t page = 0xFFFFFFFF;
    const DeviceGroup::Entry* entry = nullptr;
  };
  static constexpr unsigned kPageSlots = 64;
  mutable std::array<PageSlot, kPageSlots> pages{};
  const DeviceGroup::Entry* entry(std::uint32_t address) const {
    if (last_entry && address - last_entry->base < last_entry->size) return last_entry;
    const std::uint32_t page = address / kMmioPage;
    PageSlot& slot = pages[page % kPageSlots];
    if (slot.page == page && address - slot.entry->base < slot.entry->size) return last_entry = slot.entry;
    const DeviceGroup* g = group(address);
    const DeviceGroup::Entry* e = g ? g->find(address) : nullptr;
    if (e) {
      last_entry = e;
      slot = PageSlot{page, e};
    }
    return e;
  }
  const DeviceGroup* group(std::uint32_t address) const {
    if (last < groups.size() && address >= groups[last]->base && address < groups[last]->end) return groups[last];
    std::size_t lo = 0, hi = groups.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (address >= groups[mid]->end)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < groups.size() && address >= groups[lo]->base) {
      last = lo;
      return groups[lo];
    }
    return nullptr;
  }
  std::uint32_t mmio_read(std::uint32_t address, unsigned size) override;
  void mmio_write(std::uint32_t address, std::uint32_t value, unsigned size) override;
  // A device's decoded registers: an access there is the device access
  // mmio_read/mmio_write makes, without the search for the device.
  bool port(std::uint32_t address, cpu::MmioPort& out) override {
    if (address - kPeripheralAliasBase < kAliasSize || address - kSramAliasBase < kAliasSize) return false;
    const DeviceGroup::Entry* e = entry(address);
    if (!e) return false;
    out.base = e->base;
    out.size = e->size;
    out.context = const_cast<DeviceGroup::Entry*>(e);
    out.read = [](void* context, std::uint32_t offset, unsigned size) {
      const auto* d = static_cast<const DeviceGroup::Entry*>(context);
      return d->cpu->device_read(d->device, d->base, d->size, offset, size);
    };
    out.write = [](void* context, std::uint32_t offset, std::uint32_t value, unsigned size) {
      const auto* d = static_cast<const DeviceGroup::Entry*>(context);
      d->cpu->device_write(d->device, d->base, d->size, offset, value, size);
    };
    return true;
  }
};
std::uint32_t BusWindow::mmio_read(std::uint32_t address, unsigned size) {
  if (address - kPeripheralAliasBase < kAliasSize || address - kSramAliasBase < kAliasSize)
    return cpu->bitband_read(address, size);
  if (const DeviceGroup::Entry* e = entry(address))
    return cpu->device_read(e->device, e->base, e->size, address - e->base, size);
  return cpu->unmodelled_read(address, size);
}
void BusWindow::mmio_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  if (address - kPeripheralAliasBase < kAliasSize || address - kSramAliasBase < kAliasSize)
    return cpu->bitband_write(address, value, size);
  if (const DeviceGroup::Entry* e = entry(address))
    return cpu->device_write(e->device, e->base, e->size, address - e->base, value, size);
  cpu->unmodelled_write(address, value, size);
}

}  // namespace

CortexM4::CortexM4(Scheduler& sched, GuestErrors& errors, cpu::EngineKind engine)
    : sched_(sched),
      errors_(errors),
      scs_(sched, errors),
      dwt_(scs_, errors, [this] { return cycles_; }),
      engine_(cpu::make_engine(engine)),
      flash_(kFlashSize, 0xFF),
      sram_(kSramSize, 0),
      flash_slots_(kFlashSize / 2),
      sram_slots_(kSramSize / 2) {
  engine_->map_memory(kBootAlias, kFlashSize, flash_.data(), false);
  engine_->map_memory(kFlashBase, kFlashSize, flash_.data(), false);
  engine_->map_memory(kSramBase, kSramSize, sram_.data(), true);
  errors_.set_pc_source([this] { return reg_pc(); });
  errors_.set_time_source(&sched_);
  // An exception may have become ready, the core must reset, the clock
  // changed: the engine calls block_start at the next boundary.
  scs_.on_state_change([this] { force_gate_call(); });
  scs_.on_system_reset_request([this] {
    reset_requested_ = true;
    force_gate_call();
  });
  cycle_ps_ = period_ps(kResetHclk);
  // Counters that change with time alone.
  mark_time_dependent(SystemControlSpace::kBase + 0x018);  // SYST_CVR
  mark_time_dependent(DataWatchpointTrace::kBase + 0x004);  // DWT_CYCCNT
  map(scs_);
  map(dwt_);
}

CortexM4::~CortexM4() = default;

void CortexM4::attach_clock_tree(ClockTree* clocks) {
  clocks_ = clocks;
  scs_.attach_clock_tree(clocks);
  cycle_ps_ = period_ps(clocks_ ? clocks_->hclk_hz() : kResetHclk);
  if (clocks_)
    clocks_->on_change([this](Picoseconds) {
      cycle_ps_ = period_ps(clocks_->hclk_hz());
      force_gate_call();
    });
}

void CortexM4::map(Peripheral& device) {
  if (map_finalized_) throw std::logic_error("CortexM4::map after the memory map was completed");
  devices_.push_back(&device);
}

void CortexM4::finalize_memory_map() {
  if (map_finalized_) return;
  map_finalized_ = true;
  // Devices are grouped by the 1 KiB pages they touch (ADC1 and the ADC
  // common registers share one); each group is one MMIO window that
  // dispatches by address.
  std::vector<Peripheral*> sorted = devices_;
  std::sort(sorted.begin(), sorted.end(), [](Peripheral* a, Peripheral* b) { return a->base() < b->base(); });
  std::vector<std::shared_ptr<DeviceGroup>> groups;
  for (std::size_t i = 0; i < sorted.size();) {
    auto group = std::make_shared<DeviceGroup>();
    group->base = sorted[i]->base() / kMmioPage * kMmioPage;
    std::uint32_t end = round_up_page(sorted[i]->base() + sorted[i]->size());
    while (i < sorted.size() && sorted[i]->base() < end) {
      group->devices.push_back(DeviceGroup::Entry{sorted[i]->base(), sorted[i]->size(), sorted[i], this});
      end = std::max(end, round_up_page(sorted[i]->base() + sorted[i]->size()));
      ++i;
    }
    group->end = end;
    groups.push_back(group);
    bindings_.push_back(group);
  }
  // Everything in the peripheral and private-bus ranges that no model
  // decodes reports a guest error (reads as zero). A device outside both
  // ranges gets a window of its own.
  std::vector<bool> placed(groups.size(), false);
  auto add_window = [&](std::uint32_t lo, std::uint32_t hi) {
    // A group across an end of the range widens the window to its pages.
    for (const auto& g : groups)
      if (g->base < hi && g->end > lo) {
        lo = std::min(lo, g->base);
        hi = std::max(hi, g->end);
      }
    auto w = std::make_shared<BusWindow>();
    w->cpu = this;
    w->base = lo;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (placed[i] || groups[i]->base < lo || groups[i]->end > hi) continue;
      w->groups.push_back(groups[i].get());
      placed[i] = true;
    }
    engine_->map_mmio(lo, hi - lo, w.get());
    mmio_ranges_.push_back(MmioRange{lo, hi - lo, w.get()});
    bindings_.push_back(w);
  };
  add_window(kPeripheralBase, kPeripheralEnd);  // includes the peripheral bit-band alias
  add_window(kSramAliasBase, kSramAliasBase + kAliasSize);
  add_window(kPrivateBusBase, kPrivateBusEnd);
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (!placed[i]) {
      auto w = std::make_shared<BusWindow>();
      w->cpu = this;
      w->base = groups[i]->base;
      w->groups.push_back(groups[i].get());
      engine_->map_mmio(groups[i]->base, groups[i]->end - groups[i]->base, w.get());
      mmio_ranges_.push_back(MmioRange{groups[i]->base, groups[i]->end - groups[i]->base, w.get()});
      bindings_.push_back(w);
    }
}

// ---------------------------------------------------------------- memory

bool CortexM4::in_flash_or_sram(std::uint32_t a, std::size_t n) const {
  const auto inside = [&](std::uint32_t base, std::uint32_t size) {
    return a >= base && a - base <= size && n <= size - (a - base);
  };
  return inside(kFlashBase, kFlashSize) || inside(kSramBase, kSramSize) || inside(kBootAlias, kFlashSize);
}

bool CortexM4::read_memory(std::uint32_t a, void* out, std::size_t n) const {
  if (!in_flash_or_sram(a, n)) return false;
  const std::uint8_t* src = a >= kSramBase ? sram_.data() + (a - kSramBase)
                                           : flash_.data() + (a >= kFlashBase ? a - kFlashBase : a);
  std::memcpy(out, src, n);
  return true;
}

bool CortexM4::write_memory(std::uint32_t a, const void* in, std::size_t n) {
  if (!in_flash_or_sram(a, n)) return false;
  std::uint8_t* dst = a >= kSramBase ? sram_.data() + (a - kSramBase)
                                     : flash_.data() + (a >= kFlashBase ? a - kFlashBase : a);
  std::memcpy(dst, in, n);
  ++host_writes_;
  if (a < kSramBase) {
    // Code may have changed: drop translations and cached costs.
    engine_->invalidate_code(kBootAlias, kBootAlias + kFlashSize);
    engine_->invalidate_code(kFlashBase, kFlashBase + kFlashSize);
    ++code_generation_;
  } else if (sram_code_) {
    code_changed(a, a + std::uint32_t(n));
  }
  return true;
}

void CortexM4::clear_memory() {
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  std::fill(sram_.begin(), sram_.end(), 0);
  if (sram_code_) engine_->invalidate_code(kSramBase, kSramBase + kSramSize);
  engine_->invalidate_code(kBootAlias, kBootAlias + kFlashSize);
  engine_->invalidate_code(kFlashBase, kFlashBase + kFlashSize);
  ++code_generation_;
  other_blocks_.clear();
}

void CortexM4::load_image(const ElfImage& image) {
  for (const ElfSegment& seg : image.segments()) {
    if (!in_flash_or_sram(seg.load_address, seg.bytes.size()) ||
        (seg.load_address >= kSramBase && !in_flash_or_sram(seg.load_address, seg.memory_size)))
      throw ElfError("segment at " + hex32(seg.load_address) + " (" + std::to_string(seg.memory_size) +
                     " bytes) lies outside flash (0x08000000, 512 KiB) and SRAM (0x20000000, 128 KiB)");
  }
  clear_memory();
  for (const ElfSegment& seg : image.segments()) {
    // A segment with no file bytes (.bss alone) has no data pointer to copy from.
    if (!seg.bytes.empty()) write_memory(seg.load_address, seg.bytes.data(), seg.bytes.size());
    if (seg.load_address >= kSramBase && seg.memory_size > seg.bytes.size()) {
      const std::vector<std::uint8_t> zeros(seg.memory_size - seg.bytes.size(), 0);
      write_memory(seg.load_address + std::uint32_t(seg.bytes.size()), zeros.data(), zeros.size());
    }
  }
}

std::uint32_t CortexM4::read_word(std::uint32_t a) {
  std::uint32_t v = 0;
  if (!read_memory(a, &v, 4)) v = bus_read(a, 4);
  return v;
}

void CortexM4::write_word(std::uint32_t a, std::uint32_t v) {
  if (!write_memory(a, &v, 4)) bus_write(a, v, 4);
}

// Stacking and unstacking touch SRAM only (checked before). The engines use
// sram_ in place, so a frame is copied directly.
void CortexM4::write_frame(std::uint32_t a, const std::uint32_t* words, std::uint32_t bytes) {
  std::memcpy(sram_.data() + (a - kSramBase), words, bytes);
  if (sram_code_) code_changed(a, a + bytes);
}

void CortexM4::code_changed(std::uint32_t begin, std::uint32_t end) {
  // The engine keeps running what it decoded: drop that and the cached
  // costs of the range.
  engine_->invalidate_code(begin, end);
  ++code_generation_;
}

void CortexM4::read_frame(std::uint32_t a, std::uint32_t* words, std::uint32_t bytes) const {
  std::memcpy(words, sram_.data() + (a - kSramBase), bytes);
}

// ---------------------------------------------------------------- registers

cpu::ArchState CortexM4::arch_state() const {
  apply_boundary();
  cpu::ArchState a = engine_->state();
  if (at_boundary_.boundary) a.r[cpu::ArchState::kPc] = at_boundary_.boundary->address;
  return a;
}

std::uint32_t CortexM4::get_register(Reg r) const {
  apply_boundary();
  if (r == Reg::kPc && at_boundary_.boundary) return at_boundary_.boundary->address;
  return engine_->reg(r);
}

void CortexM4::set_register(Reg r, std::uint32_t v) {
  apply_boundary();
  wreg(r, v);
  // A loop being skipped (this may run in an event between skipped passes)
  // must stop and be verified again: its snapshot no longer holds the
  // registers, and one it never writes may decide when it leaves.
  ++host_writes_;
  loop_reset();
}

PriorityMasks CortexM4::masks() const {
  std::uint32_t primask, faultmask, basepri;
  engine_->read_masks(primask, faultmask, basepri);
  return PriorityMasks{(primask & 1) != 0, (faultmask & 1) != 0, std::uint8_t(basepri)};
}

CoreState CortexM4::state() const {
  const cpu::ArchState a = arch_state();
  CoreState s{};
  for (unsigned i = 0; i < 13; ++i) s.r[i] = a.r[i];
  s.sp = a.r[cpu::ArchState::kSp];
  s.lr = a.r[cpu::ArchState::kLr];
  s.pc = a.r[cpu::ArchState::kPc];
  s.xpsr = a.xpsr;
  s.msp = a.msp;
  s.psp = a.psp;
  s.control = a.control;
  s.primask = a.primask;
  s.basepri = a.basepri;
  s.faultmask = a.faultmask;
  return s;
}

// ---------------------------------------------------------------- reset

void CortexM4::reset() {
  finalize_memory_map();
  scs_.reset();
  dwt_.reset();
  for (unsigned i = 0; i < 13; ++i) wreg(cpu::reg_r(i), 0);
  wreg(Reg::kIpsr, 0);
  wreg(Reg::kControl, 0);
  wreg(Reg::kPrimask, 0);
  wreg(Reg::kBasepri, 0);
  wreg(Reg::kFaultmask, 0);
  wreg(Reg::kPsp, 0);
  for (unsigned i = 0; i < 32; ++i) wreg(cpu::reg_s(i), 0);
  wreg(Reg::kFpscr, 0);
  wreg(Reg::kXpsr, kXpsrThumb);
  engine_->clear_exclusive();
  // The vector table is fetched through the boot alias (BOOT0 low: flash at 0).
  const std::uint32_t initial_sp = read_word(kBootAlias);
  const std::uint32_t reset_vector = read_word(kBootAlias + kVectorBytes);
  wreg(Reg::kMsp, initial_sp & ~3u);
  wreg(Reg::kLr, kResetLr);
  wreg(Reg::kPc, reset_vector & ~1u);
  sleeping_ = locked_up_ = reset_requested_ = false;
  lockup_reason_.clear();
  gate_.prev_valid = false;
  loop_reset();
  activations_.clear();
  if (!(reset_vector & 1)) {
    // EPSR.T clear: the first instruction takes an INVSTATE UsageFault, which
    // escalates to HardFault.
    take_fault(scs_.raise_fault(exception::kUsageFault, fault_status::kInvState, masks()), reset_vector & ~1u,
               "reset vector without the Thumb bit");
  }
}

// ---------------------------------------------------------------- time

void CortexM4::advance_cycles(std::uint64_t n) {
  cycles_ += n;
  sched_.advance_to(sched_.now() + n * cycle_ps_);
}

void CortexM4::retire(std::uint64_t instructions, std::uint64_t cycles) {
  instructions_ += instructions;
  advance_cycles(cycles);
  gate_.cycle_base = cycles_;
}

bool CortexM4::exception_ready() const { return scs_.any_pending() && scs_.exception_to_take(masks()).has_value(); }

void CortexM4::force_gate_call() {
  gate_.cycle_deadline = 0;
  gate_stale_ = true;
}

// The deadline in core cycles of the event or run end at `target`: the
// first block boundary at or after it.
void CortexM4::set_gate_target(Picoseconds target) {
  const Picoseconds now = sched_.now();
  gate_target_ = target;
  gate_now_ = now;
  gate_cycles_ = cycles_;
  gate_stale_ = false;
  if (target <= now || cycle_ps_ == 0) {
    gate_.cycle_deadline = 0;
    return;
  }
  const Picoseconds d = target - now;
  gate_.cycle_deadline = cycles_ + d / cycle_ps_ + (d % cycle_ps_ != 0 ? 1 : 0);
}

// The engine may pass blocks until the next event or the end of the run is
// due, while no exception is ready and no reset requested. The deadline is
// computed again only when its target moved (or time moved other than
// with the core's cycles, which it counts).
void CortexM4::refresh_gate(bool may_be_ready) {
  if (!gate_used_) return;
  update_gate_deadline();
  if (may_be_ready && (reset_requested_ || exception_ready())) force_gate_call();
  update_gate_loop();
}

inline void CortexM4::update_gate_deadline() {
  gate_.cycle_base = cycles_;
  Picoseconds target = run_end_;
  if (const auto next = sched_.next_event_time()) target = std::min(target, *next);
  if (gate_stale_ || target != gate_target_ || sched_.now() - gate_now_ != (cycles_ - gate_cycles_) * cycle_ps_)
    set_gate_target(target);
}

inline void CortexM4::update_gate_loop() {
  gate_.follow_backward = fast_forward_;
  gate_.loop_head = loop_.head;
  gate_.known_head = other_known_head();
  // A clean pass records every block boundary (loop_block); any other
  // pass only sums its blocks' traits.
  const bool records = loop_.clean;
  gate_.pass_blocks_left =
      loop_.head == cpu::BlockGate::kNoLoop || records ? 0 : LoopPass::kMaxBlocks - loop_.blocks;
}

// What loop_block() would have done for the blocks the engine passed; the
// last of them started its cycles before now.
void CortexM4::take_passed_blocks() {
  cpu::BlockGate::Passed& s = gate_.passed;
  if (s.blocks == 0) return;
  loop_.blocks += s.blocks;
  loop_.loads |= s.loads;
  loop_.written |= s.core_writes;
  loop_.last_block_cycles = cycles_ - s.last_cycles - loop_.cycles_at_head;
  if (s.dirty) loop_.clean = false;
  loop_.traced = false;  // the order of what the passed blocks read and write is not known
  s = {};
}

cpu::BlockTraits CortexM4::block_traits(std::uint32_t address, std::uint32_t size) {
  const BlockInfo& b = block_info(address, size);
  return cpu::BlockTraits{b.core_writes, b.loads, b.stores_or_side_effects || b.first_fp_instruction.has_value()};
}

const BlockInfo& CortexM4::analysed_block(std::uint32_t address, std::uint32_t size) {
  BlockInfo** index = nullptr;
  BlockInfo* slot = nullptr;
  if (address >= kFlashBase && address < kFlashBase + kFlashSize) {
    index = &flash_slots_[(address - kFlashBase) / 2];
  } else if (address < kFlashSize) {
    index = &flash_slots_[address / 2];  // boot alias shares the slots (tag checked)
  } else if (address >= kSramBase && address < kSramBase + kSramSize) {
    index = &sram_slots_[(address - kSramBase) / 2];
    sram_code_ = true;
  } else {
    slot = &other_blocks_[(std::uint64_t(address) << 32) | size];
  }
  if (index) {
    if (*index == nullptr) *index = &blocks_.emplace_back();
    slot = *index;
  }
  if (slot->size != size || slot->address != address || slot->generation != code_generation_ ||
      slot->instructions == 0) {
    std::vector<std::uint8_t> code(size, 0);
    read_memory(address, code.data(), size);
    *slot = cycle_model_.analyse(address, code.data(), size);
    slot->generation = code_generation_;
  }
  return *slot;
}

void CortexM4::snapshot_registers(std::uint32_t* out) const {
  // CONTROL, PRIMASK, BASEPRI and FAULTMASK change only through MSR/CPS
  // (side effects, which end the candidate loop) or exception entry and
  // return (which reset it); FP registers only through FP instructions
  // (which end it too). The IT bits are zero at a branch target. The
  // engine's order (R0-R14, APSR) is the bit order of BlockInfo::core_writes.
  engine_->read_core_registers(out);
}

bool CortexM4::registers_match_snapshot(std::uint16_t written) const {
  // Registers the pass did not write hold the values of the last arrival,
  // which the snapshot holds (it is taken whole, and kept only while every
  // arrival matches it): only the written ones are compared.
  std::uint32_t now[kLoopRegisters];
  engine_->read_core_registers(now);
  for (unsigned m = written; m != 0; m &= m - 1) {
    const unsigned i = unsigned(__builtin_ctz(m));
    if (now[i] != loop_.regs[i]) return false;
  }
  return true;
}

std::size_t CortexM4::run_events() {
  const std::size_t n = sched_.run_due();
  events_run_ += n;
  return n;
}

void CortexM4::loop_block(std::uint32_t address, const BlockInfo& b) {
  if (loop_.head == 0xFFFFFFFF) return;
  if (++loop_.blocks > LoopPass::kMaxBlocks) {
    loop_reset();
    return;
  }
  if (instructions_ != loop_.block_end_instructions) loop_.traced = false;
  loop_.block_end_instructions = instructions_ + b.instructions;
  loop_.loads |= b.loads;
  loop_.written |= b.core_writes;
  loop_.last_block_cycles = cycles_ - loop_.cycles_at_head;
  if (b.stores_or_side_effects || b.first_fp_instruction) loop_.clean = false;
  const std::uint32_t sure_before = loop_.sure;
  loop_.reads_first |= b.reads_first & ~loop_.sure;
  loop_.unsure_first |= b.unsure_writes_first & ~loop_.sure;
  loop_.sure |= b.sure_writes;
  // Skipping needs a clean pass (from the snapshot, or a first pass that
  // repeats: first_pass_repeats).
  if (loop_.blocks == 2) loop_.head_reads = loop_.read_count;
  if (loop_.load_accesses != BlockInfo::kUnknownLoads)
    loop_.load_accesses =
        b.load_accesses == BlockInfo::kUnknownLoads ? BlockInfo::kUnknownLoads : loop_.load_accesses + b.load_accesses;
  if (!loop_.clean) return;
  LoopPass::Boundary& at = loop_.boundaries[loop_.blocks - 1];
  at.sure = sure_before;
  at.address = address;
  at.cycles = loop_.last_block_cycles;
  at.instructions = instructions_ - loop_.instructions_at_head;
  at.written = loop_.written;
  // Whole: the registers outside `written` are never read from a boundary.
  engine_->read_core_registers(at.regs);
  // Inside an IT block the core cannot be resumed from the loop registers.
  if (engine_->in_it_block()) loop_.boundaries_usable = false;
}

void CortexM4::read_loop_registers(std::uint16_t mask, std::uint32_t* out) const {
  std::uint32_t all[kLoopRegisters];
  engine_->read_core_registers(all);
  for (unsigned m = mask; m != 0; m &= m - 1) {
    const unsigned i = unsigned(__builtin_ctz(m));
    out[i] = all[i];
  }
}

void CortexM4::apply_boundary() const {
  AtBoundary& a = at_boundary_;
  if (!a.boundary || a.applied) return;
  a.applied = true;
  const LoopPass::Boundary& at = *a.boundary;
  std::uint32_t values[kLoopRegisters];
  for (unsigned m = a.written; m != 0; m &= m - 1) {
    const unsigned i = unsigned(__builtin_ctz(m));
    values[i] = (at.written & (1u << i)) ? at.regs[i] : loop_.regs[i];
  }
  write_loop_registers(a.written, values);
}


CortexM4::Disturbance CortexM4::loop_disturbance(std::uint64_t errors_before, std::uint64_t cycle_ps,
                                                 bool check_reads) const {
  if (errors_.count() != errors_before || reset_requested_ || cycle_ps_ != cycle_ps || loop_.reads_overflow ||
      host_writes_ != loop_.host_writes_at_head || (scs_.any_pending() && scs_.exception_to_take(masks())))
    return Disturbance::kOther;
  return check_reads && !pass_reads_stable() ? Disturbance::kReads : Disturbance::kNone;
}

// The executed pass would meet the next event at one of its own block
// boundaries and run it there. Each boundary of the pass where events fall
// is visited in turn: the core's counts and time are brought there and the
// loop registers set to what the pass holds there, and the events run. If
// they leave the loop as it was (same reads, no exception to take, no
// guest error) the rest of the pass runs as before; otherwise the core
// stays at that boundary and resumes there, exactly where the executed pass
// would have gone on with the changed state. A pass whose tail reads no
// memory goes on as before when only the value its read would return
// changed: the executed pass's first read of it is the next pass's, at the
// head.
CortexM4::Disturbance CortexM4::skip_through_pass(unsigned blocks, std::uint16_t written, std::uint64_t pass_cycles,
                                                  std::uint64_t pass_instructions, const std::uint32_t* first_end,
                                                  const LoopPass::Boundary* boundaries, bool tail_reads_nothing) {
  LoopPass& p = loop_;
  const std::uint32_t head = p.head;  // an event may end the candidate (a host register write)
  const std::uint64_t cycle_ps = cycle_ps_;
  const Picoseconds start = sched_.now();
  std::uint64_t done_cycles = 0, done_instructions = 0;
  const auto move_to = [&](std::uint64_t cycles, std::uint64_t instructions) {
    instructions_ += instructions - done_instructions;
    cycles_ += cycles - done_cycles;
    fast_forwarded_instructions_ += instructions - done_instructions;
    fast_forwarded_cycles_ += cycles - done_cycles;
    done_cycles = cycles;
    done_instructions = instructions;
    sched_.advance_to(start + cycles * cycle_ps);
  };
  bool registers_moved = false;
  unsigned i = 1;
  for (;;) {
    const auto next = sched_.next_event_time();
    while (i < blocks && (!next || start + boundaries[i].cycles * cycle_ps < *next)) ++i;
    if (i == blocks) break;
    const LoopPass::Boundary& at = boundaries[i];
    move_to(at.cycles, at.instructions);
    at_boundary_ = AtBoundary{&at, written, false};
    const std::uint64_t errors_before = errors_.count();
    run_events();
    // A tail that reads nothing goes on whatever the read would return now
    // (the next head tells).
    const Disturbance d = loop_disturbance(errors_before, cycle_ps, !tail_reads_nothing);
    if (d != Disturbance::kNone) apply_boundary();
    registers_moved |= at_boundary_.applied;
    at_boundary_ = AtBoundary{};
    if (d != Disturbance::kNone) {
      resume_at_ = Resume{at.address, head};
      return d;
    }
  }
  if (first_end) {
    // Back at the head, with the registers the pass ends with.
    std::memcpy(p.regs, first_end, sizeof p.regs);
    registers_moved = true;
  }
  // Back at the head, whose registers the snapshot holds.
  if (registers_moved) write_loop_registers(written, p.regs);
  move_to(pass_cycles, pass_instructions);
  const std::uint64_t errors_before = errors_.count();
  run_events();
  return loop_disturbance(errors_before, cycle_ps, true);
}

bool CortexM4::pass_reads_stable() const {
  if (loop_.reads_overflow || host_writes_ != loop_.host_writes_at_head) return false;
  for (unsigned i = 0; i < loop_.read_count; ++i) {
    const LoopPass::Read& r = loop_.reads[i];
    const auto now = r.device->peek(r.offset, r.size);
    if (!now || *now != r.value) return false;
  }
  return true;
}

// Skips the passes that end before the next event (or the end of the run),
// so that the event still lands on the block boundary of the pass where it
// lands without skipping, and goes on across events that change nothing the
// loop reads.
bool CortexM4::skip_passes(std::uint64_t pass_cycles, std::uint64_t pass_instructions, unsigned pass_blocks,
                           std::uint16_t pass_written, const std::uint32_t* first_end,
                           LoopPass::Boundary* boundaries, bool tail_reads_nothing, KnownLoop* known) {
  LoopPass& p = loop_;
  skip_ended_on_reads_ = false;
  const std::uint64_t cycle_ps = cycle_ps_;
  // The first pass is behind: the core stands at the head with the
  // registers it ends with, which later passes start from.
  const auto first_done = [&](bool in_place) {
    if (!first_end) return;
    if (!in_place) {
      std::memcpy(p.regs, first_end, sizeof p.regs);
      write_loop_registers(pass_written, p.regs);
    }
    p.have_snapshot = true;
    p.verified = true;
    p.identical = 1;
    first_end = nullptr;
  };
  while (pass_cycles > 0) {
    const Picoseconds now = sched_.now();
    Picoseconds target = run_end_;
    const auto next = sched_.next_event_time();
    if (next) target = std::min(target, *next);
    const std::uint64_t pass_ps = pass_cycles * cycle_ps;
    std::uint64_t k = 0;
    if (target > now)
      k = (target - now - 1) / pass_ps;
    else if (!first_end)
      break;
    // (The first pass's read may have scheduled an event now: the executed
    // pass meets it at its next boundary.)
    if (k > 0) {
      instructions_ += k * pass_instructions;
      cycles_ += k * pass_cycles;
      fast_forwarded_cycles_ += k * pass_cycles;
      fast_forwarded_instructions_ += k * pass_instructions;
      sched_.advance_to(now + k * pass_ps);
      first_done(false);
    }
    // The next event falls in the coming pass. If it falls after the
    // start of the pass's last block, it runs when the pass is back at
    // its head: skip that pass too, run the events there, and go on
    // skipping if they changed nothing the loop reads and no exception
    // is to be taken. Otherwise the pass executes and meets the event.
    const Picoseconds head = sched_.now() + pass_ps;
    if (!next || *next >= run_end_ || head >= run_end_) break;
    if (*next <= sched_.now() + p.last_block_cycles * cycle_ps) {
      // The event falls before the start of the pass's last block.
      if (!p.boundaries_usable) break;
      // A known pass's boundaries serve in place: only the flags it has not
      // certainly written by each of them change from one start (p.regs)
      // to the next.
      if (known && (!known->based || known->based_apsr != p.regs[15])) {
        rebase_boundary_flags(boundaries, pass_blocks, p.regs[15]);
        known->based = true;
        known->based_apsr = p.regs[15];
      }
      const Disturbance d =
          skip_through_pass(pass_blocks, pass_written, pass_cycles, pass_instructions, first_end, boundaries,
                            tail_reads_nothing);
      if (resume_at_) {
        loop_reset();
        return false;
      }
      first_done(true);  // skip_through_pass put them there
      if (d == Disturbance::kNone) continue;
      skip_ended_on_reads_ = d == Disturbance::kReads;
      break;
    }
    instructions_ += pass_instructions;
    cycles_ += pass_cycles;
    fast_forwarded_cycles_ += pass_cycles;
    fast_forwarded_instructions_ += pass_instructions;
    sched_.advance_to(head);
    first_done(false);
    const std::uint64_t errors_before = errors_.count();
    run_events();
    const Disturbance d = loop_disturbance(errors_before, cycle_ps, true);
    if (d != Disturbance::kNone) {
      skip_ended_on_reads_ = d == Disturbance::kReads;
      break;
    }
  }
  return true;
}

void CortexM4::rebase_boundary_flags(LoopPass::Boundary* boundaries, unsigned blocks, std::uint32_t apsr) {
  for (unsigned i = 1; i < blocks; ++i) {
    LoopPass::Boundary& at = boundaries[i];
    const std::uint32_t flags = at.sure & location_bits::kFlags;
    at.regs[15] = (at.regs[15] & flags) | (apsr & ~flags);
  }
}

void CortexM4::remember_loop(std::uint64_t pass_cycles, std::uint64_t pass_instructions) {
  const LoopPass& p = loop_;
  // The entry of the same start (head, registers read first, device value)
  // if there is one, else a free one, else the one used longest ago.
  const auto same_start = [&](const KnownLoop& k) {
    const LoopPass::Read &a = k.reads[0], &b = p.reads[0];
    return k.valid && k.head == p.head && k.reads_first == p.reads_first &&
           known_registers_match(k, p.regs, code_generation_) && p.read_count == 1 && a.device == b.device &&
           a.offset == b.offset && a.size == b.size && a.value == b.value;
  };
  KnownLoop* slot = nullptr;
  bool head_known = false;
  for (KnownLoop& k : known_) {
    if (k.valid && k.head == p.head && k.generation == code_generation_) head_known = true;
    if (!slot && same_start(k)) slot = &k;
  }
  if (!slot)
    for (KnownLoop& k : known_)
      if (!k.valid || k.generation != code_generation_) {
        slot = &k;
        break;
      }
  if (!slot) {
    slot = &known_[0];
    for (KnownLoop& k : known_)
      if (k.used < slot->used) slot = &k;
  }
  KnownLoop& k = *slot;
  const unsigned head_reads = p.blocks == 1 ? p.read_count : p.head_reads;
  if (p.blocks > KnownLoop::kMaxBlocks || p.read_count != 1 || p.reads_overflow || p.load_accesses != 1 ||
      head_reads != 1) {
    // A loop at another head keeps its entry; this start's is gone.
    if (same_start(k)) k.valid = false;
    return;
  }
  if (!head_known) ++known_loops_remembered_;
  if (!same_start(k)) k.miss = false;
  k.used = ++known_clock_;
  k.valid = true;
  k.head = p.head;
  k.generation = code_generation_;
  k.blocks = p.blocks;
  k.written = p.written;
  k.reads_first = p.reads_first;
  k.sure = p.sure;
  k.cycles = pass_cycles;
  k.instructions = pass_instructions;
  k.last_block_cycles = p.last_block_cycles;
  k.boundaries_usable = p.boundaries_usable;
  std::copy(p.regs, p.regs + kLoopRegisters, k.regs);
  for (unsigned i = 0; i < kLoopRegisters - 1; ++i) {
    k.read_lanes[i] = (p.reads_first >> i & 1) ? ~0u : 0u;
    k.sure_lanes[i] = (p.sure >> i & 1) ? ~0u : 0u;
  }
  k.read_lanes[15] = p.reads_first & location_bits::kFlags;
  k.sure_lanes[15] = p.sure & location_bits::kFlags;
  std::copy(p.reads, p.reads + p.read_count, k.reads);
  k.read_count = p.read_count;
  std::copy(p.boundaries, p.boundaries + p.blocks, k.boundaries);
  k.based = false;
}

namespace {
// Four loop registers at a time (the host's vector registers).
using Lanes = std::uint32_t __attribute__((vector_size(16)));
Lanes lanes_at(const std::uint32_t* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

bool CortexM4::known_registers_match(const KnownLoop& k, const std::uint32_t* now, std::uint32_t generation) {
  if (k.generation != generation) return false;
  Lanes differ = {0, 0, 0, 0};
  for (unsigned i = 0; i < kLoopRegisters; i += 4)
    differ |= (lanes_at(now + i) ^ lanes_at(k.regs + i)) & lanes_at(k.read_lanes + i);
  std::uint64_t halves[2];
  std::memcpy(halves, &differ, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

[[gnu::always_inline]] inline CortexM4::KnownLoop* CortexM4::known_for(std::uint32_t head, const std::uint32_t* now, bool& starts) {
  KnownLoop* found = nullptr;
  starts = false;
  // A known loop makes one device read: the loops of a head with the same
  // registers read the same register, which is peeked once.
  const LoopPass::Read* peeked = nullptr;
  RegisterValue value = std::nullopt;
  for (KnownLoop& k : known_) {
    if (!k.valid || k.head != head || !known_registers_match(k, now, code_generation_)) continue;
    if (!found) found = &k;
    const LoopPass::Read& r = k.reads[0];
    if (!peeked || peeked->device != r.device || peeked->offset != r.offset || peeked->size != r.size) {
      value = r.device->peek(r.offset, r.size);
      peeked = &r;
    }
    if (value && *value == r.value) {
      found = &k;
      starts = true;
      break;
    }
  }
  if (found) found->used = ++known_clock_;
  return found;
}

// Called at the start of block `b` at `head`, reached by a backward branch,
// after the events due at this boundary have run.
void CortexM4::loop_arrive(std::uint32_t head, const BlockInfo& b) {
  LoopPass& p = loop_;
  const bool same_head = p.head == head;
  // The pass ran only the loop's own code: no store, no side effect, no FP,
  // no guest error, no read of a counter that changes with time.
  const bool pass_pure = same_head && p.clean && !pass_time_dependent_read_ &&
                         errors_.count() == p.errors_at_head &&
                         (p.loads || (p.blocks == 1 && b.idempotent_self_loop));
  // Quiet: no event ran, or the events changed nothing the pass read.
  const bool pass_quiet = events_run_ == p.events_at_head || (same_head && pass_reads_stable());
  const std::uint64_t pass_cycles = cycles_ - p.cycles_at_head;
  const std::uint64_t pass_instructions = instructions_ - p.instructions_at_head;
  const unsigned pass_blocks = p.blocks;
  const std::uint16_t pass_written = p.written;
  if (instructions_ != p.block_end_instructions) p.traced = false;  // its last block ran in part
  // Events of this boundary may have made an exception ready: it is
  // taken here, not after skipped passes.
  const auto exception_ready = [&] {
    return reset_requested_ || (scs_.any_pending() && scs_.exception_to_take(masks()));
  };
  bool unrecorded = false;
  if (!same_head || !pass_pure) {
    p.head = head;
    p.identical = 0;
    p.verified = false;
    p.have_snapshot = false;
    std::uint32_t now[kLoopRegisters];
    KnownLoop* known = nullptr;
    bool starts = false;
    if (!breakpoints_set_ && !watchpoints_set_ && known_at(head)) {
      engine_->read_core_registers(now);
      known = known_for(head, now, starts);
    }
    if (known) {
      // The known loop's registers, but its device reads something else:
      // the pass most likely leaves the loop (the flag it waits for is
      // set). It is not recorded: the engine passes its blocks. Every
      // other such pass is recorded, so that a loop that goes on polling
      // with the new value is still proven idle (one pass later).
      unrecorded = !starts && !known->miss;
      known->miss = unrecorded;
      // The pass must be skipped once its read is made: its boundaries
      // usable and its end before the end of the run, so that wherever the
      // next event falls the pass is skipped up to it (skip_passes).
      if (starts && known->boundaries_usable && sched_.now() + known->cycles * cycle_ps_ < run_end_ &&
          !exception_ready()) {
        // The known loop's pass starts here: from these registers it ends
        // with the known pass's values in the locations it writes (all of
        // them certainly) and these in the others.
        KnownLoop& k = *known;
        std::uint32_t end[kLoopRegisters];
        for (unsigned i = 0; i < kLoopRegisters; i += 4) {
          const Lanes sure = lanes_at(k.sure_lanes + i);
          const Lanes merged = (lanes_at(k.regs + i) & sure) | (lanes_at(now + i) & ~sure);
          std::memcpy(end + i, &merged, sizeof merged);
        }
        std::memcpy(p.regs, now, sizeof p.regs);
        // The head block's read, now: the value it returns is the one the
        // peek gave (known_for), its side effects are those of the executed
        // pass.
        const LoopPass::Read& r = k.reads[0];
        const_cast<Peripheral*>(r.device)->read(r.offset, r.size);
        after_device_access();
        p.reads[0] = k.reads[0];  // its one read (remember_loop)
        p.read_count = 1;
        p.reads_overflow = false;
        p.host_writes_at_head = host_writes_;
        p.boundaries_usable = k.boundaries_usable;
        p.last_block_cycles = k.last_block_cycles;
        ++known_pass_starts_;
        if (!skip_passes(k.cycles, k.instructions, k.blocks, k.written, end, k.boundaries, true, &k)) return;
        // Back at the head with the known pass's registers and another
        // device value: the coming pass is taken as one an arrival finds
        // so (above).
        if (skip_ended_on_reads_) {
          unrecorded = !known->miss;
          known->miss = unrecorded;
        }
      }
    }
  } else {
    const bool same = p.have_snapshot && registers_match_snapshot(p.written);
    if (!same) {
      snapshot_registers(p.regs);
      p.have_snapshot = true;
      p.identical = 0;
      p.verified = false;
      // A pass whose values do not depend on what it writes comes back to
      // these registers from here on, as long as what it read reads the
      // same: it counts as one identical pass already.
      if (first_pass_repeats() && pass_reads_stable()) {
        adopt_first_pass_boundaries();
        remember_loop(pass_cycles, pass_instructions);
        p.identical = 1;
        p.verified = true;
      }
    } else if (!pass_quiet) {
      // An event ran during the pass, possibly after the loop's reads: the
      // next pass must come back unchanged again before skipping.
      p.identical = 0;
    } else {
      ++p.identical;
      // Two quiet passes in a row came back to the same state: the loop
      // only polls (and a read with a side effect has had it). After that,
      // one quiet unchanged pass following an event is enough. One pass is
      // enough from the start when every device read of it can be peeked
      // and would return what it returned: the next pass starts from the
      // same registers and memory and reads the same values.
      constexpr unsigned kIdenticalPasses = 2;
      if (!p.verified && (p.identical >= kIdenticalPasses || pass_reads_stable())) p.verified = true;
    }
    if (p.verified && p.identical >= 1 && !exception_ready() &&
        !skip_passes(pass_cycles, pass_instructions, pass_blocks, pass_written, nullptr, p.boundaries, false, nullptr))
      return;
  }
  p.blocks = 1;
  p.clean = !(b.stores_or_side_effects || b.first_fp_instruction || unrecorded);
  p.loads = b.loads;
  p.written = b.core_writes;
  p.cycles_at_head = cycles_;
  p.instructions_at_head = instructions_;
  p.events_at_head = events_run_;
  p.errors_at_head = errors_.count();
  p.host_writes_at_head = host_writes_;
  p.read_count = 0;
  p.reads_overflow = false;
  p.last_block_cycles = 0;
  p.boundaries_usable = true;
  p.traced = true;
  p.reads_first = b.reads_first;
  p.unsure_first = b.unsure_writes_first;
  p.sure = b.sure_writes;
  p.load_accesses = b.load_accesses;
  p.head_reads = 0;
  p.block_end_instructions = instructions_ + b.instructions;
  pass_time_dependent_read_ = false;
}

// The pass just ended ran every block in the core's sight, reads nothing
// it may write before writing it for certain, and writes every location it
// may write for certain first. Then what it computes (values, addresses,
// branches, cycles) depends only on what it does not write and on what it
// reads from memory and devices: the next pass, from the registers it left,
// computes the same and comes back to them.
bool CortexM4::first_pass_repeats() const {
  const LoopPass& p = loop_;
  if (!p.traced || p.unsure_first != 0) return false;
  const std::uint32_t may_write = (p.written & location_bits::kCoreRegisters) |
                                  ((p.written & (1u << 15)) ? location_bits::kFlags : 0);
  return (p.reads_first & may_write) == 0;
}

// The boundaries of a first pass that repeats, as the next pass (from the
// snapshot) would record them: a location holds the value the pass
// computed once the pass has certainly written it, and its snapshot value
// before; the pass writes nothing else first.
void CortexM4::adopt_first_pass_boundaries() {
  LoopPass& p = loop_;
  for (unsigned i = 1; i < p.blocks && i < LoopPass::kMaxBlocks; ++i) {
    LoopPass::Boundary& at = p.boundaries[i];
    const std::uint32_t flags = at.sure & location_bits::kFlags;
    at.written = std::uint16_t((at.sure & location_bits::kCoreRegisters) | (1u << 15));
    at.regs[15] = (at.regs[15] & flags) | (p.regs[15] & ~flags);
  }
}

const BlockInfo& CortexM4::block_start(std::uint32_t address, std::uint32_t size) {
  if (gate_.passed.blocks != 0) take_passed_blocks();
  const BlockInfo& b = block_info(address, size);
  // Taken (not the fall-through) and to an address at or below the block before.
  const bool backward = gate_.prev_valid && address != gate_.prev_end && address <= gate_.prev_address;
  gate_.prev_address = address;
  gate_.prev_end = address + size;
  gate_.prev_valid = true;

  if (const auto next = sched_.next_event_time(); next && *next <= sched_.now()) run_events();
  if (fast_forward_) {
    // The first backward branch picks the candidate head; other backward
    // branches (returns from a called function, inner loops) are ordinary
    // blocks of its pass until the pass grows too long, except one to the
    // head of a known loop, which becomes the candidate at once (the
    // blocking send's TC wait after its last TXE wait).
    if (backward && (address == loop_.head || loop_.head == 0xFFFFFFFF || address == other_known_head()))
      loop_arrive(address, b);
    else
      loop_block(address, b);
    if (resume_at_) {
      // The core now stands at a boundary inside the loop's pass: the block
      // at the head does not run; the engine resumes there, in this run
      // where it can (as run_core would put it there after a stop).
      if (continue_in_run_ && engine_->continues_in_run()) {
        if (reg_pc() == resume_at_->head) wreg(Reg::kPc, resume_at_->address);
        resume_at_.reset();
        if (settle_in_run()) {
          engine_->continue_at_pc();
          return b;
        }
      }
      engine_->request_stop();
      gate_.prev_valid = false;
      return b;
    }
  }
  const bool must_stop =
      sched_.now() >= run_end_ || reset_requested_ || halt_requested_.load(std::memory_order_relaxed);
  // Most calls find neither: one test of each.
  if (must_stop || exception_ready()) {
    // An exception alone is entered here, as run_core would enter it after
    // a stop; the engine goes on at the handler.
    if (!must_stop && continue_in_run_ && engine_->continues_in_run() && settle_in_run()) {
      engine_->continue_at_pc();
      return b;
    }
    engine_->request_stop();
    gate_.prev_valid = false;  // the block does not run now
    refresh_gate();
    return b;
  }
  // No reset is requested and no exception ready: nothing ran since that
  // was asked.
  if (gate_used_) {
    update_gate_deadline();
    update_gate_loop();
  }
  return b;
}

std::uint32_t CortexM4::mmio_read(const Peripheral* device, std::uint32_t offset, unsigned size) {
  return device_read(device, device->base(), device->size(), offset, size);
}

void CortexM4::mmio_write(Peripheral* device, std::uint32_t offset, std::uint32_t value, unsigned size) {
  device_write(device, device->base(), device->size(), offset, value, size);
}

// The guest errors of those accesses, out of line: the common path then
// needs no frame for the message.
std::uint32_t CortexM4::read_beyond(const Peripheral* device, std::uint32_t address) {
  if (loop_.head != LoopPass::kNoHead && is_time_dependent(address)) pass_time_dependent_read_ = true;
  errors_.report(address, std::string("read beyond the registers of ") + device->name());
  return 0;
}

void CortexM4::write_beyond(const Peripheral* device, std::uint32_t address) {
  errors_.report(address, std::string("write beyond the registers of ") + device->name());
}

std::uint32_t CortexM4::unmodelled_read(std::uint32_t address, unsigned size) {
  errors_.report(address, std::to_string(size * 8) + "-bit read of an unmodelled address");
  return 0;
}

void CortexM4::unmodelled_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  errors_.report(address, std::to_string(size * 8) + "-bit write of " + hex32(value) + " to an unmodelled address");
}

// ---------------------------------------------------------------- exceptions

bool CortexM4::stack_frame_ok(std::uint32_t lo, std::uint32_t size) const {
  return lo >= kSramBase && lo - kSramBase <= kSramSize && size <= kSramSize - (lo - kSramBase);
}

bool CortexM4::enter_exception(unsigned exc, std::uint32_t return_address) {
  // The frame's registers in one transfer: the SP in use is the one the
  // frame goes on (MSP in handler mode, else as CONTROL.SPSEL selects).
  cpu::EntryState at;
  engine_->read_entry_state(at);
  const std::uint32_t ipsr = at.xpsr & kXpsrIpsrMask;
  const std::uint32_t control = at.control;
  const bool handler = ipsr != 0;
  const bool use_psp = !handler && (control & kControlSpsel);
  const bool fp_context = (control & kControlFpca) != 0;
  const std::uint32_t sp = at.sp;
  const std::uint32_t frame_bytes = fp_context ? kExtendedFrameBytes : kBasicFrameBytes;
  std::uint32_t frame = sp - frame_bytes;
  std::uint32_t xpsr = at.xpsr;
  if (scs_.stack_align_8() && (frame & 4)) {
    frame &= ~7u;
    xpsr |= kXpsrStackAligned;
  } else {
    xpsr &= ~kXpsrStackAligned;
  }
  // A stacking fault (ARMv7-M B1.5.6, B1.5.15) is a derived BusFault
  // (STKERR): the frame is lost, the entry still completes with SP at the
  // frame address. Entering a configurable exception, the derived fault
  // (HardFault with FORCED while BusFault is disabled) is taken in its place
  // as a late arrival and the original stays pending; entering NMI or
  // HardFault, the error is recorded and the handler runs (a fault inside it
  // then locks up).
  const bool stacked = stack_frame_ok(frame, frame_bytes);
  if (!stacked) {
    const auto derived = scs_.raise_fault(exception::kBusFault, fault_status::kStkErr, masks());
    if (exc != exception::kNmi && exc != exception::kHardFault) {
      if (!derived) {
        lockup("stacking for exception " + std::to_string(exc) + " at SP " + hex32(sp) + " falls outside SRAM");
        return false;
      }
      if (scs_.group_priority_of(*derived) < scs_.group_priority_of(exc)) exc = *derived;
      else scs_.set_pending(*derived);
    }
  } else {
    // Every word of the frame is written: the basic frame's eight, then
    // S0-S15, FPSCR and the reserved word of an extended one.
    std::uint32_t words[26];
    const std::uint32_t basic[8] = {at.frame[0], at.frame[1], at.frame[2], at.frame[3],
                                    at.frame[4], at.frame[5], return_address & ~1u, xpsr};
    std::memcpy(words, basic, sizeof basic);
    if (fp_context) {
      engine_->read_fp_frame(&words[8]);
      words[9 + kFpFrameRegisters] = 0;
      scs_.set_fpcar(frame + kBasicFrameBytes);
    }
    write_frame(frame, words, frame_bytes);
  }

  const std::uint32_t vector_address = scs_.vtor() + exc * kVectorBytes;
  std::uint32_t vector = 0;
  // A table in flash, through the boot alias at 0 or at its own address.
  std::uint32_t flash_offset = vector_address;
  if (vector_address - kFlashBase < kFlashSize) flash_offset -= kFlashBase;
  if (flash_offset <= kFlashSize - kVectorBytes) {
    std::memcpy(&vector, flash_.data() + flash_offset, kVectorBytes);
  } else if (!read_memory(vector_address, &vector, 4)) {
    lockup("vector of exception " + std::to_string(exc) + " at " + hex32(vector_address) + " cannot be read");
    return false;
  }

  std::uint32_t exc_return = kExcReturnFixedBits | (fp_context ? 0 : kExcReturnNoFpFrame);
  if (!handler) exc_return |= kExcReturnThread | (use_psp ? kExcReturnPsp : 0);
  // ExceptionTaken (engine.h, HandlerEntry): from Thread mode on PSP the
  // handler runs on MSP; EPSR.IT clears, so that the handler does not run
  // conditionally (an interrupt may come between the instructions of an IT
  // block).
  engine_->enter_handler(cpu::HandlerEntry{frame, exc, exc_return, vector & ~1u});
  scs_.activate(exc);
  ++taken_[exc];
  timing_enter(exc);
  advance_cycles(cycle_costs::kExceptionEntry + (fp_context ? cycle_costs::kFpFrameExtra : 0));
  if (on_entry_) on_entry_(exc, sched_.now());
  sleeping_ = false;
  loop_reset();
  return true;
}

void CortexM4::timing_enter(unsigned exc) { activations_.push_back(Activation{exc, cycles_, 0}); }

void CortexM4::timing_leave(std::uint64_t end_cycles) {
  if (activations_.empty()) return;
  const Activation a = activations_.back();
  activations_.pop_back();
  const std::uint64_t span = end_cycles - a.start_cycles;
  const std::uint64_t own = span - a.nested_cycles;
  ExceptionTiming& t = timing_[a.exc];
  t.min = t.count == 0 ? own : std::min(t.min, own);
  t.max = std::max(t.max, own);
  t.total += own;
  t.preempted_cycles += a.nested_cycles;
  ++t.count;
  if (!activations_.empty()) activations_.back().nested_cycles += span;
}

void CortexM4::exception_return(std::uint32_t exc_return) {
  const std::uint32_t exc = reg(Reg::kIpsr) & kXpsrIpsrMask;
  const bool valid_form = (exc_return & kExcReturnValidMask) == kExcReturnFixedBits &&
                          ((exc_return & kExcReturnThread) || !(exc_return & kExcReturnPsp));
  if (!valid_form || !scs_.is_active(exc)) {
    take_fault(scs_.raise_fault(exception::kUsageFault, fault_status::kInvPc, masks()), exc_return,
               "exception return with EXC_RETURN " + hex32(exc_return) + " from exception " + std::to_string(exc));
    return;
  }
  scs_.deactivate(exc);
  const bool to_thread = exc_return & kExcReturnThread;
  const bool use_psp = to_thread && (exc_return & kExcReturnPsp);
  const bool fp_frame = !(exc_return & kExcReturnNoFpFrame);

  // Tail-chaining: a pending exception that beats the priority being
  // returned to is entered without unstacking.
  // (Nothing pending, nothing to chain into: the masks are not read.)
  if (const auto next = scs_.any_pending() ? scs_.exception_to_take(masks()) : std::nullopt) {
    std::uint32_t vector = read_word(scs_.vtor() + *next * kVectorBytes);
    static constexpr Reg chain_ids[3] = {Reg::kIpsr, Reg::kLr, Reg::kPc};
    const std::uint32_t chain_vals[3] = {*next, exc_return, vector & ~1u};
    write_registers(chain_ids, chain_vals, 3);
    engine_->clear_exclusive();
    scs_.activate(*next);
    ++taken_[*next];
    timing_leave(cycles_);
    timing_enter(*next);
    advance_cycles(cycle_costs::kTailChain);
    if (on_entry_) on_entry_(*next, sched_.now());
    return;
  }

  const std::uint32_t sp = use_psp ? reg(Reg::kPsp) : reg(Reg::kMsp);
  const std::uint32_t frame_bytes = fp_frame ? kExtendedFrameBytes : kBasicFrameBytes;
  if (!stack_frame_ok(sp, frame_bytes)) {
    lockup("unstacking from SP " + hex32(sp) + " outside SRAM");
    return;
  }
  std::uint32_t words[26];
  read_frame(sp, words, frame_bytes);
  const std::uint32_t new_sp = sp + frame_bytes + ((words[7] & kXpsrStackAligned) ? 4 : 0);
  // PopStack (engine.h, FrameReturn): into Thread mode on PSP, CONTROL.SPSEL
  // switches the SP back to PSP.
  engine_->return_from_exception(cpu::FrameReturn{words, new_sp, to_thread, use_psp, fp_frame});
  advance_cycles(cycle_costs::kExceptionReturn + (fp_frame ? cycle_costs::kFpFrameExtra : 0));
  timing_leave(cycles_);
  loop_reset();
  if (to_thread && scs_.sleep_on_exit()) sleeping_ = true;
}

void CortexM4::take_fault(std::optional<unsigned> target, std::uint32_t fault_pc, const std::string& what) {
  if (!target) {
    lockup(what + " at PC " + hex32(fault_pc) + " while at priority -1 or higher");
    return;
  }
  enter_exception(*target, fault_pc);
}

void CortexM4::lockup(const std::string& why) {
  locked_up_ = true;
  lockup_reason_ = why;
  errors_.report(reg_pc(), "lockup: " + why);
}

void CortexM4::handle_stop(const cpu::StopInfo& st) {
  using cpu::Stop;
  const std::uint32_t pc = reg_pc();
  switch (st.stop) {
    case Stop::kHost:
    case Stop::kInstructionLimit:
      return;
    case Stop::kExceptionReturn:
      exception_return(st.value);
      return;
    case Stop::kSvc: {
      scs_.set_pending(exception::kSvCall);
      const auto exc = scs_.exception_to_take(masks());
      if (exc == exception::kSvCall) {
        enter_exception(exception::kSvCall, pc);
      } else if (!exc || scs_.group_priority_of(*exc) > scs_.group_priority_of(exception::kSvCall)) {
        // SVC cannot be taken at the current priority: escalates.
        scs_.deactivate(exception::kSvCall);
        take_fault(scs_.raise_hard_fault(fault_status::kHfsrForced, masks()), pc, "SVC at too low a priority");
      }
      return;
    }
    case Stop::kBkpt:
      errors_.report(pc, "BKPT instruction without a debugger");
      take_fault(scs_.raise_hard_fault(fault_status::kHfsrDebugEvt, masks()), pc, "breakpoint");
      return;
    case Stop::kWfi:
      sleeping_ = true;
      return;
    case Stop::kUsageFault: {
      const char* what = "usage fault";
      std::string message;
      switch (st.value) {
        case fault_status::kNoCp:
          what = "NOCP usage fault";
          message = "floating-point instruction with CP10/CP11 disabled in CPACR";
          break;
        case fault_status::kUndefInstr:
          what = "undefined instruction";
          message = "undefined instruction at " + hex32(pc);
          break;
        case fault_status::kUnaligned:
          what = "unaligned access";
          message = "unaligned access at PC " + hex32(pc);
          break;
        case fault_status::kDivByZero:
          what = "division by zero";
          message = "division by zero at PC " + hex32(pc);
          break;
        case fault_status::kInvState:
          what = "invalid state";
          message = "instruction in ARM state (EPSR.T clear) at " + hex32(pc);
          break;
        case fault_status::kInvPc:
          what = "invalid PC";
          message = "invalid EXC_RETURN or PC load at " + hex32(pc);
          break;
        default: message = "usage fault at " + hex32(pc); break;
      }
      errors_.report(pc, message);
      take_fault(scs_.raise_fault(exception::kUsageFault, st.value, masks()), pc, what);
      return;
    }
    case Stop::kBusFault:
      errors_.report(st.address, std::string("bus fault: ") + (st.write ? "write to " : "read of ") +
                                     "unmapped or read-only address " + hex32(st.address) + " at PC " + hex32(pc));
      take_fault(scs_.raise_fault(exception::kBusFault, fault_status::kPreciseErr, masks(), st.address), pc,
                 "bus fault");
      return;
    case Stop::kFetchFault:
      errors_.report(st.address, "bus fault: instruction fetch from " + hex32(st.address));
      take_fault(scs_.raise_fault(exception::kBusFault, fault_status::kIbusErr, masks()), st.address,
                 "instruction fetch fault");
      return;
    case Stop::kBreakpoint:
      // An exception ready at this boundary is taken before the instruction
      // begins, so before its breakpoint: the run goes on into the handler
      // and halts here only when it comes back.
      if (exception_ready()) return;
      halt_ = HaltInfo{Halt::kBreakpoint, pc, false};
      return;
    case Stop::kWatchpoint:
      halt_ = HaltInfo{Halt::kWatchpoint, st.address, st.write};
      return;
    case Stop::kError:
      lockup(st.message);
      return;
  }
}

void CortexM4::sleep_until_wake(Picoseconds end) {
  while (sleeping_ && sched_.now() < end) {
    if (scs_.wakes_from_sleep(masks())) {
      sleeping_ = false;
      return;
    }
    Picoseconds target = end;
    if (const auto next = sched_.next_event_time()) target = std::min(target, std::max(*next, sched_.now()));
    const Picoseconds before = sched_.now();
    // Whole clock cycles, so that the core stays on its clock grid.
    const std::uint64_t n = cycle_ps_ ? (target - before + cycle_ps_ - 1) / cycle_ps_ : 0;
    const Picoseconds wake = before + n * cycle_ps_;
    events_run_ += sched_.run_until(target);
    sched_.advance_to(wake);
    cycles_ += n;
    sleep_cycles_ += n;
    run_events();
  }
  if (sleeping_ && scs_.wakes_from_sleep(masks())) sleeping_ = false;
}

void CortexM4::run_until(Picoseconds end) { run_core(end, 0); }

// From an engine callback that moved the core (an exception entered at a
// block boundary, an exception return): what run_core does before it runs
// the engine again, as far as it can be done inside the run. True: the
// engine goes on at the PC. False: the engine must stop; run_core then
// takes over from the same state (what it does first has been done here:
// the events due have run).
bool CortexM4::settle_in_run() {
  for (;;) {
    if (locked_up_ || sched_.now() >= run_end_) return false;
    gate_.attention.store(false);  // as run_core: before the request is looked at
    if (halt_requested_.load() || reset_requested_) return false;
    run_events();
    if (sleeping_) return false;
    const auto exc = scs_.any_pending() ? scs_.exception_to_take(masks()) : std::nullopt;
    if (!exc) break;
    enter_exception(*exc, reg_pc());
  }
  // A breakpoint where the core put the PC halts the run: run_core stops
  // there before the engine runs it.
  if (breakpoints_set_ && at_breakpoint(reg_pc())) return false;
  gate_.prev_valid = false;
  loop_reset();
  // No exception is ready (just asked, with no event run since).
  refresh_gate(reset_requested_);
  return true;
}

bool CortexM4::exception_return_in_run(std::uint32_t exc_return) {
  if (!continue_in_run_) return false;
  exception_return(exc_return);
  if (!settle_in_run()) engine_->request_stop();
  return true;
}

CortexM4::HaltInfo CortexM4::step() {
  run_core(std::numeric_limits<Picoseconds>::max(), 1);
  if (halt_.why == Halt::kNone) halt_.why = Halt::kStep;
  return halt_;
}

void CortexM4::run_core(Picoseconds end, std::uint64_t max_instructions) {
  finalize_memory_map();
  run_end_ = end;
  halt_ = HaltInfo{};
  const std::uint64_t instructions_at_start = instructions_;
  // Only the instruction the run resumes at may execute at a breakpoint,
  // and only before anything else moved the PC.
  const std::uint32_t resumed_at = reg_pc();
  bool resuming = true;
  while (!locked_up_ && sched_.now() < end) {
    gate_.attention.store(false);  // before the request is taken: a later one sets it again
    if (halt_requested_.load() && halt_requested_.exchange(false)) {
      halt_ = HaltInfo{Halt::kRequested, reg_pc(), false};
      break;
    }
    if (reset_requested_) {
      ++system_resets_;
      if (on_system_reset_) on_system_reset_();
      reset();
      continue;
    }
    run_events();
    if (sleeping_) {
      sleep_until_wake(end);
      if (sleeping_) break;
    }
    if (const auto exc = scs_.any_pending() ? scs_.exception_to_take(masks()) : std::nullopt) {
      enter_exception(*exc, reg_pc());
      resuming = false;
      if (max_instructions) break;  // a step ends at the handler's first instruction
      continue;
    }
    if (at_breakpoint(reg_pc()) && !(resuming && reg_pc() == resumed_at)) {
      halt_ = HaltInfo{Halt::kBreakpoint, reg_pc(), false};
      break;
    }
    resuming = false;
    gate_.prev_valid = false;
    loop_reset();
    std::uint64_t limit = 0;
    if (max_instructions) {
      const std::uint64_t done = instructions_ - instructions_at_start;
      if (done >= max_instructions) break;
      limit = max_instructions - done;
    }
    refresh_gate();
    ++engine_runs_;
    const cpu::StopInfo st = engine_->run(*this, limit);
    if (resume_at_) {
      // Unless an event moved the PC itself.
      if (st.stop == cpu::Stop::kHost && reg_pc() == resume_at_->head) wreg(Reg::kPc, resume_at_->address);
      resume_at_.reset();
    }
    handle_stop(st);
    if (halt_.why != Halt::kNone || st.stop == cpu::Stop::kInstructionLimit) break;
    if (max_instructions && instructions_ - instructions_at_start >= max_instructions) break;
  }
}

// ---------------------------------------------------------------- bit-band

// A data access from the core outside the engine (vector reads, bit-band
// read-modify-write): flash and SRAM directly, devices through their range.
std::uint32_t CortexM4::bus_read(std::uint32_t address, unsigned size) {
  std::uint32_t v = 0;
  if (read_memory(address, &v, size)) return v;
  for (const MmioRange& r : mmio_ranges_)
    if (address - r.base < r.size) return r.handler->mmio_read(address, size);
  errors_.report(address, std::to_string(size * 8) + "-bit read of an unmapped address");
  return 0;
}

void CortexM4::bus_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  if (address >= kSramBase && address - kSramBase < kSramSize && size <= kSramSize - (address - kSramBase)) {
    std::memcpy(sram_.data() + (address - kSramBase), &value, size);
    if (sram_code_) code_changed(address, address + size);
    return;
  }
  for (const MmioRange& r : mmio_ranges_)
    if (address - r.base < r.size) return r.handler->mmio_write(address, value, size);
  errors_.report(address, std::to_string(size * 8) + "-bit write of " + hex32(value) + " to an unmapped address");
}

namespace {
// The bit-band word at `alias` (Cortex-M4 TRM 3.7): bit `bit` of the access
// of `size` bytes at `target` in the bit-band region.
struct BitBandTarget {
  std::uint32_t target;
  unsigned bit;
};
BitBandTarget bitband_target(std::uint32_t alias, unsigned size) {
  const bool sram = alias - kSramAliasBase < kAliasSize;
  const std::uint32_t offset = alias - (sram ? kSramAliasBase : kPeripheralAliasBase);
  const std::uint32_t byte = (sram ? kSramBitBandBase : kPeripheralBitBandBase) + offset / 32;
  const std::uint32_t target = byte & ~(size - 1);
  return BitBandTarget{target, unsigned((byte - target) * 8 + (offset / 4) % 8)};
}
}  // namespace

std::uint32_t CortexM4::bitband_read(std::uint32_t alias, unsigned size) {
  const BitBandTarget t = bitband_target(alias, size);
  return (bus_read(t.target, size) >> t.bit) & 1u;
}

void CortexM4::bitband_write(std::uint32_t alias, std::uint32_t value, unsigned size) {
  // A locked read-modify-write of the containing byte, halfword or word.
  const BitBandTarget t = bitband_target(alias, size);
  const std::uint32_t old = bus_read(t.target, size);
  bus_write(t.target, (old & ~(1u << t.bit)) | ((value & 1u) << t.bit), size);
}

}  // namespace vboard
