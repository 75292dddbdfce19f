#include "harness.h"

#include <capstone/capstone.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace vboard::engine_diff {
namespace {

using cpu::ArchState;
using cpu::MemoryRegion;
using cpu::StepOutcome;
using cpu::StepResult;

std::string hex(std::uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

class ReferenceEngine : public Engine {
 public:
  std::string name() const override { return "unicorn"; }
  void load(const std::vector<MemoryRegion>& memory) override { stepper_->load(memory); }
  StepResult step(const ArchState& s) override {
    StepResult r = stepper_->step(s);
    const auto unprivileged_thread = [](const ArchState& a) {
      return (a.xpsr & cpu::xpsr_bits::kIpsrMask) == 0 && (a.control & 1);
    };
    tainted_ |= unprivileged_thread(s) || unprivileged_thread(r.state);
    return r;
  }
  void new_case() override {
    // After unprivileged Thread mode Unicorn can keep stale privilege in
    // its translation state (a CPS in a later privileged case had no
    // effect): such a case gets a fresh instance.
    if (tainted_) stepper_ = std::make_unique<cpu::ReferenceStepper>();
    tainted_ = false;
    stepper_->clear_exclusive();
  }

 protected:
  std::unique_ptr<cpu::ReferenceStepper> stepper_ = std::make_unique<cpu::ReferenceStepper>();
  bool tainted_ = false;
};

class CorrectedReferenceEngine : public ReferenceEngine {
 public:
  std::string name() const override { return "unicorn-corrected"; }
  void load(const std::vector<MemoryRegion>& memory) override {
    memory_ = memory;
    ReferenceEngine::load(memory);
  }
  StepResult step(const ArchState& s) override {
    StepResult r = ReferenceEngine::step(s);
    correct_reference(memory_, s, r);
    // Keep the copy of memory current for the next instruction's fetch.
    for (const auto& w : r.writes)
      for (MemoryRegion& m : memory_)
        if (w.address >= m.base && w.address - m.base + w.size <= m.bytes.size())
          for (unsigned i = 0; i < w.size; ++i) m.bytes[w.address - m.base + i] = std::uint8_t(w.value >> (8 * i));
    return r;
  }

 private:
  std::vector<MemoryRegion> memory_;
};

bool read_bytes(const std::vector<MemoryRegion>& memory, std::uint32_t address, std::uint8_t* out, std::size_t n) {
  for (const MemoryRegion& r : memory)
    if (address >= r.base && address - r.base <= r.bytes.size() && n <= r.bytes.size() - (address - r.base)) {
      std::memcpy(out, r.bytes.data() + (address - r.base), n);
      return true;
    }
  return false;
}

// The active stack pointer's banked copy is SP itself; compare it once.
ArchState normalised(ArchState s) {
  const bool psp = (s.xpsr & cpu::xpsr_bits::kIpsrMask) == 0 && (s.control & 2);
  (psp ? s.psp : s.msp) = s.r[ArchState::kSp];
  return s;
}

void diff_field(std::ostringstream& o, const char* name, std::uint32_t ref, std::uint32_t got) {
  if (ref != got) o << "  " << name << ": reference " << hex(ref) << ", tested " << hex(got) << "\n";
}

std::string describe_writes(const std::vector<cpu::MemoryWrite>& w) {
  std::ostringstream o;
  if (w.empty()) return "    (none)\n";
  for (const auto& x : w) o << "    [" << hex(x.address) << "] <- " << hex(x.value) << " (" << x.size << " bytes)\n";
  return o.str();
}

}  // namespace

std::unique_ptr<Engine> make_reference_engine() { return std::make_unique<ReferenceEngine>(); }
std::unique_ptr<Engine> make_corrected_reference_engine() { return std::make_unique<CorrectedReferenceEngine>(); }

std::string disassemble(const std::vector<MemoryRegion>& memory, std::uint32_t address, unsigned count) {
  csh h;
  if (cs_open(CS_ARCH_ARM, cs_mode(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK) return "(no disassembler)";
  std::ostringstream o;
  std::uint32_t at = address & ~1u;
  for (unsigned i = 0; i < count; ++i) {
    std::uint8_t bytes[4] = {};
    if (!read_bytes(memory, at, bytes, 2)) break;
    const bool wide = ((bytes[1] << 8 | bytes[0]) & 0xF800) >= 0xE800;
    if (wide) read_bytes(memory, at, bytes, 4);
    const unsigned len = wide ? 4 : 2;
    cs_insn* insn = nullptr;
    const std::size_t n = cs_disasm(h, bytes, len, at, 1, &insn);
    char enc[16];
    if (wide)
      std::snprintf(enc, sizeof enc, "%04X %04X", bytes[1] << 8 | bytes[0], bytes[3] << 8 | bytes[2]);
    else
      std::snprintf(enc, sizeof enc, "%04X     ", bytes[1] << 8 | bytes[0]);
    o << "  " << hex(at) << ":  " << enc << "  ";
    if (n) o << insn[0].mnemonic << " " << insn[0].op_str;
    else o << "(capstone: no decoding)";
    o << "\n";
    if (n) cs_free(insn, n);
    at += len;
  }
  cs_close(&h);
  return o.str();
}

std::string describe(const ArchState& s) {
  std::ostringstream o;
  for (unsigned i = 0; i < 16; ++i) {
    static const char* names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                    "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    char b[24];
    std::snprintf(b, sizeof b, "%4s=%08X", names[i], s.r[i]);
    o << b << ((i % 4 == 3) ? "\n" : " ");
  }
  o << "  xpsr=" << hex(s.xpsr) << " msp=" << hex(s.msp) << " psp=" << hex(s.psp) << " primask=" << s.primask
    << " basepri=" << hex(s.basepri) << " faultmask=" << s.faultmask << " control=" << s.control << "\n";
  for (unsigned i = 0; i < 32; ++i) {
    char b[24];
    std::snprintf(b, sizeof b, "%4s%-2u=%08X", "s", i, s.s[i]);
    o << b << ((i % 8 == 7) ? "\n" : " ");
  }
  o << "  fpscr=" << hex(s.fpscr) << "\n";
  return o.str();
}

// The bytes a write list changes in `memory`, as one-byte writes in address order.
std::vector<cpu::MemoryWrite> write_effect(const std::vector<MemoryRegion>& memory,
                                           const std::vector<cpu::MemoryWrite>& writes) {
  std::vector<MemoryRegion> after = memory;
  for (const auto& w : writes)
    for (MemoryRegion& r : after)
      if (w.address >= r.base && w.address - r.base + w.size <= r.bytes.size())
        for (unsigned i = 0; i < w.size; ++i) r.bytes[w.address - r.base + i] = std::uint8_t(w.value >> (8 * i));
  std::vector<cpu::MemoryWrite> out;
  for (std::size_t k = 0; k < after.size(); ++k)
    for (std::size_t i = 0; i < after[k].bytes.size(); ++i)
      if (after[k].bytes[i] != memory[k].bytes[i])
        out.push_back(cpu::MemoryWrite{after[k].base + std::uint32_t(i), 1, after[k].bytes[i]});
  return out;
}

std::string compare_results(const StepResult& reference, const StepResult& tested) {
  std::ostringstream o;
  if (reference.outcome != tested.outcome) {
    o << "  outcome: reference " << cpu::to_string(reference.outcome) << ", tested " << cpu::to_string(tested.outcome)
      << "\n";
    return o.str();
  }
  if (reference.outcome != StepOutcome::kCompleted && reference.outcome != StepOutcome::kSupervisorCall &&
      reference.outcome != StepOutcome::kBreakpoint && reference.outcome != StepOutcome::kExceptionReturn)
    return "";  // a fault: the state is the exception entry's business
  const ArchState a = normalised(reference.state), b = normalised(tested.state);
  static const char* names[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                  "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  for (unsigned i = 0; i < 16; ++i) diff_field(o, names[i], a.r[i], b.r[i]);
  diff_field(o, "xpsr", a.xpsr, b.xpsr);
  diff_field(o, "msp", a.msp, b.msp);
  diff_field(o, "psp", a.psp, b.psp);
  diff_field(o, "primask", a.primask, b.primask);
  diff_field(o, "basepri", a.basepri, b.basepri);
  diff_field(o, "faultmask", a.faultmask, b.faultmask);
  diff_field(o, "control", a.control, b.control);
  for (unsigned i = 0; i < 32; ++i) {
    char n[8];
    std::snprintf(n, sizeof n, "s%u", i);
    diff_field(o, n, a.s[i], b.s[i]);
  }
  diff_field(o, "fpscr", a.fpscr, b.fpscr);
  if (reference.writes != tested.writes)
    o << "  memory writes differ:\n   reference:\n" << describe_writes(reference.writes) << "   tested:\n"
      << describe_writes(tested.writes);
  return o.str();
}

ClassRun run_class(const InstructionClass& cls, std::uint64_t seed, std::uint64_t first, std::uint64_t count,
                   Engine& reference, Engine& tested) {
  ClassRun run;
  for (std::uint64_t index = first; index < first + count; ++index) {
    const Case c = make_case(cls, seed, index);
    reference.new_case();
    tested.new_case();
    reference.load(c.memory);
    tested.load(c.memory);
    ++run.cases;
    ArchState state = c.state;
    std::vector<MemoryRegion> memory = c.memory;  // follows the reference's writes
    for (unsigned step = 0; step < c.steps; ++step) {
      StepResult ref = reference.step(state);
      if (correct_reference(memory, state, ref)) ++run.corrected;
      const StepResult got = tested.step(state);
      ++run.steps;
      ++run.outcomes[unsigned(ref.outcome)];
      std::string diff;
      if (tested.exact_writes()) {
        diff = compare_results(ref, got);
      } else {
        StepResult by_effect = ref;
        by_effect.writes = write_effect(memory, ref.writes);
        diff = compare_results(by_effect, got);
      }
      if (!got.error.empty()) diff += "  tested engine: " + got.error + "\n";
      if (!diff.empty()) {
        std::ostringstream o;
        o << "first divergence: class " << cls.name << ", seed " << seed << ", case " << index << ", step " << step
          << " (" << reference.name() << " against " << tested.name() << ")\n"
          << disassemble(memory, state.r[ArchState::kPc], 1) << diff << " state before:\n"
          << describe(state) << " reference after (" << cpu::to_string(ref.outcome) << "):\n"
          << describe(ref.state) << "  writes:\n" << describe_writes(ref.writes) << " tested after ("
          << cpu::to_string(got.outcome) << "):\n" << describe(got.state) << "  writes:\n"
          << describe_writes(got.writes) << " the case's code:\n"
          << disassemble(memory, kCodeEntry, c.steps);
        run.first = Divergence{cls.name, seed, index, step, o.str()};
        return run;
      }
      if (ref.outcome != StepOutcome::kCompleted) {
        if (run.fault_samples.size() < 8)
          run.fault_samples.push_back("case " + std::to_string(index) + " step " + std::to_string(step) + ": " +
                                      cpu::to_string(ref.outcome) + "\n" +
                                      disassemble(memory, state.r[ArchState::kPc], 1));
        break;
      }
      for (const auto& w : ref.writes)
        for (MemoryRegion& r : memory)
          if (w.address >= r.base && w.address - r.base + w.size <= r.bytes.size())
            for (unsigned i = 0; i < w.size; ++i) r.bytes[w.address - r.base + i] = std::uint8_t(w.value >> (8 * i));
      state = ref.state;
    }
  }
  return run;
}

}  // namespace vboard::engine_diff
