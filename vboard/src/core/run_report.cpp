#include "vboard/run_report.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

#include "vboard/board.h"

namespace vboard {
namespace {
std::string hex32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}
std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.9g", v);
  return b;
}
// {"load": ..., "time_s": ..., every figure, "before_load_steps": [{"time_s": ..., every figure}]},
// or null without a plant.
std::string plant_json(const RunSummary& s) {
  if (s.plant_description.empty()) return "null";
  auto figures = [](double time_s, const std::vector<std::pair<std::string, double>>& values) {
    nlohmann::ordered_json j;
    j["time_s"] = time_s;
    for (const auto& [key, value] : values) {
      // Counts as integers.
      const bool count = key == "pole_pairs" || key.ends_with("_count");
      if (count) {
        j[key] = static_cast<std::int64_t>(value);
      } else {
        j[key] = value;
      }
    }
    return j;
  };
  nlohmann::ordered_json plant;
  plant["load"] = s.plant_description;
  plant.update(figures(s.plant_time_s, s.plant_figures));
  plant["before_load_steps"] = nlohmann::ordered_json::array();
  for (const PlantFigures& f : s.plant_before_load_steps) plant["before_load_steps"].push_back(figures(f.time_s, f.values));
  std::string text = plant.dump(2);
  // Indented one level, as the summary's other members are.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 3)) text.replace(at, 1, "\n  ");
  return text;
}
}  // namespace

std::string json_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      o.push_back('\\');
      o.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o.push_back(c);
    }
  }
  return o;
}

RunSummary summarize(const Board& board, double real_time_s) {
  RunSummary s;
  const CortexM4& cpu = board.cpu();
  s.virtual_time_s = double(board.now()) / double(kPsPerSecond);
  s.cycles = cpu.cycles();
  s.sleep_cycles = cpu.sleep_cycles();
  s.instructions = cpu.instructions();
  s.interrupts = board.interrupts_taken();
  for (unsigned e = 1; e < exception::kCount; ++e) {
    const CortexM4::ExceptionTiming& t = cpu.exception_timing(e);
    if (t.count == 0) continue;
    s.exception_cycles[Board::exception_name(e)] = {t.count, t.min, t.max, t.preempted_cycles, t.mean()};
  }
  s.fast_forwarded_cycles = cpu.fast_forwarded_cycles();
  s.events = cpu.events_run();
  s.executed_instructions = cpu.instructions() - cpu.fast_forwarded_instructions();
  s.executed_instructions_per_second = real_time_s > 0 ? double(s.executed_instructions) / real_time_s : 0;
  s.guest_errors = board.guest_errors();
  s.real_time_s = real_time_s;
  s.real_time_factor = real_time_s > 0 ? s.virtual_time_s / real_time_s : 0;
  s.instructions_per_second = real_time_s > 0 ? double(s.instructions) / real_time_s : 0;
  s.tx_bytes = board.tx().size();
  s.locked_up = cpu.locked_up();
  s.lockup_reason = cpu.lockup_reason();
  const CoreState st = cpu.state();
  s.pc = st.pc;
  s.ipsr = st.ipsr();
  s.primask = st.primask;
  s.sleeping = cpu.sleeping();
  for (const PeekRecord& p : board.peeks()) s.peeks.push_back({p.symbol, double(p.when) / double(kPsPerSecond), p.value});
  if (auto* plant = const_cast<Board&>(board).plant()) {
    s.plant_lines = plant->summary();
    s.plant_description = plant->description();
    const PlantFigures f = plant->figures();
    s.plant_time_s = f.time_s;
    s.plant_figures = f.values;
    s.plant_before_load_steps = plant->before_load_steps();
  }
  return s;
}

std::string summary_json(const RunSummary& s) {
  std::ostringstream o;
  o << "{\n  \"virtual_time_s\": " << num(s.virtual_time_s) << ",\n  \"cycles\": " << s.cycles
    << ",\n  \"sleep_cycles\": " << s.sleep_cycles << ",\n  \"instructions\": " << s.instructions
    << ",\n  \"interrupts\": {";
  bool first = true;
  for (auto& [n, c] : s.interrupts) {
    o << (first ? "" : ",") << "\n    \"" << json_escape(n) << "\": " << c;
    first = false;
  }
  o << (s.interrupts.empty() ? "}" : "\n  }") << ",\n  \"exception_cycles\": {";
  first = true;
  for (auto& [n, c] : s.exception_cycles) {
    o << (first ? "" : ",") << "\n    \"" << json_escape(n) << "\": {\"count\": " << c.count << ", \"min\": " << c.min
      << ", \"mean\": " << num(c.mean) << ", \"max\": " << c.max << ", \"preempted\": " << c.preempted << "}";
    first = false;
  }
  o << (s.exception_cycles.empty() ? "}" : "\n  }") << ",\n  \"fast_forwarded_cycles\": " << s.fast_forwarded_cycles << ",\n  \"events\": " << s.events
    << ",\n  \"guest_errors\": [";
  first = true;
  for (const auto& e : s.guest_errors) {
    o << (first ? "" : ",") << "\n    {\"time_s\": " << num(double(e.when) / double(kPsPerSecond))
      << ", \"address\": \"" << hex32(e.address) << "\", \"pc\": \"" << hex32(e.pc) << "\", \"what\": \""
      << json_escape(e.what) << "\"}";
    first = false;
  }
  o << (s.guest_errors.empty() ? "]" : "\n  ]") << ",\n  \"real_time_s\": " << num(s.real_time_s)
    << ",\n  \"real_time_factor\": " << num(s.real_time_factor)
    << ",\n  \"instructions_per_second\": " << num(s.instructions_per_second)
    << ",\n  \"executed_instructions\": " << s.executed_instructions
    << ",\n  \"executed_instructions_per_second\": " << num(s.executed_instructions_per_second) << ",\n  \"tx_bytes\": " << s.tx_bytes
    << ",\n  \"cpu\": {\"pc\": \"" << hex32(s.pc) << "\", \"ipsr\": " << s.ipsr << ", \"primask\": " << s.primask
    << ", \"sleeping\": " << (s.sleeping ? "true" : "false") << ", \"locked_up\": " << (s.locked_up ? "true" : "false")
    << ", \"lockup_reason\": \"" << json_escape(s.lockup_reason) << "\"},\n  \"peeks\": [";
  first = true;
  for (const auto& p : s.peeks) {
    o << (first ? "" : ",") << "\n    {\"symbol\": \"" << json_escape(p.symbol) << "\", \"time_s\": " << num(p.time_s)
      << ", \"value\": " << num(p.value) << "}";
    first = false;
  }
  o << (s.peeks.empty() ? "]" : "\n  ]") << ",\n  \"plant\": " << plant_json(s) << "\n}\n";
  return o.str();
}

std::string summary_text(const RunSummary& s) {
  std::ostringstream o;
  o << "virtual time      " << num(s.virtual_time_s) << " s\n"
    << "cycles            " << s.cycles << " (" << s.sleep_cycles << " asleep, " << s.fast_forwarded_cycles
    << " in skipped idle loops)\n"
    << "instructions      " << s.instructions << " (" << s.executed_instructions << " executed)\n"
    << "events            " << s.events << "\n"
    << "real time         " << num(s.real_time_s) << " s (real-time factor " << num(s.real_time_factor) << ", "
    << num(s.instructions_per_second / 1e6) << " M instructions/s, "
    << num(s.executed_instructions_per_second / 1e6) << " M executed/s)\n"
    << "TX bytes          " << s.tx_bytes << "\n"
    << "CPU               PC " << hex32(s.pc) << " IPSR " << s.ipsr << " PRIMASK " << s.primask
    << (s.sleeping ? " sleeping" : "") << "\n";
  if (s.locked_up) o << "LOCKUP            " << s.lockup_reason << "\n";
  o << "interrupts taken\n";
  for (auto& [n, c] : s.interrupts) o << "  " << n << " " << c << "\n";
  if (!s.exception_cycles.empty()) o << "exception cycles, entry to return (nested handlers excluded)\n";
  for (auto& [n, c] : s.exception_cycles)
    o << "  " << n << " interrupt: " << num(c.mean) << " cycles entry-to-return (min " << c.min << ", max " << c.max
      << ", " << c.count << " times)\n";
  o << "guest errors      " << s.guest_errors.size() << "\n";
  std::size_t shown = 0;
  for (const auto& e : s.guest_errors) {
    if (++shown > 20) {
      o << "  ...\n";
      break;
    }
    o << "  t=" << num(double(e.when) / double(kPsPerSecond)) << " s addr " << hex32(e.address) << " pc " << hex32(e.pc)
      << " " << e.what << "\n";
  }
  for (const auto& p : s.peeks) o << "peek " << p.symbol << " @ " << num(p.time_s) << " s = " << num(p.value) << "\n";
  for (const auto& l : s.plant_lines) o << "plant " << l << "\n";
  return o.str();
}

std::string register_dump_json(const Board& board) {
  std::ostringstream o;
  o << "{";
  bool first_p = true;
  for (const std::string& name : board.peripheral_names()) {
    o << (first_p ? "" : ",") << "\n  \"" << json_escape(name) << "\": {";
    bool first = true;
    for (auto& [r, v] : board.registers(name)) {
      o << (first ? "" : ", ") << "\"" << json_escape(r) << "\": \"" << hex32(v) << "\"";
      first = false;
    }
    o << "}";
    first_p = false;
  }
  o << "\n}\n";
  return o.str();
}

}  // namespace vboard
