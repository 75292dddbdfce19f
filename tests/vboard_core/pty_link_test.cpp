// --pty never drops silently: with nobody reading, TX bytes wait in the
// queue once the terminal's buffer is full; beyond the queue's bound they are
// counted as dropped, and a reader that comes later gets every byte that was
// not dropped, in order and without a gap.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <fstream>
#include <string>

#include "pty_link.h"

namespace vboard::test {
namespace {

std::uint8_t pattern(std::size_t i) { return std::uint8_t(i * 7 % 251); }

TEST(PtyLink, QueuesWhileNobodyReadsCountsWhatItDropsAndDeliversTheRestInOrder) {
  constexpr std::size_t kLimit = 100'000, kSent = 300'000;
  cli::PtyLink link(kLimit);
  for (std::size_t i = 0; i < kSent; ++i) link.send(pattern(i));
  const auto before = link.stats();
  EXPECT_EQ(before.queued, kLimit) << "the queue is full";
  EXPECT_GT(before.written, 0u) << "the terminal's own buffer took some";
  EXPECT_EQ(before.written + before.queued + before.dropped, kSent) << "every byte accounted for";
  EXPECT_EQ(before.dropped, kSent - kLimit - before.written);

  const int reader = ::open(link.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::vector<std::uint8_t> got;
  std::uint8_t buf[8192];
  for (;;) {
    link.flush();
    if (link.stats().queued == 0 && got.size() == link.stats().written) break;
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;  // waits for data, never for time
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(reader);
  const auto after = link.stats();
  EXPECT_EQ(after.queued, 0u);
  EXPECT_EQ(after.written, kSent - before.dropped);
  ASSERT_EQ(got.size(), after.written);
  std::size_t first_wrong = got.size();
  for (std::size_t i = 0; i < got.size() && first_wrong == got.size(); ++i)
    if (got[i] != pattern(i)) first_wrong = i;
  EXPECT_EQ(first_wrong, got.size()) << "a gap or a changed byte at " << first_wrong;
}

// The program: one virtual second with nobody on the terminal and a small
// queue. The summary says what was written, dropped and left over, and the
// three add up to the TX bytes; stderr says so even with --quiet.
TEST(PtyLink, ProgramReportsDroppedBytesInTheSummaryAndOnStderr) {
  if (!std::ifstream(FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const std::string out_path = ::testing::TempDir() + "pty_summary_" + std::to_string(getpid()) + ".json";
  const std::string command = std::string(VBOARD_EXE) + " " + FIRMWARE_ELF +
                              " --for 1s --pty --pty-queue 1000 --quiet --summary-json " + out_path + " 2>&1";
  std::FILE* p = popen(command.c_str(), "r");
  std::string err;
  char b[4096];
  while (std::size_t n = std::fread(b, 1, sizeof b, p)) err.append(b, n);
  ASSERT_EQ(pclose(p), 0) << err;
  std::ifstream in(out_path);
  const auto s = nlohmann::json::parse(in);
  std::remove(out_path.c_str());
  const auto& pty = s["pty"];
  EXPECT_GT(pty["dropped_bytes"].get<std::uint64_t>(), 0u) << pty.dump();
  EXPECT_EQ(pty["queued_max_bytes"], 1000);
  EXPECT_EQ(pty["written_bytes"].get<std::uint64_t>() + pty["dropped_bytes"].get<std::uint64_t>() +
                pty["unsent_bytes"].get<std::uint64_t>(),
            s["tx_bytes"].get<std::uint64_t>());
  EXPECT_NE(err.find("warning: the pseudo-terminal lost TX bytes: " + std::to_string(pty["dropped_bytes"].get<std::uint64_t>()) +
                     " dropped"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace vboard::test
