#include "src/install/compare.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "src/install/install_settings.h"
#include "tests/install/install_test_support.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::temp_dir;
using testing::write_file;

// A source "src" and a destination "dst" that match in every respect: the
// same contents, the mode file_mode (0755), and the process's real owner
// and group. Each test spoils one respect.
class DestinationDiffers : public ::testing::Test {
protected:
  void SetUp() override {
    make_pair(contents);
  }

  void make_pair(const std::string &data, mode_t mode = 0755) {
    unlink(src().c_str());
    unlink(dst().c_str());
    write_file(src(), data, mode);
    write_file(dst(), data, mode);
  }
  // Also asked as after a listing of the directory said "a regular file"
  // there, which opens the destination rather than looking at its name
  // first: both must give the same answer.
  bool differs() {
    bool by_name = destination_differs(src().c_str(), AT_FDCWD, dst().c_str(), settings, nullptr);
    for (listed_kind source : {listed_kind::unknown, listed_kind::regular_file}) {
      for (listed_kind dest : {listed_kind::unknown, listed_kind::regular_file}) {
        bool listed = destination_differs(src().c_str(), AT_FDCWD, dst().c_str(), settings,
                                          nullptr, {source, dest});
        EXPECT_EQ(listed, by_name) << "the listed route answers otherwise (source "
                                   << static_cast<int>(source) << ", destination "
                                   << static_cast<int>(dest) << ")";
      }
    }
    return by_name;
  }

  // The real IDs as the program looks them up, for a child that changed
  // its own.
  void refresh_real_ids() {
    settings.real_user = getuid();
    settings.real_group = getgid();
  }
  std::string src() const { return dir / "src"; }
  std::string dst() const { return dir / "dst"; }

  temp_dir dir;
  // What the comparison is asked to expect, with the real IDs the program
  // looks up once for the run.
  install_settings settings = [] {
    install_settings s;
    s.real_user = getuid();
    s.real_group = getgid();
    return s;
  }();
  std::string contents = "#!/bin/sh\necho installed\n";
};

TEST_F(DestinationDiffers, MatchingPairIsIdentical) {
  EXPECT_FALSE(differs());
  // Relative to a directory descriptor, as the per-file work asks.
  int fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(destination_differs(src().c_str(), fd, "dst", settings, nullptr));
  EXPECT_TRUE(destination_differs(src().c_str(), fd, "other", settings, nullptr));
  close(fd);
}

// A listing that said "absent" settles it: nothing is opened or looked at.
// One that said "a regular file" of a name that is now something else (a
// link, a fifo) gets the descriptor's word: the link is not followed and
// the fifo is not waited on.
TEST_F(DestinationDiffers, ListedKindsOfTheName) {
  EXPECT_TRUE(destination_differs(src().c_str(), AT_FDCWD, dst().c_str(), settings, nullptr,
                                  {.dest = listed_kind::absent}));
  unique_fd identical;
  EXPECT_FALSE(destination_differs(src().c_str(), AT_FDCWD, dst().c_str(), settings, &identical,
                                   {.dest = listed_kind::regular_file}));
  struct stat opened, named;
  ASSERT_TRUE(identical);
  ASSERT_EQ(fstat(identical.get(), &opened), 0);
  ASSERT_EQ(stat(dst().c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);

  std::string copy = dir / "copy";
  write_file(copy, contents, 0755);
  ASSERT_EQ(unlink(dst().c_str()), 0);
  ASSERT_EQ(symlink("copy", dst().c_str()), 0);
  EXPECT_TRUE(destination_differs(src().c_str(), AT_FDCWD, dst().c_str(), settings, nullptr,
                                  {.dest = listed_kind::regular_file}));
  ASSERT_EQ(unlink(dst().c_str()), 0);
  ASSERT_EQ(mkfifo(dst().c_str(), 0755), 0);
  EXPECT_TRUE(destination_differs(src().c_str(), AT_FDCWD, dst().c_str(), settings, nullptr,
                                  {.dest = listed_kind::regular_file}));

  // The same for a source listed as a regular file.
  ASSERT_EQ(unlink(dst().c_str()), 0);
  write_file(dst(), contents, 0755);
  ASSERT_EQ(unlink(src().c_str()), 0);
  ASSERT_EQ(symlink("copy", src().c_str()), 0);
  EXPECT_TRUE(destination_differs(src().c_str(), AT_FDCWD, dst().c_str(), settings, nullptr,
                                  {listed_kind::regular_file, listed_kind::regular_file}));
  ASSERT_EQ(unlink(src().c_str()), 0);
  ASSERT_EQ(mkfifo(src().c_str(), 0755), 0);
  EXPECT_TRUE(destination_differs(src().c_str(), AT_FDCWD, dst().c_str(), settings, nullptr,
                                  {listed_kind::regular_file, listed_kind::regular_file}));
}

TEST_F(DestinationDiffers, ChangesNothing) {
  struct stat before, after;
  ASSERT_EQ(stat(dst().c_str(), &before), 0);
  EXPECT_FALSE(differs());
  ASSERT_EQ(stat(dst().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(testing::read_file(dst()), contents);
}

TEST_F(DestinationDiffers, MissingSideDiffers) {
  unlink(dst().c_str());
  EXPECT_TRUE(differs());
  make_pair(contents);
  unlink(src().c_str());
  EXPECT_TRUE(differs());
}

TEST_F(DestinationDiffers, OnlyRegularFilesMatch) {
  // A source link to an identical file is not itself a regular file.
  write_file(dir / "real", contents, 0755);
  unlink(src().c_str());
  ASSERT_EQ(symlink("real", src().c_str()), 0);
  EXPECT_TRUE(differs());

  // Nor is a destination link to one.
  make_pair(contents);
  unlink(dst().c_str());
  ASSERT_EQ(symlink("real", dst().c_str()), 0);
  EXPECT_TRUE(differs());

  make_pair(contents);
  unlink(dst().c_str());
  ASSERT_EQ(mkdir(dst().c_str(), 0755), 0);
  EXPECT_TRUE(differs());
  rmdir(dst().c_str());

  make_pair(contents);
  unlink(dst().c_str());
  ASSERT_EQ(mkfifo(dst().c_str(), 0755), 0);
  EXPECT_TRUE(differs());
}

TEST_F(DestinationDiffers, SetIdAndStickyBitsAlwaysDiffer) {
  for (mode_t bit : {S_ISUID, S_ISGID, S_ISVTX}) {
    // On the source, while the destination has exactly file_mode.
    make_pair(contents);
    ASSERT_EQ(chmod(src().c_str(), 0755 | bit), 0);
    EXPECT_TRUE(differs()) << std::oct << bit;
    // On the destination, even when file_mode asks for that very bit.
    make_pair(contents);
    ASSERT_EQ(chmod(dst().c_str(), 0755 | bit), 0);
    settings.file_mode = 0755 | bit;
    EXPECT_TRUE(differs()) << std::oct << bit;
    settings.file_mode = 0755;
  }
}

TEST_F(DestinationDiffers, SizeDiffers) {
  write_file(dst(), contents + "\n", 0755);
  EXPECT_TRUE(differs());
  write_file(dst(), "", 0755);
  EXPECT_TRUE(differs());
}

TEST_F(DestinationDiffers, ModeMustBeTheInstalledOne) {
  ASSERT_EQ(chmod(dst().c_str(), 0644), 0);
  EXPECT_TRUE(differs());
  // The destination's mode is compared with file_mode, not with the
  // source's mode.
  settings.file_mode = 0644;
  EXPECT_FALSE(differs());
  ASSERT_EQ(chmod(src().c_str(), 0600), 0);
  EXPECT_FALSE(differs());
  settings.file_mode = 0640;
  EXPECT_TRUE(differs());
}

TEST_F(DestinationDiffers, OwnerAndGroup) {
  SKIP_UNLESS_ROOT("to give the destination away");
  const uid_t other = testing::nobody_uid;
  const gid_t other_group = testing::nobody_gid;

  // Without -o and -g the real IDs are expected.
  ASSERT_EQ(chown(dst().c_str(), other, static_cast<gid_t>(-1)), 0);
  EXPECT_TRUE(differs());
  settings.new_owner = other;
  EXPECT_FALSE(differs());
  settings.new_owner = getuid();
  EXPECT_TRUE(differs());
  settings.new_owner = static_cast<uid_t>(-1);

  make_pair(contents);
  ASSERT_EQ(chown(dst().c_str(), static_cast<uid_t>(-1), other_group), 0);
  EXPECT_TRUE(differs());
  settings.new_group = other_group;
  EXPECT_FALSE(differs());
  settings.new_group = getgid();
  EXPECT_TRUE(differs());

  // A requested owner that the destination already has.
  make_pair(contents);
  settings.new_owner = getuid();
  settings.new_group = getgid();
  EXPECT_FALSE(differs());
}

TEST_F(DestinationDiffers, EmptyFilesMatchWithoutData) {
  make_pair("");
  EXPECT_FALSE(differs());
}

TEST_F(DestinationDiffers, ContentsComparedChunkByChunk) {
  const struct {
    size_t size;
    size_t changed;  // the byte that differs
  } cases[] = {
      {1, 0},        {4096, 4095},   {4096, 0},      {4097, 4096},
      {8192, 8191},  {8192, 4096},   {10000, 9000},  {1 << 20, (1 << 20) - 1},
      {16383, 16382}, {16384, 16383}, {16384, 0},     {16385, 16384},
      {32768, 16384}, {32769, 32768},
  };
  for (const auto &c : cases) {
    std::string data(c.size, 'a');
    for (size_t i = 0; i < c.size; i++)
      data[i] = static_cast<char>('a' + i % 23);
    make_pair(data);
    EXPECT_FALSE(differs()) << c.size;
    std::string other = data;
    other[c.changed] ^= 1;
    write_file(dst(), other, 0755);
    EXPECT_TRUE(differs()) << c.size << " at " << c.changed;
  }
}

// A source that lstat shows as an empty regular file but whose first read
// fails: the comparison must not take the failed read for the end of an
// identical file.
TEST_F(DestinationDiffers, SourceReadErrorDiffers) {
  const char *faulty = "/proc/self/mem";
  struct stat st;
  if (lstat(faulty, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
    GTEST_SKIP() << faulty << " is not an empty regular file here";
  int fd = open(faulty, O_RDONLY | O_CLOEXEC);
  char byte;
  bool fails = fd >= 0 && read(fd, &byte, 1) < 0;
  if (fd >= 0)
    close(fd);
  if (!fails)
    GTEST_SKIP() << "reading " << faulty << " at offset 0 does not fail here";

  make_pair("", st.st_mode & 07777);
  settings.file_mode = st.st_mode & 07777;
  if (st.st_uid != getuid() || st.st_gid != getgid())
    GTEST_SKIP() << faulty << " is not owned by the real IDs";
  EXPECT_TRUE(destination_differs(faulty, AT_FDCWD, dst().c_str(), settings, nullptr));
}

// Files that cannot be opened differ; the copy then reports why.
TEST_F(DestinationDiffers, UnreadableSideDiffers) {
  SKIP_UNLESS_ROOT("to drop to another user");
  dir.hand_to(0, 0);
  testing::run_options as_nobody;
  as_nobody.uid = testing::nobody_uid;
  as_nobody.gid = testing::nobody_gid;

  // Matching in every respect for nobody, but nobody may not read the
  // destination.
  make_pair(contents, 0311);
  ASSERT_EQ(chmod(src().c_str(), 0644), 0);
  ASSERT_EQ(chown(dst().c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  settings.file_mode = 0311;
  testing::run_result r = testing::run_function([this] {
    refresh_real_ids();
    if (!differs())
      return testing::child_failure("an unreadable destination was taken for identical");
    return 0;
  }, as_nobody);
  EXPECT_EQ(r.status, 0) << r.err;
  // With read permission the same pair is identical, so the open made the
  // difference.
  ASSERT_EQ(chmod(dst().c_str(), 0755), 0);
  settings.file_mode = 0755;
  r = testing::run_function([this] {
    refresh_real_ids();
    if (differs())
      return testing::child_failure("a readable identical pair was taken for different");
    return 0;
  }, as_nobody);
  EXPECT_EQ(r.status, 0) << r.err;

  // An unreadable source.
  ASSERT_EQ(chmod(src().c_str(), 0), 0);
  r = testing::run_function([this] {
    if (!differs())
      return testing::child_failure("an unreadable source was taken for identical");
    return 0;
  }, as_nobody);
  EXPECT_EQ(r.status, 0) << r.err;
}

using testing::open_descriptor_count;

// Whatever the verdict, and also when only the source could be opened, no
// descriptor stays open.
TEST_F(DestinationDiffers, LeavesNoDescriptorOpen) {
  SKIP_UNLESS_ROOT("to drop to another user");
  dir.hand_to(0, 0);
  make_pair(contents, 0311);
  ASSERT_EQ(chmod(src().c_str(), 0644), 0);
  ASSERT_EQ(chown(dst().c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  write_file(dir / "same", contents, 0311);
  ASSERT_EQ(chown((dir / "same").c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  ASSERT_EQ(chmod((dir / "same").c_str(), 0755), 0);
  write_file(dir / "other", std::string(contents.size(), 'x'), 0755);
  ASSERT_EQ(chown((dir / "other").c_str(), testing::nobody_uid, testing::nobody_gid), 0);

  testing::run_options as_nobody;
  as_nobody.uid = testing::nobody_uid;
  as_nobody.gid = testing::nobody_gid;
  testing::run_result r = testing::run_function([this] {
    refresh_real_ids();
    int before = open_descriptor_count();
    if (before < 0)
      return testing::child_failure("listing /proc/self/fd: %s", strerror(errno));
    for (int i = 0; i < 50; i++) {
      // The destination cannot be opened for reading.
      settings.file_mode = 0311;
      if (!differs())
        return testing::child_failure("an unreadable destination was taken for identical");
      settings.file_mode = 0755;
      // Identical, and different in contents only.
      if (destination_differs(src().c_str(), AT_FDCWD, (dir / "same").c_str(), settings, nullptr))
        return testing::child_failure("an identical pair was taken for different");
      if (!destination_differs(src().c_str(), AT_FDCWD, (dir / "other").c_str(), settings, nullptr))
        return testing::child_failure("different contents were taken for identical");
    }
    if (open_descriptor_count() != before)
      return testing::child_failure("descriptors were left open");
    return 0;
  }, as_nobody);
  EXPECT_EQ(r.status, 0) << r.err;
}

// install -C on a destination that holds the whole source and more: the
// sizes differ, so it is rewritten. An empty source and sources that end
// where a read of the comparison ends are the ones a comparison of the
// contents alone would find equal to the destination's start. The same pair without the extra
// bytes, as the control, is left alone: nothing else tells them apart.
TEST(CompareProgram, LongerDestinationIsRewritten) {
  for (size_t size : {0, 1, 4096, 8192, 16383, 16384, 32768}) {
    SCOPED_TRACE(size);
    temp_dir dir;
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++)
      data[i] = static_cast<char>('a' + i % 23);
    write_file(dir / "src", data, 0755);
    write_file(dir / "same", data, 0755);
    write_file(dir / "longer", data + "more", 0755);
    ino_t same_inode = testing::status_of(dir / "same").st_ino;

    for (const char *dest : {"same", "longer"}) {
      testing::run_result r =
          testing::run_install({"-C", "src", dest}, testing::in_dir(dir.path()));
      EXPECT_EQ(r.status, 0) << dest;
      EXPECT_EQ(r.out, "") << dest;
      EXPECT_EQ(r.err, "") << dest;
      std::string installed = testing::read_file(dir / dest);
      EXPECT_EQ(installed.size(), data.size()) << dest;
      EXPECT_TRUE(installed == data) << dest << ": not the source's contents";
      EXPECT_EQ(testing::mode_of(dir / dest), 0755u) << dest;
    }
    EXPECT_EQ(testing::status_of(dir / "same").st_ino, same_inode)
        << "an identical destination is left alone";
  }
}

}
}
