#pragma once
// Reads the bytes of a named object out of an ELF32 little-endian image:
// enough to compare tables that the cross compiler evaluated with the ones
// evaluated for the host.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fw_test {

class Elf32Image {
 public:
  explicit Elf32Image(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  bool loaded() const { return bytes_.size() > kHeaderSize && std::memcmp(bytes_.data(), "\x7f" "ELF", 4) == 0; }

  // The contents of symbol `name` (its st_size bytes), if it lies in a
  // section with file contents.
  std::optional<std::vector<std::uint8_t>> object(const std::string& name) const {
    const std::uint32_t shoff = u32(kShoff);
    const std::uint16_t shentsize = u16(kShentsize);
    const std::uint16_t shnum = u16(kShnum);
    for (std::uint16_t i = 0; i < shnum; ++i) {
      const std::uint32_t sh = shoff + i * shentsize;
      if (u32(sh + kShType) != kSymtab) continue;
      const std::uint32_t strtab = shoff + u32(sh + kShLink) * shentsize;
      const std::uint32_t str_off = u32(strtab + kShOffset);
      const std::uint32_t sym_off = u32(sh + kShOffset);
      const std::uint32_t count = u32(sh + kShSize) / kSymSize;
      for (std::uint32_t s = 0; s < count; ++s) {
        const std::uint32_t sym = sym_off + s * kSymSize;
        const char* sym_name = reinterpret_cast<const char*>(bytes_.data() + str_off + u32(sym));
        if (name != sym_name) continue;
        return contents(u32(sym + kStValue), u32(sym + kStSize), shoff, shentsize, shnum);
      }
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kHeaderSize = 52;
  static constexpr std::uint32_t kShoff = 0x20, kShentsize = 0x2E, kShnum = 0x30;
  static constexpr std::uint32_t kShType = 4, kShAddr = 12, kShOffset = 16, kShSize = 20, kShLink = 24;
  static constexpr std::uint32_t kSymtab = 2, kNobits = 8;
  static constexpr std::uint32_t kSymSize = 16, kStValue = 4, kStSize = 8;

  std::optional<std::vector<std::uint8_t>> contents(std::uint32_t addr, std::uint32_t size, std::uint32_t shoff,
                                                     std::uint16_t shentsize, std::uint16_t shnum) const {
    for (std::uint16_t i = 0; i < shnum; ++i) {
      const std::uint32_t sh = shoff + i * shentsize;
      const std::uint32_t start = u32(sh + kShAddr);
      if (u32(sh + kShType) == kNobits || addr < start || addr + size > start + u32(sh + kShSize)) continue;
      const std::uint32_t file = u32(sh + kShOffset) + (addr - start);
      return std::vector<std::uint8_t>(bytes_.begin() + file, bytes_.begin() + file + size);
    }
    return std::nullopt;
  }

  std::uint32_t u32(std::uint32_t at) const {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes_.data() + at, sizeof v);
    return v;
  }
  std::uint16_t u16(std::uint32_t at) const {
    std::uint16_t v = 0;
    std::memcpy(&v, bytes_.data() + at, sizeof v);
    return v;
  }

  std::vector<std::uint8_t> bytes_;
};

// A table as the host evaluated it, and the symbol it has in the image.
struct ImageTable {
  const char* symbol;
  const void* host;
  std::size_t size;
};

// Tables computed at build time were evaluated by the cross compiler for the
// image: each must hold the bits of the host evaluation that the tests prove.
// Empty when they do; otherwise one line per difference.
inline std::string image_table_mismatches(const std::string& elf, const std::vector<ImageTable>& tables) {
  const Elf32Image image(elf);
  if (!image.loaded()) return elf + ": build the firmware first\n";
  std::string out;
  for (const auto& t : tables) {
    const auto target = image.object(t.symbol);
    if (!target) {
      out += std::string(t.symbol) + ": not in the image\n";
    } else if (target->size() != t.size) {
      out += std::string(t.symbol) + ": " + std::to_string(target->size()) + " bytes in the image, " +
             std::to_string(t.size) + " on the host\n";
    } else if (std::memcmp(target->data(), t.host, t.size) != 0) {
      out += std::string(t.symbol) + ": different bits\n";
    }
  }
  return out;
}

}  // namespace fw_test
