// mtree lines as install records them: names that survive any byte, and the
// keywords in their order.
#include "src/install/mtree_entry.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Appending starts from an empty string here, so what comes back is the written name alone.
std::string name_of(std::string_view name) {
  std::string out;
  append_mtree_name(name, &out);
  return out;
}

TEST(MtreeEntry, NamesEscapeEveryByteThatCouldBeMisread) {
  const struct {
    // A std::string rather than a C string, because the name with a zero byte in it needs its
    // length of 8 given to keep the part after that byte.
    std::string name;
    const char *written;
  } cases[] = {
      {"", "."},
      {"usr/bin/x", "./usr/bin/x"},
      {"with space", "./with\\040space"},
      {"new\nline", "./new\\012line"},
      {"tab\there", "./tab\\011here"},
      {"hash#mark", "./hash\\043mark"},
      {"back\\slash", "./back\\134slash"},
      {"\xff\xfe bad utf-8", "./\\377\\376\\040bad\\040utf-8"},
      {"caf\xc3\xa9", "./caf\\303\\251"},
      {std::string("nul\0byte", 8), "./nul\\000byte"},
      {"del\x7f", "./del\\177"},
      {"equals=fine~", "./equals=fine~"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(name_of(c.name), c.written) << c.written;
}

TEST(MtreeEntry, FileAndDirectoryLines) {
  mtree_entry file;
  file.name = "usr/bin/tool";
  file.user = "root";
  file.group = "wheel";
  file.mode = 04755;
  file.size = 12345;
  // Five nanoseconds must come out as nine digits, .000000005, since .5 would mean half a second.
  file.modified = {1700000000, 5};
  file.sha256_hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string out;
  append_mtree_line(file, &out);
  EXPECT_EQ(out,
            "./usr/bin/tool type=file uname=root gname=wheel mode=4755 size=12345 "
            "time=1700000000.000000005 "
            "sha256digest=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");

  mtree_entry dir;
  dir.name = "usr/share dir";
  // Size, time and digest stay unset: a directory's line ends after its mode.
  dir.is_directory = true;
  // The user name is escaped like a path, since a bare space would end the field, but gets no "./"
  // in front.
  dir.user = "a user";
  dir.group = "g";
  // Modes are padded to four octal digits, so 0755 keeps its zero where 04755 above has none to
  // show.
  dir.mode = 0755;
  // Without this the file's line would still stand before the directory's.
  out.clear();
  append_mtree_line(dir, &out);
  EXPECT_EQ(out, "./usr/share\\040dir type=dir uname=a\\040user gname=g mode=0755\n");
}

}
}
