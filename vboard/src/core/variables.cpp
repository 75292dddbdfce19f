/*
 * Turns text into the raw bits of a firmware variable and back, and finds such a variable in an
 * ELF image by a path like a.b[2]. find_variable takes the root's address from the symbol table,
 * then lets DebugInfo::resolve walk the DWARF types to a single scalar, adding offsets on the way.
 * Without usable debug information a bare name still works, with its kind guessed from the
 * symbol's size. The resulting Variable carries the address, size and kind that encode_value,
 * decode_value and format_value depend on. Bad paths and values are reported as VariableError.
 */
#include "vboard/variables.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <libelf.h>

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <map>

#include "vboard/elf_image.h"

namespace vboard {
namespace {

std::string in_quotes(const std::string& s) { return "'" + s + "'"; }

// Wording for error messages. A variable found without debug information has no type name, so one
// is made from kind and size: an unsigned one of 2 bytes reads "16-bit integer".
std::string type_label(const Variable& v) {
  if (!v.type.empty()) return v.type;
  switch (v.kind) {
    case ValueKind::kFloat: return v.size == 8 ? "double" : "float";
    case ValueKind::kBool: return "bool";
    case ValueKind::kSigned: return std::to_string(v.size * 8) + "-bit signed integer";
    case ValueKind::kUnsigned: break;
  }
  return std::to_string(v.size * 8) + "-bit integer";
}

// Being noreturn matters: encode_value calls this at the end of its boolean case, and nothing else
// there stops control from running into the signed case.
[[noreturn]] void does_not_fit(const Variable& v, const std::string& text, const std::string& why) {
  throw VariableError("value " + in_quotes(text) + " does not fit " + v.path + " (" + type_label(v) + "): " + why);
}

}  // namespace

// Returns the bit pattern in the low v.size bytes, with the bits above them zero. The whole text
// has to be consumed, so "12abc" is refused rather than read as 12.
std::uint64_t encode_value(const Variable& v, const std::string& text) {
  // The strto* functions skip leading spaces, which the end-pointer checks would not notice.
  // Refusing them here also lets the unsigned case find a minus sign by looking at text[0] alone.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) does_not_fit(v, text, "not a number");
  const unsigned bits = v.size * 8;
  char* end = nullptr;
  // These functions set errno on overflow but do not clear it on success, so an old ERANGE would
  // be taken for a failure of this call.
  errno = 0;
  switch (v.kind) {
    case ValueKind::kFloat: {
      const double d = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end != '\0') does_not_fit(v, text, "not a number");
      if (v.size == 8) {
        std::uint64_t out;
        std::memcpy(&out, &d, 8);
        return out;
      }
      const float f = static_cast<float>(d);
      // Refuses a number such as 1e39, finite as a double but infinite once narrowed. The isfinite
      // test lets the text "inf" through as an intended infinity.
      if (std::isfinite(d) && std::isinf(f)) does_not_fit(v, text, "beyond the largest float, 3.40282347e+38");
      std::uint32_t out;
      std::memcpy(&out, &f, 4);
      return out;
    }
    case ValueKind::kBool:
      if (text == "0" || text == "false") return 0;
      if (text == "1" || text == "true") return 1;
      does_not_fit(v, text, "0 or 1 (false or true)");
    case ValueKind::kSigned: {
      // Base 0 takes the prefix into account: "0x10" is 16 and "010" is octal 8.
      const long long x = std::strtoll(text.c_str(), &end, 0);
      if (end == text.c_str() || *end != '\0') does_not_fit(v, text, "not an integer");
      // With 8 bits the limits come out as -128 and 127. The 64-bit case is separate because the
      // shifted values would overflow long long.
      const long long lo = bits >= 64 ? std::numeric_limits<long long>::min() : -(1ll << (bits - 1));
      const long long hi = bits >= 64 ? std::numeric_limits<long long>::max() : (1ll << (bits - 1)) - 1;
      // For 64 bits the comparisons can't fail, as strtoll clamps to the type's limits; there
      // ERANGE alone reveals the overflow.
      if (errno == ERANGE || x < lo || x > hi)
        does_not_fit(v, text, "outside " + std::to_string(lo) + ".." + std::to_string(hi));
      // Cuts the sign extension down to the variable's width: -2 in one byte becomes 0xFE. A shift
      // by 64 would be undefined, hence the separate case.
      return bits >= 64 ? std::uint64_t(x) : std::uint64_t(x) & ((1ull << bits) - 1);
    }
    case ValueKind::kUnsigned: {
      const unsigned long long hi = bits >= 64 ? ~0ull : (1ull << bits) - 1;
      const std::string range = "outside 0.." + std::to_string(hi);
      if (text[0] == '-') {
        // Without debug information there is no type to hold it to: a
        // negative integer is written in two's complement.
        if (v.typed) does_not_fit(v, text, range);
        // The copy changes the kind alone, so the signed branch applies its own range check at the
        // same size: "-1" in 2 bytes gives 0xFFFF, while "-40000" is refused.
        Variable s = v;
        s.kind = ValueKind::kSigned;
        return encode_value(s, text);
      }
      // strtoull accepts a minus sign and wraps the result around, so negative text must have been
      // dealt with before this call.
      const unsigned long long x = std::strtoull(text.c_str(), &end, 0);
      if (end == text.c_str() || *end != '\0') does_not_fit(v, text, "not an integer");
      if (errno == ERANGE || x > hi) does_not_fit(v, text, range);
      return x;
    }
  }
  return 0;
}

// Reverse of encode_value, widened to double. Floats are copied as bit patterns, not converted
// from the integer's value.
double decode_value(const Variable& v, std::uint64_t bits) {
  switch (v.kind) {
    case ValueKind::kFloat:
      if (v.size == 8) {
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
      } else {
        const std::uint32_t b = std::uint32_t(bits);
        float f;
        std::memcpy(&f, &b, 4);
        return f;
      }
    case ValueKind::kSigned: {
      const unsigned n = v.size * 8;
      // Sign extension: when the top bit of the n-bit value is set, all bits above it are filled
      // with ones. For n = 16, 0xFFFE has bit 15 set and becomes -2. At n = 64 the cast alone is
      // enough, and the shift would be undefined.
      if (n < 64 && (bits >> (n - 1)) & 1) return double(std::int64_t(bits | ~((1ull << n) - 1)));
      return double(std::int64_t(bits));
    }
    case ValueKind::kBool:
    case ValueKind::kUnsigned: break;
  }
  return double(bits);
}

std::string format_value(const Variable& v, std::uint64_t bits) {
  char b[48];
  switch (v.kind) {
    case ValueKind::kFloat: {
      const double d = decode_value(v, bits);
      // Handled before snprintf so that the spelling is fixed; printf may add a sign to a NaN.
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      // 17 significant digits identify a double and 9 a float, so the text reads back to the same
      // bits. The price is that 0.1 held as a float prints as 0.100000001.
      std::snprintf(b, sizeof b, v.size == 8 ? "%.17g" : "%.9g", d);
      return b;
    }
    case ValueKind::kSigned: std::snprintf(b, sizeof b, "%lld", static_cast<long long>(decode_value(v, bits))); return b;
    case ValueKind::kBool:
    case ValueKind::kUnsigned: break;
  }
  // Booleans come here too and print as a number: a stored 1 gives "1", which encode_value takes
  // back.
  std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(bits));
  return b;
}

// --- DWARF ---

struct DebugInfo::Impl {
  // Private copy of the image. libelf works on this buffer in place, so it must neither move nor
  // change while elf is open.
  std::vector<std::uint8_t> bytes;
  Elf* elf = nullptr;
  Dwarf* dwarf = nullptr;
  std::map<std::string, Dwarf_Off> globals;  // name -> DIE of its definition
  // The DWARF handle was opened on top of the ELF handle, so it is closed first. The bytes are
  // still alive here, since members are destroyed after this body has run.
  ~Impl() {
    if (dwarf) dwarf_end(dwarf);
    if (elf) elf_end(elf);
  }
};

DebugInfo::DebugInfo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DebugInfo::~DebugInfo() = default;

// Builds the name index once, so that resolve can go straight to a DIE. A null result means there
// is nothing to look up: the image could not be opened, has no DWARF, or yields no global
// variables. On each early return the unique_ptr closes whatever was already opened.
std::shared_ptr<const DebugInfo> DebugInfo::from_elf_bytes(const std::vector<std::uint8_t>& bytes,
                                                           const std::string&) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = bytes;
  // libelf requires this version handshake before its other calls.
  if (elf_version(EV_CURRENT) == EV_NONE) return nullptr;
  impl->elf = elf_memory(reinterpret_cast<char*>(impl->bytes.data()), impl->bytes.size());
  if (!impl->elf) return nullptr;
  impl->dwarf = dwarf_begin_elf(impl->elf, DWARF_C_READ, nullptr);
  if (!impl->dwarf) return nullptr;
  // Every variable at the top of a compilation unit; a definition (with a
  // location) wins over an extern declaration in another unit.
  Dwarf_Off off = 0, next = 0;
  std::size_t header = 0;
  // Each unit starts at off, and its first DIE lies behind a header of the given size. A nonzero
  // result, at the end or on an error, stops the walk and keeps the names gathered so far.
  while (dwarf_nextcu(impl->dwarf, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu, child;
    if (dwarf_offdie(impl->dwarf, off + header, &cu) && dwarf_child(&cu, &child) == 0) {
      do {
        // In a do-while loop, continue jumps to the condition, so the step to the next sibling
        // still takes place.
        if (dwarf_tag(&child) != DW_TAG_variable) continue;
        const char* name = dwarf_diename(&child);
        Dwarf_Attribute a;
        // The integrating lookup follows references to another DIE: an out-of-class or extern
        // definition may leave its type on the declaration it refers to.
        if (!name || !dwarf_attr_integrate(&child, DW_AT_type, &a)) continue;
        // Asked of this DIE alone, without following references, because the location is what
        // tells a definition from a declaration.
        const bool definition = dwarf_hasattr(&child, DW_AT_location);
        const auto it = impl->globals.find(name);
        if (it == impl->globals.end() || definition) impl->globals[name] = dwarf_dieoffset(&child);
      } while (dwarf_siblingof(&child, &child) == 0);
    }
    off = next;
  }
  if (impl->globals.empty()) return nullptr;
  return std::shared_ptr<const DebugInfo>(new DebugInfo(std::move(impl)));
}

namespace {

bool type_of(Dwarf_Die* die, Dwarf_Die* out) {
  Dwarf_Attribute a;
  return dwarf_attr_integrate(die, DW_AT_type, &a) && dwarf_formref_die(&a, out);
}

// Strips typedefs and qualifiers; `name` gets the outermost typedef's name.
bool peel(Dwarf_Die* type, std::string* name) {
  constexpr int kMaxChain = 64;  // a damaged image could loop its typedefs
  for (int step = 0; step < kMaxChain; ++step) {
    // The chain is walked one link at a time. The first typedef met fills the name and later ones
    // leave it alone, so callers pass in an empty string, or null if they don't need it.
    const int tag = dwarf_tag(type);
    if (tag == DW_TAG_typedef && name && name->empty()) {
      if (const char* n = dwarf_diename(type)) *name = n;
    }
    if (tag != DW_TAG_typedef && tag != DW_TAG_const_type && tag != DW_TAG_volatile_type &&
        tag != DW_TAG_restrict_type && tag != DW_TAG_atomic_type)
      return true;
    Dwarf_Die next;
    if (!type_of(type, &next)) return false;  // void
    *type = next;
  }
  return false;
}

// Reads an unsigned constant attribute. A missing attribute and one of another form both give
// nullopt, and each caller chooses its own default.
std::optional<std::uint64_t> udata(Dwarf_Die* die, unsigned attr) {
  Dwarf_Attribute a;
  Dwarf_Word w;
  if (!dwarf_attr_integrate(die, attr, &a) || dwarf_formudata(&a, &w) != 0) return std::nullopt;
  return w;
}

// Takes the DIE by value, because peel moves it along and the caller still needs its own. A
// typedef name ends the search, and qualifiers are dropped: a pointer to const char is shown as
// "char *".
std::string type_name(Dwarf_Die type, int depth = 0) {
  if (depth > 8) return "...";  // pointers to pointers, or a damaged image's loop
  std::string name;
  if (!peel(&type, &name)) return name.empty() ? "void" : name;
  if (!name.empty()) return name;
  const int tag = dwarf_tag(&type);
  const char* n = dwarf_diename(&type);
  if (tag == DW_TAG_pointer_type) {
    Dwarf_Die pointee;
    // A pointer without a type attribute is DWARF's way of writing void *.
    return (type_of(&type, &pointee) ? type_name(pointee, depth + 1) : std::string("void")) + " *";
  }
  const std::string base = n ? n : "";
  // Tags by their name alone, as C++ spells them; anonymous ones by kind.
  if (base.empty() && tag == DW_TAG_structure_type) return "struct {...}";
  if (base.empty() && tag == DW_TAG_union_type) return "union {...}";
  if (base.empty() && tag == DW_TAG_enumeration_type) return "enum {...}";
  if (tag == DW_TAG_array_type) return "array";
  return base;
}

// One array DIE holds a subrange per dimension, outermost first: int a[2][3] gives {2, 3}. The
// upper bound is the last valid index, so one is added to get a count.
std::vector<std::uint64_t> array_dims(Dwarf_Die* array) {
  std::vector<std::uint64_t> dims;
  Dwarf_Die sub;
  if (dwarf_child(array, &sub) != 0) return dims;
  do {
    if (dwarf_tag(&sub) != DW_TAG_subrange_type) continue;
    if (const auto c = udata(&sub, DW_AT_count)) dims.push_back(*c);
    else if (const auto u = udata(&sub, DW_AT_upper_bound)) dims.push_back(*u + 1);
    else dims.push_back(0);  // unknown (flexible) extent
  } while (dwarf_siblingof(&sub, &sub) == 0);
  return dims;
}

std::uint64_t byte_size(Dwarf_Die* type) {
  // Pointers without a stated size count as 4 bytes, in line with the 32-bit address space that
  // resolve enforces.
  if (dwarf_tag(type) == DW_TAG_pointer_type) return udata(type, DW_AT_byte_size).value_or(4);
  Dwarf_Word size = 0;
  // Zero stands for an unknown size; resolve refuses it for the final value.
  return dwarf_aggregate_size(type, &size) == 0 ? size : 0;
}

// A member by name, looking through anonymous structs and unions.
bool find_member(Dwarf_Die* aggregate, const std::string& name, Dwarf_Die* out, std::uint64_t* offset,
                 int depth = 0) {
  constexpr int kMaxNesting = 16;  // anonymous members inside anonymous members
  if (depth > kMaxNesting) return false;
  Dwarf_Die m;
  if (dwarf_child(aggregate, &m) != 0) return false;
  do {
    if (dwarf_tag(&m) != DW_TAG_member) continue;
    // Members of a union may carry no location, which means offset 0.
    const std::uint64_t here = udata(&m, DW_AT_data_member_location).value_or(0);
    const char* n = dwarf_diename(&m);
    if (n && name == n) {
      *out = m;
      *offset = here;
      return true;
    }
    Dwarf_Die t;
    // An unnamed member's fields are addressed as if they belonged to the enclosing type. Offsets
    // add up as the recursion returns: a field at 2 inside an anonymous struct at 4 ends up at 6.
    if (!n && type_of(&m, &t) && peel(&t, nullptr) &&
        (dwarf_tag(&t) == DW_TAG_structure_type || dwarf_tag(&t) == DW_TAG_union_type) &&
        find_member(&t, name, out, offset, depth + 1)) {
      *offset += here;
      return true;
    }
  } while (dwarf_siblingof(&m, &m) == 0);
  return false;
}

std::string member_names(Dwarf_Die* aggregate) {
  std::string names;
  Dwarf_Die m;
  if (dwarf_child(aggregate, &m) != 0) return names;
  do {
    if (dwarf_tag(&m) != DW_TAG_member) continue;
    if (const char* n = dwarf_diename(&m)) names += (names.empty() ? "" : ", ") + std::string(n);
  } while (dwarf_siblingof(&m, &m) == 0);
  return names;
}

// One step of a path; is_index tells which of the other two fields carries meaning.
struct PathStep {
  bool is_index;
  std::string field;
  std::uint64_t index;
};

// root ('.' field | '[' index ']')*
std::vector<PathStep> parse_path(const std::string& path, std::string* root) {
  // Builds the exception without throwing it, so that the throw stays visible at each place of
  // use.
  const auto bad = [&](const std::string& why) { return VariableError("bad variable path " + in_quotes(path) + ": " + why); };
  // Advances the caller's position past the name it returns. Positions in messages count from 1.
  const auto ident = [&](std::size_t& i) {
    const std::size_t start = i;
    if (i >= path.size() || !(std::isalpha(static_cast<unsigned char>(path[i])) || path[i] == '_'))
      throw bad("a name expected at position " + std::to_string(i + 1));
    while (i < path.size() && (std::isalnum(static_cast<unsigned char>(path[i])) || path[i] == '_')) ++i;
    return path.substr(start, i - start);
  };
  std::size_t i = 0;
  *root = ident(i);
  std::vector<PathStep> steps;
  while (i < path.size()) {
    if (path[i] == '.') {
      ++i;
      // "a.b[2]" yields the root a, then the field b, then the index 2. The order is kept, since
      // resolve applies each step to the type left by the one before.
      steps.push_back({false, ident(i), 0});
    } else if (path[i] == '[') {
      const std::size_t close = path.find(']', i);
      if (close == std::string::npos) throw bad("no closing ]");
      const std::string digits = path.substr(i + 1, close - i - 1);
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(digits.c_str(), &end, 0);
      // strtoull would accept a sign or leading spaces, so the first character has to be a digit.
      // Base 0 applies here too: [0x10] is element 16.
      if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])) || *end != '\0' || errno == ERANGE)
        throw bad("index " + in_quotes(digits) + " is not a count");
      steps.push_back({true, "", n});
      i = close + 1;
    } else {
      throw bad("unexpected " + in_quotes(std::string(1, path[i])) + " at position " + std::to_string(i + 1));
    }
  }
  return steps;
}

}  // namespace

// Returns nullopt when the root is not in the index, which lets find_variable fall back to the
// bare symbol. Once the root is known, a step that can't be followed throws, with the part of the
// path already walked in the message.
std::optional<Variable> DebugInfo::resolve(const std::string& path, std::uint32_t root_address) const {
  std::string root;
  const std::vector<PathStep> steps = parse_path(path, &root);
  const auto it = impl_->globals.find(root);
  if (it == impl_->globals.end()) return std::nullopt;
  Dwarf_Die var, type;
  if (!dwarf_offdie(impl_->dwarf, it->second, &var) || !type_of(&var, &type))
    throw VariableError(root + ": unreadable debug information");

  // Kept in 64 bits during the walk, so that passing the end of the 32-bit space can be noticed
  // before narrowing.
  std::uint64_t address = root_address;
  std::string where = root;
  std::vector<std::uint64_t> dims;  // remaining extents while inside an array type
  std::string typedef_name;
  for (const PathStep& s : steps) {
    // Between two indices of the same array the type must stay on the array DIE, so it is peeled
    // only when no dimensions are left open.
    if (dims.empty()) {
      typedef_name.clear();
      if (!peel(&type, &typedef_name)) throw VariableError(where + " has type void");
    }
    const int tag = dwarf_tag(&type);
    if (s.is_index) {
      if (tag != DW_TAG_array_type) throw VariableError(where + " is not an array (" + type_name(type) + ")");
      // The extents are loaded on the first index; later indices consume what remains. For int
      // a[2][3], a[1] leaves {3}, and the following [2] leaves nothing.
      if (dims.empty()) dims = array_dims(&type);
      if (dims.empty()) throw VariableError(where + ": array without extents");
      const std::uint64_t extent = dims.front();
      dims.erase(dims.begin());
      // An extent of 0 is unknown, as for a flexible array, so no upper bound can be checked.
      if (extent != 0 && s.index >= extent)
        throw VariableError("index " + std::to_string(s.index) + " out of range for " + where + " (" +
                            std::to_string(extent) + " element" + (extent == 1 ? "" : "s") + ")");
      Dwarf_Die element;
      if (!type_of(&type, &element)) throw VariableError(where + ": array of unknown type");
      std::uint64_t stride = byte_size(&element);
      // One step in this dimension spans all the inner ones. For a[1][2] in int a[2][3] with
      // 4-byte elements, the first index adds 1 * 12 and the second 2 * 4, 20 bytes in all.
      for (std::uint64_t d : dims) stride *= d;
      address += s.index * stride;
      where.append(1, '[').append(std::to_string(s.index)).append(1, ']');
      // The type moves on to the element once the last dimension has been indexed.
      if (dims.empty()) type = element;
    } else {
      if (!dims.empty()) throw VariableError(where + " is an array: index it before ." + s.field);
      if (tag != DW_TAG_structure_type && tag != DW_TAG_union_type && tag != DW_TAG_class_type)
        throw VariableError(where + " has no fields (" + type_name(type) + ")");
      Dwarf_Die member;
      std::uint64_t offset = 0;
      if (!find_member(&type, s.field, &member, &offset))
        throw VariableError(where + " (" + type_name(type) + ") has no field " + in_quotes(s.field) + " (fields: " +
                            member_names(&type) + ")");
      // A bit-field shares its bytes with neighbours, and a Variable has no way to express a bit
      // position.
      if (dwarf_hasattr(&member, DW_AT_bit_size)) throw VariableError(where + "." + s.field + " is a bit-field");
      if (!type_of(&member, &type)) throw VariableError(where + "." + s.field + ": field of unknown type");
      address += offset;
      where += "." + s.field;
    }
  }
  // Catches a partly indexed array, such as a[1] of int a[2][3]. An array that was not indexed at
  // all is caught further down, by its tag.
  if (!dims.empty()) throw VariableError(where + " is an array: name an element, e.g. " + where + "[0]");

  Variable v;
  v.path = path;
  v.typed = true;
  // Copied before peeling, so the label keeps the typedef name from the source while kind and size
  // come from the type underneath.
  Dwarf_Die declared = type;
  typedef_name.clear();
  if (!peel(&type, &typedef_name)) throw VariableError(where + " has type void");
  v.type = type_name(declared);
  const int tag = dwarf_tag(&type);
  const std::uint64_t size = byte_size(&type);
  if (tag == DW_TAG_pointer_type) {
    v.kind = ValueKind::kUnsigned;
  } else if (tag == DW_TAG_base_type || tag == DW_TAG_enumeration_type) {
    // An enumeration takes its signedness from its underlying type. If none is recorded, under
    // stays on the enumeration, no encoding is found there, and the kind becomes unsigned.
    Dwarf_Die under = type;
    if (tag == DW_TAG_enumeration_type && type_of(&type, &under)) peel(&under, nullptr);
    const std::uint64_t enc = udata(&under, DW_AT_encoding).value_or(DW_ATE_unsigned);
    switch (enc) {
      case DW_ATE_float: v.kind = ValueKind::kFloat; break;
      case DW_ATE_signed:
      case DW_ATE_signed_char: v.kind = ValueKind::kSigned; break;
      case DW_ATE_boolean: v.kind = ValueKind::kBool; break;
      default: v.kind = ValueKind::kUnsigned; break;
    }
    // The conversions handle floats of 4 and 8 bytes. The general size check below would let a
    // 2-byte float pass.
    if (v.kind == ValueKind::kFloat && size != 4 && size != 8)
      throw VariableError(where + " is a " + std::to_string(size) + "-byte float, which the board cannot convert");
  } else if (tag == DW_TAG_array_type) {
    const std::vector<std::uint64_t> extents = array_dims(&type);
    Dwarf_Die element;
    const std::string of = type_of(&type, &element) ? type_name(element) : "?";
    throw VariableError(where + " is an array of " + (extents.empty() ? std::string("?") : std::to_string(extents[0])) +
                        " " + of + " (" + std::to_string(size) + " bytes): name an element, e.g. " + where + "[0]");
  } else {
    const std::string fields = (tag == DW_TAG_structure_type || tag == DW_TAG_union_type) ? member_names(&type) : "";
    throw VariableError(where + " is " + type_name(declared) + " (" + std::to_string(size) + " bytes), not a value" +
                        (fields.empty() ? std::string() : ": name a field (" + fields + ")"));
  }
  // encode_value and decode_value shift by amounts derived from the size, so zero and anything
  // wider than 8 bytes must not get out of here.
  if (size != 1 && size != 2 && size != 4 && size != 8)
    throw VariableError(where + " has an unsupported size of " + std::to_string(size) + " bytes");
  // A value may end exactly at the top: 4 bytes at 0xFFFFFFFC are accepted.
  if (address + size > 0x1'0000'0000ull) throw VariableError(where + " lies beyond the address space");
  v.address = std::uint32_t(address);
  v.size = std::uint32_t(size);
  return v;
}

// The symbol table has to know the root even when debug information exists, because the address
// comes from there. Exceptions from resolve pass through, so a wrong field name does not end in
// the untyped fallback.
Variable find_variable(const ElfImage& image, const std::string& path) {
  std::string root;
  std::size_t n = 0;
  while (n < path.size() && path[n] != '.' && path[n] != '[') ++n;
  root = path.substr(0, n);
  const auto sym = image.symbol(root);
  if (!sym || root.empty()) throw VariableError("no symbol " + in_quotes(root) + " in the image");
  if (const DebugInfo* dbg = image.debug_info())
    if (auto v = dbg->resolve(path, sym->address)) return *v;
  // Offsets of fields and elements can't be worked out from a symbol, so from here on a bare name
  // is required.
  if (n != path.size())
    throw VariableError(in_quotes(path) + ": a path into " + root + " needs the image's debug information");
  Variable v;
  v.path = path;
  v.address = sym->address;
  // A symbol without a size is taken as 4 bytes, and a larger one is cut to its first 8.
  v.size = sym->size == 0 ? 4 : std::min<std::uint32_t>(sym->size, 8);
  // A guess from the size alone: 4 bytes are read as float, 8 as double, other sizes as an
  // unsigned integer.
  v.kind = (v.size == 4 || v.size == 8) ? ValueKind::kFloat : ValueKind::kUnsigned;
  return v;
}

}  // namespace vboard
