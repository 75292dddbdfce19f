/*
 * Turns the bytes of a 32-bit little-endian ARM executable into an ElfImage with its own copies of
 * the loadable segments and named symbols, plus debug information when a .debug_info section
 * exists. from_file() reads the whole file and passes it to from_bytes(), which checks the header,
 * collects the segments and then walks the sections. Offsets and sizes from the program headers
 * and symbol tables are checked against the buffer before use, and a failed check throws ElfError
 * with the image's name. symbol() searches the table filled by that walk.
 */
#include "vboard/elf_image.h"

#include <gelf.h>
#include <libelf.h>

#include <filesystem>
#include <fstream>

#include "vboard/variables.h"

namespace vboard {
namespace {

[[noreturn]] void fail(const std::string& name, const std::string& what) {
  throw ElfError(name + ": not a usable ELF image: " + what);
}

// libelf's handle on a buffer that outlives it.
struct ElfHandle {
  Elf* elf = nullptr;
  ElfHandle(const std::vector<std::uint8_t>& bytes) {
    // libelf requires this version call before any other use of the library.
    if (elf_version(EV_CURRENT) == EV_NONE) throw ElfError(std::string("libelf: ") + elf_errmsg(-1));
    elf = elf_memory(const_cast<char*>(reinterpret_cast<const char*>(bytes.data())), bytes.size());
  }
  ~ElfHandle() {
    if (elf) elf_end(elf);
  }
  // A copy would make two destructors call elf_end() on the same descriptor.
  ElfHandle(const ElfHandle&) = delete;
  ElfHandle& operator=(const ElfHandle&) = delete;
};

}  // namespace

ElfImage ElfImage::from_file(const std::string& path) {
  // The error_code overload keeps a missing path from throwing a filesystem error; it falls
  // through to the open check below instead.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw ElfError(path + ": is a directory, not an ELF image");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ElfError(path + ": cannot open the ELF image");
  // In large pieces: an image with its debug information is a few MB.
  std::vector<std::uint8_t> bytes;
  constexpr std::size_t kPiece = 1 << 20;
  for (;;) {
    const std::size_t have = bytes.size();
    // Grows by a full piece, then trims to what was read. A 1.5 MiB file takes two rounds: the
    // second gets 524288 bytes, hits the end of file and stops the loop.
    bytes.resize(have + kPiece);
    in.read(reinterpret_cast<char*>(bytes.data() + have), std::streamsize(kPiece));
    bytes.resize(have + std::size_t(in.gcount()));
    if (!in) break;
  }
  // Running into the end of the file sets the fail bit as well, so only bad() tells a real read
  // error from a normal finish.
  if (in.bad()) throw ElfError(path + ": cannot read the ELF image");
  return from_bytes(bytes, path);
}

ElfImage ElfImage::from_bytes(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  ElfHandle h(bytes);
  Elf* elf = h.elf;
  if (!elf || elf_kind(elf) != ELF_K_ELF) fail(name, "no ELF magic");
  if (gelf_getclass(elf) != ELFCLASS32) fail(name, "not a 32-bit ELF");
  const Elf32_Ehdr* eh = elf32_getehdr(elf);
  if (!eh) fail(name, std::string("truncated or damaged header (") + elf_errmsg(-1) + ")");
  if (eh->e_ident[EI_DATA] != ELFDATA2LSB) fail(name, "not little-endian");
  if (eh->e_type != ET_EXEC) fail(name, "not an executable (e_type " + std::to_string(eh->e_type) + ")");
  if (eh->e_machine != EM_ARM) fail(name, "wrong machine " + std::to_string(eh->e_machine) + " (expected ARM, 40)");

  ElfImage img;
  img.name_ = name;
  img.entry_ = eh->e_entry;
  std::size_t phnum = 0;
  if (elf_getphdrnum(elf, &phnum) != 0) fail(name, std::string("truncated program headers (") + elf_errmsg(-1) + ")");
  for (std::size_t i = 0; i < phnum; ++i) {
    // A copy of each header: elf32_getphdr points into the image, where
    // e_phoff need not be aligned for an Elf32_Phdr.
    GElf_Phdr p;
    if (!gelf_getphdr(elf, int(i), &p)) fail(name, std::string("truncated program headers (") + elf_errmsg(-1) + ")");
    // A segment with no file bytes but a memory size, such as .bss alone, is kept.
    if (p.p_type != PT_LOAD || (p.p_filesz == 0 && p.p_memsz == 0)) continue;
    // Written as a subtraction so that a huge p_filesz cannot wrap the sum; the offset test must
    // come first to keep the subtraction itself from wrapping. With 100 bytes, offset 90 and size
    // 20, 20 > 10 is refused.
    if (p.p_offset > bytes.size() || p.p_filesz > bytes.size() - p.p_offset)
      fail(name, "truncated (a segment needs bytes up to offset " + std::to_string(std::uint64_t(p.p_offset) + p.p_filesz) +
                     ")");
    const auto first = bytes.begin() + p.p_offset;
    // The stored size is never below the data length. When p_memsz is larger, only the file bytes
    // are copied and the rest shows up just in the size.
    img.segments_.push_back(ElfSegment{std::uint32_t(p.p_paddr), std::uint32_t(p.p_vaddr),
                                       std::vector<std::uint8_t>(first, first + p.p_filesz),
                                       std::uint32_t(p.p_memsz < p.p_filesz ? p.p_filesz : p.p_memsz)});
  }
  if (img.segments_.empty()) fail(name, "no loadable segment");

  bool has_dwarf = false;
  std::size_t shstrndx = 0;
  // Section names are only needed to spot the debug information, so an image without them still
  // yields its symbols.
  const bool have_names = elf_getshdrstrndx(elf, &shstrndx) == 0;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh)) fail(name, std::string("truncated section header (") + elf_errmsg(-1) + ")");
    if (have_names) {
      const char* sname = elf_strptr(elf, shstrndx, sh.sh_name);
      if (sname && std::string(sname) == ".debug_info") has_dwarf = true;
    }
    if (sh.sh_type != SHT_SYMTAB) continue;
    if (sh.sh_offset > bytes.size() || sh.sh_size > bytes.size() - sh.sh_offset)
      fail(name, "truncated (the symbol table needs bytes up to offset " + std::to_string(sh.sh_offset + sh.sh_size) +
                     ")");
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) fail(name, std::string("unreadable symbol table (") + elf_errmsg(-1) + ")");
    // An entry size of zero gives an empty table instead of a division by zero.
    const std::size_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
    for (std::size_t s = 0; s < count; ++s) {
      GElf_Sym sym;
      if (!gelf_getsym(data, int(s), &sym) || sym.st_name == 0 || sym.st_shndx == SHN_UNDEF) continue;
      const char* nm = elf_strptr(elf, sh.sh_link, sym.st_name);
      if (!nm) fail(name, "symbol table links to a missing string table");
      const std::string sym_name = nm;
      if (sym_name.empty() || sym_name[0] == '$') continue;  // mapping symbols $t/$d
      // st_value is stored unchanged, so a Thumb function keeps bit 0 set as ARM ELF files mark
      // it: code at 0x8000 appears as 0x8001.
      img.symbols_.emplace(sym_name, ElfSymbol{std::uint32_t(sym.st_value), std::uint32_t(sym.st_size),
                                               GELF_ST_TYPE(sym.st_info) == STT_FUNC});
    }
  }
  if (has_dwarf) img.debug_ = DebugInfo::from_elf_bytes(bytes, name);
  return img;
}

std::optional<ElfSymbol> ElfImage::symbol(const std::string& name) const {
  const auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vboard
