// The lockstep engine: the native engine runs the board one instruction at a
// time, and Unicorn (the reference stepper, over its own copy of memory) runs
// each instruction beside it. After every instruction the two are compared:
// r0-r15, xPSR, the special registers, s0-s31, FPSCR, how the instruction
// ended and every memory write (device writes one by one, RAM writes by the
// bytes they leave in the board's memory). Device reads happen once, on the
// native side; the reference is given the same values in the same order.
//
// Where Unicorn departs from the pseudocode, its answer is corrected first
// (correct_to_pseudocode). Memory the board writes behind the engines
// (stacking, pokes, flash programming) is copied to the reference before
// each run, and the reference takes the native state whenever the board has
// written registers (exception entry and return, a debugger).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstring>
#include <sstream>

#include "vboard/cpu/engine.h"
#include "vboard/cpu/reference_stepper.h"
#include "vboard/cycle_model.h"
#include "vboard/hex.h"
#include "vboard/system_control.h"

namespace vboard::cpu {

std::unique_ptr<ExecutionEngine> make_native_engine();

namespace {

class LockstepEngine;

struct Access {
  std::uint32_t address;
  unsigned size;
  std::uint32_t value;
};

// A device range seen by the native engine: forwards to the board's handler
// and records what the instruction did.
class RecordingMmio : public MmioHandler {
 public:
  RecordingMmio(MmioHandler* inner, std::vector<Access>& reads, std::vector<Access>& writes)
      : inner_(inner), reads_(reads), writes_(writes) {}
  std::uint32_t mmio_read(std::uint32_t address, unsigned size) override {
    const std::uint32_t v = inner_->mmio_read(address, size);
    reads_.push_back(Access{address, size, v});
    return v;
  }
  void mmio_write(std::uint32_t address, std::uint32_t value, unsigned size) override {
    writes_.push_back(Access{address, size, value});
    inner_->mmio_write(address, value, size);
  }
  // The inner handler's port, recorded as its accesses are: the native
  // engine's way to a port is checked too.
  bool port(std::uint32_t address, MmioPort& out) override {
    MmioPort inner;
    if (!inner_->port(address, inner)) return false;
    ports_.push_back(std::make_unique<Recorded>(Recorded{this, inner}));
    out = inner;
    out.context = ports_.back().get();
    out.read = [](void* context, std::uint32_t offset, unsigned size) {
      const auto* p = static_cast<const Recorded*>(context);
      const std::uint32_t v = p->inner.read(p->inner.context, offset, size);
      p->self->reads_.push_back(Access{p->inner.base + offset, size, v});
      return v;
    };
    out.write = [](void* context, std::uint32_t offset, std::uint32_t value, unsigned size) {
      const auto* p = static_cast<const Recorded*>(context);
      p->self->writes_.push_back(Access{p->inner.base + offset, size, value});
      p->inner.write(p->inner.context, offset, value, size);
    };
    return true;
  }

 private:
  MmioHandler* inner_;
  std::vector<Access>& reads_;
  std::vector<Access>& writes_;
  struct Recorded {
    RecordingMmio* self;
    MmioPort inner;
  };
  std::vector<std::unique_ptr<Recorded>> ports_;
};

// The board's host, counting what the native engine retires and telling
// the lockstep engine when the board's work at a block start is done.
class CountingHost : public EngineHost {
 public:
  EngineHost* inner = nullptr;
  std::function<void()> after_block_start;
  std::uint64_t retired = 0;
  const BlockInfo& block_start(std::uint32_t address, std::uint32_t size) override {
    const BlockInfo& info = inner->block_start(address, size);
    after_block_start();
    return info;
  }
  void retire(std::uint64_t instructions, std::uint64_t cycles) override {
    retired += instructions;
    inner->retire(instructions, cycles);
  }
  BlockGate* block_gate() override { return inner->block_gate(); }
  BlockTraits block_traits(std::uint32_t address, std::uint32_t size) override {
    return inner->block_traits(address, size);
  }
  bool fp_access_enabled() const override { return inner->fp_access_enabled(); }
  bool fp_automatic_preservation() const override { return inner->fp_automatic_preservation(); }
  std::uint32_t fp_default_status() const override { return inner->fp_default_status(); }
  bool unaligned_trap() const override { return inner->unaligned_trap(); }
  bool divide_by_zero_trap() const override { return inner->divide_by_zero_trap(); }
};


class LockstepEngine final : public ExecutionEngine {
 public:
  explicit LockstepEngine(std::unique_ptr<ExecutionEngine> tested) : native_(std::move(tested)) {
    // The board's events at a block start may write registers (a debugger,
    // a test): the instruction then starts from that state, on both sides.
    host_.after_block_start = [this] {
      if (!state_synced_) {
        before_ = native_->state();
        reference_.set_state(before_);
        state_synced_ = true;
      }
    };
  }
  const char* name() const override { return "lockstep"; }
  bool exact_cycles() const override { return native_->exact_cycles(); }

  void map_memory(std::uint32_t base, std::uint32_t size, std::uint8_t* data, bool writable) override {
    native_->map_memory(base, size, data, writable);
    regions_.push_back(Region{base, size, data, writable});
    reference_.map_ram(base, size, writable);
    memory_synced_ = false;
  }
  void map_mmio(std::uint32_t base, std::uint32_t size, MmioHandler* handler) override {
    devices_.push_back(std::make_unique<RecordingMmio>(handler, mmio_reads_, mmio_writes_));
    native_->map_mmio(base, size, devices_.back().get());
    mmio_ranges_.push_back({base, size});
    reference_.map_mmio(base, size, [this](std::uint32_t address, unsigned n) { return replay_read(address, n); });
  }
  void invalidate_code(std::uint32_t begin, std::uint32_t end) override {
    native_->invalidate_code(begin, end);
    for (const Region& r : regions_)
      if (begin < r.base + r.size && end > r.base) {
        const std::uint32_t lo = std::max(begin, r.base), hi = std::min(end, r.base + r.size);
        reference_.sync_memory(lo, r.data + (lo - r.base), hi - lo);
      }
  }

  std::uint32_t reg(Reg r) const override { return native_->reg(r); }
  void set_reg(Reg r, std::uint32_t value) override {
    native_->set_reg(r, value);
    state_synced_ = false;
  }
  void read_regs(const Reg* ids, std::uint32_t* out, unsigned n) const override { native_->read_regs(ids, out, n); }
  void write_regs(const Reg* ids, const std::uint32_t* in, unsigned n) override {
    native_->write_regs(ids, in, n);
    state_synced_ = false;
  }
  void clear_exclusive() override {
    native_->clear_exclusive();
    reference_.clear_exclusive();
  }

  StopInfo run(EngineHost& host, std::uint64_t max_instructions) override;
  void request_stop() override {
    stop_requested_ = true;
    native_->request_stop();
  }
  void set_stop_address(std::uint32_t address) override { native_->set_stop_address(address); }
  // Breakpoints are the lockstep engine's own: the native engine, run one
  // instruction at a time, would take every instruction as the first of a
  // run (which a breakpoint does not stop).
  void set_breakpoints(const std::vector<std::uint32_t>& a) override {
    breakpoints_.clear();
    for (std::uint32_t x : a) breakpoints_.push_back(x & ~1u);
  }
  void set_watchpoints(const std::vector<Watchpoint>& w) override { native_->set_watchpoints(w); }

  std::uint32_t replay_read(std::uint32_t address, unsigned size) {
    if (replay_index_ < mmio_reads_.size()) {
      const Access& a = mmio_reads_[replay_index_++];
      if (a.address == address && a.size == size) return a.value;
      replay_error_ = "the reference read " + std::to_string(size) + " bytes at " + hex32(address) +
                      " where the native engine read " + std::to_string(a.size) + " at " + hex32(a.address);
      return a.value;
    }
    replay_error_ = "the reference read " + std::to_string(size) + " bytes at " + hex32(address) +
                    ", which the native engine did not read";
    return 0;
  }

 private:
  struct Region {
    std::uint32_t base, size;
    std::uint8_t* data;
    bool writable;
  };
  bool in_mmio(std::uint32_t a) const {
    for (const auto& [base, size] : mmio_ranges_)
      if (a - base < size) return true;
    return false;
  }
  bool board_bytes(std::uint32_t a, unsigned n, std::uint32_t& value) const {
    for (const Region& r : regions_)
      if (a >= r.base && a - r.base + n <= r.size) {
        value = 0;
        for (unsigned i = 0; i < n; ++i) value |= std::uint32_t(r.data[a - r.base + i]) << (8 * i);
        return true;
      }
    return false;
  }
  FetchHalfword fetch() const {
    return [this](std::uint32_t a, std::uint16_t& hw) {
      std::uint32_t v;
      if (!board_bytes(a, 2, v)) return false;
      hw = std::uint16_t(v);
      return true;
    };
  }
  void sync_before_run();
  StepOutcome outcome_of(const StopInfo& st, std::uint32_t start_pc, ArchState& state) const;
  std::string check_step(const ArchState& before, const StopInfo& st);

  std::unique_ptr<ExecutionEngine> native_;
  ReferenceStepper reference_;
  std::vector<Region> regions_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> mmio_ranges_;
  std::vector<std::unique_ptr<RecordingMmio>> devices_;
  std::vector<Access> mmio_reads_, mmio_writes_;
  std::size_t replay_index_ = 0;
  std::string replay_error_;
  CountingHost host_;
  bool memory_synced_ = false, state_synced_ = false, stop_requested_ = false;
  std::string divergence_;
  std::uint64_t steps_ = 0;
  ArchState before_;  // the state the instruction being checked starts from
  std::vector<std::uint32_t> breakpoints_;
};

void LockstepEngine::sync_before_run() {
  // The board writes RAM behind the engines (stacking, pokes) and programs
  // flash through invalidate_code: bring the reference's copy up to date.
  for (const Region& r : regions_)
    if (r.writable || !memory_synced_) reference_.sync_memory(r.base, r.data, r.size);
  memory_synced_ = true;
  if (!state_synced_) {
    reference_.set_state(native_->state());
    state_synced_ = true;
  }
}

StepOutcome LockstepEngine::outcome_of(const StopInfo& st, std::uint32_t start_pc, ArchState& state) const {
  switch (st.stop) {
    case Stop::kSvc: return StepOutcome::kSupervisorCall;
    case Stop::kBkpt: return StepOutcome::kBreakpoint;
    case Stop::kExceptionReturn:
      state.r[ArchState::kPc] = st.value & ~1u;
      return StepOutcome::kExceptionReturn;
    case Stop::kUsageFault:
      if (state.r[ArchState::kPc] != start_pc) {
        // A branch to an even address completed; the next instruction's
        // INVSTATE comes at once.
        if (st.value & fault_status::kInvState) state.xpsr &= ~xpsr_bits::kThumb;
        return StepOutcome::kCompleted;
      }
      return st.value & fault_status::kInvState    ? StepOutcome::kInvalidState
             : st.value & fault_status::kUnaligned ? StepOutcome::kUnaligned
             : st.value & fault_status::kDivByZero ? StepOutcome::kDivideByZero
             : st.value & fault_status::kNoCp      ? StepOutcome::kNoCoprocessor
                                                   : StepOutcome::kUndefined;
    case Stop::kBusFault: return StepOutcome::kBusFault;
    case Stop::kFetchFault: return st.address == start_pc ? StepOutcome::kPrefetchAbort : StepOutcome::kCompleted;
    default: return StepOutcome::kCompleted;
  }
}

std::string LockstepEngine::check_step(const ArchState& before, const StopInfo& st) {
  replay_index_ = 0;
  replay_error_.clear();
  StepResult ref = reference_.step();
  // The board may have written RAM during the run (a poke at a block
  // boundary): if the reference read bytes that differ from the board's,
  // bring those pages over and step again from the same state.
  bool stale = false;
  for (const MemoryRead& r : ref.reads) {
    std::uint32_t board = 0, mine = 0;
    if (in_mmio(r.address) || r.size > 4 || !board_bytes(r.address, r.size, board)) continue;
    if (reference_.read_memory(r.address, &mine, r.size) && mine != board) {
      stale = true;
      for (const Region& g : regions_)
        if (r.address >= g.base && r.address - g.base < g.size) {
          const std::uint32_t page = (r.address - g.base) & ~(ReferenceStepper::kPage - 1);
          reference_.sync_memory(g.base + page, g.data + page, std::min(g.size - page, 2 * ReferenceStepper::kPage));
        }
    }
  }
  if (stale) {
    reference_.set_state(before);
    replay_index_ = 0;
    replay_error_.clear();
    ref = reference_.step();
  }
  // A corrected answer is not Unicorn's own state: it takes the native
  // state (equal to the corrected one) before the next instruction.
  if (correct_to_pseudocode(fetch(), before, ref)) state_synced_ = false;
  // WFI: Unicorn leaves its translated code at the hint; the native engine
  // reports it after the instruction.
  StepResult got;
  got.state = native_->state();
  got.outcome = outcome_of(st, before.r[ArchState::kPc] & ~1u, got.state);
  // The writes as the board saw them: RAM by its bytes after the step,
  // device writes as the native engine made them.
  std::size_t device = 0;
  for (const MemoryWrite& w : ref.writes) {
    if (in_mmio(w.address)) {
      if (device < mmio_writes_.size()) {
        const Access& a = mmio_writes_[device++];
        got.writes.push_back(MemoryWrite{a.address, a.size, a.value});
      }
      continue;
    }
    std::uint32_t v = 0;
    if (board_bytes(w.address, w.size, v)) got.writes.push_back(MemoryWrite{w.address, w.size, v});
  }
  for (; device < mmio_writes_.size(); ++device)
    got.writes.push_back(MemoryWrite{mmio_writes_[device].address, mmio_writes_[device].size, mmio_writes_[device].value});

  // Traps the board configures and Unicorn cannot see (it has no CPACR or
  // CCR): the native engine's fault stands where the reference completed.
  const bool board_trap = ref.outcome == StepOutcome::kCompleted &&
                          ((got.outcome == StepOutcome::kNoCoprocessor && !host_.fp_access_enabled()) ||
                           (got.outcome == StepOutcome::kDivideByZero && host_.divide_by_zero_trap()) ||
                           (got.outcome == StepOutcome::kUnaligned && host_.unaligned_trap()));
  if (board_trap) {
    state_synced_ = false;
    return "";
  }
  std::string diff = compare_results(ref, got);
  if (!replay_error_.empty()) diff += "  " + replay_error_ + "\n";
  if (replay_index_ != mmio_reads_.size() && ref.outcome == StepOutcome::kCompleted)
    diff += "  the native engine made " + std::to_string(mmio_reads_.size()) + " device reads, the reference " +
            std::to_string(replay_index_) + "\n";
  if (diff.empty()) {
    // The reference continues from the native state (its own after a fault).
    if (ref.outcome != StepOutcome::kCompleted) state_synced_ = false;
    return "";
  }
  std::ostringstream o;
  o << "lockstep: the native engine and the reference diverge at instruction " << steps_ << "\n"
    << disassemble(fetch(), before.r[ArchState::kPc], 1) << diff << " state before:\n"
    << describe(before) << " reference after (" << to_string(ref.outcome) << "):\n"
    << describe(ref.state) << "  writes:\n" << describe_writes(ref.writes) << " native after ("
    << to_string(got.outcome) << "):\n" << describe(got.state) << "  writes:\n" << describe_writes(got.writes);
  return o.str();
}

StopInfo LockstepEngine::run(EngineHost& host, std::uint64_t max_instructions) {
  host_.inner = &host;
  stop_requested_ = false;
  if (!divergence_.empty()) {
    StopInfo s;
    s.stop = Stop::kError;
    s.message = divergence_;
    return s;
  }
  std::uint64_t done = 0;
  sync_before_run();
  for (bool first = true;; first = false) {
    if (!first && !breakpoints_.empty()) {
      const std::uint32_t pc = native_->reg(Reg::kPc) & ~1u;
      if (std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end()) {
        StopInfo s;
        s.stop = Stop::kBreakpoint;
        return s;
      }
    }
    if (!state_synced_) {
      reference_.set_state(native_->state());
      state_synced_ = true;
    }
    before_ = native_->state();
    mmio_reads_.clear();
    mmio_writes_.clear();
    host_.retired = 0;
    const StopInfo st = native_->run(host_, 1);
    // An instruction ran unless the host stopped the engine before it or it
    // stopped at a breakpoint; a faulting instruction is compared too.
    const bool executed = host_.retired > 0 || st.stop == Stop::kUsageFault || st.stop == Stop::kBusFault ||
                          st.stop == Stop::kFetchFault || st.stop == Stop::kBkpt;
    if (executed) {
      ++steps_;
      divergence_ = check_step(before_, st);
      if (!divergence_.empty()) {
        std::fputs(divergence_.c_str(), stderr);
        StopInfo s;
        s.stop = Stop::kError;
        s.message = divergence_;
        return s;
      }
      ++done;
    }
    if (st.stop != Stop::kInstructionLimit) {
      if (st.stop != Stop::kHost || !executed || stop_requested_) return st;
    }
    if (stop_requested_) {
      StopInfo s;
      s.stop = Stop::kHost;
      return s;
    }
    if (max_instructions && done >= max_instructions) {
      StopInfo s;
      s.stop = Stop::kInstructionLimit;
      return s;
    }
  }
}

}  // namespace

std::unique_ptr<ExecutionEngine> make_lockstep_engine(std::unique_ptr<ExecutionEngine> tested) {
  return std::make_unique<LockstepEngine>(std::move(tested));
}
std::unique_ptr<ExecutionEngine> make_lockstep_engine() { return make_lockstep_engine(make_native_engine()); }

}  // namespace vboard::cpu
