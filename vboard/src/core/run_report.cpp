/*
 * Builds the end-of-run report. summarize() copies counters, CPU state, guest errors, peeks, pokes
 * and plant figures out of the board into a RunSummary. summary_json() and summary_text() then
 * render that struct without touching the board, so both describe the same moment.
 * register_dump_json() works apart from them and reads the peripheral registers straight from the
 * board. Raw variable bits travel through the summary undecoded and are turned into values only
 * while rendering.
 */
#include "vboard/run_report.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vboard/board.h"
#include "vboard/hex.h"

namespace vboard {
namespace {
using Json = nlohmann::ordered_json;

// Pads to two digits per byte, so the width shows the variable's size: 0x1F with bytes 2 gives
// "0x001F". Eight bytes need 19 characters with the terminator, which fits the buffer.
std::string hex_bits(std::uint64_t v, unsigned bytes) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%0*llX", int(bytes * 2), static_cast<unsigned long long>(v));
  return b;
}
// Keeps nine significant digits and drops trailing zeros, so 0.25 prints as "0.25" and 1e9 as
// "1e+09". For the text report only; JSON numbers go through number().
std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.9g", v);
  return b;
}
// A finite double as a JSON number; infinities and NaN, which JSON has no
// number for, as the strings "inf", "-inf" and "nan".
Json number(double v) {
  // The library would dump a non-finite double as null, which would hide which of the three it
  // was.
  if (std::isfinite(v)) return v;
  return std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf";
}
const char* kind_name(ValueKind k) {
  switch (k) {
    case ValueKind::kSigned: return "signed";
    case ValueKind::kUnsigned: return "unsigned";
    case ValueKind::kFloat: return "float";
    case ValueKind::kBool: return "bool";
  }
  // Reached only if the enum holds a value outside the four cases.
  return "unsigned";
}
// {"load": ..., "time_s": ..., every figure, "before_load_steps": [{"time_s": ..., every figure}]},
// or null without a plant.
Json plant_json(const RunSummary& s) {
  // summarize() fills the description only when the board has a plant, so an empty one stands for
  // no plant.
  if (s.plant_description.empty()) return nullptr;
  // Shared by the final figures and each snapshot before a load step, so both have the same shape.
  // A key that repeats in the list keeps its last value.
  auto figures = [](double time_s, const std::vector<std::pair<std::string, double>>& values) {
    Json j;
    j["time_s"] = time_s;
    for (const auto& [key, value] : values) {
      // Counts as integers.
      const bool count = key == "pole_pairs" || key.ends_with("_count");
      // Converting an infinity or NaN to an integer is undefined, so a non-finite count takes the
      // number() path and becomes a string. A finite pole_pairs of 7.0 is written as 7.
      if (count && std::isfinite(value)) {
        j[key] = static_cast<std::int64_t>(value);
      } else {
        j[key] = number(value);
      }
    }
    return j;
  };
  Json plant;
  plant["load"] = s.plant_description;
  // Merges the figures into the same object beside "load" instead of nesting them. "load" stays
  // first because ordered_json keeps insertion order.
  plant.update(figures(s.plant_time_s, s.plant_figures));
  // Created before the loop so that a run without load steps shows an empty array.
  plant["before_load_steps"] = Json::array();
  for (const PlantFigures& f : s.plant_before_load_steps) plant["before_load_steps"].push_back(figures(f.time_s, f.values));
  return plant;
}
// Renders one peek or poke. "value" is the decoded reading, typed by the variable's kind, and
// "bits" is the raw content, so a reader can still check the decoding.
Json access_json(const RunSummary::Access& a) {
  const Variable& v = a.variable;
  Json j;
  j["symbol"] = v.path;
  j["time_s"] = a.time_s;
  j["address"] = hex32(v.address);
  j["size"] = v.size;
  j["type"] = v.type.empty() ? Json(nullptr) : Json(v.type);
  j["kind"] = kind_name(v.kind);
  // Unsigned values use the raw bits directly, which keeps all 64 bits exact. A bool is true for
  // any nonzero bit pattern, not just 1.
  switch (v.kind) {
    case ValueKind::kFloat: j["value"] = number(decode_value(v, a.bits)); break;
    case ValueKind::kSigned: j["value"] = static_cast<std::int64_t>(decode_value(v, a.bits)); break;
    case ValueKind::kBool: j["value"] = a.bits != 0; break;
    case ValueKind::kUnsigned: j["value"] = a.bits; break;
  }
  j["bits"] = hex_bits(a.bits, v.size);
  return j;
}
}  // namespace

// Takes the snapshot that both renderers use. real_time_s is the host time measured by the caller;
// when it is zero or negative the three rates are set to 0 instead of dividing by it.
RunSummary summarize(const Board& board, double real_time_s) {
  RunSummary s;
  const CortexM4& cpu = board.cpu();
  s.virtual_time_s = double(board.now()) / double(kPsPerSecond);
  s.cycles = cpu.cycles();
  s.sleep_cycles = cpu.sleep_cycles();
  s.instructions = cpu.instructions();
  s.interrupts = board.interrupts_taken();
  // Starts at 1 because number 0 is not an exception. Those that never completed a timing are left
  // out, so the map may be empty.
  for (unsigned e = 1; e < exception::kCount; ++e) {
    const CortexM4::ExceptionTiming& t = cpu.exception_timing(e);
    if (t.count == 0) continue;
    s.exception_cycles[Board::exception_name(e)] = {t.count, t.min, t.max, t.preempted_cycles, t.mean()};
  }
  s.fast_forwarded_cycles = cpu.fast_forwarded_cycles();
  s.events = cpu.events_run();
  // The CPU's instruction count includes those skipped in fast-forwarded idle loops. With
  // 1,000,000 counted and 900,000 fast-forwarded, 100,000 were really executed.
  s.executed_instructions = cpu.instructions() - cpu.fast_forwarded_instructions();
  s.executed_instructions_per_second = real_time_s > 0 ? double(s.executed_instructions) / real_time_s : 0;
  s.guest_errors = board.guest_errors();
  s.guest_error_count = board.guest_error_count();
  s.real_time_s = real_time_s;
  // Above 1 means faster than real time: 2 s of virtual time in 0.5 s gives 4.
  s.real_time_factor = real_time_s > 0 ? s.virtual_time_s / real_time_s : 0;
  s.instructions_per_second = real_time_s > 0 ? double(s.instructions) / real_time_s : 0;
  s.tx_bytes = board.tx_count();
  s.locked_up = cpu.locked_up();
  s.lockup_reason = cpu.lockup_reason();
  // One copy of the core state supplies PC, IPSR and PRIMASK, so the three belong together.
  const CoreState st = cpu.state();
  s.pc = st.pc;
  s.engine = cpu.engine_name();
  s.ipsr = st.ipsr();
  s.primask = st.primask;
  s.sleeping = cpu.sleeping();
  const auto seconds = [](Picoseconds t) { return double(t) / double(kPsPerSecond); };
  for (const PeekRecord& p : board.peeks()) s.peeks.push_back({p.variable, seconds(p.when), p.bits});
  for (const PokeRecord& p : board.pokes()) s.pokes.push_back({p.variable, seconds(p.when), p.bits});
  // Without a plant the pointer is null and the plant fields keep their defaults, which
  // plant_json() reports as null.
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

// Keys appear in the order of the statements here, so moving a line changes the layout of the
// output.
std::string summary_json(const RunSummary& s) {
  Json j;
  j["virtual_time_s"] = s.virtual_time_s;
  j["cycles"] = s.cycles;
  j["sleep_cycles"] = s.sleep_cycles;
  j["instructions"] = s.instructions;
  // Containers are created before their loops, so an empty run yields {} or [] and the key is
  // still there.
  j["interrupts"] = Json::object();
  for (const auto& [n, c] : s.interrupts) j["interrupts"][n] = c;
  j["exception_cycles"] = Json::object();
  for (const auto& [n, c] : s.exception_cycles)
    j["exception_cycles"][n] = {{"count", c.count}, {"min", c.min}, {"mean", number(c.mean)}, {"max", c.max},
                                {"preempted", c.preempted}};
  j["fast_forwarded_cycles"] = s.fast_forwarded_cycles;
  j["events"] = s.events;
  // This is the total; the array after it holds only the errors that were kept and may be shorter.
  j["guest_error_count"] = s.guest_error_count;
  j["guest_errors"] = Json::array();
  for (const auto& e : s.guest_errors)
    j["guest_errors"].push_back({{"time_s", double(e.when) / double(kPsPerSecond)},
                                 {"address", hex32(e.address)},
                                 {"pc", hex32(e.pc)},
                                 {"what", e.what}});
  j["real_time_s"] = number(s.real_time_s);
  j["real_time_factor"] = number(s.real_time_factor);
  j["instructions_per_second"] = number(s.instructions_per_second);
  j["executed_instructions"] = s.executed_instructions;
  j["executed_instructions_per_second"] = number(s.executed_instructions_per_second);
  j["tx_bytes"] = s.tx_bytes;
  // The "pty" key is absent when no pty was used, unlike "plant", which is then present as null.
  if (s.pty.used)
    j["pty"] = {{"written_bytes", s.pty.written},
                {"queued_max_bytes", s.pty.queued_max},
                {"queue_limit_bytes", s.pty.queue_limit},
                {"dropped_bytes", s.pty.dropped},
                {"unsent_bytes", s.pty.unsent}};
  j["cpu"] = {{"pc", hex32(s.pc)},         {"ipsr", s.ipsr},           {"primask", s.primask},
              {"sleeping", s.sleeping},    {"locked_up", s.locked_up}, {"lockup_reason", s.lockup_reason},
              {"engine", s.engine}};
  j["peeks"] = Json::array();
  for (const auto& p : s.peeks) j["peeks"].push_back(access_json(p));
  j["pokes"] = Json::array();
  for (const auto& p : s.pokes) j["pokes"].push_back(access_json(p));
  j["plant"] = plant_json(s);
  // Text such as error messages may hold bytes that are not valid UTF-8. The replace handler
  // substitutes them, where the default handler would throw and lose the whole report.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Labels are padded to 18 characters so that the values line up; keep that width for new lines.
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
    << "CPU               " << s.engine << " engine, PC " << hex32(s.pc) << " IPSR " << s.ipsr << " PRIMASK " << s.primask
    << (s.sleeping ? " sleeping" : "") << "\n";
  if (s.locked_up) o << "LOCKUP            " << s.lockup_reason << "\n";
  o << "interrupts taken\n";
  for (auto& [n, c] : s.interrupts) o << "  " << n << " " << c << "\n";
  if (!s.exception_cycles.empty()) o << "exception cycles, entry to return (nested handlers excluded)\n";
  for (auto& [n, c] : s.exception_cycles)
    o << "  " << n << " interrupt: " << num(c.mean) << " cycles entry-to-return (min " << c.min << ", max " << c.max
      << ", " << c.count << " times)\n";
  o << "guest errors      " << s.guest_error_count;
  // The test also guards the unsigned subtraction. With 150 counted and 100 kept it prints "the
  // first 100 kept, 50 more counted".
  if (s.guest_error_count > s.guest_errors.size())
    o << " (the first " << s.guest_errors.size() << " kept, " << s.guest_error_count - s.guest_errors.size()
      << " more counted)";
  o << "\n";
  std::size_t shown = 0;
  for (const auto& e : s.guest_errors) {
    // Prints at most 20 errors. The 21st only triggers the "..." line, so exactly 20 errors show
    // no ellipsis. The JSON report lists every kept error.
    if (++shown > 20) {
      o << "  ...\n";
      break;
    }
    o << "  t=" << num(double(e.when) / double(kPsPerSecond)) << " s addr " << hex32(e.address) << " pc " << hex32(e.pc)
      << " " << e.what << "\n";
  }
  // Pokes come first and peeks second, each in recorded order; the two lists are not merged by
  // time.
  for (const auto& p : s.pokes)
    o << "poke " << p.variable.path << " @ " << num(p.time_s) << " s = " << format_value(p.variable, p.bits)
      << (p.variable.type.empty() ? "" : " (" + p.variable.type + ")") << "\n";
  for (const auto& p : s.peeks)
    o << "peek " << p.variable.path << " @ " << num(p.time_s) << " s = " << format_value(p.variable, p.bits)
      << (p.variable.type.empty() ? "" : " (" + p.variable.type + ")") << "\n";
  if (s.pty.used)
    o << "pty               " << s.pty.written << " TX bytes written, at most " << s.pty.queued_max << " queued, "
      << s.pty.dropped << " dropped, " << s.pty.unsent << " unsent at the end\n";
  for (const auto& l : s.plant_lines) o << "plant " << l << "\n";
  return o.str();
}

// Produces one object per peripheral, mapping register names to hex strings. The values are those
// at the time of the call, not those of an earlier summarize().
std::string register_dump_json(const Board& board) {
  Json j = Json::object();
  for (const std::string& name : board.peripheral_names()) {
    Json regs = Json::object();
    for (const auto& [r, v] : board.registers(name)) regs[r] = hex32(v);
    j[name] = regs;
  }
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vboard
