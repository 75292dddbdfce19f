// The native engine's chain from a block into its linked successor, which
// leaves out the run loop between blocks the host need not see: a run whose
// blocks may chain (no instruction limit) and the same run through the run
// loop block by block (an instruction limit far away, which keeps every
// block in the loop) call the host at the same block starts with the same
// retired work, stop alike (a request at a block start, a bus fault in a
// block entered by the chain) and leave the same state. The host moves its
// deadline as events would, follows backward branches, and its device
// forces a call (a write, as a pended interrupt does) or raises the gate's
// attention (a read). And the engine's short way to a device register
// (the device region of the access before) still lets a watchpoint see
// the access. The host's calls come from inside the chain as well: a call
// there that stops the run, moves the core (as an exception entry does)
// or drops the decoded code hands the run back to the run loop, which
// goes on as after the same call of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vboard/cpu/engine.h"
#include "vboard/cycle_model.h"

namespace vboard::chain_test {
namespace {

using cpu::Reg;
using cpu::Stop;
constexpr std::uint32_t kFlash = 0x08000000, kRam = 0x20000000, kDevice = 0x40000000;
constexpr std::uint32_t kDone = kFlash + 0x1E;  // b . after the loop

// r0 = device, r1 = rounds, r6 = the address loaded after the loop, r7 = a
// counter in SRAM:
//   start: movs r2, #0
//   loop:  bl func; str r2, [r0]; ldr r3, [r0, #4]; adds r2, r2, r3;
//          tst r1, #1; beq skip; adds r2, #3
//   skip:  cmp r2, #0; blt never; subs r1, #1; bne loop; ldr r5, [r6]
//   done:  b done
//   never: movs r2, #0; b done
//   func:  push {r4, lr}; ldr r4, [r7]; adds r4, #1; str r4, [r7];
//          add r2, r4; cmp r4, #5; it hi; addhi r2, #1; pop {r4, pc}
// Blocks end at every branch taken or not: calls, returns, conditional
// branches both ways, a backward branch, an IT block inside a block.
const std::uint16_t kProgram[] = {0x2200, 0xF000, 0xF80F, 0x6002, 0x6843, 0x18D2, 0xF011, 0x0F01, 0xD000,
                                  0x3203, 0x2A00, 0xDB03, 0x3901, 0xD1F2, 0x6835, 0xE7FE, 0x2200, 0xE7FC,
                                  0xB510, 0x683C, 0x3401, 0x603C, 0x4422, 0x2C05, 0xBF88, 0x3201, 0xBD10};

struct Call {
  std::uint32_t address, size;
  std::uint64_t instructions, cycles;  // retired before the call
  // The blocks the gate counted since the call before (with a loop head).
  std::uint32_t passed_blocks;
  std::uint16_t passed_writes;
  bool passed_loads, passed_dirty;
  std::uint64_t passed_last_cycles;
  // The gate's previous block as the engine left it for the call.
  std::uint32_t prev_address, prev_end;
  bool prev_valid;
  bool operator==(const Call&) const = default;
};

// What the host does at every `every`-th call: nothing, request a stop,
// move the core to the block's own address (continue_at_pc where the run
// goes on after a move, as an exception entry does; otherwise a stop and
// a new run there), or drop the decoded code (as an event writing memory).
enum class CallAction : std::uint8_t { kNone, kStop, kMove, kDropCode };

// A device's registers the host may reach through ports: two devices of
// 16 bytes at the start of the window, the rest through the handler alone.
constexpr std::uint32_t kPortBytes = 0x10, kPortedBytes = 0x20;

class GatedHost : public cpu::EngineHost, public cpu::MmioHandler {
 public:
  GatedHost(cpu::ExecutionEngine& engine, std::uint64_t period) : engine_(engine), period_(period) {
    gate_.follow_backward = true;
    gate_.cycle_deadline = period_;
  }
  cpu::BlockGate* block_gate() override { return &gate_; }
  const BlockInfo& block_start(std::uint32_t address, std::uint32_t size) override {
    const cpu::BlockGate::Passed& p = gate_.passed;
    calls.push_back({address, size, instructions, cycles, p.blocks, p.core_writes, p.loads, p.dirty, p.last_cycles,
                     gate_.prev_address, gate_.prev_end, gate_.prev_valid});
    gate_.passed = {};
    gate_.follow_backward = follow_backward;
    gate_.loop_head = loop_head;
    gate_.known_head = known_head;
    gate_.pass_blocks_left = pass_limit;
    gate_.prev_address = address;
    gate_.prev_end = address + size;
    gate_.prev_valid = true;
    gate_.attention = false;
    // The next "event" a period on.
    gate_.cycle_deadline = cycles + period_;
    if (address == kDone) engine_.request_stop();
    if (action != CallAction::kNone && calls.size() % action_every == 0) {
      switch (action) {
        case CallAction::kStop:
          engine_.request_stop();
          gate_.prev_valid = false;  // the block does not run now
          break;
        case CallAction::kMove:
          engine_.set_reg(Reg::kPc, address);
          if (engine_.continues_in_run())
            engine_.continue_at_pc();
          else
            engine_.request_stop();
          gate_.prev_valid = false;
          break;
        case CallAction::kDropCode: engine_.invalidate_code(kFlash, kFlash + 0x1000); break;
        case CallAction::kNone: break;
      }
    }
    info_.address = address;
    info_.size = size;
    return info_;
  }
  void retire(std::uint64_t n, std::uint64_t c) override {
    instructions += n;
    cycles += c;
    gate_.cycle_base = cycles;
  }
  // Traits that differ from block to block, so that a block counted twice
  // or not at all shows in the sums.
  cpu::BlockTraits block_traits(std::uint32_t address, std::uint32_t) override {
    return cpu::BlockTraits{std::uint16_t(1u << ((address >> 1) % 15)), (address & 4) != 0, (address & 8) != 0};
  }
  bool fp_access_enabled() const override { return fp_access; }
  bool unaligned_trap() const override { return false; }
  bool divide_by_zero_trap() const override { return false; }

  bool port(std::uint32_t address, cpu::MmioPort& out) override {
    if (!ports || address - kDevice >= kPortedBytes) return false;
    out.base = kDevice + (address - kDevice) / kPortBytes * kPortBytes;
    out.size = kPortBytes;
    out.context = this;
    // The ports tell the handler the offset from their own base: the two
    // devices are told apart by their base, as a board's ports would be.
    if (out.base == kDevice) {
      out.read = [](void* h, std::uint32_t offset, unsigned size) { return via_port(h)->mmio_read(kDevice + offset, size); };
      out.write = [](void* h, std::uint32_t offset, std::uint32_t v, unsigned size) {
        via_port(h)->mmio_write(kDevice + offset, v, size);
      };
    } else {
      out.read = [](void* h, std::uint32_t offset, unsigned size) {
        return via_port(h)->mmio_read(kDevice + kPortBytes + offset, size);
      };
      out.write = [](void* h, std::uint32_t offset, std::uint32_t v, unsigned size) {
        via_port(h)->mmio_write(kDevice + kPortBytes + offset, v, size);
      };
    }
    return true;
  }
  static GatedHost* via_port(void* h) {
    auto* host = static_cast<GatedHost*>(h);
    ++host->port_accesses;
    return host;
  }

  std::uint32_t mmio_read(std::uint32_t address, unsigned) override {
    accesses.push_back(cycles);
    addresses.push_back(address);
    if (++reads % 3 == 0) gate_.attention = true;
    return reads;
  }
  void mmio_write(std::uint32_t address, std::uint32_t value, unsigned) override {
    accesses.push_back(cycles);
    addresses.push_back(address);
    if (value & 1) gate_.cycle_deadline = 0;  // call at the next boundary
  }

  std::vector<Call> calls;
  std::vector<std::uint64_t> accesses;  // the retired cycles each device access saw
  std::vector<std::uint32_t> addresses;  // and the address it reached
  std::uint64_t instructions = 0, cycles = 0;
  std::uint32_t reads = 0;
  // At every call: the loop head the gate gets and the blocks it may count.
  std::uint32_t loop_head = cpu::BlockGate::kNoLoop, pass_limit = 0;
  std::uint32_t known_head = cpu::BlockGate::kNoLoop;  // and the other head it knows
  bool follow_backward = true;  // and whether backward branches need a call
  bool ports = false;  // offer ports (port())
  std::uint64_t port_accesses = 0;
  bool fp_access = true;
  CallAction action = CallAction::kNone;
  std::size_t action_every = 1;

 private:
  cpu::ExecutionEngine& engine_;
  std::uint64_t period_;
  cpu::BlockGate gate_;
  BlockInfo info_;
};

struct Outcome {
  std::vector<Call> calls;
  std::vector<std::uint64_t> accesses;
  std::vector<std::uint32_t> addresses;
  std::uint64_t port_accesses;
  std::uint64_t instructions, cycles;
  Stop stop;
  std::uint32_t address;
  std::uint32_t r[16], xpsr, counter;
};

// A native engine running `program` from flash, with SRAM and the device
// window behind a gated host that asks for a call every `period` cycles.
struct Rig {
  Rig(const std::uint16_t* program, std::size_t bytes, std::uint64_t period)
      : flash(0x1000, 0), ram(0x1000, 0), engine(cpu::make_engine(cpu::EngineKind::kNative)), host(*engine, period) {
    std::memcpy(flash.data(), program, bytes);
    engine->map_memory(kFlash, std::uint32_t(flash.size()), flash.data(), false);
    engine->map_memory(kRam, std::uint32_t(ram.size()), ram.data(), true);
    engine->map_mmio(kDevice, 0x100, &host);
    engine->set_reg(Reg::kXpsr, 1u << 24);
    engine->set_reg(Reg::kPc, kFlash);
  }
  std::vector<std::uint8_t> flash, ram;
  std::unique_ptr<cpu::ExecutionEngine> engine;
  GatedHost host;
};

struct ChainCase {
  const char* name;
  std::uint64_t period;     // cycles from one host call to the deadline of the next
  std::uint32_t rounds;
  std::uint32_t load_from;  // after the loop: SRAM, or unmapped (a bus fault)
  Stop stop;
  // The gate's loop head and the blocks it may count after each call.
  std::uint32_t loop_head = cpu::BlockGate::kNoLoop, pass_limit = 0;
  bool ports = false;  // the host offers its device's port
  bool follow_backward = true;  // the gate follows backward branches
  CallAction action = CallAction::kNone;  // at every action_every-th call
  std::size_t action_every = 1;
  std::uint32_t known_head = cpu::BlockGate::kNoLoop;  // the gate's known head beside its loop head
};

// The program on the native engine with this host; `limited`: every run
// with an instruction limit it never reaches.
Outcome run(const ChainCase& k, bool limited, bool ports) {
  Rig rig(kProgram, sizeof kProgram, k.period);
  auto& engine = rig.engine;
  GatedHost& host = rig.host;
  host.loop_head = k.loop_head;
  host.pass_limit = k.pass_limit;
  host.follow_backward = k.follow_backward;
  host.ports = ports;
  host.action = k.action;
  host.action_every = k.action_every;
  host.known_head = k.known_head;
  engine->set_reg(Reg::kSp, kRam + 0x800);
  engine->set_reg(Reg::kR0, kDevice);
  engine->set_reg(Reg::kR1, k.rounds);
  engine->set_reg(Reg::kR6, k.load_from);
  engine->set_reg(Reg::kR7, kRam + 0x900);
  Outcome o{};
  cpu::StopInfo st;
  for (unsigned n = 0; n < 100000; ++n) {
    st = engine->run(host, limited ? 1'000'000'000 : 0);
    if (st.stop != Stop::kHost || engine->reg(Reg::kPc) == kDone) break;
  }
  o.calls = host.calls;
  o.accesses = host.accesses;
  o.addresses = host.addresses;
  o.port_accesses = host.port_accesses;
  o.instructions = host.instructions;
  o.cycles = host.cycles;
  o.stop = st.stop;
  o.address = st.address;
  for (unsigned i = 0; i < 16; ++i) o.r[i] = engine->reg(cpu::reg_r(i));
  o.xpsr = engine->reg(Reg::kXpsr);
  std::memcpy(&o.counter, rig.ram.data() + 0x900, 4);
  return o;
}

class ChainedAndLooped : public ::testing::TestWithParam<ChainCase> {};

// The chained run (through the ports where the case offers them) against
// the run block by block through the handler alone.
TEST_P(ChainedAndLooped, Agree) {
  const ChainCase& k = GetParam();
  const Outcome chained = run(k, false, k.ports);
  const Outcome looped = run(k, true, false);
  EXPECT_EQ(chained.stop, k.stop);
  EXPECT_EQ(looped.stop, k.stop);
  EXPECT_EQ(chained.address, looped.address);
  ASSERT_EQ(chained.calls.size(), looped.calls.size());
  for (std::size_t i = 0; i < chained.calls.size(); ++i) {
    const Call &a = chained.calls[i], &b = looped.calls[i];
    EXPECT_TRUE(a == b) << "call " << i << ": chained at " << std::hex << a.address << " after " << std::dec
                        << a.instructions << " instructions, " << a.cycles << " cycles, " << a.passed_blocks
                        << " blocks counted (last " << a.passed_last_cycles << " cycles); looped at " << std::hex
                        << b.address << " after " << std::dec << b.instructions << ", " << b.cycles << ", "
                        << b.passed_blocks << " (" << b.passed_last_cycles << ")";
  }
  EXPECT_EQ(chained.accesses, looped.accesses);
  EXPECT_EQ(chained.addresses, looped.addresses);
  EXPECT_EQ(chained.instructions, looped.instructions);
  EXPECT_EQ(chained.cycles, looped.cycles);
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(chained.r[i], looped.r[i]) << "r" << i;
  EXPECT_EQ(chained.xpsr, looped.xpsr);
  EXPECT_EQ(chained.counter, k.rounds);
  EXPECT_EQ(looped.counter, k.rounds);
  // Every round is 19 or 20 instructions: the work was done, not cut short.
  EXPECT_GE(chained.instructions, 19ull * k.rounds);
  if (k.ports) {
    // Both device accesses of a round went through the port.
    EXPECT_EQ(chained.port_accesses, 2ull * k.rounds);
  }
  if (k.follow_backward && k.loop_head != cpu::BlockGate::kNoLoop && k.known_head != cpu::BlockGate::kNoLoop) {
    // Every round after the first comes back to the known head through a
    // backward branch: a call there each time.
    std::uint64_t at_known = 0;
    for (const Call& c : chained.calls) at_known += c.address == k.known_head;
    EXPECT_GE(at_known, k.rounds - 1);
  }
  if (k.follow_backward && k.loop_head != cpu::BlockGate::kNoLoop && k.pass_limit > 0) {
    std::uint64_t counted = 0;
    for (const Call& c : chained.calls) counted += c.passed_blocks;
    EXPECT_GT(counted, 0u) << "the gate counted blocks it passed";
  }
}

constexpr std::uint32_t kLoop = kFlash + 2;  // the head of the program's loop

INSTANTIATE_TEST_SUITE_P(
    NativeChain, ChainedAndLooped,
    ::testing::Values(
        // A call at every boundary (deadline reached at once): nothing chains.
        ChainCase{"DeadlineEveryBlock", 1, 40, kRam + 0x100, Stop::kHost},
        // Deadlines inside chains of a few blocks, and far apart: long chains,
        // longer than the engine's bound on blocks chained in a row.
        ChainCase{"DeadlineEverySevenCycles", 7, 40, kRam + 0x100, Stop::kHost},
        ChainCase{"DeadlineEveryFiftyCycles", 50, 40, kRam + 0x100, Stop::kHost},
        ChainCase{"DeadlineFarAway", 1'000'000, 200, kRam + 0x100, Stop::kHost},
        // The load after the loop faults in a block the chain entered.
        ChainCase{"BusFaultInAChainedBlock", 1'000'000, 200, 0x60000000, Stop::kBusFault},
        // A loop head: the blocks passed are counted (a call at the head's
        // backward branch, and once the count is full), the return from the
        // function is a backward branch that passes.
        ChainCase{"LoopHeadCountsEveryBlock", 1'000'000, 200, kRam + 0x100, Stop::kHost, kLoop, 64},
        ChainCase{"LoopHeadCountFullAfterThree", 1'000'000, 200, kRam + 0x100, Stop::kHost, kLoop, 3},
        ChainCase{"LoopHeadCountFullAtOnce", 1'000'000, 40, kRam + 0x100, Stop::kHost, kLoop, 1},
        ChainCase{"LoopHeadNoBlockCounted", 1'000'000, 40, kRam + 0x100, Stop::kHost, kLoop, 0},
        ChainCase{"LoopHeadAndDeadlines", 7, 40, kRam + 0x100, Stop::kHost, kLoop, 5},
        // A head no branch reaches: only the count calls.
        ChainCase{"LoopHeadNeverReached", 1'000'000, 100, kRam + 0x100, Stop::kHost, kFlash + 0x100, 6},
        ChainCase{"BusFaultInACountedBlock", 1'000'000, 200, 0x60000000, Stop::kBusFault, kLoop, 64},
        // The device accesses through the port.
        ChainCase{"PortsDeadlineFarAway", 1'000'000, 200, kRam + 0x100, Stop::kHost, cpu::BlockGate::kNoLoop, 0, true},
        ChainCase{"PortsDeadlineEverySevenCycles", 7, 40, kRam + 0x100, Stop::kHost, cpu::BlockGate::kNoLoop, 0, true},
        ChainCase{"PortsAndLoopHead", 1'000'000, 200, kRam + 0x100, Stop::kHost, kLoop, 3, true},
        // Backward branches not followed (no idle-loop detection): only
        // deadlines and device accesses call, a loop head set or not.
        ChainCase{"BackwardNotFollowed", 1'000'000, 200, kRam + 0x100, Stop::kHost, cpu::BlockGate::kNoLoop, 0,
                  false, false},
        ChainCase{"BackwardNotFollowedDeadlines", 7, 40, kRam + 0x100, Stop::kHost, kLoop, 3, false, false},
        ChainCase{"BackwardNotFollowedBusFault", 1'000'000, 200, 0x60000000, Stop::kBusFault,
                  cpu::BlockGate::kNoLoop, 0, true, false},
        // Calls made from the chain (at the loop's backward branch, or at
        // deadlines) that stop the run, move the core or drop the code.
        ChainCase{"StopAtEveryThirdCall", 1'000'000, 60, kRam + 0x100, Stop::kHost, cpu::BlockGate::kNoLoop, 0,
                  false, true, CallAction::kStop, 3},
        ChainCase{"MoveAtEveryFourthCall", 1'000'000, 60, kRam + 0x100, Stop::kHost, cpu::BlockGate::kNoLoop, 0,
                  false, true, CallAction::kMove, 4},
        ChainCase{"MoveWithDeadlinesAndALoopHead", 7, 40, kRam + 0x100, Stop::kHost, kLoop, 5, true, true,
                  CallAction::kMove, 3},
        ChainCase{"DropCodeAtEveryFifthCall", 1'000'000, 60, kRam + 0x100, Stop::kHost, cpu::BlockGate::kNoLoop,
                  0, false, true, CallAction::kDropCode, 5},
        ChainCase{"DropCodeWithDeadlines", 7, 40, kRam + 0x100, Stop::kHost, kLoop, 3, false, true,
                  CallAction::kDropCode, 2},
        // A loop head no branch reaches and the loop's head as the known
        // head: a call at each backward branch to it, blocks counted between.
        ChainCase{"KnownHeadBesideTheLoopHead", 1'000'000, 60, kRam + 0x100, Stop::kHost, kFlash + 0x100, 64, false,
                  true, CallAction::kNone, 1, kLoop},
        ChainCase{"KnownHeadAndDeadlines", 7, 40, kRam + 0x100, Stop::kHost, kFlash + 0x100, 5, true, true,
                  CallAction::kNone, 1, kLoop}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard::chain_test

namespace vboard::chain_test {
namespace {

// Device registers come in runs, and the engine sends an access inside the
// device region of the access before straight to its handler, or to the
// device's port where the host offers one (the parameter). A watchpoint
// set after such accesses still sees the next one, and the accesses go on
// to the device once it is cleared.
class NativeDeviceAccess : public ::testing::TestWithParam<bool> {};

TEST_P(NativeDeviceAccess, AWatchpointSetAfterDeviceAccessesSeesTheNext) {
  // loop: str r1, [r0]; adds r1, #1; ldr r2, [r0, #4]; b loop
  const std::uint16_t program[] = {0x6001, 0x3101, 0x6842, 0xE7FB};
  Rig rig(program, sizeof program, 1'000'000);
  auto& engine = rig.engine;
  GatedHost& host = rig.host;
  host.ports = GetParam();
  engine->set_reg(Reg::kR0, kDevice);
  engine->set_reg(Reg::kR1, 2);  // even: no store forces a call
  EXPECT_EQ(engine->run(host, 40).stop, Stop::kInstructionLimit);
  ASSERT_EQ(host.accesses.size(), 20u);
  EXPECT_EQ(host.port_accesses, GetParam() ? 20u : 0u);
  engine->set_watchpoints({cpu::Watchpoint{kDevice + 4, 4, cpu::WatchKind::kRead}});
  const cpu::StopInfo st = engine->run(host, 40);
  EXPECT_EQ(st.stop, Stop::kWatchpoint);
  EXPECT_EQ(st.address, kDevice + 4);
  EXPECT_FALSE(st.write);
  EXPECT_EQ(engine->reg(Reg::kPc), kFlash + 6) << "after the load, before the next instruction";
  EXPECT_EQ(host.accesses.size(), 22u);
  EXPECT_EQ(host.port_accesses, GetParam() ? 20u : 0u) << "no port while watching";
  engine->set_watchpoints({});
  EXPECT_EQ(engine->run(host, 40).stop, Stop::kInstructionLimit);
  EXPECT_EQ(host.accesses.size(), 42u);
  EXPECT_EQ(host.port_accesses, GetParam() ? 40u : 0u);
}

// A read that is its block's first device access sees the work of the
// blocks before it retired, through the port as through the handler alone:
// straight-line blocks, which need no host call between them.
TEST_P(NativeDeviceAccess, AReadSeesTheWorkOfTheBlocksBeforeIt) {
  // adds r1, #1; b 1f | 1: ldr r2, [r0, #4]; b 2f | 2: (the same) x3 | b .
  const std::uint16_t program[] = {0x3101, 0xE7FF, 0x6842, 0xE7FF, 0x6842, 0xE7FF,
                                   0x6842, 0xE7FF, 0x6842, 0xE7FF, 0xE7FE};
  const auto accesses = [&](bool ports) {
    Rig rig(program, sizeof program, 1'000'000);
    rig.host.ports = ports;
    rig.engine->set_reg(Reg::kR0, kDevice);
    EXPECT_EQ(rig.engine->run(rig.host, 12).stop, Stop::kInstructionLimit);
    EXPECT_EQ(rig.host.port_accesses, ports ? 4u : 0u);
    return rig.host.accesses;
  };
  const std::vector<std::uint64_t> through_handler = accesses(false);
  ASSERT_EQ(through_handler.size(), 4u);
  EXPECT_GT(through_handler.front(), 0u);
  EXPECT_GT(through_handler.back(), through_handler.front());
  EXPECT_EQ(accesses(GetParam()), through_handler);
}

// A load and a store whose base names a device register on one pass and
// SRAM on the next reach each where it is, whichever the access before
// found.
TEST_P(NativeDeviceAccess, AnAccessGoesWhereItsAddressIsEachTime) {
  // loop: str r1, [r0, #8]; ldr r2, [r0, #8]; add r4, r2; eors r0, r3;
  //       adds r1, #2; subs r5, #1; bne loop; done: b done
  const std::uint16_t program[] = {0x6081, 0x6882, 0x4414, 0x4058, 0x3102, 0x3D01, 0xD1F8, 0xE7FE};
  Rig rig(program, sizeof program, 1'000'000);
  auto& engine = rig.engine;
  GatedHost& host = rig.host;
  host.ports = GetParam();
  engine->set_reg(Reg::kR0, kDevice);
  engine->set_reg(Reg::kR1, 2);
  engine->set_reg(Reg::kR3, kDevice ^ (kRam + 0x100));
  engine->set_reg(Reg::kR5, 10);
  EXPECT_EQ(engine->run(host, 70).stop, Stop::kInstructionLimit);
  EXPECT_EQ(engine->reg(Reg::kPc), kFlash + 0xE);
  // Five passes on the device (its reads return 1 to 5), five on SRAM
  // (each reads back 4, 8, ... 20, the value it stored).
  EXPECT_EQ(host.accesses.size(), 10u);
  EXPECT_EQ(host.port_accesses, GetParam() ? 10u : 0u);
  EXPECT_EQ(engine->reg(Reg::kR4), 15u + 60u);
  std::uint32_t stored;
  std::memcpy(&stored, rig.ram.data() + 0x108, 4);
  EXPECT_EQ(stored, 20u);
}

// The same records reach the two ported devices in turn, and registers
// beyond them (no port): each access goes to the device its address names.
TEST_P(NativeDeviceAccess, OneRecordReachesEachDeviceItsAddressNames) {
  // loop: str r1, [r0, #4]; ldr r2, [r0, #8]; add r4, r2; adds r0, #16;
  //       adds r1, #1; subs r5, #1; bne loop; done: b done
  const std::uint16_t program[] = {0x6041, 0x6882, 0x4414, 0x3010, 0x3101, 0x3D01, 0xD1F8, 0xE7FE};
  Rig rig(program, sizeof program, 1'000'000);
  auto& engine = rig.engine;
  GatedHost& host = rig.host;
  host.ports = GetParam();
  engine->set_reg(Reg::kR0, kDevice);
  engine->set_reg(Reg::kR5, 4);  // both ports, then twice beyond them
  EXPECT_EQ(engine->run(host, 1000).stop, Stop::kInstructionLimit);
  EXPECT_EQ(engine->reg(Reg::kPc), kFlash + 0xE);
  const std::vector<std::uint32_t> expected = {kDevice + 0x04, kDevice + 0x08, kDevice + 0x14, kDevice + 0x18,
                                               kDevice + 0x24, kDevice + 0x28, kDevice + 0x34, kDevice + 0x38};
  EXPECT_EQ(host.addresses, expected);
  EXPECT_EQ(host.port_accesses, GetParam() ? 4u : 0u);
  EXPECT_EQ(engine->reg(Reg::kR4), 1u + 2u + 3u + 4u);  // the reads return 1, 2, 3, 4
}

// A store to CPACR withdraws the FP access: the next FP instruction asks
// again and takes NOCP, also where the private bus's handler offers a port
// holding CPACR (the engine leaves that port alone) and for the store's
// later runs.
TEST_P(NativeDeviceAccess, AStoreToCpacrIsSeenByTheNextFpInstruction) {
  struct Scs : cpu::MmioHandler {
    GatedHost* host = nullptr;
    bool ports = false;
    std::uint32_t mmio_read(std::uint32_t, unsigned) override { return 0; }
    void mmio_write(std::uint32_t address, std::uint32_t, unsigned) override {
      if (address == 0xE000ED88) host->fp_access = false;
    }
    bool port(std::uint32_t, cpu::MmioPort& out) override {
      if (!ports) return false;
      out.base = 0xE000E000;
      out.size = 0x1000;
      out.context = this;
      out.read = [](void*, std::uint32_t, unsigned) -> std::uint32_t { return 0; };
      out.write = [](void* s, std::uint32_t offset, std::uint32_t v, unsigned size) {
        static_cast<Scs*>(s)->mmio_write(0xE000E000 + offset, v, size);
      };
      return true;
    }
  };
  // vmov.f32 s4, s5; loop: str r1, [r0]; subs r2, #1; bne loop;
  // vadd.f32 s0, s1, s2; b .
  const std::uint16_t program[] = {0xEEB0, 0x2A62, 0x6001, 0x3A01, 0xD1FC, 0xEE30, 0x0A81, 0xE7FE};
  Rig rig(program, sizeof program, 1'000'000);
  Scs scs;
  scs.host = &rig.host;
  scs.ports = GetParam();
  rig.engine->map_mmio(0xE000E000, 0x1000, &scs);
  rig.engine->set_reg(Reg::kR0, 0xE000ED88);
  rig.engine->set_reg(Reg::kR2, 3);
  const cpu::StopInfo st = rig.engine->run(rig.host, 100);
  EXPECT_EQ(st.stop, Stop::kUsageFault);
  EXPECT_EQ(st.value, fault_status::kNoCp);
  EXPECT_EQ(rig.engine->reg(Reg::kPc), kFlash + 0xA);
  // Access again, from the start: the store's later runs (now at its
  // device entry) withdraw it again after the first FP instruction has
  // found it granted.
  rig.host.fp_access = true;
  rig.engine->set_reg(Reg::kPc, kFlash);
  rig.engine->set_reg(Reg::kR2, 2);
  EXPECT_EQ(rig.engine->run(rig.host, 100).stop, Stop::kUsageFault);
  EXPECT_EQ(rig.engine->reg(Reg::kPc), kFlash + 0xA);
}

INSTANTIATE_TEST_SUITE_P(Native, NativeDeviceAccess, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ThroughPorts" : "ThroughTheHandler");
                         });

}  // namespace
}  // namespace vboard::chain_test
