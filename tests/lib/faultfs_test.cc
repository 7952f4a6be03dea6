// faultfs, the FUSE file system of the fault tests: it passes calls through
// to its backing directory, and fails exactly the calls it was told to.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/faultfs_mount.h"
#include "tests/support/file_probes.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::fault_plan;
using testing::faultfs_mount;

// Writes text to a new file and reports the errno of the first call that
// fails (0 when none does): "write" or "close" in *step.
int write_new_file(const std::string &name, const std::string &text, const char **step) {
  *step = "open";
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return errno;
  size_t done = 0;
  *step = "write";
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      int error = n < 0 ? errno : ENOSPC;  // nothing taken: never loop on it
      close(fd);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  *step = "close";
  return close(fd) == 0 ? 0 : errno;
}

TEST(Faultfs, PassesThroughToTheBackingDirectory) {
  FAULTFS_OR_SKIP(fs, fault_plan{});
  const char *step;
  ASSERT_EQ(write_new_file(*fs / "a", "alpha\n", &step), 0) << step;
  EXPECT_EQ(testing::read_file(fs->backing() + "/a"), "alpha\n");
  testing::write_file(fs->backing() + "/b", "beta\n", 0600);
  EXPECT_EQ(testing::read_file(*fs / "b"), "beta\n");

  struct stat through, below;
  ASSERT_EQ(stat((*fs / "b").c_str(), &through), 0);
  ASSERT_EQ(stat((fs->backing() + "/b").c_str(), &below), 0);
  EXPECT_EQ(through.st_ino, below.st_ino) << "inode numbers are the backing files'";
  EXPECT_EQ(through.st_mode, below.st_mode);

  ASSERT_EQ(mkdir((*fs / "d").c_str(), 0700), 0) << strerror(errno);
  ASSERT_EQ(link((*fs / "a").c_str(), (*fs / "d/a").c_str()), 0) << strerror(errno);
  ASSERT_EQ(renameat2(AT_FDCWD, (*fs / "d/a").c_str(), AT_FDCWD, (*fs / "b").c_str(),
                      RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(rename((*fs / "d/a").c_str(), (*fs / "b").c_str()), 0) << strerror(errno);
  EXPECT_EQ(testing::read_file(fs->backing() + "/b"), "alpha\n");
  ASSERT_EQ(rmdir((*fs / "d").c_str()), 0) << strerror(errno);

  // An open file unlinked leaves no hidden name behind. (The cost: fstat of
  // it fails with ESTALE, as the kernel asks by name, which it no longer has.)
  int fd = open((*fs / "a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink((*fs / "a").c_str()), 0);
  EXPECT_EQ(testing::entries_of(fs->backing()), std::vector<std::string>{"b"});
  char buf[16];
  EXPECT_EQ(read(fd, buf, sizeof buf), 6) << "still readable: " << strerror(errno);
  close(fd);
}

// O_TMPFILE is refused, as FUSE file systems do.
TEST(Faultfs, RefusesUnnamedFiles) {
  FAULTFS_OR_SKIP(fs, fault_plan{});
  int fd = open(fs->path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST(Faultfs, FailsReadsOfTheNamedFile) {
  fault_plan plan;
  plan.read_error = "bad";
  FAULTFS_OR_SKIP(fs, plan);
  testing::write_file(fs->backing() + "/bad", "unreadable\n");
  testing::write_file(fs->backing() + "/good", "readable\n");
  int fd = open((*fs / "bad").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  char buf[64];
  EXPECT_EQ(read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  EXPECT_EQ(testing::read_file(*fs / "good"), "readable\n");
}

TEST(Faultfs, FailsWritesPastTheLimit) {
  fault_plan plan;
  plan.write_error_after = 10;
  FAULTFS_OR_SKIP(fs, plan);
  const char *step;
  EXPECT_EQ(write_new_file(*fs / "short", "0123456789", &step), 0) << step;
  EXPECT_EQ(write_new_file(*fs / "long", "0123456789abc", &step), EIO);
  EXPECT_STREQ(step, "write");
  EXPECT_EQ(testing::read_file(fs->backing() + "/long"), "0123456789");
}

TEST(Faultfs, FailsClosesOfFilesOpenForWriting) {
  fault_plan plan;
  plan.close_error = true;
  FAULTFS_OR_SKIP(fs, plan);
  const char *step;
  EXPECT_EQ(write_new_file(*fs / "f", "data\n", &step), EIO);
  EXPECT_STREQ(step, "close");
  EXPECT_EQ(testing::read_file(fs->backing() + "/f"), "data\n") << "the data is there";
  int fd = open((*fs / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(close(fd), 0) << "a file open for reading closes";
}

}
}
