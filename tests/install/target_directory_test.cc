#include "src/install/target_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

TEST(TargetDirectory, DotNamesAreTheCurrentDirectory) {
  for (const char *name : {".", "./", ".//", "./.", "././", ".///./", "./././.", "././/"})
    EXPECT_TRUE(names_current_directory(name)) << name;
  for (const char *name : {"", "..", "./..", ".a", "a", "/.", "/", "./a", "..//", ". /", "./.a",
                           ".//..", "./../", "./x/."})
    EXPECT_FALSE(names_current_directory(name)) << name;
}

TEST(TargetDirectory, DotNamesAreNotOpened) {
  struct stat st;
  for (const char *name : {".", "./", "./."})
    EXPECT_EQ(open_target_directory(name, &st), AT_FDCWD) << name;
}

TEST(TargetDirectory, DirectoryOpenedAsAPathOnlyDescriptor) {
  testing::temp_dir dir;
  mkdir((dir / "sub").c_str(), 0755);
  // Runs with the standard streams closed, so that the lowest free
  // descriptors would be 0, 1 and 2.
  testing::run_options closed;
  closed.close_stdin = closed.close_stdout = closed.close_stderr = true;
  testing::run_result r = testing::run_function([&dir] {
    struct stat st;
    int fd = open_target_directory((dir / "sub").c_str(), &st);
    if (fd < 0)
      return 10;
    if (fd <= 2)
      return 11;
    if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
      return 12;
    if ((fcntl(fd, F_GETFL) & O_PATH) == 0)
      return 13;
    struct stat by_fd, by_name;
    if (fstat(fd, &by_fd) != 0 || stat((dir / "sub").c_str(), &by_name) != 0 ||
        by_fd.st_ino != by_name.st_ino)
      return 14;
    // ".." is no dot name: it is opened.
    if (chdir((dir / "sub").c_str()) != 0)
      return 15;
    int up = open_target_directory("..", &st);
    if (up < 0 || fstat(up, &by_fd) != 0 || stat(dir.path().c_str(), &by_name) != 0 ||
        by_fd.st_ino != by_name.st_ino)
      return 16;
    return 0;
  }, closed);
  EXPECT_EQ(r.status, 0);
}

TEST(TargetDirectory, FailuresKeepTheirErrno) {
  testing::temp_dir dir;
  testing::write_file(dir / "file", "x");
  struct stat st;
  errno = 0;
  EXPECT_EQ(open_target_directory((dir / "missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(open_target_directory((dir / "file").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(open_target_directory((dir / "file/x").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(TargetDirectory, LockedAwayIsPermissionDenied) {
  if (!testing::running_as_root())
    GTEST_SKIP() << "needs root to drop to another user";
  testing::temp_dir dir;
  dir.hand_to(0, 0);
  mkdir((dir / "locked").c_str(), 0700);
  mkdir((dir / "locked/sub").c_str(), 0755);
  testing::run_options as_nobody;
  as_nobody.uid = testing::nobody_uid;
  as_nobody.gid = testing::nobody_gid;
  testing::run_result r = testing::run_function([&dir] {
    struct stat st;
    if (open_target_directory((dir / "locked/sub").c_str(), &st) != -1)
      return 10;
    return errno == EACCES ? 0 : 11;
  }, as_nobody);
  EXPECT_EQ(r.status, 0);
}

}
}
