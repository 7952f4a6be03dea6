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
  file.uid = 0;
  file.group = "wheel";
  file.gid = 10;
  file.mode = 04755;
  file.size = 12345;
  file.modified = {1700000000, 5};
  file.sha256_hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string out;
  append_mtree_line(file, &out);
  EXPECT_EQ(out,
            "./usr/bin/tool type=file uname=root uid=0 gname=wheel gid=10 mode=4755 size=12345 "
            "time=1700000000.000000005 "
            "sha256digest=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");

  mtree_entry dir;
  dir.name = "usr/share dir";
  dir.is_directory = true;
  dir.user = "a user";
  dir.uid = 4294967294u;
  dir.group = "g";
  dir.gid = 4294967294u;
  dir.mode = 0755;
  out.clear();
  append_mtree_line(dir, &out);
  EXPECT_EQ(out,
            "./usr/share\\040dir type=dir uname=a\\040user uid=4294967294 gname=g "
            "gid=4294967294 mode=0755\n");
}

// An ID without a name is written as a number only, never as a name (an
// archiver would take "uname=12345" for a user called 12345); a name taken
// as given, whose number is not known, as a name only.
TEST(MtreeEntry, NamesAndNumbersEachOnlyWhenKnown) {
  const struct {
    std::string_view user;
    uint32_t uid;
    std::string_view group;
    uint32_t gid;
    const char *owner;
  } cases[] = {
      {"", 12345, "", 23456, " uid=12345 gid=23456"},
      {"daemon", 1, "", 0, " uname=daemon uid=1 gid=0"},
      {"", 0, "wheel", no_mtree_id, " uid=0 gname=wheel"},
      {"only-name", no_mtree_id, "staff", 50, " uname=only-name gname=staff gid=50"},
  };
  for (const auto &c : cases) {
    mtree_entry dir;
    dir.name = "d";
    dir.is_directory = true;
    dir.user = c.user;
    dir.uid = c.uid;
    dir.group = c.group;
    dir.gid = c.gid;
    dir.mode = 0700;
    std::string out;
    append_mtree_line(dir, &out);
    EXPECT_EQ(out, std::string("./d type=dir") + c.owner + " mode=0700\n");
  }
}

}
}
