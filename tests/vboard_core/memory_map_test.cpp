// The core's memory map from the guest's side: which device (and offset) a
// load or store reaches, what is unmodelled, and that a store the core makes
// itself (exception stacking) over code that has run invalidates it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vboard/cortex_m4.h"

namespace vboard {
namespace {

constexpr std::uint32_t kFlash = memory_map::kFlashBase;
constexpr std::uint32_t kSram = memory_map::kSramBase;

// Records the last access it decoded; reads return a tag and the offset.
class Recorder : public Peripheral {
 public:
  Recorder(std::string name, std::uint32_t base, std::uint32_t size, std::uint32_t tag)
      : name_(std::move(name)), base_(base), size_(size), tag_(tag) {}
  const char* name() const override { return name_.c_str(); }
  std::uint32_t base() const override { return base_; }
  std::uint32_t size() const override { return size_; }
  std::uint32_t read(std::uint32_t offset, unsigned) override {
    ++reads;
    read_offset = offset;
    return tag_ | offset;
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned) override {
    ++writes;
    write_offset = offset;
    written = value;
  }
  void reset() override {}
  std::uint32_t tag() const { return tag_; }
  std::vector<std::pair<std::string, std::uint32_t>> registers() const override { return {}; }

  unsigned reads = 0, writes = 0;
  std::uint32_t read_offset = 0, write_offset = 0, written = 0;

 private:
  std::string name_;
  std::uint32_t base_, size_, tag_;
};

void put16(CortexM4& cpu, std::uint32_t a, std::uint16_t v) { ASSERT_TRUE(cpu.write_memory(a, &v, 2)); }
void put32(CortexM4& cpu, std::uint32_t a, std::uint32_t v) { ASSERT_TRUE(cpu.write_memory(a, &v, 4)); }

// Devices placed to probe the edges: two sharing a 1 KiB page with a hole
// between them, the first and the last page of the peripheral range, a page
// of the AHB2 range, a device outside the peripheral and private ranges and
// one across the start of the private bus.
struct Placement {
  const char* name;
  std::uint32_t base, size;
};
constexpr Placement kDevices[] = {
    {"FIRST", 0x40000000, 0x8},      {"LOW", 0x40012000, 0x50},   {"HIGH", 0x40012300, 0x100},
    {"WHOLE", 0x40023800, 0x400},    {"AHB2", 0x50000000, 0x40},  {"LAST", 0x5FFFFC00, 0x400},
    {"OUTSIDE", 0x60000000, 0x100},  {"ACROSS", 0xDFFFFF00, 0x200},
};

struct AccessCase {
  const char* name;
  std::uint32_t address;
  const char* device;  // nullptr: unmodelled (a guest error for the load and one for the store)
  std::uint32_t offset;
};

class CoreMemoryMapAccess : public ::testing::Test {
 protected:
  CoreMemoryMapAccess() {
    cpu.attach_clock_tree(&clocks);
    std::uint32_t tag = 0x01000000;
    for (const Placement& p : kDevices) {
      devices.push_back(std::make_unique<Recorder>(p.name, p.base, p.size, tag));
      tag += 0x01000000;
      cpu.map(*devices.back());
    }
    // Vector table, then `ldr r1, [r0]; str r2, [r0]; b .` at 0x08000100.
    put32(cpu, kFlash, kSram + 0x1000);
    put32(cpu, kFlash + 4, kFlash + 0x101);
    put16(cpu, kFlash + 0x100, 0x6801);
    put16(cpu, kFlash + 0x102, 0x6002);
    put16(cpu, kFlash + 0x104, 0xE7FE);
  }
  Recorder* find(const char* name) {
    for (auto& d : devices)
      if (std::string(d->name()) == name) return d.get();
    return nullptr;
  }

  Scheduler sched;
  GuestErrors errors;
  CortexM4 cpu{sched, errors};
  FixedClockTree clocks{100'000'000};
  std::vector<std::unique_ptr<Recorder>> devices;
};

TEST_F(CoreMemoryMapAccess, EachAddressReachesItsDeviceOrIsUnmodelled) {
  const AccessCase cases[] = {
      {"FirstDeviceOfTheRange", 0x40000004, "FIRST", 0x4},
      {"SamePageBeyondTheDevice", 0x40000008, nullptr, 0},
      {"PageBeforeAGroup", 0x40011FFC, nullptr, 0},
      {"LowerOfAPageShared", 0x40012000, "LOW", 0x0},
      {"LastWordOfTheLower", 0x4001204C, "LOW", 0x4C},
      {"HoleBetweenTheTwo", 0x40012050, nullptr, 0},
      {"UpperOfAPageShared", 0x40012300, "HIGH", 0x0},
      {"LastWordOfTheUpper", 0x400123FC, "HIGH", 0xFC},
      {"PageAfterTheGroup", 0x40012400, nullptr, 0},
      {"WholePageDevice", 0x40023BFC, "WHOLE", 0x3FC},
      {"BackToTheFirst", 0x40000000, "FIRST", 0x0},
      {"EndOfTheApbRanges", 0x4FFFFFFC, nullptr, 0},
      {"Ahb2Device", 0x50000000, "AHB2", 0x0},
      {"LastPageOfTheRange", 0x5FFFFFFC, "LAST", 0x3FC},
      {"DeviceOutsideTheRanges", 0x60000010, "OUTSIDE", 0x10},
      {"DeviceAcrossTheStartOfThePrivateBus", 0xE0000004, "ACROSS", 0x104},
      {"BeforeTheDeviceAcrossTheStart", 0xDFFFFC00, nullptr, 0},
      {"StartOfThePrivateBusAfterThatDevice", 0xE0000100, nullptr, 0},
      {"EndOfThePrivateBus", 0xE00FFFFC, nullptr, 0},
      {"AgainTheUpper", 0x40012304, "HIGH", 0x4},
  };
  // One core for the whole table: each access follows one to another place.
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<unsigned, unsigned>> before;
    for (auto& d : devices) before.emplace_back(d->reads, d->writes);
    const std::size_t errors_before = errors.entries().size();
    cpu.reset();
    cpu.set_register(cpu::Reg::kR0, c.address);
    cpu.set_register(cpu::Reg::kR2, 0x5A5A0000 | (c.address & 0xFFFF));
    cpu.run_until(sched.now() + 2 * kPsPerUs);
    ASSERT_FALSE(cpu.locked_up()) << cpu.lockup_reason();
    Recorder* target = c.device ? find(c.device) : nullptr;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const bool hit = devices[i].get() == target;
      EXPECT_EQ(devices[i]->reads - before[i].first, hit ? 1u : 0u) << devices[i]->name();
      EXPECT_EQ(devices[i]->writes - before[i].second, hit ? 1u : 0u) << devices[i]->name();
    }
    if (target) {
      EXPECT_EQ(target->read_offset, c.offset);
      EXPECT_EQ(target->write_offset, c.offset);
      EXPECT_EQ(target->written, 0x5A5A0000 | (c.address & 0xFFFF));
      EXPECT_EQ(cpu.state().r[1], target->tag() | c.offset);
      EXPECT_EQ(errors.entries().size(), errors_before);
    } else {
      EXPECT_EQ(cpu.state().r[1], 0u);
      ASSERT_EQ(errors.entries().size(), errors_before + 2);
      EXPECT_EQ(errors.entries()[errors_before].address, c.address);
      EXPECT_EQ(errors.entries()[errors_before + 1].address, c.address);
    }
  }
}

// The bit-band aliases: `ldr r1, [r0]; str r2, [r0]` on the alias word of one
// bit reads that bit as 0 or 1 and writes bit 0 of R2 into it, leaving the
// other bits of the word (a read-modify-write of the target).
TEST_F(CoreMemoryMapAccess, AGuestLoopingOnAnUnmodelledAddressKeepsTheFirstErrorsAndCountsAll) {
  // `ldr r1, [r0]; str r2, [r0]; b` back to the load: two errors a pass.
  put16(cpu, kFlash + 0x104, 0xE7FC);
  cpu.reset();
  constexpr std::uint32_t kUnmodelled = 0x40012100;  // the hole between LOW and HIGH
  cpu.set_register(cpu::Reg::kR0, kUnmodelled);
  cpu.run_until(sched.now() + 200 * kPsPerUs);
  ASSERT_FALSE(cpu.locked_up()) << cpu.lockup_reason();
  const std::uint64_t passes = errors.count() / 2;
  EXPECT_GT(passes, GuestErrors::kKept) << "too short to overflow the list";
  EXPECT_EQ(errors.count() % 2, 0u) << "each pass reports its load and its store";
  ASSERT_EQ(errors.entries().size(), GuestErrors::kKept);
  EXPECT_EQ(errors.dropped(), errors.count() - GuestErrors::kKept);
  EXPECT_EQ(errors.entries().front().address, kUnmodelled);
  EXPECT_EQ(errors.entries().front().pc, kFlash + 0x100);
  EXPECT_LT(errors.entries().back().when, sched.now());
  // The loop is never skipped as idle: every pass had its errors.
  EXPECT_EQ(cpu.fast_forwarded_cycles(), 0u);
  EXPECT_NEAR(double(cpu.instructions()), 3.0 * double(passes), 3.0);
}

TEST_F(CoreMemoryMapAccess, BitBandAliasesReadAndWriteOneBit) {
  struct BitCase {
    const char* name;
    std::uint32_t alias;
    std::uint32_t r2;
    std::uint32_t expect_r1;
    std::uint32_t expect_word;  // SRAM word after the store, or the value written to FIRST
  };
  constexpr std::uint32_t kWord = kSram + 0x40;
  constexpr std::uint32_t kInitial = 0x0000FF00;
  const BitCase cases[] = {
      // bit 9 of the word at 0x20000040: alias 0x22000000 + 0x40 * 32 + 9 * 4
      {"SramSetBitReadsOneAndClears", 0x22000800 + 9 * 4, 0x2, 1, kInitial & ~(1u << 9)},
      {"SramClearBitReadsZeroAndSets", 0x22000800 + 3 * 4, 0x1, 0, kInitial | (1u << 3)},
      {"SramBitOfAnotherByte", 0x22000800 + (8 + 15) * 4, 0xFFFFFFFF, 0, kInitial | (1u << 23)},
      // bit 2 of FIRST at 0x40000004 reads (tag | 4): set.
      {"PeripheralBitReadsTheRegister", 0x42000000 + 4 * 32 + 2 * 4, 0, 1, (0x01000000u | 4) & ~4u},
  };
  for (const BitCase& c : cases) {
    SCOPED_TRACE(c.name);
    put32(cpu, kWord, kInitial);
    cpu.reset();
    cpu.set_register(cpu::Reg::kR0, c.alias);
    cpu.set_register(cpu::Reg::kR2, c.r2);
    const std::size_t errors_before = errors.entries().size();
    cpu.run_until(sched.now() + 2 * kPsPerUs);
    ASSERT_FALSE(cpu.locked_up()) << cpu.lockup_reason();
    EXPECT_EQ(errors.entries().size(), errors_before);
    EXPECT_EQ(cpu.state().r[1], c.expect_r1);
    if (c.alias >= 0x42000000) {
      EXPECT_EQ(find("FIRST")->write_offset, 4u);
      EXPECT_EQ(find("FIRST")->written, c.expect_word);
    } else {
      std::uint32_t word = 0;
      cpu.read_memory(kWord, &word, 4);
      EXPECT_EQ(word, c.expect_word);
    }
  }
}

// Thread code runs from SRAM: `adds r3, #1; b <adds>` at 0x20000100, with MSP
// at 0x20000120. Then that very code is overwritten with `adds r3, #2; b .`:
// by exception stacking (R0, the first word of the frame, holds it; PendSV's
// handler is `bx lr`) or by the host. The core must then run the new code,
// not the old translation, and R3 stops counting.
struct RewriteCase {
  const char* name;
  bool by_stacking;
};

class CoreSramCodeRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(CoreSramCodeRewrite, CodeThatRanIsReplaced) {
  Scheduler sched;
  GuestErrors errors;
  CortexM4 cpu{sched, errors};
  FixedClockTree clocks{100'000'000};
  cpu.attach_clock_tree(&clocks);
  constexpr std::uint32_t kCode = kSram + 0x100;
  constexpr std::uint32_t kNewCode = 0xE7FE3302;  // adds r3, #2; b .
  put32(cpu, kFlash, kCode + 0x20);
  put32(cpu, kFlash + 4, kCode | 1);
  put32(cpu, kFlash + exception::kPendSv * 4, (kFlash + 0x200) | 1);
  put16(cpu, kFlash + 0x200, 0x4770);  // bx lr
  put16(cpu, kCode, 0x3301);           // adds r3, #1
  put16(cpu, kCode + 2, 0xE7FD);       // b kCode
  cpu.reset();
  cpu.set_register(cpu::Reg::kR0, kNewCode);
  cpu.run_until(sched.now() + 2 * kPsPerUs);
  ASSERT_GT(cpu.state().r[3], 10u);
  if (GetParam().by_stacking) {
    cpu.scs().set_pending(exception::kPendSv);
  } else {
    put32(cpu, kCode, kNewCode);
  }
  cpu.run_until(sched.now() + 2 * kPsPerUs);
  ASSERT_FALSE(cpu.locked_up()) << cpu.lockup_reason();
  EXPECT_EQ(cpu.exceptions_taken(exception::kPendSv), GetParam().by_stacking ? 1u : 0u);
  std::uint32_t code = 0;
  cpu.read_memory(kCode, &code, 4);
  EXPECT_EQ(code, kNewCode);
  const std::uint32_t settled = cpu.state().r[3];
  cpu.run_until(sched.now() + 2 * kPsPerUs);
  EXPECT_EQ(cpu.state().r[3], settled);
  EXPECT_EQ(cpu.state().pc, kCode + 2);
  EXPECT_TRUE(errors.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Core, CoreSramCodeRewrite,
                         ::testing::Values(RewriteCase{"ByExceptionStacking", true}, RewriteCase{"ByTheHost", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard
