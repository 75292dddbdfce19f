// The plant file: TOML (toml++), read into PlantOptions with every value
// checked. Errors are one line: where (file:line, or the --plant-set
// setting), the dotted key, and what is wrong with it.
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>

#include "current_sense.h"
#include "vboard/plant.h"

namespace vboard {

// Turns a plant document and KEY=VALUE settings into checked PlantOptions, and writes such options
// back out as a document. The text is parsed into one TOML tree, the settings are laid over that
// tree in order, and only then does Reader convert and check it, so a setting meets the same
// checks as a line of the document. Each parsed node carries its source, from which Reader tells
// whether to blame a document line or a setting. The first fault ends the work with a
// PlantFileError, whose text is escaped here so that it stays on one line. The built-in plant
// takes the same path, by way of its own printed text.
PlantFileError::PlantFileError(const std::string& what)
    : std::runtime_error([&] {
        std::string line;
        for (const char c : what) {
          // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a
          // control character below 0x20; the cast keeps it as 195, so it is copied through
          // unchanged.
          const auto u = static_cast<unsigned char>(c);
          if (c == '\n') {
            line += "\\n";
          } else if (u < 0x20 || u == 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            line += "\\x";
            // One hex digit per half byte: a tab, 0x09, becomes \x09.
            line += kHex[u >> 4];
            line += kHex[u & 0xF];
          } else {
            line += c;
          }
        }
        return line;
      }()) {}

namespace {

// Radians per second in one rpm: 60 rpm times this is 2 pi rad/s.
constexpr double kRadSPerRpm = 2.0 * std::numbers::pi / 60.0;
// apply_setting() puts this in front of a setting to form its source name, and Reader::where()
// recognises settings by it, so both must use the same text.
constexpr const char* kSettingPrefix = "--plant-set ";
constexpr unsigned kMaxPolePairs = 64;
constexpr double kMaxDcLinkVolts = 60.0;  // as vboard --dc-link: the SELV limit of a low-voltage stage

// Six significant digits, for messages only; plant_file_text() prints with 17 because its output
// is read back.
std::string format_number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

// The article is part of the result, since callers paste it straight after "got" or "is".
std::string type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "a boolean";
    default: return "a date or time";
  }
}

// Reads one plant document; `origin` names it where a node has no source.
class Reader {
 public:
  // The origin stands in for nodes without a source path, such as the empty tables apply_setting()
  // creates.
  explicit Reader(std::string origin) : origin_(std::move(origin)) {}

  // Being noreturn, it lets callers go on as if the check had passed: number() would otherwise use
  // an unset value, and integer() would run off its end.
  [[noreturn]] void fail(const toml::node* at, const std::string& key, const std::string& what) const {
    throw PlantFileError(where(at) + ": " + key + ": " + what);
  }

  std::string where(const toml::node* at) const {
    if (at && at->source().path && !at->source().path->empty()) {
      const std::string& path = *at->source().path;
      // A setting's path already holds its whole text, so it is returned without a line number; a
      // document node gives path:line instead, such as plant.toml:12.
      if (path.rfind(kSettingPrefix, 0) == 0) return path;
      return path + ":" + std::to_string(at->source().begin.line);
    }
    return origin_;
  }

  // Every key of `t` must be one of `known`.
  void only(const toml::table& t, const std::string& prefix, std::initializer_list<const char*> known) const {
    // A misspelt optional key would otherwise go unnoticed and leave its default in force, so each
    // table is checked for strangers before it is read.
    for (auto&& [k, v] : t) {
      const std::string_view key = k.str();  // a structured binding cannot be captured before C++20 in clang 14
      const bool ok = std::any_of(known.begin(), known.end(), [key](const char* n) { return key == n; });
      if (!ok) {
        std::string list;
        for (const char* n : known) list += std::string(list.empty() ? "" : ", ") + n;
        fail(&v, prefix + std::string(k.str()), "unknown key (known here: " + list + ")");
      }
    }
  }

  // Null means an optional table is absent, and the caller then keeps its defaults. A missing
  // required table is blamed on the parent, as there is no node of its own to point at; `why` is
  // appended to that message.
  const toml::table* table(const toml::table& parent, const char* key, bool required, const std::string& why = {}) const {
    const toml::node* n = parent.get(key);
    if (!n) {
      if (required) fail(&parent, key, "missing" + why);
      return nullptr;
    }
    if (!n->is_table()) fail(n, key, "must be a table, got " + type_name(*n));
    return n->as_table();
  }

  // A finite number (a TOML integer or float), or nullopt if absent and not required.
  std::optional<double> number(const toml::table& t, const std::string& prefix, const char* key, bool required) const {
    const toml::node* n = t.get(key);
    const std::string name = prefix + key;
    if (!n) {
      if (required) fail(&t, name, "missing");
      return std::nullopt;
    }
    double v;
    if (const auto* i = n->as_integer()) {
      // Integers are welcome wherever a number is expected, so 24 and 24.0 read alike.
      // plant_file_text() relies on this, since it prints a whole double without a decimal point.
      v = static_cast<double>(i->get());
    } else if (const auto* f = n->as_floating_point()) {
      v = f->get();
    } else {
      fail(n, name, "must be a number, got " + type_name(*n));
    }
    // TOML has inf and nan literals. Stopping them here matters to the callers: a NaN would pass a
    // test such as v < 0, and an infinity would pass v > 0.
    if (!std::isfinite(v)) fail(n, name, "must be finite");
    return v;
  }

  std::int64_t integer(const toml::table& t, const std::string& prefix, const char* key, std::int64_t fallback,
                       bool required) const {
    const toml::node* n = t.get(key);
    if (!n) {
      if (required) fail(&t, prefix + key, "missing");
      return fallback;
    }
    // There is no conversion from a float: 2.0 is refused where 2 is accepted.
    if (const auto* i = n->as_integer()) return i->get();
    fail(n, prefix + key, "must be an integer, got " + type_name(*n));
  }

  // Range checks, each naming the bound.
  double positive(const toml::table& t, const std::string& prefix, const char* key, std::optional<double> fallback) const {
    // An empty fallback makes the key required. number() then throws if it is absent, so the
    // dereference of the fallback below is reached only when there is one.
    const auto v = number(t, prefix, key, !fallback);
    if (!v) return *fallback;
    if (!(*v > 0.0)) fail(t.get(key), prefix + key, "must be above 0, got " + format_number(*v));
    return *v;
  }
  double not_negative(const toml::table& t, const std::string& prefix, const char* key, double fallback) const {
    const auto v = number(t, prefix, key, false);
    if (!v) return fallback;
    // Zero is accepted, unlike in positive(). The fallback is returned unchecked.
    if (*v < 0.0) fail(t.get(key), prefix + key, "must not be negative, got " + format_number(*v));
    return *v;
  }
  double within(const toml::table& t, const std::string& prefix, const char* key, double fallback, double lo,
                double hi) const {
    const auto v = number(t, prefix, key, false);
    if (!v) return fallback;
    // Both bounds are excluded: a value equal to lo or hi fails.
    if (!(*v > lo && *v < hi))
      fail(t.get(key), prefix + key,
           "must lie between " + format_number(lo) + " and " + format_number(hi) + ", got " + format_number(*v));
    return *v;
  }

  PlantOptions read(const toml::table& root) const {
    // Starts from the defaults, so each optional key or table left out keeps the value
    // PlantOptions gives it.
    PlantOptions o;
    only(root, "", {"load", "dc_link", "motor", "rl_load", "load_torque", "sense"});
    const toml::node* load = root.get("load");
    if (!load) fail(&root, "load", "missing (what the inverter drives: \"induction\", \"rl\" or \"none\")");
    if (!load->is_string()) fail(load, "load", "must be a string, got " + type_name(*load));
    o.load = load->as_string()->get();
    if (o.load != "induction" && o.load != "rl" && o.load != "none")
      fail(load, "load", "must be \"induction\", \"rl\" or \"none\", got \"" + o.load + "\"");

    if (const toml::table* t = table(root, "dc_link", false)) {
      only(*t, "dc_link.", {"voltage_v"});
      o.dc_link_volts = positive(*t, "dc_link.", "voltage_v", o.dc_link_volts);
      // Exactly 60 V still passes.
      if (o.dc_link_volts > kMaxDcLinkVolts)
        fail(t->get("voltage_v"), "dc_link.voltage_v",
             "must be at most 60 (a low-voltage power stage), got " + format_number(o.dc_link_volts));
    }
    // The table is required only for the load that uses it, but if present it is read and checked
    // for any load. A document may therefore hold both motor and rl_load, and changing `load`
    // alone switches between them.
    if (const toml::table* t = table(root, "motor", o.load == "induction", " (load \"induction\" needs it)")) {
      read_motor(*t, o.induction);
    }
    if (const toml::table* t = table(root, "rl_load", o.load == "rl", " (load \"rl\" needs it)")) {
      only(*t, "rl_load.", {"resistance_ohm", "inductance_h"});
      // Neither value has a default: once the table is there, both keys must be given, whatever
      // the load.
      o.rl.resistance_ohms = positive(*t, "rl_load.", "resistance_ohm", std::nullopt);
      o.rl.inductance_henries = positive(*t, "rl_load.", "inductance_h", std::nullopt);
    }
    if (const toml::table* t = table(root, "load_torque", false)) read_load(*t, o.load_torque);
    if (const toml::table* t = table(root, "sense", false)) read_sense(*t, o.sense);
    return o;
  }

 private:
  // One of the two forms of a winding's inductance: its leakage, or its
  // whole self-inductance (magnetising plus leakage).
  double self_inductance(const toml::table& t, const char* leakage_key, const char* total_key, double lm) const {
    const std::string p = "motor.";
    const toml::node* leak = t.get(leakage_key);
    const toml::node* total = t.get(total_key);
    // Exactly one of the two forms must be present; with both, neither could be preferred without
    // ignoring the other.
    if (leak && total) fail(total, p + total_key, std::string("give either it or ") + p + leakage_key + ", not both");
    if (!leak && !total) fail(&t, p + leakage_key, std::string("missing (or give ") + p + total_key + ")");
    if (leak) {
      // The options store the whole self-inductance, so a leakage is added to Lm: 0.002 H on an Lm
      // of 0.05 H gives 0.052 H.
      const double sum = lm + positive(t, p, leakage_key, std::nullopt);
      // A leakage below the last digit of Lm rounds away in the sum.
      if (!(sum > lm))
        fail(leak, p + leakage_key,
             "too small to add to motor.magnetising_inductance_h (" + format_number(lm) + " H) in double precision");
      return sum;
    }
    const double l = positive(t, p, total_key, std::nullopt);
    // Equality fails too, as it would mean a leakage of zero.
    if (!(l > lm))
      fail(total, p + total_key,
           format_number(l) + " H is not above motor.magnetising_inductance_h (" + format_number(lm) +
               " H): the leakage would not be positive");
    return l;
  }

  void read_motor(const toml::table& t, InductionMotorParameters& m) const {
    const std::string p = "motor.";
    only(t, p,
         {"stator_resistance_ohm", "rotor_resistance_ohm", "stator_leakage_inductance_h", "stator_inductance_h",
          "rotor_leakage_inductance_h", "rotor_inductance_h", "magnetising_inductance_h", "pole_pairs",
          "inertia_kg_m2", "friction_nm_per_rad_s", "initial_speed_rpm"});
    m.stator_resistance_ohms = positive(t, p, "stator_resistance_ohm", std::nullopt);
    m.rotor_resistance_ohms = positive(t, p, "rotor_resistance_ohm", std::nullopt);
    // Must be read before the stator and rotor inductances, which are both formed from or compared
    // with it.
    m.magnetising_inductance_henries = positive(t, p, "magnetising_inductance_h", std::nullopt);
    const double lm = m.magnetising_inductance_henries;
    m.stator_inductance_henries = self_inductance(t, "stator_leakage_inductance_h", "stator_inductance_h", lm);
    m.rotor_inductance_henries = self_inductance(t, "rotor_leakage_inductance_h", "rotor_inductance_h", lm);
    const std::int64_t pp = integer(t, p, "pole_pairs", 0, true);
    // Checked while still a signed 64-bit value: after the cast to unsigned, -1 would be a huge
    // count and a large number could wrap into the valid range.
    if (pp < 1 || pp > kMaxPolePairs)
      fail(t.get("pole_pairs"), p + "pole_pairs",
           "must be 1 to " + std::to_string(kMaxPolePairs) + ", got " + std::to_string(pp));
    m.pole_pairs = static_cast<unsigned>(pp);
    m.inertia_kg_m2 = positive(t, p, "inertia_kg_m2", std::nullopt);
    m.friction_nm_per_rad_s = not_negative(t, p, "friction_nm_per_rad_s", 0.0);
    // Any finite sign is allowed, so the shaft may start in reverse. Absent means standstill; 1500
    // rpm becomes about 157.08 rad/s.
    m.initial_speed_rad_s = number(t, p, "initial_speed_rpm", false).value_or(0.0) * kRadSPerRpm;
  }

  void read_load(const toml::table& t, LoadTorque& l) const {
    const std::string p = "load_torque.";
    only(t, p, {"constant_nm", "steps", "fan_torque_nm", "fan_speed_rpm"});
    l.constant_nm = not_negative(t, p, "constant_nm", 0.0);
    l.fan_torque_nm = not_negative(t, p, "fan_torque_nm", 0.0);
    // Must be positive even if the fan torque is zero, because the check does not look at the
    // torque. make_plant() divides by the square of this speed when there is a fan torque.
    l.fan_speed_rpm = positive(t, p, "fan_speed_rpm", l.fan_speed_rpm);
    if (const toml::node* steps = t.get("steps")) {
      const toml::array* a = steps->as_array();
      if (!a) fail(steps, p + "steps", "must be an array of {at_s, torque_nm} tables, got " + type_name(*steps));
      for (std::size_t k = 0; k < a->size(); ++k) {
        const toml::node& e = *a->get(k);
        // Errors name the element counted from zero, as in load_torque.steps[0].at_s.
        const std::string name = p + "steps[" + std::to_string(k) + "].";
        if (!e.is_table()) fail(&e, p + "steps[" + std::to_string(k) + "]", "must be a table {at_s, torque_nm}, got " + type_name(e));
        const toml::table& s = *e.as_table();
        only(s, name, {"at_s", "torque_nm"});
        const auto at = number(s, name, "at_s", true);
        if (*at < 0.0) fail(s.get("at_s"), name + "at_s", "must not be negative, got " + format_number(*at));
        const auto nm = number(s, name, "torque_nm", true);
        if (*nm < 0.0) fail(s.get("torque_nm"), name + "torque_nm", "must not be negative, got " + format_number(*nm));
        l.steps.push_back({*at, *nm});
      }
      // Steps may be written in any order and end up by rising time. The stable sort keeps steps
      // of equal time in the order written: times 0.5, 0.2, 0.5 become 0.2, then the first 0.5,
      // then the second.
      std::stable_sort(l.steps.begin(), l.steps.end(),
                       [](const LoadTorque::Step& a, const LoadTorque::Step& b) { return a.at_s < b.at_s; });
    }
  }

  void read_sense(const toml::table& t, SenseParameters& s) const {
    const std::string p = "sense.";
    only(t, p, {"gain_v_per_a", "zero_a_v", "zero_b_v", "noise_rms_v", "noise_seed"});
    s.volts_per_amp = positive(t, p, "gain_v_per_a", s.volts_per_amp);
    // A zero level must lie strictly inside the sense rails, so there is room for a swing to
    // either side of it.
    s.zero_volts_a = within(t, p, "zero_a_v", s.zero_volts_a, plant::kSenseRailLowVolts, plant::kSenseRailHighVolts);
    s.zero_volts_b = within(t, p, "zero_b_v", s.zero_volts_b, plant::kSenseRailLowVolts, plant::kSenseRailHighVolts);
    s.noise_rms_volts = not_negative(t, p, "noise_rms_v", s.noise_rms_volts);
    // TOML integers are signed 64-bit while the seed is unsigned, hence the cast of the default
    // here and, after the sign check, the cast back.
    const std::int64_t seed = integer(t, p, "noise_seed", static_cast<std::int64_t>(s.noise_seed), false);
    if (seed < 0) fail(t.get("noise_seed"), p + "noise_seed", "must not be negative, got " + std::to_string(seed));
    s.noise_seed = static_cast<std::uint64_t>(seed);
  }

  std::string origin_;
};

// The characters TOML allows in an unquoted key. An empty string fails, which is how
// apply_setting() catches keys such as "motor..x" or a trailing dot.
bool bare_key(const std::string& k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// KEY=VALUE on top of `root`: KEY dotted ("motor.rotor_resistance_ohm"),
// VALUE a TOML value, or a bare word taken as a string (load=rl).
void apply_setting(toml::table& root, const std::string& setting) {
  const std::string origin = kSettingPrefix + setting;
  // Splits at the first '=', so the value may contain more of them.
  const auto eq = setting.find('=');
  if (eq == std::string::npos) throw PlantFileError(origin + ": expected KEY=VALUE");
  const std::string key = setting.substr(0, eq), value = setting.substr(eq + 1);
  std::vector<std::string> path;
  // Cuts the key at its dots: "motor.pole_pairs" gives "motor" and "pole_pairs".
  for (std::size_t start = 0;;) {
    const auto dot = key.find('.', start);
    path.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (!bare_key(path.back())) throw PlantFileError(origin + ": '" + key + "' is not a dotted key");
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  toml::table parsed;
  try {
    // The value is parsed under a throwaway key, with the setting as its source name so that later
    // range errors can quote the setting.
    parsed = toml::parse("v = " + value, origin);
  } catch (const toml::parse_error&) {
    // Quoting is tried only after a plain parse fails: rl becomes the string "rl", while 5 and
    // true keep their TOML types. An empty value is no bare word and is refused.
    if (!bare_key(value)) throw PlantFileError(origin + ": " + key + ": '" + value + "' is not a TOML value");
    parsed = toml::parse("v = \"" + value + "\"", origin);  // bare-key characters need no escapes
  }
  toml::table* t = &root;
  std::string walked;
  // Walks every part but the last, creating tables that are missing, so a setting can fill a
  // section the document lacks. Passing through a plain value fails: load.x=1 reports that load is
  // a string, not a table.
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    walked += (walked.empty() ? "" : ".") + path[k];
    toml::node* n = t->get(path[k]);
    if (!n) n = &t->insert(path[k], toml::table{}).first->second;
    if (!n->is_table()) throw PlantFileError(origin + ": " + walked + " is " + type_name(*n) + ", not a table");
    t = n->as_table();
  }
  // A winding's inductance has two forms; the setting replaces either.
  static const std::pair<const char*, const char*> kAlternatives[] = {
      {"stator_inductance_h", "stator_leakage_inductance_h"}, {"rotor_inductance_h", "rotor_leakage_inductance_h"}};
  // Setting one form removes the other, since self_inductance() refuses both together. Without
  // this, a leakage could not be set on the built-in plant, whose text uses the whole inductances.
  // Erasing an absent key does nothing.
  if (path.size() == 2 && path[0] == "motor") {
    for (const auto& [a, b] : kAlternatives) {
      if (path[1] == a) t->erase(b);
      if (path[1] == b) t->erase(a);
    }
  }
  t->insert_or_assign(path.back(), std::move(*parsed.get("v")));
}

toml::table parse_document(std::string_view text, const std::string& origin) {
  try {
    return toml::parse(text, origin);
  } catch (const toml::parse_error& e) {
    std::string what(e.description());
    // A line break in the parser's message would otherwise show up as a literal \n in the one-line
    // error.
    std::replace(what.begin(), what.end(), '\n', ' ');
    throw PlantFileError(origin + ":" + std::to_string(e.source().begin.line) + ":" +
                         std::to_string(e.source().begin.column) + ": syntax error: " + what);
  }
}

}  // namespace

PlantOptions parse_plant(std::string_view text, const std::string& origin, const std::vector<std::string>& settings) {
  toml::table root = parse_document(text, origin);
  // Later settings override earlier ones. Checking waits until all are in, so load=rl can come
  // before the settings that supply its rl_load values.
  for (const std::string& s : settings) apply_setting(root, s);
  return Reader(origin).read(root);
}

PlantOptions read_plant_file(const std::string& path, const std::vector<std::string>& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PlantFileError(path + ": cannot open the plant file");
  std::ostringstream text;
  // An empty file yields empty text, which parses as an empty table and then fails in Reader for
  // want of `load`.
  text << in.rdbuf();
  return parse_plant(text.str(), path, settings);
}

std::string plant_file_text(const PlantOptions& o) {
  std::ostringstream t;
  // 17 significant digits are enough for a printed double to be read back as the same value.
  t.precision(17);
  const InductionMotorParameters& m = o.induction;
  // The inductances are written in their whole form, as stored; the speed is turned back into rpm,
  // which read_motor() expects. Keys here must match those Reader knows, or the text is refused
  // when read.
  t << "load = \"" << o.load << "\"\n\n[dc_link]\nvoltage_v = " << o.dc_link_volts << "\n\n[motor]\n"
    << "stator_resistance_ohm = " << m.stator_resistance_ohms << "\nrotor_resistance_ohm = "
    << m.rotor_resistance_ohms << "\nstator_inductance_h = " << m.stator_inductance_henries
    << "\nrotor_inductance_h = " << m.rotor_inductance_henries
    << "\nmagnetising_inductance_h = " << m.magnetising_inductance_henries << "\npole_pairs = " << m.pole_pairs
    << "\ninertia_kg_m2 = " << m.inertia_kg_m2 << "\nfriction_nm_per_rad_s = " << m.friction_nm_per_rad_s
    << "\ninitial_speed_rpm = " << m.initial_speed_rad_s / kRadSPerRpm << "\n\n[rl_load]\nresistance_ohm = "
    << o.rl.resistance_ohms << "\ninductance_h = " << o.rl.inductance_henries << "\n\n[load_torque]\nconstant_nm = "
    << o.load_torque.constant_nm << "\nfan_torque_nm = " << o.load_torque.fan_torque_nm
    << "\nfan_speed_rpm = " << o.load_torque.fan_speed_rpm << "\nsteps = [";
  // Steps are inline tables with a comma before each but the first; with none, the array is
  // written as [], which reads back as no steps.
  for (std::size_t k = 0; k < o.load_torque.steps.size(); ++k) {
    t << (k ? ", " : "") << "{ at_s = " << o.load_torque.steps[k].at_s
      << ", torque_nm = " << o.load_torque.steps[k].torque_nm << " }";
  }
  t << "]\n\n[sense]\ngain_v_per_a = " << o.sense.volts_per_amp << "\nzero_a_v = " << o.sense.zero_volts_a
    << "\nzero_b_v = " << o.sense.zero_volts_b << "\nnoise_rms_v = " << o.sense.noise_rms_volts
    << "\nnoise_seed = " << o.sense.noise_seed << "\n";
  return t.str();
}

// Printing the defaults gives the settings a TOML tree to work on. The defaults thus pass through
// Reader's checks too, and a default outside its range would make this throw.
PlantOptions default_plant(const std::vector<std::string>& settings) {
  return parse_plant(plant_file_text(PlantOptions{}), "the built-in plant", settings);
}

}  // namespace vboard
