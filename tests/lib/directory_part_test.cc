#include "lib/directory_part.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::temp_dir;

struct part_case {
  const char *name;
  const char *part;  // the directory part, "" for none
  const char *why;
};

// One meaning of a trailing slash: it belongs to the final component, so a
// name ending in one has the same directory part as without it.
const part_case parts[] = {
    {"f", "", "a bare name lies in the directory given"},
    {"", "", "nothing at all"},
    {"d/f", "d/", "the slash stays with the part"},
    {"d/e/f", "d/e/", "every directory on the way"},
    {"d//f", "d//", "repeated slashes stay as written"},
    {"d/f/", "d/", "a trailing slash belongs to the final component"},
    {"d/f//", "d/", "however many there are"},
    {"f/", "", "so a single component with one has no directory part"},
    {"/f", "/", "the root is the directory part of a name in it"},
    {"//f", "//", "leading slashes as written"},
    {"/", "/", "only slashes: all of them"},
};

TEST(DirectoryPart, Length) {
  for (const part_case &c : parts)
    EXPECT_EQ(std::string(c.name, directory_part_length(c.name)), c.part)
        << '"' << c.name << "\": " << c.why;
}

ino_t inode_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inode_at(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class OpenDirectoryPart : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "d/e").c_str(), 0755), 0);
    top = unique_fd(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top);
  }

  temp_dir dir;
  unique_fd top;
};

// The directory each name's final component is in, relative to the test's
// directory, whether or not the component exists.
TEST_F(OpenDirectoryPart, OpensTheDirectoryHoldingTheFinalComponent) {
  const struct {
    const char *name;
    const char *holder;
  } cases[] = {
      {"f", ""}, {"d/f", "d"}, {"d/e/f", "d/e"}, {"d//e/", "d"}, {"d/e/", "d"}, {"d/", ""},
  };
  for (const auto &c : cases) {
    ino_t expected = inode_at(dir / c.holder);
    unique_fd opened(open_directory_part(false, top.get(), c.name, O_RDONLY | O_DIRECTORY |
                                                                        O_CLOEXEC));
    ASSERT_TRUE(opened) << c.name << ": " << strerror(errno);
    EXPECT_GT(opened.get(), 2) << c.name;
    EXPECT_EQ(inode_of(opened.get()), expected) << c.name;

    unique_fd held;
    int holding = directory_holding(false, top.get(), c.name, &held);
    ASSERT_GE(holding, 0) << c.name << ": " << strerror(errno);
    EXPECT_EQ(inode_of(holding), expected) << c.name;
    // Nothing is opened for a name without a directory part.
    EXPECT_EQ(held.valid(), directory_part_length(c.name) != 0) << c.name;
    if (!held) {
      EXPECT_EQ(holding, top.get()) << c.name;
    }
  }
}

TEST_F(OpenDirectoryPart, MissingOrNotADirectory) {
  testing::write_file(dir / "file", "");
  unique_fd held;
  errno = 0;
  EXPECT_EQ(directory_holding(false, top.get(), "missing/f", &held), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(held);
  EXPECT_EQ(open_directory_part(false, top.get(), "file/f", O_RDONLY | O_DIRECTORY), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

// A part longer than the stack copy is opened the same way.
TEST_F(OpenDirectoryPart, LongPart) {
  std::string name = "d";
  while (name.size() < 600)
    name += "/.";
  name += "/e/f";
  unique_fd held;
  int holding = directory_holding(false, top.get(), name.c_str(), &held);
  ASSERT_GE(holding, 0) << strerror(errno);
  EXPECT_EQ(inode_of(holding), inode_at(dir / "d/e"));
}

// With links checked, a link on the way that root must not trust is
// refused as trusted_links.h refuses it; unchecked, it is followed.
TEST_F(OpenDirectoryPart, LinkRuleWhenChecked) {
  SKIP_UNLESS_ROOT("to plant a link owned by another user");
  ASSERT_EQ(symlink("d", (dir / "planted").c_str()), 0);
  ASSERT_EQ(lchown((dir / "planted").c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  unique_fd held;
  errno = 0;
  EXPECT_EQ(directory_holding(true, top.get(), "planted/f", &held), -1);
  EXPECT_EQ(errno, EACCES);
  int holding = directory_holding(false, top.get(), "planted/f", &held);
  ASSERT_GE(holding, 0) << strerror(errno);
  EXPECT_EQ(inode_of(holding), inode_at(dir / "d"));
}

}
}
