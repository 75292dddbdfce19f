// engine_diff: runs the seeded differential cases of every instruction class
// (or one) on Unicorn and on the engine under test and prints, per class,
// the cases run, how the reference's steps ended and the first divergence.
//
//   engine_diff [--engine native|unicorn|unicorn-reference] [--class NAME] [--seed N] [--cases N] [--first N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"
#include "seam_engine.h"

using namespace vboard::engine_diff;

namespace {

// Prints the reason, the syntax and the class names, then exits with status 2, which keeps a bad
// command line distinct from a divergence (1). Callers rely on it not returning: make_engine has
// no return after its last call.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "engine_diff: %s\nusage: engine_diff [--engine native|unicorn|unicorn-reference] [--class NAME] [--seed N] "
                       "[--cases N] [--first N] [--faults]\nclasses:", why);
  for (const auto& c : instruction_classes()) std::fprintf(stderr, " %s", c.name);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

// Base 0 lets the prefix choose the radix: "0x10" is 16 and "010" is 8. Empty text and trailing
// characters, as in "12k", are refused.
std::uint64_t number(const char* option, const char* text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (!*text || *end) usage((std::string(option) + ": not a number: " + text).c_str());
  return v;
}

std::unique_ptr<Engine> make_engine(const std::string& name) {
  if (name == "unicorn-reference") return make_corrected_reference_engine();
  // Left unset until parse_engine_kind succeeds, so it is read only on that branch.
  vboard::cpu::EngineKind kind;
  if (vboard::cpu::parse_engine_kind(name, kind)) return make_seam_engine(kind);
  usage(("--engine: unknown engine: " + name).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine = "native", only;
  std::uint64_t seed = 1, cases = 2000, first = 0;
  bool show_faults = false;  // print the first few steps that ended in an exception
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") usage("differential test of an execution engine against Unicorn");
    if (a == "--faults") {
      show_faults = true;
      continue;
    }
    // Every option from here on takes a value, so flags must be handled above. The next argument
    // is taken whatever it looks like: "--class --faults" looks for a class called "--faults".
    if (i + 1 >= argc) usage((a + ": needs a value").c_str());
    const char* v = argv[++i];
    if (a == "--engine") engine = v;
    else if (a == "--class") only = v;
    else if (a == "--seed") seed = number("--seed", v);
    else if (a == "--cases") cases = number("--cases", v);
    else if (a == "--first") first = number("--first", v);
    else usage(("unknown option: " + a).c_str());
  }
  // Checked before any run, because an unknown name would match nothing in the loop below and the
  // program would exit with 0 as if all was the same.
  if (!only.empty() && !find_class(only)) usage(("--class: unknown class: " + only).c_str());
  // One pair of engines serves all the classes run.
  auto reference = make_reference_engine();
  auto tested = make_engine(engine);
  int status = 0;
  for (const auto& cls : instruction_classes()) {
    if (!only.empty() && only != cls.name) continue;
    const ClassRun run = run_class(cls, seed, first, cases, *reference, *tested);
    // Index 0 of the outcomes counts completed steps and the faults are the remainder: 5000 steps
    // with 4900 completed print as 100 faults.
    std::printf("%-20s %6llu cases %6llu steps  completed %llu, faults %llu, corrected %llu  %s\n", cls.name,
                (unsigned long long)run.cases, (unsigned long long)run.steps,
                (unsigned long long)run.outcomes[0],
                (unsigned long long)(run.steps - run.outcomes[0]), (unsigned long long)run.corrected,
                run.first ? "DIVERGES" : "same");
    if (show_faults)
      for (const auto& f : run.fault_samples) std::printf("  %s", f.c_str());
    // A divergence sets the exit status but does not end the loop, so the later classes are still
    // compared and reported.
    if (run.first) {
      std::printf("%s\n", run.first->report.c_str());
      status = 1;
    }
    // Shows each class's result before the next one starts, even when the output is piped and
    // therefore buffered.
    std::fflush(stdout);
  }
  return status;
}
