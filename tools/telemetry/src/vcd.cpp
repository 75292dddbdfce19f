/*
 * Turns the text of a VCD waveform dump into a VcdTrace whose signals each carry a time-ordered
 * list of changes. read_vcd loads the file and hands its text to parse_vcd, which pulls tokens one
 * at a time and dispatches on their first character: '$' opens a section, '#' moves the clock, and
 * the rest are value changes. Declarations must come before $enddefinitions and changes after it.
 * Malformed input ends in a VcdError giving the name and line. The lookups on the finished trace
 * rely on the time order that parsing enforces.
 */
#include "telemetry/vcd.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace telemetry {
namespace {

// Splits the text on whitespace and counts the newlines it skips, so fail() reports the line of
// the token read last. Both strings are held by reference and must outlive the object.
class Tokens {
 public:
  Tokens(const std::string& text, const std::string& name) : text_(text), name_(name) {}

  // The next whitespace-separated token; empty at the end.
  std::string next() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // Tokens up to $end (not included).
  std::vector<std::string> until_end(const std::string& section) {
    std::vector<std::string> out;
    // An empty token can only mean the end of the text, so a section left open is reported here
    // instead of looping forever.
    for (std::string t = next(); t != "$end"; t = next()) {
      if (t.empty()) fail(section + " has no $end");
      out.push_back(std::move(t));
    }
    return out;
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw VcdError(name_ + ":" + std::to_string(line_) + ": " + what);
  }

 private:
  const std::string& text_;
  const std::string& name_;
  std::size_t pos_ = 0;
  unsigned line_ = 1;
};

// The parts are joined first because the number and unit may be one token or two: "10us" and "10
// us" both give number "10" and unit "us", hence 10 * 1e-6 = 1e-5 seconds per tick.
double timescale_seconds(Tokens& tok, const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) joined += p;
  std::size_t digits = 0;
  while (digits < joined.size() && std::isdigit(static_cast<unsigned char>(joined[digits]))) ++digits;
  const std::string number = joined.substr(0, digits), unit = joined.substr(digits);
  if (number != "1" && number != "10" && number != "100") tok.fail("timescale '" + joined + "' is not 1, 10 or 100 of a unit");
  static const std::pair<const char*, double> kUnits[] = {{"s", 1.0},    {"ms", 1e-3},  {"us", 1e-6},
                                                          {"ns", 1e-9},  {"ps", 1e-12}, {"fs", 1e-15}};
  for (const auto& [name, scale] : kUnits) {
    if (unit == name) return std::stod(number) * scale;
  }
  tok.fail("timescale unit '" + unit + "' is not s, ms, us, ns, ps or fs");
}

bool is_level(char c) { return c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z'; }

// Folds the upper-case spellings so that users of the trace compare against 'x' and 'z' only.
char normal_level(char c) { return c == 'X' ? 'x' : c == 'Z' ? 'z' : c; }

}  // namespace

// Binary search for the last change at or before the given time, which needs changes sorted by
// time. With changes at 10 and 20, time 20 gives the second, 15 the first, and 5 gives 'x' because
// nothing is known yet.
char VcdSignal::level_at(std::int64_t time) const {
  const auto it = std::upper_bound(changes.begin(), changes.end(), time,
                                   [](std::int64_t t, const VcdChange& c) { return t < c.time; });
  return it == changes.begin() ? 'x' : std::prev(it)->level;
}

// A full scope.name match returns at once. A bare name has to be compared with the remaining
// signals too, since a second match makes it ambiguous and throws. No match gives a null pointer.
const VcdSignal* VcdTrace::find(const std::string& name) const {
  const VcdSignal* found = nullptr;
  for (const auto& s : signals) {
    if (s.scope + "." + s.name == name) return &s;
    if (s.name == name) {
      if (found) throw std::runtime_error("signal " + name + " is in more than one scope: give scope.name");
      found = &s;
    }
  }
  return found;
}

VcdTrace parse_vcd(const std::string& text, const std::string& name, const std::optional<std::set<std::string>>& keep) {
  VcdTrace trace;
  Tokens tok(text, name);
  std::vector<std::string> scopes;
  // Identifier code -> indices of the signals it drives (aliases share one).
  std::unordered_map<std::string, std::vector<std::size_t>> ids;
  // Parallel to trace.signals: kept[i] says whether changes of signal i are stored. Both must grow
  // together in the $var branch.
  std::vector<bool> kept;
  bool definitions_done = false;
  bool have_time = false;
  // Changes that come before the first '#' are recorded at time 0.
  std::int64_t now = 0;

  // Stores one change for each kept signal behind the identifier. The caller's time field is only
  // a filler and is overwritten with the current time. An identifier whose signals are all
  // filtered out is still valid; only an undeclared one is an error.
  auto record = [&](const std::string& id, VcdChange c) {
    const auto it = ids.find(id);
    if (it == ids.end()) tok.fail("value change for an undeclared identifier '" + id + "'");
    c.time = now;
    for (std::size_t i : it->second) {
      if (!kept[i]) continue;
      auto& ch = trace.signals[i].changes;
      // A second change at the same time replaces the first ($dumpvars then a change).
      if (!ch.empty() && ch.back().time == now) {
        ch.back() = c;
      } else {
        ch.push_back(c);
      }
    }
  };

  for (std::string t = tok.next(); !t.empty(); t = tok.next()) {
    if (t[0] == '$') {
      if (t == "$end") continue;  // closes $dumpvars, $dumpall, $dumpon, $dumpoff
      // These sections hold ordinary value changes, so their content is left to the main loop
      // instead of being swallowed by until_end().
      if (t == "$dumpvars" || t == "$dumpall" || t == "$dumpon" || t == "$dumpoff") {
        if (!definitions_done) tok.fail(t + " before $enddefinitions");
        continue;
      }
      const auto body = tok.until_end(t);
      if (definitions_done && t != "$comment") tok.fail(t + " after $enddefinitions");
      if (t == "$timescale") {
        trace.seconds_per_tick = timescale_seconds(tok, body);
      } else if (t == "$scope") {
        if (body.size() < 2) tok.fail("$scope needs a type and a name");
        scopes.push_back(body[1]);
      } else if (t == "$upscope") {
        if (scopes.empty()) tok.fail("$upscope without a $scope");
        scopes.pop_back();
      } else if (t == "$var") {
        if (body.size() < 4) tok.fail("$var needs a type, a size, an identifier and a name");
        VcdSignal s;
        s.type = body[0];
        char* end = nullptr;
        const unsigned long width = std::strtoul(body[1].c_str(), &end, 10);
        // A negative size wraps to a huge number in strtoul, so the upper bound refuses it as
        // well.
        if (*end != '\0' || width == 0 || width > 64) tok.fail("$var size '" + body[1] + "' is not 1 to 64");
        s.width = static_cast<unsigned>(width);
        s.name = body[3];
        // The open scopes are joined with dots: "top" then "cpu" gives "top.cpu". A signal outside
        // every scope keeps an empty string.
        for (std::size_t k = 0; k < scopes.size(); ++k) s.scope += (k ? "." : "") + scopes[k];
        ids[body[2]].push_back(trace.signals.size());
        // The filter looks at the bare name, not scope.name. A signal filtered out stays in the
        // trace with no changes, which keeps the indices in ids valid.
        kept.push_back(!keep || keep->count(s.name) > 0);
        trace.signals.push_back(std::move(s));
      } else if (t == "$enddefinitions") {
        definitions_done = true;
      }
      // $date, $version, $comment: nothing to keep.
      continue;
    }
    if (!definitions_done) tok.fail("'" + t + "' before $enddefinitions");
    if (t[0] == '#') {
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(t.c_str() + 1, &end, 10);
      // The length test catches a lone "#", for which strtoll reads nothing and returns 0 without
      // stopping on a bad character.
      if (t.size() < 2 || *end != '\0' || v < 0 || errno == ERANGE) tok.fail("bad time stamp '" + t + "'");
      // Equal times are allowed, earlier ones are not: level_at() searches the changes as a sorted
      // list.
      if (have_time && v < now) tok.fail("time goes back from #" + std::to_string(now) + " to " + t);
      now = v;
      have_time = true;
      trace.end_time = std::max(trace.end_time, now);
    } else if (is_level(t[0])) {
      if (t.size() < 2) tok.fail("scalar change '" + t + "' has no identifier");
      record(t.substr(1), {0, normal_level(t[0]), 0.0});
    } else if (t[0] == 'b' || t[0] == 'B') {
      const std::string bits = t.substr(1), id = tok.next();
      if (bits.empty() || id.empty()) tok.fail("vector change '" + t + "' needs bits and an identifier");
      // Bits arrive most significant first, so each step doubles the value and adds the new bit:
      // "b101" gives 1, 2, 5. One x or z bit turns the level of the whole vector to 'x'; such bits
      // count as 0 in the value.
      VcdChange c{0, 'v', 0.0};
      for (char b : bits) {
        if (!is_level(b)) tok.fail("vector change '" + t + "' has a bit that is not 0, 1, x or z");
        if (b != '0' && b != '1') c.level = 'x';
        c.value = c.value * 2.0 + (b == '1');
      }
      record(id, c);
    } else if (t[0] == 'r' || t[0] == 'R') {
      const std::string id = tok.next();
      char* end = nullptr;
      const double v = std::strtod(t.c_str() + 1, &end);
      if (t.size() < 2 || *end != '\0' || id.empty()) tok.fail("real change '" + t + "' needs a number and an identifier");
      record(id, {0, 'v', v});
    } else {
      tok.fail("unexpected '" + t + "'");
    }
  }
  // Empty text also ends here, as no token ever sets the flag.
  if (!definitions_done) tok.fail("no $enddefinitions: not a VCD file");
  return trace;
}

VcdTrace read_vcd(const std::string& path, const std::optional<std::set<std::string>>& keep) {
  std::error_code ec;
  // Checked first because on some platforms a directory opens as a stream and fails only when
  // read.
  if (std::filesystem::is_directory(path, ec)) throw VcdError("cannot read " + path + ": Is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw VcdError("cannot read " + path + ": " + std::strerror(errno));
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) throw VcdError("cannot read " + path + ": " + std::strerror(errno));
  return parse_vcd(s.str(), path, keep);
}

}  // namespace telemetry
