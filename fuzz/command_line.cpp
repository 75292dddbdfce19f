// Fuzz target: the vboard program's command line, the input split at NUL
// bytes into arguments. A bad command line must end in a UsageError (the
// one-line message); nothing else may escape or crash. Arguments with a '/'
// are skipped so that options naming files (--rx-file) read only files of
// the working directory, never devices.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"vboard"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);
  for (const std::string& a : args)
    if (a.find('/') != std::string::npos) return 0;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  try {
    const vboard::cli::Options o = vboard::cli::parse(static_cast<int>(argv.size()), argv.data());
    static_cast<void>(o);
  } catch (const vboard::cli::UsageError&) {
  }
  return 0;
}
