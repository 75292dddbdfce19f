#pragma once
// The reference side of the engine's differential tests and of the lockstep
// mode: Unicorn (Debian's 2.0.1, a Cortex-M4 with the FPU on) stepped exactly
// one instruction from a given architectural state, over a small memory map
// of its own. It returns the state after the instruction, every memory write
// it made (in order) and how it ended: completed, or the exception it raises.
// It performs no exception entry: that belongs to the board.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vboard/cpu/arch_state.h"

struct uc_struct;

namespace vboard::cpu {

struct MemoryWrite {
  std::uint32_t address = 0;
  unsigned size = 0;  // 1, 2 or 4 bytes (wider stores are split into words)
  std::uint32_t value = 0;
  bool operator==(const MemoryWrite&) const = default;
};

// How one instruction ends.
enum class StepOutcome {
  kCompleted,
  kUndefined,        // UsageFault UNDEFINSTR (also an FP instruction Unicorn does not accept)
  kInvalidState,     // UsageFault INVSTATE (EPSR.T clear)
  kUnaligned,        // UsageFault UNALIGNED
  kDivideByZero,     // UsageFault DIVBYZERO (CCR.DIV_0_TRP)
  kNoCoprocessor,    // UsageFault NOCP
  // Unicorn has no System Control Space: its CCR keeps DIV_0_TRP and
  // UNALIGN_TRP clear and its CPACR grants CP10/CP11, so it raises none of
  // the three above; they are here for the engine under test.
  kBusFault,         // data access outside the map
  kPrefetchAbort,    // the instruction itself could not be fetched
  kSupervisorCall,   // SVC: the PC is past the instruction
  kBreakpoint,       // BKPT: the PC is at the instruction
  kExceptionReturn,  // a branch to EXC_RETURN in Handler mode: the value is in the PC
};
const char* to_string(StepOutcome o);

// A data read (address and size only: the value is the memory's).
struct MemoryRead {
  std::uint32_t address = 0;
  unsigned size = 0;
  bool operator==(const MemoryRead&) const = default;
};

struct StepResult {
  ArchState state;
  std::vector<MemoryWrite> writes;
  std::vector<MemoryRead> reads;  // filled by the reference; engines under test may leave it empty
  StepOutcome outcome = StepOutcome::kCompleted;
  std::uint32_t fault_address = 0;  // kBusFault, kPrefetchAbort
  std::string error;  // an engine that could not continue says why
};

// A block of memory the caller sets before a step (code, data).
struct MemoryRegion {
  std::uint32_t base = 0;
  std::vector<std::uint8_t> bytes;
};

// Splits stores wider than a word into words and merges nothing else, so
// two engines' write lists compare element by element.
void append_write(std::vector<MemoryWrite>& writes, std::uint32_t address, unsigned size, std::uint64_t value);

// Reads a halfword of code (false: nothing there).
using FetchHalfword = std::function<bool(std::uint32_t address, std::uint16_t& hw)>;

// Step reports: the instructions at `address` disassembled (capstone), a
// state in full, the writes, and the differences between two results of
// the same step ("" if none; the banked copy of the SP in use is compared
// as SP, a fault's state is not compared).
std::string disassemble(const FetchHalfword& fetch, std::uint32_t address, unsigned count);
std::string describe(const ArchState& s);
std::string describe_writes(const std::vector<MemoryWrite>& writes);
std::string compare_results(const StepResult& reference, const StepResult& tested);

// Where Unicorn 2.0.1 departs from the Armv7-M pseudocode, replaces the
// reference's result of the instruction at before.r[15] by the
// pseudocode's answer; returns the correction's name, or nullptr.
const char* correct_to_pseudocode(const FetchHalfword& fetch, const ArchState& before, StepResult& result);

class ReferenceStepper {
 public:
  static constexpr std::uint32_t kPage = 1024;  // Unicorn's smallest mapping unit on Arm

  ReferenceStepper();
  ~ReferenceStepper();
  ReferenceStepper(const ReferenceStepper&) = delete;
  ReferenceStepper& operator=(const ReferenceStepper&) = delete;

  // RAM of the stepper's own (zeroed), base and size whole pages; a store
  // to memory mapped read-only is a BusFault.
  void map_ram(std::uint32_t base, std::uint32_t size, bool writable = true);
  // Device space: each read is answered by `read` (address, size in bytes);
  // writes are recorded in the step's writes and go nowhere else.
  using MmioRead = std::function<std::uint32_t(std::uint32_t address, unsigned size)>;
  void map_mmio(std::uint32_t base, std::uint32_t size, MmioRead read);
  // Maps each region's pages (as RAM) if not yet mapped and copies its bytes.
  void load(const std::vector<MemoryRegion>& regions);

  // Makes the stepper's RAM at [address, address + n) hold `data`, writing
  // (and dropping translations of) only the 1 KiB pages that differ.
  void sync_memory(std::uint32_t address, const std::uint8_t* data, std::size_t n);
  // Host access to the mapped RAM; false outside it. A write drops the
  // instructions translated from the bytes it changes.
  bool write_memory(std::uint32_t address, const void* in, std::size_t n);
  bool read_memory(std::uint32_t address, void* out, std::size_t n) const;

  // Clears the local exclusive monitor (CLREX run from a page of the
  // stepper's own at kScratch, the top of the executable external RAM
  // region, which the STM32F411 leaves empty; the state is kept). The page
  // is accessible only while that instruction runs: to the guest it is
  // unmapped, as on the chip (an access is a BusFault, a fetch a prefetch
  // abort), and the host's read_memory/write_memory do not reach it.
  static constexpr std::uint32_t kScratch = 0x9FFFFC00;
  void clear_exclusive();

  void set_state(const ArchState& s);
  ArchState state() const;

  // One instruction from the current state / from `s`.
  StepResult step();
  StepResult step(const ArchState& s) {
    set_state(s);
    return step();
  }

  // Hooks for Unicorn's callbacks.
  void on_code(std::uint32_t address);
  void on_interrupt(std::uint32_t intno);
  void on_write(std::uint32_t address, unsigned size, std::uint64_t value);
  void on_read(std::uint32_t address, unsigned size);
  void on_invalid(std::uint32_t address);
  std::uint32_t on_mmio_read(std::size_t index, std::uint32_t offset, unsigned size);

 private:
  struct Ram;
  struct Mmio {
    std::uint32_t base, size;
    MmioRead read;
  };
  Ram* ram_at(std::uint32_t address, std::size_t n) const;
  static constexpr std::uint32_t kScratchClrex = 0;
  void run_scratch(std::uint32_t offset);  // one instruction of the scratch page
  std::uint32_t reg(int id) const;
  void wreg(int id, std::uint32_t v);

  uc_struct* uc_ = nullptr;
  std::vector<std::unique_ptr<Ram>> ram_;
  std::vector<std::uint8_t> scratch_;  // the page at kScratch, not in ram_
  std::vector<std::unique_ptr<Mmio>> mmio_;
  std::vector<std::shared_ptr<void>> bindings_;  // user data of the MMIO callbacks

  // EPSR.T: Unicorn takes bit 0 of a PC write as the Thumb state and cannot
  // run an M-profile core without it, so the stepper keeps it.
  bool thumb_ = true;
  // Per-step bookkeeping of the hooks.
  unsigned instructions_seen_ = 0;
  std::uint32_t start_pc_ = 0;
  bool interrupted_ = false;
  bool invalid_access_ = false;
  std::uint32_t invalid_address_ = 0;
  std::uint32_t intno_ = 0;
  std::uint32_t interrupt_pc_ = 0;
  std::vector<MemoryWrite> writes_;
  std::vector<MemoryRead> reads_;
};

}  // namespace vboard::cpu
