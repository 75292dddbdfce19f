#include "vboard/elf_image.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vboard {
namespace {

constexpr std::uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr std::uint8_t kElfClass32 = 1;
constexpr std::uint8_t kElfDataLittle = 1;
constexpr std::uint16_t kElfTypeExec = 2;
constexpr std::uint16_t kElfMachineArm = 40;
constexpr std::uint32_t kProgramTypeLoad = 1;
constexpr std::uint32_t kSectionTypeSymtab = 2;
constexpr std::uint8_t kSymbolTypeFunc = 2;
constexpr std::size_t kElfHeaderSize = 52;
constexpr std::size_t kProgramHeaderSize = 32;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSymbolSize = 16;

class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& b, const std::string& name) : b_(b), name_(name) {}
  std::uint32_t u32(std::size_t off) const {
    need(off, 4);
    return std::uint32_t(b_[off]) | std::uint32_t(b_[off + 1]) << 8 | std::uint32_t(b_[off + 2]) << 16 |
           std::uint32_t(b_[off + 3]) << 24;
  }
  std::uint16_t u16(std::size_t off) const {
    need(off, 2);
    return std::uint16_t(b_[off] | b_[off + 1] << 8);
  }
  std::uint8_t u8(std::size_t off) const {
    need(off, 1);
    return b_[off];
  }
  void need(std::size_t off, std::size_t n) const {
    if (off > b_.size() || n > b_.size() - off) fail("truncated (needs bytes up to offset " + std::to_string(off + n) + ")");
  }
  [[noreturn]] void fail(const std::string& what) const { throw ElfError(name_ + ": not a usable ELF image: " + what); }
  const std::vector<std::uint8_t>& bytes() const { return b_; }

 private:
  const std::vector<std::uint8_t>& b_;
  const std::string& name_;
};

}  // namespace

ElfImage ElfImage::from_file(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw ElfError(path + ": is a directory, not an ELF image");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ElfError(path + ": cannot open the ELF image");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return from_bytes(bytes, path);
}

ElfImage ElfImage::from_bytes(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  Reader r(bytes, name);
  if (bytes.size() < kElfHeaderSize || std::memcmp(bytes.data(), kElfMagic, 4) != 0) r.fail("no ELF magic");
  if (r.u8(4) != kElfClass32) r.fail("not a 32-bit ELF");
  if (r.u8(5) != kElfDataLittle) r.fail("not little-endian");
  if (r.u16(16) != kElfTypeExec) r.fail("not an executable (e_type " + std::to_string(r.u16(16)) + ")");
  if (r.u16(18) != kElfMachineArm) r.fail("wrong machine " + std::to_string(r.u16(18)) + " (expected ARM, 40)");

  ElfImage img;
  img.entry_ = r.u32(24);
  const std::uint32_t phoff = r.u32(28);
  const std::uint32_t shoff = r.u32(32);
  const std::uint16_t phentsize = r.u16(42), phnum = r.u16(44);
  const std::uint16_t shentsize = r.u16(46), shnum = r.u16(48);
  if (phnum != 0 && phentsize < kProgramHeaderSize) r.fail("bad program header size");

  for (unsigned i = 0; i < phnum; ++i) {
    const std::size_t ph = std::size_t(phoff) + std::size_t(i) * phentsize;
    if (r.u32(ph) != kProgramTypeLoad) continue;
    const std::uint32_t offset = r.u32(ph + 4), vaddr = r.u32(ph + 8), paddr = r.u32(ph + 12);
    const std::uint32_t filesz = r.u32(ph + 16), memsz = r.u32(ph + 20);
    if (filesz == 0 && memsz == 0) continue;
    r.need(offset, filesz);
    ElfSegment seg{paddr, vaddr, std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + offset + filesz),
                   memsz < filesz ? filesz : memsz};
    img.segments_.push_back(std::move(seg));
  }
  if (img.segments_.empty()) r.fail("no loadable segment");

  if (shnum != 0 && shentsize >= kSectionHeaderSize) {
    for (unsigned i = 0; i < shnum; ++i) {
      const std::size_t sh = std::size_t(shoff) + std::size_t(i) * shentsize;
      if (r.u32(sh + 4) != kSectionTypeSymtab) continue;
      const std::uint32_t sym_off = r.u32(sh + 16), sym_size = r.u32(sh + 20), link = r.u32(sh + 24);
      if (link >= shnum) r.fail("symbol table links to a missing string table");
      const std::size_t strsh = std::size_t(shoff) + std::size_t(link) * shentsize;
      const std::uint32_t str_off = r.u32(strsh + 16), str_size = r.u32(strsh + 20);
      r.need(sym_off, sym_size);
      r.need(str_off, str_size);
      for (std::uint32_t s = 0; s + kSymbolSize <= sym_size; s += kSymbolSize) {
        const std::size_t e = sym_off + s;
        const std::uint32_t name_idx = r.u32(e);
        if (name_idx == 0 || name_idx >= str_size) continue;
        const char* nm = reinterpret_cast<const char*>(bytes.data() + str_off + name_idx);
        const std::size_t maxlen = str_size - name_idx;
        const std::string sym_name(nm, strnlen(nm, maxlen));
        if (sym_name.empty() || sym_name[0] == '$') continue;  // mapping symbols $t/$d
        const std::uint8_t info = r.u8(e + 12);
        const std::uint16_t shndx = r.u16(e + 14);
        if (shndx == 0) continue;  // undefined
        img.symbols_.emplace(sym_name, ElfSymbol{r.u32(e + 4), r.u32(e + 8), (info & 0xF) == kSymbolTypeFunc});
      }
    }
  }
  return img;
}

std::optional<ElfSymbol> ElfImage::symbol(const std::string& name) const {
  const auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vboard
