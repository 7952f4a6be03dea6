// The install executable exports lchmod: the system library and modules
// loaded into the process find the one that never follows a final link.
#include <elf.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

// The binding, type and section of name in the dynamic symbol table of the
// 64-bit ELF image, or false when it is not there.
bool find_dynamic_symbol(const std::string &image, const char *name, Elf64_Sym *found) {
  if (image.size() < sizeof(Elf64_Ehdr) || memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
      image[EI_CLASS] != ELFCLASS64)
    return false;
  Elf64_Ehdr eh;
  memcpy(&eh, image.data(), sizeof eh);
  auto section = [&](size_t i) {
    Elf64_Shdr sh{};
    size_t at = eh.e_shoff + i * eh.e_shentsize;
    if (at + sizeof sh <= image.size())
      memcpy(&sh, image.data() + at, sizeof sh);
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; i++) {
    Elf64_Shdr symtab = section(i);
    if (symtab.sh_type != SHT_DYNSYM || symtab.sh_entsize != sizeof(Elf64_Sym))
      continue;
    Elf64_Shdr strtab = section(symtab.sh_link);
    for (size_t at = symtab.sh_offset;
         at + sizeof(Elf64_Sym) <= symtab.sh_offset + symtab.sh_size &&
         at + sizeof(Elf64_Sym) <= image.size();
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      memcpy(&sym, image.data() + at, sizeof sym);
      size_t name_at = strtab.sh_offset + sym.st_name;
      if (name_at < image.size() && strcmp(image.c_str() + name_at, name) == 0) {
        *found = sym;
        return true;
      }
    }
  }
  return false;
}

TEST(InstallExports, LchmodIsDefinedAndGlobal) {
  std::string image = testing::read_file(testing::bin_path("install"));
  Elf64_Sym sym;
  ASSERT_TRUE(find_dynamic_symbol(image, "lchmod", &sym))
      << "lchmod is not in the dynamic symbol table of " << testing::bin_path("install");
  EXPECT_NE(sym.st_shndx, SHN_UNDEF) << "lchmod is only imported";
  EXPECT_EQ(ELF64_ST_TYPE(sym.st_info), STT_FUNC);
  EXPECT_NE(ELF64_ST_BIND(sym.st_info), STB_LOCAL);
  EXPECT_EQ(ELF64_ST_VISIBILITY(sym.st_other), STV_DEFAULT);
}

}
}
