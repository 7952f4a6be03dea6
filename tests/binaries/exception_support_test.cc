// The programs are built without exceptions and provide the few pieces of
// the C++ runtime they need themselves (lib/runtime): none of the library's
// exception support may be linked into them, as it costs every start. A
// call that drags it back in (a library function that throws, an unhandled
// path to std::terminate) shows here, whether the programs are stripped or
// not.
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/binaries/elf_image.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

// What throwing, catching and terminating bring in, by linkage name.
constexpr std::string_view exception_support[] = {
    "__cxa_allocate_exception",
    "__cxa_free_exception",
    "__cxa_throw",
    "__cxa_rethrow",
    "__cxa_begin_catch",
    "__cxa_end_catch",
    "__cxa_call_unexpected",
    "__cxa_call_terminate",
    "__cxa_current_exception_type",
    "__cxa_get_exception_ptr",
    "__cxa_init_primary_exception",
    "__gxx_personality_v0",
    "DW.ref.__gxx_personality_v0",
    "_ZSt9terminatev",   // std::terminate()
    "_ZTISt9exception",  // the type information of std::exception
};

bool is_exception_support(std::string_view name) {
  for (std::string_view s : exception_support)
    if (name == s)
      return true;
  return false;
}

const char *const programs[] = {"test", "install"};

#ifdef __SANITIZE_ADDRESS__
#define SKIP_UNDER_SANITIZERS() \
  GTEST_SKIP() << "the sanitizer builds link the C++ library's own runtime"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

TEST(ExceptionSupport, NoneOfItsSymbolsIsLinkedIn) {
  SKIP_UNDER_SANITIZERS();
  int programs_with_symbols = 0;
  for (const char *program : programs) {
    std::string path = testing::bin_path(program);
    testing::elf_image image(testing::read_file(path));
    ASSERT_TRUE(image.valid()) << path << " is not a 64-bit ELF image";
    // The static table names everything linked in; the dynamic one what a
    // shared C++ library would provide.
    int static_tables = 0, dynamic_tables = 0;
    std::vector<testing::elf_image::symbol> symbols = image.symbols(SHT_SYMTAB, &static_tables);
    std::vector<testing::elf_image::symbol> dynamic = image.symbols(SHT_DYNSYM, &dynamic_tables);
    symbols.insert(symbols.end(), dynamic.begin(), dynamic.end());
    if (static_tables + dynamic_tables == 0)
      continue;  // stripped and static: the unwind tables' test still sees it
    programs_with_symbols++;
    EXPECT_GT(symbols.size(), 1u) << path;
    for (const auto &s : symbols)
      EXPECT_FALSE(is_exception_support(s.name))
          << path << " links " << s.name
          << (s.entry.st_shndx == SHN_UNDEF ? " (imported)" : " (defined)");
  }
  if (programs_with_symbols == 0)
    GTEST_SKIP() << "the programs are stripped and static: no symbol table to read";
}

// Code that can be unwound through by an exception names its personality
// routine in its unwind tables, and stripping keeps those. The only one
// allowed is the C library's, for its own clean-ups, and only where the C
// library is linked in.
TEST(ExceptionSupport, NoPersonalityRoutineButTheCLibrarys) {
  SKIP_UNDER_SANITIZERS();
  for (const char *program : programs) {
    std::string path = testing::bin_path(program);
    testing::elf_image image(testing::read_file(path));
    ASSERT_TRUE(image.valid()) << path << " is not a 64-bit ELF image";
    std::set<uint64_t> personalities;
    ASSERT_TRUE(image.personality_references(&personalities)) << path << ": unreadable .eh_frame";
    size_t allowed = image.is_dynamic() ? 0 : 1;
    EXPECT_LE(personalities.size(), allowed)
        << path << " names " << personalities.size() << " personality routines";
    // Where the symbols are still there, each one is known by name.
    std::vector<testing::elf_image::symbol> symbols = image.symbols(SHT_SYMTAB);
    if (symbols.empty())
      continue;
    for (uint64_t p : personalities) {
      std::string_view name;
      for (const auto &s : symbols)
        if (s.entry.st_value == p && s.entry.st_shndx != SHN_UNDEF && !s.name.empty())
          name = s.name;
      EXPECT_TRUE(name == "__gcc_personality_v0" || name == "DW.ref.__gcc_personality_v0")
          << path << ": personality routine at 0x" << std::hex << p << " is "
          << (name.empty() ? std::string_view("unnamed") : name);
    }
  }
}

}
}
