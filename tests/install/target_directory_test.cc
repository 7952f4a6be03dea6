#include "src/install/target_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/trusted_links.h"

#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/syscall_filter.h"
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
    EXPECT_EQ(open_target_directory(name, &st, links_need_owner_check()), AT_FDCWD) << name;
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
    int fd = open_target_directory((dir / "sub").c_str(), &st, links_need_owner_check());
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
    int up = open_target_directory("..", &st, links_need_owner_check());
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
  EXPECT_EQ(open_target_directory((dir / "missing").c_str(), &st, links_need_owner_check()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(open_target_directory((dir / "file").c_str(), &st, links_need_owner_check()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(open_target_directory((dir / "file/x").c_str(), &st, links_need_owner_check()), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(TargetDirectory, LockedAwayIsPermissionDenied) {
  SKIP_UNLESS_ROOT("to drop to another user");
  testing::temp_dir dir;
  dir.hand_to(0, 0);
  mkdir((dir / "locked").c_str(), 0700);
  mkdir((dir / "locked/sub").c_str(), 0755);
  testing::run_options as_nobody;
  as_nobody.uid = testing::nobody_uid;
  as_nobody.gid = testing::nobody_gid;
  testing::run_result r = testing::run_function([&dir] {
    struct stat st;
    if (open_target_directory((dir / "locked/sub").c_str(), &st, links_need_owner_check()) != -1)
      return testing::child_failure("the locked-away directory was opened");
    if (errno != EACCES)
      return testing::child_failure("not EACCES but: %s", strerror(errno));
    return 0;
  }, as_nobody);
  EXPECT_EQ(r.status, 0) << r.err;
}

using testing::this_audit_arch;

// Makes every open with O_PATH (and every openat2) fail with EACCES in the
// calling process, while stat still works: the state in which a security module refuses the
// open of a name that can still be examined. False when the filter cannot
// be installed.
bool refuse_path_opens() {
  constexpr unsigned low_flags = offsetof(seccomp_data, args) + 2 * sizeof(__u64);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_audit_arch, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      // openat2's flags are behind a pointer: every call of it is refused.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_flags),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_PATH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
  };
  return testing::install_syscall_filter(program);
}

// A refused open of something that stat shows is no directory says so;
// of a directory, or of a name stat cannot reach either, it stays EACCES.
TEST(TargetDirectory, RefusedOpenOfANonDirectoryIsNotADirectory) {
  if (this_audit_arch == 0)
    GTEST_SKIP() << "no seccomp architecture code for this machine";
  testing::temp_dir dir;
  testing::write_file(dir / "file", "x");
  mkdir((dir / "sub").c_str(), 0755);
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
  struct stat file_status;
  ASSERT_EQ(stat((dir / "file").c_str(), &file_status), 0);
  const std::string file = dir / "file", link = dir / "link", sub = dir / "sub",
                    missing = dir / "missing";

  testing::run_result r = testing::run_function([&] {
    if (!refuse_path_opens())
      return 99;
    // The filter is in place: a plain open of the directory is refused.
    if (open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) != -1 || errno != EACCES)
      return testing::child_failure("the filter does not refuse opens of the directory");
    const struct {
      const std::string &name;
      int errnum;
    } cases[] = {{file, ENOTDIR}, {link, ENOTDIR}, {sub, EACCES}, {missing, EACCES}};
    for (const auto &c : cases) {
      struct stat st = {};
      errno = 0;
      if (open_target_directory(c.name.c_str(), &st, links_need_owner_check()) != -1)
        return testing::child_failure("%s: opened", c.name.c_str());
      if (errno != c.errnum)
        return testing::child_failure("%s: wrong errno: %s", c.name.c_str(), strerror(errno));
      // The caller's buffer holds what stat found.
      if (c.errnum == ENOTDIR && st.st_ino != file_status.st_ino)
        return testing::child_failure("%s: the buffer was not filled", c.name.c_str());
    }
    // Dot names are not opened, so the filter does not touch them.
    struct stat st;
    if (open_target_directory("./.", &st, links_need_owner_check()) != AT_FDCWD)
      return testing::child_failure("./. was not taken for the working directory");
    return 0;
  });
  if (r.status == 99)
    GTEST_SKIP() << "a seccomp filter cannot be installed here";
  EXPECT_EQ(r.status, 0) << r.err;
}

}
}
