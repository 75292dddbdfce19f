#pragma once
// An ELF32 little-endian ARM executable, read with elfutils' libelf: the
// loadable segments (placed by their load address, LMA = p_paddr, as a debug
// probe programs them), the symbol table (names -> address and size) and,
// when the image carries DWARF, its debug information (variables' types).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vboard {

class DebugInfo;

class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ElfSegment {
  std::uint32_t load_address;     // p_paddr (LMA)
  std::uint32_t virtual_address;  // p_vaddr (VMA)
  std::vector<std::uint8_t> bytes;  // file bytes; the rest up to memsz is zero
  std::uint32_t memory_size;
};

struct ElfSymbol {
  std::uint32_t address;
  std::uint32_t size;
  bool is_function;
};

class ElfImage {
 public:
  // Throws ElfError with a message naming the file and the problem.
  static ElfImage from_file(const std::string& path);
  static ElfImage from_bytes(const std::vector<std::uint8_t>& bytes, const std::string& name = "image");

  const std::vector<ElfSegment>& segments() const { return segments_; }
  std::uint32_t entry() const { return entry_; }
  std::optional<ElfSymbol> symbol(const std::string& name) const;
  const std::map<std::string, ElfSymbol>& symbols() const { return symbols_; }
  // The image's DWARF, or null when it was built without debug information.
  const DebugInfo* debug_info() const { return debug_.get(); }
  const std::string& name() const { return name_; }

 private:
  std::vector<ElfSegment> segments_;
  std::map<std::string, ElfSymbol> symbols_;
  std::uint32_t entry_ = 0;
  std::shared_ptr<const DebugInfo> debug_;
  std::string name_;
};

}  // namespace vboard
