// The built programs read as ELF files: their sections, symbol tables and
// the personality routines their unwind tables name. 64-bit images only,
// every read bounds-checked: a malformed image reads as one without the
// parts asked for.
#pragma once

#include <elf.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::testing {

class elf_image {
public:
  explicit elf_image(std::string bytes) : data(std::move(bytes)) {
    good = data.size() >= sizeof header && memcmp(data.data(), ELFMAG, SELFMAG) == 0 &&
           data[EI_CLASS] == ELFCLASS64 && read(0, &header) &&
           header.e_shentsize == sizeof(Elf64_Shdr) && header.e_phentsize == sizeof(Elf64_Phdr);
  }

  // A 64-bit ELF image with section and program headers of the usual size.
  bool valid() const { return good; }

  // The section named name, or one of type SHT_NULL.
  Elf64_Shdr section(std::string_view name) const {
    Elf64_Shdr names = section_at(header.e_shstrndx);
    for (size_t i = 0; good && i < header.e_shnum; i++) {
      Elf64_Shdr s = section_at(i);
      if (text_at(names, s.sh_name) == name)
        return s;
    }
    return Elf64_Shdr{};
  }

  // Linked by the system's loader: the image has a program interpreter.
  bool is_dynamic() const {
    for (size_t i = 0; good && i < header.e_phnum; i++) {
      Elf64_Phdr p{};
      if (read(header.e_phoff + i * sizeof p, &p) && p.p_type == PT_INTERP)
        return true;
    }
    return false;
  }

  // One symbol and its name.
  struct symbol {
    Elf64_Sym entry;
    std::string_view name;
  };

  // Every entry of the symbol tables of type table_type (SHT_SYMTAB or
  // SHT_DYNSYM); *tables, when given, is set to how many there were.
  std::vector<symbol> symbols(Elf64_Word table_type, int *tables = nullptr) const {
    std::vector<symbol> result;
    int found = 0;
    for (size_t i = 0; good && i < header.e_shnum; i++) {
      Elf64_Shdr table = section_at(i);
      if (table.sh_type != table_type || table.sh_entsize != sizeof(Elf64_Sym))
        continue;
      found++;
      Elf64_Shdr strings = section_at(table.sh_link);
      for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= table.sh_size; at += sizeof(Elf64_Sym)) {
        symbol s{};
        if (!read(table.sh_offset + at, &s.entry))
          break;
        s.name = text_at(strings, s.entry.st_name);
        result.push_back(s);
      }
    }
    if (tables)
      *tables = found;
    return result;
  }

  // What each common information entry of .eh_frame gives as its
  // personality routine, as encoded there: the routine's address, or for an
  // indirect encoding the address of the word that holds it. Distinct
  // routines give distinct values. False when .eh_frame is present but
  // cannot be read.
  bool personality_references(std::set<uint64_t> *found) const {
    Elf64_Shdr frames = section(".eh_frame");
    if (frames.sh_type == SHT_NULL)
      return good;
    uint64_t at = 0;
    while (at + 4 <= frames.sh_size) {
      uint32_t length32;
      if (!read(frames.sh_offset + at, &length32))
        return false;
      if (length32 == 0)  // the terminator
        break;
      uint64_t length = length32, header_size = 4;
      if (length32 == 0xffffffff) {
        if (!read(frames.sh_offset + at + 4, &length))
          return false;
        header_size = 12;
      }
      uint64_t entry = at + header_size, end = entry + length;
      if (end > frames.sh_size || length < 4)
        return false;
      uint32_t id;
      if (!read(frames.sh_offset + entry, &id))
        return false;
      if (id == 0 && !read_cie_personality(frames, entry + 4, end, found))
        return false;
      at = end;
    }
    return true;
  }

private:
  template <class T>
  bool read(uint64_t offset, T *out) const {
    if (offset > data.size() || data.size() - offset < sizeof *out)
      return false;
    memcpy(out, data.data() + offset, sizeof *out);
    return true;
  }

  Elf64_Shdr section_at(size_t i) const {
    Elf64_Shdr s{};
    if (i >= header.e_shnum || !read(header.e_shoff + i * sizeof s, &s))
      return Elf64_Shdr{};
    return s;
  }

  // The NUL-terminated text at offset within the string section strings.
  std::string_view text_at(const Elf64_Shdr &strings, uint64_t offset) const {
    if (strings.sh_type != SHT_STRTAB || offset >= strings.sh_size ||
        strings.sh_offset + offset >= data.size())
      return {};
    const char *text = data.data() + strings.sh_offset + offset;
    return std::string_view(text, strnlen(text, data.size() - (strings.sh_offset + offset)));
  }

  // Unwind-table numbers: unsigned and signed LEB128 at *at (within the
  // section, before end), which moves past them.
  bool uleb(const Elf64_Shdr &s, uint64_t *at, uint64_t end, uint64_t *value) const {
    *value = 0;
    for (unsigned shift = 0; *at < end && shift < 64; shift += 7) {
      unsigned char byte;
      if (!read(s.sh_offset + (*at)++, &byte))
        return false;
      *value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80))
        return true;
    }
    return false;
  }

  bool sleb(const Elf64_Shdr &s, uint64_t *at, uint64_t end, int64_t *value) const {
    uint64_t bits = 0;
    unsigned shift = 0;
    unsigned char byte = 0x80;
    while ((byte & 0x80) && *at < end && shift < 64) {
      if (!read(s.sh_offset + (*at)++, &byte))
        return false;
      bits |= static_cast<uint64_t>(byte & 0x7f) << shift;
      shift += 7;
    }
    if (byte & 0x80)
      return false;
    if (shift < 64 && (byte & 0x40))
      bits |= ~uint64_t{0} << shift;
    *value = static_cast<int64_t>(bits);
    return true;
  }

  // A fixed-size field of type T at *at (before end), which moves past it,
  // widened to 64 bits: sign-extended when T is signed.
  template <class T>
  bool field(const Elf64_Shdr &s, uint64_t *at, uint64_t end, uint64_t *value) const {
    T w;
    if (*at + sizeof w > end || !read(s.sh_offset + *at, &w))
      return false;
    *value = static_cast<uint64_t>(static_cast<int64_t>(w));
    *at += sizeof w;
    return true;
  }

  // A pointer encoded as encoding (DW_EH_PE_*) says; only the forms the
  // toolchains write for a personality: absolute or relative to its own
  // place, fixed-size or LEB128, possibly through a word (indirect).
  bool encoded_pointer(const Elf64_Shdr &s, uint64_t *at, uint64_t end, unsigned char encoding,
                       uint64_t *value) const {
    const uint64_t place = s.sh_addr + *at;
    uint64_t v = 0;
    bool ok;
    switch (encoding & 0x0f) {
    case 0x00:  // absptr
    case 0x04:  // udata8
    case 0x0c:  // sdata8
      ok = field<uint64_t>(s, at, end, &v);
      break;
    case 0x03:  // udata4
      ok = field<uint32_t>(s, at, end, &v);
      break;
    case 0x0b:  // sdata4
      ok = field<int32_t>(s, at, end, &v);
      break;
    case 0x02:  // udata2
      ok = field<uint16_t>(s, at, end, &v);
      break;
    case 0x0a:  // sdata2
      ok = field<int16_t>(s, at, end, &v);
      break;
    case 0x01:  // uleb128
      ok = uleb(s, at, end, &v);
      break;
    case 0x09: {  // sleb128
      int64_t sv = 0;
      ok = sleb(s, at, end, &sv);
      v = static_cast<uint64_t>(sv);
      break;
    }
    default:
      ok = false;
    }
    if (!ok)
      return false;
    switch (encoding & 0x70) {
    case 0x00:
      break;
    case 0x10:  // pcrel
      v += place;
      break;
    default:
      return false;
    }
    *value = v;
    return true;
  }

  // The common information entry whose fields (after its id) run from at to
  // end: its personality, when its augmentation string has a "P".
  bool read_cie_personality(const Elf64_Shdr &s, uint64_t at, uint64_t end,
                            std::set<uint64_t> *found) const {
    unsigned char version;
    if (!read(s.sh_offset + at++, &version))
      return false;
    std::string augmentation;
    for (;;) {
      char c;
      if (at >= end || !read(s.sh_offset + at++, &c))
        return false;
      if (c == '\0')
        break;
      augmentation += c;
    }
    if (augmentation.empty() || augmentation[0] != 'z')
      return augmentation.find('P') == std::string::npos;
    uint64_t code_alignment, return_register, data_length;
    int64_t data_alignment;
    if (!uleb(s, &at, end, &code_alignment) || !sleb(s, &at, end, &data_alignment))
      return false;
    if (version == 1) {
      unsigned char reg;
      if (!read(s.sh_offset + at++, &reg))
        return false;
    } else if (!uleb(s, &at, end, &return_register)) {
      return false;
    }
    if (!uleb(s, &at, end, &data_length))
      return false;
    for (char letter : augmentation.substr(1)) {
      unsigned char encoding;
      switch (letter) {
      case 'L':
      case 'R':
        at++;
        break;
      case 'P': {
        uint64_t personality;
        if (!read(s.sh_offset + at++, &encoding) ||
            !encoded_pointer(s, &at, end, encoding & 0x7f, &personality))
          return false;
        found->insert(personality);
        return true;
      }
      case 'S':
      case 'B':
        break;
      default:
        return false;
      }
    }
    return true;
  }

  std::string data;
  Elf64_Ehdr header{};
  bool good = false;
};

}
