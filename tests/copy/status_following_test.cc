#include "src/copy/status_following.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "src/copy/status_following_testing.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_rdev == b.st_rdev;
}

TEST(StatusFollowing, PlainFilesAndLinks) {
  testing::temp_dir dir;
  testing::write_file(dir / "f", "data");
  ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
  int fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  struct stat got, want;
  ASSERT_EQ(status_following(fd, "l", &got, 0), 0);
  ASSERT_EQ(stat((dir / "f").c_str(), &want), 0);
  EXPECT_TRUE(same_file(got, want));
  ASSERT_EQ(status_following(fd, "l", &got, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(got.st_mode));
  EXPECT_EQ(status_following(fd, "dangling", &got, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(status_following(AT_FDCWD, (dir / "dangling").c_str(), &got, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(got.st_mode));
  close(fd);
}

// Here "/dev/stdin" leads to the open file itself, so a character device is
// its own status.
TEST(StatusFollowing, DevicesAreThemselvesWhereAliasesAreLinks) {
  testing::run_result r = testing::run_function([] {
    struct stat got, want;
    if (status_following(AT_FDCWD, "/dev/null", &got, 0) != 0 || stat("/dev/null", &want) != 0)
      return testing::child_failure("examining /dev/null: %s", strerror(errno));
    if (!same_file(got, want))
      return testing::child_failure("/dev/null is not its own status");
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// Where aliases are devices (imitated with device nodes: the probe c 240 0,
// the alias of descriptor 1 c 240 1), such a device stands for the
// descriptor its minor number names, but only when links are followed.
TEST(StatusFollowing, DescriptorAliasDevicesStandForTheDescriptor) {
  SKIP_UNLESS_ROOT("to make device nodes");
  testing::temp_dir dir;
  ASSERT_EQ(mknod((dir / "stdin").c_str(), S_IFCHR | 0600, makedev(240, 0)), 0);
  ASSERT_EQ(mknod((dir / "fd1").c_str(), S_IFCHR | 0600, makedev(240, 1)), 0);
  ASSERT_EQ(mknod((dir / "other").c_str(), S_IFCHR | 0600, makedev(241, 1)), 0);
  std::string probe = dir / "stdin", fd1 = dir / "fd1", other = dir / "other";
  testing::run_result r = testing::run_function([&] {
    testing::set_descriptor_alias_probe(probe.c_str());
    struct stat got, out, node;
    if (fstat(1, &out) != 0 || lstat(fd1.c_str(), &node) != 0)
      return testing::child_failure("examining descriptor 1 or the node: %s", strerror(errno));
    if (status_following(AT_FDCWD, fd1.c_str(), &got, 0) != 0 || !same_file(got, out))
      return testing::child_failure("the followed alias is not descriptor 1");
    if (status_following(AT_FDCWD, fd1.c_str(), &got, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(got, node))
      return testing::child_failure("the alias not followed is not the node itself");
    if (lstat(other.c_str(), &node) != 0 || status_following(AT_FDCWD, other.c_str(), &got, 0) != 0 ||
        !same_file(got, node))
      return testing::child_failure("a device of another major number is not itself");
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// A probe that is not a character device of minor 0 switches the
// correction off.
TEST(StatusFollowing, ProbeOfAnotherKindSwitchesTheCorrectionOff) {
  SKIP_UNLESS_ROOT("to make device nodes");
  testing::temp_dir dir;
  ASSERT_EQ(mknod((dir / "minor1").c_str(), S_IFCHR | 0600, makedev(240, 1)), 0);
  testing::write_file(dir / "plain", "");
  std::string minor1 = dir / "minor1", plain = dir / "plain";
  for (const std::string &probe : {minor1, plain, dir / "missing"}) {
    testing::run_result r = testing::run_function([&] {
      testing::set_descriptor_alias_probe(probe.c_str());
      struct stat got, node;
      if (lstat(minor1.c_str(), &node) != 0 || status_following(AT_FDCWD, minor1.c_str(), &got, 0))
        return testing::child_failure("examining the device node: %s", strerror(errno));
      if (!same_file(got, node))
        return testing::child_failure("the device node is taken for a descriptor alias");
      return 0;
    });
    EXPECT_EQ(r.status, 0) << probe << r.err;
  }
}

// On this system "/dev/stdin" leads through /proc to the file open on
// descriptor 0. When that is a terminal device of minor 0 (here /dev/tty,
// c 5 0, as the controlling terminal of a new session), the probe alone
// would take every device of its major number for a descriptor alias, and
// the status of another such device (c 5 1) would become that of descriptor
// 1. The probe's own file being descriptor 0 keeps the correction off.
TEST(StatusFollowing, TerminalOnStandardInputIsNotAnAlias) {
  SKIP_UNLESS_ROOT("to make device nodes");
  testing::temp_dir dir;
  ASSERT_EQ(mknod((dir / "c51").c_str(), S_IFCHR | 0600, makedev(5, 1)), 0);
  ASSERT_EQ(symlink("/proc/self/fd/0", (dir / "stdin").c_str()), 0);
  std::string probe = dir / "stdin", c51 = dir / "c51";
  testing::run_result r = testing::run_function([&] {
    if (setsid() < 0)
      return testing::child_failure("setsid: %s", strerror(errno));
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
      return testing::child_failure("opening a pseudo-terminal: %s", strerror(errno));
    const char *slave_name = ptsname(master);
    int slave = slave_name ? open(slave_name, O_RDWR) : -1;  // the controlling terminal
    if (slave < 0)
      return testing::child_failure("opening the terminal: %s", strerror(errno));
    int tty = open("/dev/tty", O_RDWR);
    if (tty < 0 || dup2(tty, 0) != 0)
      return testing::child_failure("making /dev/tty standard input: %s", strerror(errno));
    struct stat in;
    if (fstat(0, &in) != 0 || !S_ISCHR(in.st_mode) || minor(in.st_rdev) != 0)
      return testing::child_failure("standard input is not a terminal of minor 0");
    testing::set_descriptor_alias_probe(probe.c_str());
    struct stat got, node;
    if (lstat(c51.c_str(), &node) != 0 || status_following(AT_FDCWD, c51.c_str(), &got, 0) != 0)
      return testing::child_failure("examining the device node: %s", strerror(errno));
    if (!same_file(got, node))
      return testing::child_failure("the device node is taken for a descriptor alias");
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

}
}
