// The install executable exports lchmod: the system library and modules
// loaded into the process find the one that never follows a final link.
#include <gtest/gtest.h>

#include "tests/binaries/elf_image.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

TEST(InstallExports, LchmodIsDefinedAndGlobal) {
  std::string path = testing::bin_path("install");
  testing::elf_image image(testing::read_file(path));
  ASSERT_TRUE(image.valid()) << path << " is not a 64-bit ELF image";
  const Elf64_Sym *lchmod = nullptr;
  std::vector<testing::elf_image::symbol> symbols = image.symbols(SHT_DYNSYM);
  for (const auto &s : symbols)
    if (s.name == "lchmod")
      lchmod = &s.entry;
  ASSERT_NE(lchmod, nullptr) << "lchmod is not in the dynamic symbol table of " << path;
  EXPECT_NE(lchmod->st_shndx, SHN_UNDEF) << "lchmod is only imported";
  EXPECT_EQ(ELF64_ST_TYPE(lchmod->st_info), STT_FUNC);
  EXPECT_NE(ELF64_ST_BIND(lchmod->st_info), STB_LOCAL);
  EXPECT_EQ(ELF64_ST_VISIBILITY(lchmod->st_other), STV_DEFAULT);
}

}
}
