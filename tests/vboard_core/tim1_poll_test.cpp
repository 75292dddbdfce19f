// A loop that polls TIM1's status register sees a compare flag at the time
// it is set, also where the flag is set from the counter's time without an
// event (a frozen channel without its interrupt): such a loop is not
// skipped past it.
#include <gtest/gtest.h>

#include "vboard/board.h"
#include "vboard/elf_image.h"

namespace vboard::test {
namespace {

struct Outcome {
  std::uint32_t cnt_after_flag;
  std::uint64_t instructions, cycles;
};

Outcome run(bool fast_forward) {
  BoardOptions options;
  Board board(options);
  board.load_elf(TIM1_POLL_GUEST_ELF);
  board.cpu().set_fast_forward(fast_forward);
  board.run_for(4 * kPsPerMs);
  const ElfImage image = ElfImage::from_file(TIM1_POLL_GUEST_ELF);
  std::uint32_t cnt = 0;
  board.cpu().read_memory(image.symbol("result")->address, &cnt, 4);
  return {cnt, board.cpu().instructions(), board.cpu().cycles()};
}

TEST(Tim1Poll, ACompareFlagWithoutAnEventEndsThePollingWhenItIsSet) {
  const Outcome executed = run(false);
  const Outcome skipped = run(true);
  EXPECT_GE(executed.cnt_after_flag, 30001u);
  EXPECT_LT(executed.cnt_after_flag, 30010u);
  EXPECT_EQ(skipped.cnt_after_flag, executed.cnt_after_flag);
  EXPECT_EQ(skipped.instructions, executed.instructions);
  EXPECT_EQ(skipped.cycles, executed.cycles);
}

}  // namespace
}  // namespace vboard::test
