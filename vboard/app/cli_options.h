#pragma once
// The parts of the command line that need CLI11 itself: included by the
// files that define options (command_line.cpp, plant_options.cpp), not by
// the users of Options.
#include <CLI/CLI.hpp>

#include "command_line.h"

namespace vboard::cli {

// An option whose every value is parsed by `parse` (a UsageError becomes a
// CLI11 validation error naming the option) and handed to `store`, once per
// occurrence, in the order given. Returns the option for further settings.
template <class T>
CLI::Option* typed_option(CLI::App& app, const std::string& name, const std::string& value_name,
                          const std::string& description, std::function<T(const std::string&)> parse,
                          std::function<void(T)> store, bool repeatable = true) {
  auto* opt = app.add_option_function<std::vector<std::string>>(
      name,
      [parse, store, name, repeatable](const std::vector<std::string>& values) {
        if (!repeatable && values.size() > 1) throw CLI::ValidationError(name, "given more than once");
        for (const std::string& v : values) {
          try {
            store(parse(v));
          } catch (const UsageError& e) {
            throw CLI::ValidationError(name, e.what());
          }
        }
      },
      description);
  // One value per occurrence, every occurrence kept (a single-valued option
  // refuses a second one instead of keeping the last).
  opt->type_name(value_name)->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return opt;
}

}  // namespace vboard::cli
