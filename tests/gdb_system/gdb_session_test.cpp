// The firmware image on the virtual board under Debian's gdb-multiarch, in
// batch sessions, as a user debugs the real board through a probe: halted
// at Reset_Handler on attach, a breakpoint on the control callback, uref set
// before the first step and the control law's angle and compare values
// after 100 steps, a watchpoint on angle, stepi through an IT block, the FPU
// registers, Ctrl-C while running, a second debugger refused, kill, detach,
// restart, and a debugger that vanishes.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"

namespace vboard::gdb::test {
namespace {

constexpr int kTimeoutMs = 120'000;
const std::string kImage = FIRMWARE_ELF;

std::string image() {
  if (const char* e = std::getenv("SYSTEM_TEST_IMAGE")) return e;
  return kImage;
}

// vboard under --gdb 0: started, its port read from the line it prints.
struct Board {
  std::unique_ptr<Process> p;
  std::string port;
  std::string summary;
  explicit Board(std::vector<std::string> extra, const std::string& name) {
    summary = (std::filesystem::temp_directory_path() / ("gdb_system_" + name + "_" + std::to_string(::getpid()) + ".json")).string();
    std::filesystem::remove(summary);
    std::vector<std::string> argv = {VBOARD_EXE, image(), "--gdb", "0", "--summary-json", summary};
    argv.insert(argv.end(), extra.begin(), extra.end());
    p = std::make_unique<Process>(argv);
    const auto m = p->wait_for(std::regex(R"(gdb server listening on 127\.0\.0\.1:(\d+))"), kTimeoutMs);
    if (m) port = (*m)[1];
  }
  std::string summary_text() const {
    std::ifstream in(summary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

std::vector<std::string> gdb_argv(const Board& b, const std::vector<std::string>& commands, bool extended = true) {
  std::vector<std::string> a = {"gdb-multiarch", "-nx", "-batch", image(), "-ex", "set remotetimeout 30", "-ex",
                                std::string("target ") + (extended ? "extended-remote" : "remote") + " :" + b.port};
  for (const auto& c : commands) {
    a.push_back("-ex");
    a.push_back(c);
  }
  return a;
}

std::string run_gdb(const Board& b, const std::vector<std::string>& commands, bool extended = true) {
  Process g(gdb_argv(b, commands, extended));
  EXPECT_EQ(g.wait(kTimeoutMs), 0) << g.output();
  return g.output();
}

// Values GDB printed as "$N = VALUE", in order.
std::vector<std::string> values(const std::string& out) {
  std::vector<std::string> v;
  static const std::regex re(R"(\$\d+ = (.*))");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) v.push_back((*it)[1]);
  return v;
}

bool have_tools() { return std::filesystem::exists(image()) && std::system("gdb-multiarch --version >/dev/null 2>&1") == 0; }

#define REQUIRE_TOOLS()                                                                                 \
  if (!have_tools()) GTEST_FAIL() << "needs " << image() << " (firmware preset) and gdb-multiarch (scripts/setup.sh)"

// The angle after n steps from 0, as the step computes it in single
// precision: increment ((50 + 50) * PI) * Ts.
float angle_after(int n) {
  const float freq = 50.0f, pi = 3.1415926536f, ts = 0.00005f, two_pi = 6.28318548f;
  const float inc = ((freq + freq) * pi) * ts;
  float a = 0.0f;
  for (int i = 0; i < n; ++i) {
    a = a + inc;
    if (a > two_pi) a = a - two_pi;
  }
  return a;
}

TEST(GdbSession, ControlLawUnderTheDebuggerThenDetachRunsToTheEnd) {
  REQUIRE_TOOLS();
  Board b({"--for", "30ms", "--load", "induction", "--pty"}, "law");
  ASSERT_FALSE(b.port.empty()) << b.p->output();
  const std::string out = run_gdb(b, {"p $pc", "break HAL_ADCEx_InjectedConvCpltCallback", "continue",
                                      "set var uref = 1.0", "ignore 1 99", "continue", "p angle",
                                      "x/3wd 0x40010034", "p uref", "monitor registers TIM1 CCR2", "detach"});
  const auto v = values(out);
  ASSERT_EQ(v.size(), 3u) << out;
  EXPECT_NE(v[0].find("<Reset_Handler"), std::string::npos) << out;  // halted at the reset vector on attach
  EXPECT_EQ(std::strtof(v[1].c_str(), nullptr), angle_after(100)) << v[1];
  // The 100th step with uref = 1.0 from the first one writes 499, 932, 66.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(0x40010034 <[^>]*>?:?\s*499\s+932\s+66|0x40010034:\s+499\s+932\s+66)")))
      << out;
  EXPECT_EQ(v[2], "1");
  EXPECT_NE(out.find("TIM1_CCR2 = 0x000003a4"), std::string::npos) << out;  // 932
  // Detached: the run went on to --for and wrote its outputs.
  EXPECT_EQ(b.p->wait(kTimeoutMs), 0) << b.p->output();
  EXPECT_NE(b.summary_text().find("\"virtual_time_s\": 0.03"), std::string::npos) << b.summary_text();
}

TEST(GdbSession, WatchpointOnAngleStopsRightAfterTheStoreThenKillEndsTheRun) {
  REQUIRE_TOOLS();
  Board b({"--for", "1000s"}, "watch");
  ASSERT_FALSE(b.port.empty()) << b.p->output();
  const std::string out = run_gdb(b, {"watch angle", "continue", "p $pc", "info symbol $pc", "continue", "kill"});
  // The first store of the first step: 0 -> one increment, then the second.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Old value = 0\s+New value = 0\.0157079)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Old value = 0\.0157079\d*\s+New value = 0\.0314159)"))) << out;
  EXPECT_NE(out.find("HAL_ADCEx_InjectedConvCpltCallback"), std::string::npos) << out;
  // Killed: the run ended there and its outputs were written.
  EXPECT_EQ(b.p->wait(kTimeoutMs), 0) << b.p->output();
  EXPECT_NE(b.p->output().find("run killed by the debugger"), std::string::npos) << b.p->output();
  EXPECT_NE(b.summary_text().find("\"virtual_time_s\""), std::string::npos);
}

// The instructions of the first IT block with four conditional slots in the
// soft-float addition (run by the sine table's set-up), from the image's
// disassembly: the IT instruction's address and the next four.
std::vector<std::uint32_t> it_block() {
  const std::string cmd = "arm-none-eabi-objdump -d --disassemble=__adddf3 " + image();
  std::FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::uint32_t> addrs;
  char line[512];
  bool in_block = false;
  while (p && std::fgets(line, sizeof line, p)) {
    unsigned a = 0;
    char mnemonic[32] = {};
    unsigned h1 = 0;
    if (std::sscanf(line, " %x: %x %31s", &a, &h1, mnemonic) < 3) continue;
    const std::string m = line;
    if (!in_block && m.find("\titttt\t") != std::string::npos) in_block = true;
    if (in_block) addrs.push_back(a);
    if (addrs.size() == 6) break;
  }
  if (p) pclose(p);
  return addrs;
}

TEST(GdbSession, StepiThroughAnItBlockThenRestartAndFpuRegisters) {
  REQUIRE_TOOLS();
  const auto it = it_block();
  ASSERT_EQ(it.size(), 6u) << "no IT block with four slots in __adddf3";
  Board b({"--for", "1000s"}, "stepi");
  ASSERT_FALSE(b.port.empty()) << b.p->output();
  char bp[64];
  std::snprintf(bp, sizeof bp, "break *0x%x", it[0]);
  std::vector<std::string> cmds = {bp, "continue", "delete", "p/x $pc"};
  for (int i = 0; i < 5; ++i) {
    cmds.push_back("stepi");
    cmds.push_back("p/x $pc");
  }
  // FPU: S3 and S2 are the halves of D1; FPSCR reads.
  cmds.insert(cmds.end(), {"set $s3 = 2.5", "set $s2 = -1", "p $s3", "p/x $d1", "p $fpscr >= 0",
                           "tbreak main", "run", "p $pc", "monitor reset", "maintenance flush register-cache", "p $pc", "kill"});
  const std::string out = run_gdb(b, cmds);
  const auto v = values(out);
  ASSERT_GE(v.size(), 11u) << out;
  for (int i = 0; i < 6; ++i) {
    char want[16];
    std::snprintf(want, sizeof want, "0x%x", it[std::size_t(i)]);
    EXPECT_EQ(v[std::size_t(i)], want) << "step " << i << "\n" << out;
  }
  EXPECT_EQ(v[6], "2.5");
  EXPECT_EQ(v[7], "0x40200000bf800000");
  EXPECT_EQ(v[8], "1");
  // run in extended mode (kill and vRun) starts again from the reset vector
  // to main; monitor reset comes back to the reset vector.
  ASSERT_EQ(v.size(), 11u) << out;
  EXPECT_NE(v[9].find("<main"), std::string::npos) << out;
  EXPECT_NE(v[10].find("<Reset_Handler"), std::string::npos) << out;
  EXPECT_EQ(b.p->wait(kTimeoutMs), 0) << b.p->output();
}

TEST(GdbSession, LoadProgramsTheFlashAndTheImageRunsFromIt) {
  REQUIRE_TOOLS();
  Board b({"--for", "1000s"}, "load");
  ASSERT_FALSE(b.port.empty()) << b.p->output();
  // The image's own sections, erased and programmed through the memory map,
  // then checked by GDB against the file; the core then starts from it.
  const std::string out = run_gdb(b, {"load", "compare-sections", "p $pc", "break HAL_ADCEx_InjectedConvCpltCallback",
                                      "continue", "p angle", "kill"});
  EXPECT_NE(out.find("Transfer rate"), std::string::npos) << out;
  EXPECT_NE(out.find("matched"), std::string::npos) << out;
  EXPECT_EQ(out.find("MIS-MATCHED"), std::string::npos) << out;
  const auto v = values(out);
  ASSERT_EQ(v.size(), 2u) << out;
  EXPECT_NE(v[0].find("<Reset_Handler"), std::string::npos) << out;  // load sets the PC to the entry
  EXPECT_EQ(v[1], "0");  // at the first step's entry
  EXPECT_EQ(b.p->wait(kTimeoutMs), 0) << b.p->output();
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(GdbSession, ARunThatTheDebuggerOnlyContinuesIsTheRunWithoutIt) {
  REQUIRE_TOOLS();
  const auto dir = std::filesystem::temp_directory_path();
  const std::string pid = std::to_string(::getpid());
  const std::string tx_plain = (dir / ("gdb_plain_tx_" + pid)).string(), tx_gdb = (dir / ("gdb_tx_" + pid)).string();
  const std::string regs_plain = (dir / ("gdb_plain_regs_" + pid)).string(),
                    regs_gdb = (dir / ("gdb_regs_" + pid)).string();
  {
    Process plain({VBOARD_EXE, image(), "--for", "30ms", "--quiet", "--tx-out", tx_plain, "--dump-registers",
                   regs_plain + "@12345us"});
    ASSERT_EQ(plain.wait(kTimeoutMs), 0) << plain.output();
  }
  Board b({"--for", "30ms", "--gdb-once", "--tx-out", tx_gdb, "--dump-registers", regs_gdb + "@12345us"}, "same");
  ASSERT_FALSE(b.port.empty()) << b.p->output();
  run_gdb(b, {"continue"});
  EXPECT_EQ(b.p->wait(kTimeoutMs), 0) << b.p->output();
  const std::string tx = file_text(tx_plain);
  EXPECT_GT(tx.size(), 1000u);
  EXPECT_EQ(file_text(tx_gdb), tx);
  EXPECT_EQ(file_text(regs_gdb), file_text(regs_plain));
  for (const auto& f : {tx_plain, tx_gdb, regs_plain, regs_gdb}) std::filesystem::remove(f);
}

TEST(GdbSession, CtrlCInVboardsOwnTerminalEndsTheWaitWithTheOutputsWritten) {
  REQUIRE_TOOLS();
  Board b({"--for", "1000s"}, "sigint");
  ASSERT_FALSE(b.port.empty()) << b.p->output();
  b.p->signal(SIGINT);
  EXPECT_EQ(b.p->wait(kTimeoutMs), 0) << b.p->output();
  EXPECT_NE(b.p->output().find("interrupted; the run ends here"), std::string::npos) << b.p->output();
  EXPECT_NE(b.summary_text().find("\"virtual_time_s\""), std::string::npos) << b.summary_text();
}

TEST(GdbSession, CtrlCWhileRunningAndASecondDebuggerIsRefused) {
  REQUIRE_TOOLS();
  Board b({"--for", "1000s"}, "ctrlc");
  ASSERT_FALSE(b.port.empty()) << b.p->output();
  // The remote log shows when the continue has gone out: Ctrl-C from then on
  // reaches the running board.
  Process g(gdb_argv(b, {"set debug remote 1", "continue", "set debug remote 0", "p $pc", "monitor time", "kill"}));
  ASSERT_TRUE(g.wait_for(std::regex(R"(Sending packet: \$(vCont;c|c)#)"), kTimeoutMs)) << g.output();
  // While it runs, a second debugger is turned away with the reason.
  const std::string second = run_gdb(b, {"p 1"});
  EXPECT_NE(second.find("another debugger is attached"), std::string::npos) << second;
  g.signal(SIGINT);
  EXPECT_EQ(g.wait(kTimeoutMs), 0) << g.output();
  EXPECT_NE(g.output().find("Program received signal SIGINT"), std::string::npos) << g.output();
  EXPECT_TRUE(std::regex_search(g.output(), std::regex(R"(virtual time [0-9.]+ s)"))) << g.output();
  EXPECT_EQ(b.p->wait(kTimeoutMs), 0) << b.p->output();
  EXPECT_NE(b.p->output().find("refused a debugger"), std::string::npos);
}

// A debugger killed while the board runs (its continue sent).
void vanish_while_running(const Board& b, std::vector<std::string> before) {
  before.insert(before.begin(), "set debug remote 1");
  before.push_back("continue");
  Process g(gdb_argv(b, before));
  // The last continue: the breakpoint's hit comes first when there is one.
  const int continues = int(std::count(before.begin(), before.end(), std::string("continue")));
  for (int i = 0; i < continues; ++i)
    ASSERT_TRUE(g.wait_for(std::regex(R"(Sending packet: \$(vCont;c|c)#)"), kTimeoutMs)) << g.output();
  g.signal(SIGKILL);
  g.wait(kTimeoutMs);
}

TEST(GdbSession, AVanishedDebuggerLeavesTheBoardHaltedForTheNextOne) {
  REQUIRE_TOOLS();
  Board b({"--for", "1000s"}, "vanish");
  ASSERT_FALSE(b.port.empty()) << b.p->output();
  vanish_while_running(b, {"break HAL_ADCEx_InjectedConvCpltCallback", "continue", "delete"});
  ASSERT_TRUE(b.p->wait_for(std::regex("disconnected; the board stays halted"), kTimeoutMs)) << b.p->output();
  // The next debugger finds it halted: virtual time stands still between
  // two looks, and the first session's breakpoints are gone (a continue
  // runs on until Ctrl-C... here: kill, which with target remote ends the run).
  const std::string out = run_gdb(b, {"monitor time", "p $pc", "monitor time", "kill"}, false);
  const std::regex t(R"(virtual time ([0-9.]+) s)");
  std::vector<std::string> times;
  for (std::sregex_iterator it(out.begin(), out.end(), t), e; it != e; ++it) times.push_back((*it)[1]);
  ASSERT_EQ(times.size(), 2u) << out;
  EXPECT_EQ(times[0], times[1]);
  EXPECT_GT(std::strtod(times[0].c_str(), nullptr), 0.0);
  EXPECT_EQ(b.p->wait(kTimeoutMs), 0) << b.p->output();
  EXPECT_NE(b.p->output().find("run killed by the debugger"), std::string::npos) << b.p->output();
}

TEST(GdbSession, OnceEndsTheRunCleanlyWhenItsDebuggerVanishes) {
  REQUIRE_TOOLS();
  Board b({"--for", "1000s", "--gdb-once"}, "once");
  ASSERT_FALSE(b.port.empty()) << b.p->output();
  vanish_while_running(b, {});
  EXPECT_EQ(b.p->wait(kTimeoutMs), 0) << b.p->output();
  EXPECT_NE(b.p->output().find("the debugger session ended"), std::string::npos) << b.p->output();
  EXPECT_NE(b.summary_text().find("\"virtual_time_s\""), std::string::npos) << b.summary_text();
}

}  // namespace
}  // namespace vboard::gdb::test
