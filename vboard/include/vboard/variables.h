#pragma once
// Variables of a firmware image by their declared types: a path such as
// `uref`, `hadc1.Instance`, `RxBuffer[0]` or `sin_table[90]` resolved from the
// image's DWARF (elfutils' libdw) to an address, a size and how the bytes are
// read (integer, float, bool); values converted to and from those bytes with
// a clear error for a value that does not fit. An image without debug
// information gives plain symbols only, typed by their size.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vboard {

class ElfImage;

class VariableError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class ValueKind { kSigned, kUnsigned, kFloat, kBool };

struct Variable {
  std::string path;  // as the user wrote it
  std::uint32_t address = 0;
  std::uint32_t size = 0;  // 1, 2, 4 or 8 bytes
  ValueKind kind = ValueKind::kUnsigned;
  std::string type;    // declared type ("float", "uint32_t", "ADC_TypeDef *"); empty without debug information
  bool typed = false;  // from debug information
};

// The bits of `text` as v's type stores them (little-endian, v.size bytes).
// Floats take any number ("1" is 1.0f, "inf", "nan"); integer types take
// integer literals (decimal, 0x.., negative for signed types); bool 0/1,
// true/false. Throws VariableError naming the variable, the value and the type.
std::uint64_t encode_value(const Variable& v, const std::string& text);
double decode_value(const Variable& v, std::uint64_t bits);
// "0.5", "-3", "inf", "nan": the value as text, exact for integers.
std::string format_value(const Variable& v, std::uint64_t bits);

class DebugInfo {
 public:
  // Null if the bytes carry no usable DWARF.
  static std::shared_ptr<const DebugInfo> from_elf_bytes(const std::vector<std::uint8_t>& bytes,
                                                         const std::string& name);
  ~DebugInfo();
  DebugInfo(const DebugInfo&) = delete;
  DebugInfo& operator=(const DebugInfo&) = delete;

  // The variable at `path` whose root object lies at `root_address`; nullopt
  // when the root is no variable of the debug information. Throws
  // VariableError for a path that does not fit the type (unknown field, index
  // out of range, an aggregate where a value is needed).
  std::optional<Variable> resolve(const std::string& path, std::uint32_t root_address) const;

 private:
  struct Impl;
  explicit DebugInfo(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A variable of the image by path: typed from the debug information when the
// image has it, else a plain symbol (no path) typed by its size: 4 and 8
// bytes as float/double, others as unsigned integers. Throws VariableError
// for an unknown symbol or a bad path.
Variable find_variable(const ElfImage& image, const std::string& path);

}  // namespace vboard
