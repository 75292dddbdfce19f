#pragma once
// The Cortex-M4F core of the board: an execution engine (vboard/cpu/engine.h:
// native or Unicorn) runs the instructions; this class owns the memory map (flash with its boot alias at 0, SRAM, every
// peripheral's MMIO window, guest errors for the rest of the peripheral and
// private peripheral bus space), the exception model (entry, return,
// tail-chaining, faults and their escalation, lockup), the cycle model that
// drives the board's scheduler, WFI and the fast-forwarding of idle loops.
//
// Time: the scheduler is the board's one clock. At each block boundary the
// engine retires the work of the block that has just run (exact cycles per
// instruction on the native engine, the block's table cost on Unicorn); the
// core runs the events that are due (they change model state only). An
// exception that becomes ready is entered at that boundary; the native
// engine goes on at the handler, and hands its EXC_RETURN branch to the
// core and goes on where the return leaves it (Unicorn stops for both and
// is run again). The engine stops when the run must end. A device access
// inside a block sees the time at the start of that block.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <atomic>

#include "vboard/board_services.h"
#include "vboard/cpu/engine.h"
#include "vboard/cycle_model.h"
#include "vboard/elf_image.h"
#include "vboard/system_control.h"

namespace vboard {

namespace memory_map {
inline constexpr std::uint32_t kBootAlias = 0x00000000;
inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 512 * 1024;
inline constexpr std::uint32_t kSramBase = 0x20000000;
inline constexpr std::uint32_t kSramSize = 128 * 1024;
inline constexpr std::uint32_t kPeripheralBase = 0x40000000;
inline constexpr std::uint32_t kPeripheralEnd = 0x60000000;
inline constexpr std::uint32_t kPrivateBusBase = 0xE0000000;
inline constexpr std::uint32_t kPrivateBusEnd = 0xE0100000;
// Bit-band regions and their aliases (Cortex-M4 TRM 3.7): each bit of the
// first 1 MiB of SRAM and of the peripherals is a word of the alias.
inline constexpr std::uint32_t kSramBitBandBase = 0x20000000;
inline constexpr std::uint32_t kSramAliasBase = 0x22000000;
inline constexpr std::uint32_t kPeripheralBitBandBase = 0x40000000;
inline constexpr std::uint32_t kPeripheralAliasBase = 0x42000000;
inline constexpr std::uint32_t kAliasSize = 0x02000000;
inline constexpr std::uint32_t kMmioPage = 1024;
}  // namespace memory_map

// Core registers, by Armv7-M name.
struct CoreState {
  std::uint32_t r[13];
  std::uint32_t sp, lr, pc, xpsr, msp, psp, control;
  std::uint32_t primask, basepri, faultmask;
  std::uint32_t ipsr() const { return xpsr & 0x1FF; }
};

class CortexM4 : private cpu::EngineHost {
 public:
  CortexM4(Scheduler& sched, GuestErrors& errors, cpu::EngineKind engine = cpu::default_engine_kind());
  ~CortexM4();
  CortexM4(const CortexM4&) = delete;
  CortexM4& operator=(const CortexM4&) = delete;

  // The HCLK the core runs at (16 MHz until a tree is attached).
  void attach_clock_tree(ClockTree* clocks);
  // Maps a device model at its base (before the first reset or run).
  void map(Peripheral& device);
  // Reads of this address change with time alone (no event marks the
  // change), so a loop polling it is never fast-forwarded.
  void mark_time_dependent(std::uint32_t address) {
    if (std::find(time_dependent_.begin(), time_dependent_.end(), address) == time_dependent_.end())
      time_dependent_.push_back(address);
    time_dependent_filter_ |= std::uint64_t(1) << time_dependent_bit(address);
  }
  // Idle loops (a short cycle of blocks that polls memory and comes back to
  // its head with the same registers, storing nothing) skip in whole passes
  // to the block boundary before the next event. On by default; the result
  // (time of exit, cycles and instructions counted) is the same either way.
  void set_fast_forward(bool on) { fast_forward_ = on; }
  bool fast_forward() const { return fast_forward_; }
  std::uint64_t fast_forwarded_cycles() const { return fast_forwarded_cycles_; }
  // The engine runs the blocks the core need not see without calling it
  // (cpu::BlockGate: before the next event or the end of the run, inside a
  // pass of a candidate idle loop) and hands their work over in one. On by
  // default; off, the engine calls the core at every block. The run is the
  // same either way.
  void set_block_gate(bool on) {
    block_gate_ = on;
    if (!on) gate_used_ = false;
  }
  // An engine that can (the native one, in a run without an instruction
  // limit) goes on in its run where the core moves it: an exception entered
  // at the block boundary where it becomes ready, an exception return at
  // the EXC_RETURN branch, the resumption at a boundary inside a skipped
  // idle loop's pass. The others stop and are run again. On by default; the
  // run is the same either way.
  void set_continue_in_run(bool on) { continue_in_run_ = on; }
  // Arrivals at a loop head from which a pass already proven idle was
  // skipped without running it first (see KnownLoop).
  std::uint64_t known_pass_starts() const { return known_pass_starts_; }
  // Loops remembered so at a head for which the core held none (a loop it
  // remembered and then forgot for another counts again).
  std::uint64_t known_loops_remembered() const { return known_loops_remembered_; }
  // Instructions of the skipped passes (counted in instructions() too).
  std::uint64_t fast_forwarded_instructions() const { return fast_forwarded_instructions_; }
  // Runs of the engine so far: each ended in a stop (an exception entry or
  // return through a stop, a skipped loop left inside its pass, the end of
  // run_until(), a fault, ...).
  std::uint64_t engine_runs() const { return engine_runs_; }
  // Scheduled events run so far (device model actions, pokes, ...).
  std::uint64_t events_run() const { return events_run_; }

  SystemControlSpace& scs() { return scs_; }
  const SystemControlSpace& scs() const { return scs_; }
  InterruptController& interrupts() { return scs_; }
  DataWatchpointTrace& dwt() { return dwt_; }

  // Host access to guest memory (flash, SRAM); false if outside them.
  bool read_memory(std::uint32_t address, void* out, std::size_t n) const;
  bool write_memory(std::uint32_t address, const void* in, std::size_t n);
  bool in_flash_or_sram(std::uint32_t address, std::size_t n) const;
  // Erases flash (all ones, as erased) and clears SRAM.
  void clear_memory();
  // Programs the image's loadable segments at their load addresses, as a
  // debug probe does. Throws ElfError for a segment outside flash and SRAM.
  void load_image(const ElfImage& image);

  // Reset as the chip does: MSP from word 0, PC from word 1 of the table at 0.
  void reset();
  // Called for AIRCR.SYSRESETREQ before the core resets (reset the devices).
  void on_system_reset(std::function<void()> f) { on_system_reset_ = std::move(f); }

  // Runs until the scheduler reaches `end` or the core locks up.
  void run_until(Picoseconds end);

  CoreState state() const;
  cpu::ArchState arch_state() const;
  std::uint32_t get_register(cpu::Reg r) const;
  // A register write from outside the guest (test, debugger, probe).
  void set_register(cpu::Reg r, std::uint32_t value);
  cpu::ExecutionEngine& engine() { return *engine_; }
  const char* engine_name() const { return engine_->name(); }
  bool sleeping() const { return sleeping_; }
  bool locked_up() const { return locked_up_; }
  const std::string& lockup_reason() const { return lockup_reason_; }
  std::uint64_t instructions() const { return instructions_; }
  std::uint64_t cycles() const { return cycles_; }  // core clock cycles, sleeping included
  std::uint64_t sleep_cycles() const { return sleep_cycles_; }
  std::uint64_t exceptions_taken(unsigned exc) const { return exc < taken_.size() ? taken_[exc] : 0; }
  std::uint64_t system_resets() const { return system_resets_; }
  // Called at each exception entry (also tail-chained), with its number.
  void on_exception_entry(std::function<void(unsigned exc, Picoseconds when)> f) { on_entry_ = std::move(f); }

  // Core cycles from the entry of an exception (its stacking, or the tail
  // chain into it, included) to its exception return (unstacking included,
  // or up to the tail chain out of it). Cycles spent in handlers that
  // pre-empted it are excluded and counted separately.
  struct ExceptionTiming {
    std::uint64_t count = 0;  // completed activations
    std::uint64_t min = 0, max = 0, total = 0;
    std::uint64_t preempted_cycles = 0;  // spent in nested handlers, not in total
    double mean() const { return count ? double(total) / double(count) : 0.0; }
  };
  const ExceptionTiming& exception_timing(unsigned exc) const { return timing_[exc < timing_.size() ? exc : 0]; }

  // --- debugging (a GDB server drives these) ---
  // Why run_until() or step() returned before the end of the run.
  enum class Halt { kNone, kRequested, kBreakpoint, kWatchpoint, kStep };
  struct HaltInfo {
    Halt why = Halt::kNone;
    std::uint32_t address = 0;  // watchpoint: the accessed address
    bool write = false;
  };
  // Breakpoints stop before the instruction (the image is never modified).
  // The instruction a run resumes at executes even at a breakpoint (a
  // debugger continues from the one it stopped at); one the core moves the
  // PC to (a handler's first instruction, the return address of an
  // exception) stops the run before it, as on the chip.
  void set_breakpoints(const std::vector<std::uint32_t>& addresses) {
    engine_->set_breakpoints(addresses);
    breakpoints_.clear();
    for (const std::uint32_t a : addresses) breakpoints_.push_back(a & ~1u);
    breakpoints_set_ = !breakpoints_.empty();
  }
  // Watchpoints stop right after the instruction that made the access.
  void set_watchpoints(const std::vector<cpu::Watchpoint>& w) {
    engine_->set_watchpoints(w);
    watchpoints_set_ = !w.empty();
  }
  // Safe from another thread: the run stops at the next block boundary (or
  // at once while the core sleeps) with Halt::kRequested.
  void request_halt() {
    halt_requested_.store(true);
    gate_.attention.store(true);
  }
  // Executes one instruction, or enters the exception that is ready (the
  // handler's first instruction is then next), in virtual time.
  HaltInfo step();
  const HaltInfo& halt() const { return halt_; }

  std::uint32_t mmio_read(const Peripheral* device, std::uint32_t offset, unsigned size);
  void mmio_write(Peripheral* device, std::uint32_t offset, std::uint32_t value, unsigned size);
  // The same with the device's base and decoded size, which the bus's
  // device table holds (no call to ask the model for them). Inline: a
  // device port's access runs them in its own frame.
  [[gnu::always_inline]] std::uint32_t device_read(const Peripheral* device, std::uint32_t base,
                                                   std::uint32_t decoded, std::uint32_t offset, unsigned size) {
    if (offset >= decoded) [[unlikely]]
      return read_beyond(device, base + offset);
    const std::uint32_t value = const_cast<Peripheral*>(device)->read(offset, size);
    after_device_access();
    // A read only matters to the idle-loop detection while a candidate
    // head is set: the next arrival without one starts a new pass whatever
    // was read.
    if (loop_.head != LoopPass::kNoHead) note_loop_read(device, base, offset, size, value);
    return value;
  }
  [[gnu::always_inline]] void device_write(Peripheral* device, std::uint32_t base, std::uint32_t decoded,
                                           std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (offset >= decoded) [[unlikely]]
      return write_beyond(device, base + offset);
    device->write(offset, value, size);
    after_device_access();
  }
  std::uint32_t unmodelled_read(std::uint32_t address, unsigned size);
  void unmodelled_write(std::uint32_t address, std::uint32_t value, unsigned size);
  // Bit-band alias accesses (read-modify-write of the bit's byte, halfword
  // or word, the size of the alias access).
  std::uint32_t bitband_read(std::uint32_t alias, unsigned size);
  void bitband_write(std::uint32_t alias, std::uint32_t value, unsigned size);

 private:
  // --- cpu::EngineHost ---
  const BlockInfo& block_start(std::uint32_t address, std::uint32_t size) override;
  void retire(std::uint64_t instructions, std::uint64_t cycles) override;
  cpu::BlockGate* block_gate() override {
    gate_used_ = block_gate_;
    return block_gate_ ? &gate_ : nullptr;
  }
  cpu::BlockTraits block_traits(std::uint32_t address, std::uint32_t size) override;
  bool fp_access_enabled() const override { return scs_.fp_access_enabled(); }
  bool fp_automatic_preservation() const override { return (scs_.fpccr() >> 31) != 0; }
  std::uint32_t fp_default_status() const override { return scs_.fpdscr(); }
  bool unaligned_trap() const override { return scs_.unaligned_trap(); }
  bool divide_by_zero_trap() const override { return scs_.divide_by_zero_trap(); }
  bool exception_return_in_run(std::uint32_t exc_return) override;

  void run_core(Picoseconds end, std::uint64_t max_instructions);
  bool settle_in_run();
  bool continue_in_run_ = true;
  std::uint64_t engine_runs_ = 0;
  void handle_stop(const cpu::StopInfo& s);
  std::uint32_t bus_read(std::uint32_t address, unsigned size);
  void bus_write(std::uint32_t address, std::uint32_t value, unsigned size);

  void finalize_memory_map();
  // The analysis of the block (cached; analysed_block on a miss). Flash
  // code is looked up inline: block_start asks at every call.
  const BlockInfo& block_info(std::uint32_t address, std::uint32_t size) {
    if (address - memory_map::kFlashBase < memory_map::kFlashSize) {
      const BlockInfo* s = flash_slots_[(address - memory_map::kFlashBase) / 2];
      if (s && s->address == address && s->size == size && s->generation == code_generation_ && s->instructions != 0)
        return *s;
    }
    return analysed_block(address, size);
  }
  const BlockInfo& analysed_block(std::uint32_t address, std::uint32_t size);
  void advance_cycles(std::uint64_t n);
  PriorityMasks masks() const;
  std::uint32_t reg(cpu::Reg r) const { return engine_->reg(r); }
  void wreg(cpu::Reg r, std::uint32_t v) { engine_->set_reg(r, v); }
  void write_registers(const cpu::Reg* ids, const std::uint32_t* in, unsigned n) { engine_->write_regs(ids, in, n); }
  std::uint32_t reg_pc() const { return engine_->reg(cpu::Reg::kPc); }

  bool enter_exception(unsigned exc, std::uint32_t return_address);
  void exception_return(std::uint32_t exc_return);
  void take_fault(std::optional<unsigned> target, std::uint32_t fault_pc, const std::string& what);
  void lockup(const std::string& why);
  void sleep_until_wake(Picoseconds end);
  bool stack_frame_ok(std::uint32_t lo, std::uint32_t size) const;
  std::uint32_t read_word(std::uint32_t a);
  void write_word(std::uint32_t a, std::uint32_t v);
  void write_frame(std::uint32_t a, const std::uint32_t* words, std::uint32_t bytes);
  void read_frame(std::uint32_t a, std::uint32_t* words, std::uint32_t bytes) const;
  void code_changed(std::uint32_t begin, std::uint32_t end);  // SRAM code rewritten by the host or by stacking

  Scheduler& sched_;
  GuestErrors& errors_;
  SystemControlSpace scs_;
  DataWatchpointTrace dwt_;
  CycleModel cycle_model_;
  ClockTree* clocks_ = nullptr;
  std::unique_ptr<cpu::ExecutionEngine> engine_;
  std::vector<std::uint8_t> flash_, sram_;
  bool sram_code_ = false;  // a block has run from SRAM: host writes and stacking there invalidate code

  std::vector<std::shared_ptr<void>> bindings_;  // the MMIO windows and device groups
  struct MmioRange {
    std::uint32_t base, size;
    cpu::MmioHandler* handler;
  };
  std::vector<MmioRange> mmio_ranges_;
  std::vector<Peripheral*> devices_;
  bool map_finalized_ = false;
  std::vector<std::uint32_t> time_dependent_;
  // One bit per hash of the marked addresses: every device read asks, and
  // most read no marked address (USART1 SR, the ADC's data registers).
  std::uint64_t time_dependent_filter_ = 0;
  static unsigned time_dependent_bit(std::uint32_t address) { return ((address >> 2) * 0x9E3779B1u) >> 26; }
  bool is_time_dependent(std::uint32_t address) const {
    return ((time_dependent_filter_ >> time_dependent_bit(address)) & 1) != 0 &&
           std::find(time_dependent_.begin(), time_dependent_.end(), address) != time_dependent_.end();
  }

  // Block cache: direct-mapped on the halfword address in flash and SRAM.
  // A slot points to its block's analysis in blocks_ (nullptr: none yet),
  // so the tables cost a pointer a halfword and the analyses exist only for
  // code that ran (a deque: they never move).
  std::vector<BlockInfo*> flash_slots_, sram_slots_;
  std::deque<BlockInfo> blocks_;
  std::unordered_map<std::uint64_t, BlockInfo> other_blocks_;
  std::uint32_t code_generation_ = 1;  // cached blocks of other generations are stale

  static constexpr unsigned kLoopRegisters = 16;  // R0-R12, SP, LR, APSR
  // Idle-loop detection: the blocks run since the last arrival at `head`.
  struct LoopPass {
    static constexpr std::uint32_t kNoHead = 0xFFFFFFFF;
    std::uint32_t head = kNoHead;
    unsigned blocks = 0;
    bool clean = false;  // no store, side effect, FP instruction, event, guest error or time-based read
    bool loads = false;
    bool self_loop = false;  // one idempotent block
    std::uint64_t cycles_at_head = 0, instructions_at_head = 0, events_at_head = 0;
    std::uint64_t errors_at_head = 0;
    unsigned identical = 0;  // consecutive passes that came back with the same registers
    bool have_snapshot = false;
    // Core registers the blocks of the pass so far may write (BlockInfo::
    // core_writes): the others still hold their snapshot values.
    std::uint16_t written = 0xFFFF;
    bool verified = false;  // two quiet passes came back unchanged
    std::uint32_t regs[16] = {};
    // Device reads of the pass with the values they returned: a pass in
    // which events ran still counts as quiet if every one of them would
    // read the same now (and the host wrote no memory).
    static constexpr unsigned kMaxReads = 8;
    struct Read {
      const Peripheral* device;
      std::uint32_t offset;
      unsigned size;
      std::uint32_t value;
    };
    Read reads[kMaxReads] = {};
    unsigned read_count = 0;
    bool reads_overflow = false;
    std::uint64_t host_writes_at_head = 0;
    std::uint64_t last_block_cycles = 0;  // start of the pass's last block, cycles after the head
    // The block boundaries of the pass being run (index 0: the head): where
    // the pass stands there, in cycles and instructions after the head, and
    // the loop registers it holds. A pass that repeats from the snapshot
    // with the same reads stands at the same boundaries with the same
    // registers, so an event that falls inside a skipped pass can be run at
    // the boundary where the executed pass would meet it, and the core be
    // put there if the event changes what the loop sees.
    static constexpr unsigned kMaxBlocks = 64;
    struct Boundary {
      std::uint32_t address = 0;
      std::uint64_t cycles = 0, instructions = 0;
      std::uint16_t written = 0;  // the registers in regs; the others hold their snapshot values
      std::uint32_t regs[kLoopRegisters] = {};
      std::uint32_t sure = 0;  // the locations the pass has certainly written before this boundary
    };
    Boundary boundaries[kMaxBlocks] = {};
    // Every boundary so far lies outside an IT block (the core can resume
    // there from the registers alone).
    bool boundaries_usable = true;
    // The pass's blocks in order (every one seen, none passed by the
    // engine): the locations (BlockInfo's masks) it reads before it has
    // certainly written them, those it may write before it has certainly
    // written them, and those it certainly writes. When no location it
    // may write is read first and every one it writes is written for
    // certain first, the pass computes the same values from any start
    // that differs only in what it writes: its end is where the next pass
    // comes back to (see loop_arrive).
    bool traced = false;
    std::uint32_t reads_first = 0, unsure_first = 0, sure = 0;
    // The memory reads of the pass's blocks if every instruction executes
    // (BlockInfo::load_accesses summed; kUnknownLoads if one is unknown).
    std::uint32_t load_accesses = 0;
    unsigned head_reads = 0;  // device reads made by the head block
    // The instruction count at which the block last seen ends if it runs
    // whole: an engine that runs part of a block before the next call (one
    // instruction at a time: lockstep) leaves the masks of the block's
    // analysis unproven, and the pass untraced.
    std::uint64_t block_end_instructions = 0;
  };
  // A loop whose first pass proved it idle (first_pass_repeats) and
  // whose one memory read was a device read made by its head block (one
  // recorded device read, as many as its blocks make): what that pass
  // computes is a function of the locations it reads first and of that
  // read alone. Arriving at the same head again with the same values in
  // those locations and the same device value (the code unchanged, no
  // breakpoint or watchpoint set), the core is where that proof started:
  // the coming pass is the recorded one. Its read is made at once, as the
  // head block would make it now (with its side effects), and the pass is
  // skipped as the proof's later passes would be, without running it.
  struct KnownLoop {
    static constexpr unsigned kMaxBlocks = 8;
    bool valid = false;
    std::uint32_t head = 0, generation = 0;
    unsigned blocks = 0;
    std::uint16_t written = 0;
    std::uint32_t reads_first = 0, sure = 0;
    std::uint64_t cycles = 0, instructions = 0, last_block_cycles = 0;
    bool boundaries_usable = false;
    std::uint32_t regs[kLoopRegisters] = {};  // where the proof's pass came back to
    // Per loop register, the bits that the pass reads first (read_lanes)
    // and that it certainly writes (sure_lanes): all of R0-R14 or none,
    // the flags of APSR. Masks over whole registers compare and merge the
    // sixteen without a branch per register.
    std::uint32_t read_lanes[kLoopRegisters] = {}, sure_lanes[kLoopRegisters] = {};
    LoopPass::Read reads[LoopPass::kMaxReads] = {};
    unsigned read_count = 0;
    LoopPass::Boundary boundaries[kMaxBlocks] = {};
    // The head flags the boundaries' flags not yet certainly written were
    // last set to (rebase_boundary_flags), if `based`: setting them to the
    // same again changes nothing.
    bool based = false;
    std::uint32_t based_apsr = 0;
    // The last arrival at this head found its registers and another
    // device value (its pass was not recorded).
    bool miss = false;
    std::uint64_t used = 0;  // known_clock_ when last found or remembered
  };
  // The last such loops, up to two per head: a blocking send waits in two
  // (TXE before each byte, TC after the last), which would evict each
  // other once a frame from a single entry; the TC wait sees two values of
  // the status register (TXE clear while the last byte waits in the data
  // register, then set), which would evict each other twice a frame. A new
  // loop replaces the one of its start, else a free one, else the one
  // found or remembered longest ago.
  static constexpr unsigned kKnownLoops = 4;
  KnownLoop known_[kKnownLoops];
  std::uint64_t known_clock_ = 0;
  bool known_at(std::uint32_t head) const {
    for (const KnownLoop& k : known_)
      if (k.valid && k.head == head) return true;
    return false;
  }
  // The head of a known loop other than the candidate's, the first in the
  // table (kNoHead: none): a backward branch to it makes it the candidate
  // at once, and the block gate asks for a call there.
  std::uint32_t other_known_head() const {
    for (const KnownLoop& k : known_)
      if (k.valid && k.head != loop_.head) return k.head;
    return 0xFFFFFFFF;
  }
  std::uint64_t known_pass_starts_ = 0, known_loops_remembered_ = 0;
  // A known loop's pass is run where one of these may stop it.
  bool breakpoints_set_ = false, watchpoints_set_ = false;
  std::vector<std::uint32_t> breakpoints_;  // halfword addresses
  bool at_breakpoint(std::uint32_t pc) const {
    return breakpoints_set_ && std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end();
  }
  void remember_loop(std::uint64_t pass_cycles, std::uint64_t pass_instructions);
  // At an arrival at the known loop's head that starts a new candidate:
  // the registers the known pass reads first hold its values (`now`: the
  // loop registers), the code is the same, and its device reads would
  // return its values. Both: the known pass starts here.
  static bool known_registers_match(const KnownLoop& k, const std::uint32_t* now, std::uint32_t generation);
  // At an arrival at `head` with the loop registers `now`: the known loop
  // that starts here (its registers and device value), or else one whose
  // registers match (`starts` false), or nullptr.
  KnownLoop* known_for(std::uint32_t head, const std::uint32_t* now, bool& starts);
  // Skips from the head as loop_arrive does once a loop is verified; a
  // non-null `first_end` holds the registers the coming pass ends with when
  // the core does not hold them at its head (a known loop's first pass).
  // `boundaries`: the pass's (their flags rebased to each pass's head).
  // `tail_reads_nothing`: the pass reads memory in its head block alone
  // (a known loop's pass), so that from any boundary inside it it computes
  // what it computed whatever its read would return now.
  // False if the core was put inside a pass (resume_at_).
  // `known`: the known loop whose boundaries these are (their flags are
  // set to the head's before a pass is skipped through them), else null.
  bool skip_passes(std::uint64_t pass_cycles, std::uint64_t pass_instructions, unsigned pass_blocks,
                   std::uint16_t pass_written, const std::uint32_t* first_end, LoopPass::Boundary* boundaries,
                   bool tail_reads_nothing, KnownLoop* known);
  // skip_passes stopped at the head because a device read of the pass
  // would now return another value (and nothing else changed for it).
  bool skip_ended_on_reads_ = false;
  // The flags at each recorded boundary that the pass has not certainly
  // written by then are those of the pass's head: `apsr`.
  void rebase_boundary_flags(LoopPass::Boundary* boundaries, unsigned blocks, std::uint32_t apsr);
  bool pass_reads_stable() const;
  bool first_pass_repeats() const;
  void adopt_first_pass_boundaries();
  void loop_reset() {
    loop_.head = 0xFFFFFFFF;
    gate_.passed = {};
  }
  void loop_arrive(std::uint32_t head, const BlockInfo& b);
  void loop_block(std::uint32_t address, const BlockInfo& b);
  // What the events run at a block boundary of a skipped pass changed for
  // the loop: nothing; only what a device read of the pass would return
  // (the peeks); or more (a guest error, a reset request, the clock, a host
  // write, an exception to take).
  enum class Disturbance : std::uint8_t { kNone, kReads, kOther };
  Disturbance loop_disturbance(std::uint64_t errors_before, std::uint64_t cycle_ps, bool check_reads) const;
  // Skips one pass with events inside it (after the skipping of whole
  // passes): kNone if it reached the next head with nothing changed for the
  // loop; otherwise the core was put at a boundary inside the pass
  // (resume_at_), or the skipping must end at the head.
  Disturbance skip_through_pass(unsigned blocks, std::uint16_t written, std::uint64_t pass_cycles,
                                std::uint64_t pass_instructions, const std::uint32_t* first_end,
                                const LoopPass::Boundary* boundaries, bool tail_reads_nothing);
  // While the events of a boundary inside a skipped pass run, the core's
  // registers still hold the head's values: the boundary's are put into the
  // engine only when something outside the guest reads or writes registers
  // (or the core resumes there).
  struct AtBoundary {
    const LoopPass::Boundary* boundary = nullptr;
    std::uint16_t written = 0;  // the registers the whole pass writes
    bool applied = false;
  };
  mutable AtBoundary at_boundary_;
  void apply_boundary() const;
  // The loop registers of `mask` from values[R0-R12, SP, LR, APSR], in one
  // transfer.
  void write_loop_registers(std::uint16_t mask, const std::uint32_t* values) const {
    engine_->write_core_registers(mask, values);
  }
  void read_loop_registers(std::uint16_t mask, std::uint32_t* out) const;
  // Where the engine resumes after a skipped pass left the core at a
  // boundary inside it, and the head it stood at until then.
  struct Resume {
    std::uint32_t address, head;
  };
  std::optional<Resume> resume_at_;
  void snapshot_registers(std::uint32_t* out) const;
  bool registers_match_snapshot(std::uint16_t written) const;
  std::size_t run_events();
  bool fast_forward_ = true;
  LoopPass loop_;
  std::uint64_t events_run_ = 0;
  std::uint64_t fast_forwarded_cycles_ = 0, fast_forwarded_instructions_ = 0;
  bool pass_time_dependent_read_ = false;
  std::uint64_t host_writes_ = 0;  // write_memory and set_register calls (they change what a loop sees)

  // Exception timing: the stack of active activations, innermost last.
  struct Activation {
    unsigned exc;
    std::uint64_t start_cycles;
    std::uint64_t nested_cycles;
  };
  void timing_enter(unsigned exc);
  void timing_leave(std::uint64_t end_cycles);
  std::vector<Activation> activations_;
  std::array<ExceptionTiming, exception::kCount> timing_{};

  std::uint64_t cycle_ps_ = 0;
  Picoseconds run_end_ = 0;
  // When the engine calls block_start (engine.h). Its chain fields hold the
  // block that ran last (start and end), to tell a taken branch from a
  // fall-through at the next block.
  cpu::BlockGate gate_;
  bool block_gate_ = true;
  bool gate_used_ = false;  // the engine skips calls as the gate says
  // The event or run end the deadline stands for, when and at which cycle
  // it was computed; stale: a call is forced, compute it again.
  Picoseconds gate_target_ = 0, gate_now_ = 0;
  std::uint64_t gate_cycles_ = 0;
  bool gate_stale_ = true;
  void force_gate_call();
  void set_gate_target(Picoseconds target);
  void take_passed_blocks();
  // `may_be_ready` false: the caller has just found no exception ready and
  // no reset requested.
  void refresh_gate(bool may_be_ready = true);
  // The guest error of an access beyond a device's registers (device_read,
  // device_write), out of line.
  [[gnu::cold, gnu::noinline]] std::uint32_t read_beyond(const Peripheral* device, std::uint32_t address);
  [[gnu::cold, gnu::noinline]] void write_beyond(const Peripheral* device, std::uint32_t address);
  // A device read of the candidate loop's pass (device_read).
  void note_loop_read(const Peripheral* device, std::uint32_t base, std::uint32_t offset, unsigned size,
                      std::uint32_t value) {
    if (is_time_dependent(base + offset)) pass_time_dependent_read_ = true;
    if (loop_.read_count < LoopPass::kMaxReads)
      loop_.reads[loop_.read_count++] = LoopPass::Read{device, offset, size, value};
    else
      loop_.reads_overflow = true;
  }
  // The two halves of refresh_gate: the cycle deadline, and what the gate
  // says of the candidate loop.
  void update_gate_deadline();
  void update_gate_loop();
  // A device access may have scheduled an earlier event (a changed
  // exception state, reset request or clock reaches the gate through their
  // callbacks).
  void after_device_access() {
    if (!gate_used_ || gate_stale_) return;
    const auto next = sched_.next_event_time();
    if (next && *next < gate_target_) set_gate_target(*next);
  }
  bool exception_ready() const;
  std::atomic<bool> halt_requested_{false};
  HaltInfo halt_;

  bool sleeping_ = false;
  bool locked_up_ = false;
  bool reset_requested_ = false;
  std::string lockup_reason_;

  std::uint64_t instructions_ = 0, cycles_ = 0, sleep_cycles_ = 0, system_resets_ = 0;
  std::array<std::uint64_t, exception::kCount> taken_{};
  std::function<void(unsigned, Picoseconds)> on_entry_;
  std::function<void()> on_system_reset_;
};

// A clock tree with fixed frequencies, for a core without the RCC model.
class FixedClockTree : public ClockTree {
 public:
  explicit FixedClockTree(std::uint64_t hz) : hz_(hz) {}
  std::uint64_t sysclk_hz() const override { return hz_; }
  std::uint64_t hclk_hz() const override { return hz_; }
  std::uint64_t pclk1_hz() const override { return hz_ / 2; }
  std::uint64_t pclk2_hz() const override { return hz_; }
  std::uint64_t apb2_timer_hz() const override { return hz_; }
  void set(std::uint64_t hz, Picoseconds when) {
    hz_ = hz;
    notify_change(when);
  }

 private:
  std::uint64_t hz_;
};

}  // namespace vboard
