#include "lib/trusted_links.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::temp_dir;

constexpr int dir_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The links of the tests, each owned by root or by the unprivileged user,
// around the directories "real" and "real/inner".
class TrustedLinksTest : public ::testing::Test {
protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("to own links as another user");
    dir_ = open(dir.path().c_str(), dir_flags);
    ASSERT_GE(dir_, 0);
    ASSERT_EQ(mkdirat(dir_, "real", 0755), 0);
    ASSERT_EQ(mkdirat(dir_, "real/inner", 0755), 0);
    ASSERT_EQ(mkdirat(dir_, "sub", 0755), 0);
    testing::write_file(dir / "file", "");
    link_as(0, "real", "root");
    link_as(testing::nobody_uid, "real", "planted");
    link_as(0, "root", "chain");
    link_as(0, "planted", "through-planted");
    link_as(0, "planted/inner", "into-planted");
    link_as(0, dir / "real/inner", "absolute");
    link_as(0, "../real", "sub/up");
    link_as(testing::nobody_uid, "../real", "sub/planted");
    link_as(0, "loop", "loop");
    link_as(0, "missing", "dangling");
    link_as(0, "file", "to-file");
  }
  void TearDown() override {
    if (dir_ >= 0)
      close(dir_);
  }

  void link_as(uid_t owner, const std::string &target, const char *name) {
    ASSERT_EQ(symlinkat(target.c_str(), dir_, name), 0) << name;
    ASSERT_EQ(fchownat(dir_, name, owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW), 0);
  }

  // Whether fd is the directory name (relative to the scratch directory).
  bool is(int fd, const char *name) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && fstatat(dir_, name, &b, 0) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
  }

  temp_dir dir;
  int dir_ = -1;
};

TEST_F(TrustedLinksTest, RootFollowsOnlyItsOwnLinks) {
  struct link_case {
    const char *name;
    const char *reached;  // null: fails with error
    int error;
  } cases[] = {
      {"real", "real", 0},
      {"root", "real", 0},
      {"chain", "real", 0},
      {"absolute", "real/inner", 0},
      // A relative target starts where the link is.
      {"sub/up", "real", 0},
      // A trailing slash would make the system follow the link itself.
      {"root//", "real", 0},
      {"planted", nullptr, EACCES},
      {"planted/", nullptr, EACCES},
      {"sub/planted", nullptr, EACCES},
      // Root's own link does not vouch for a link met along its target.
      {"through-planted", nullptr, EACCES},
      {"into-planted", nullptr, EACCES},
      {"loop", nullptr, ELOOP},
      {"dangling", nullptr, ENOENT},
      {"to-file", nullptr, ENOTDIR},
      {"file", nullptr, ENOTDIR},
      {"missing", nullptr, ENOENT},
  };
  for (const link_case &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    int fd = open_dir_trusting_links(dir_, c.name, dir_flags);
    if (c.reached) {
      ASSERT_GT(fd, 2) << strerror(errno);
      EXPECT_TRUE(is(fd, c.reached));
      EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error) << strerror(errno);
    }
  }
}

// An unprivileged process follows every link, whoever owns it.
TEST_F(TrustedLinksTest, UnprivilegedFollowsEveryLink) {
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  testing::run_options as_nobody;
  as_nobody.uid = testing::nobody_uid;
  as_nobody.gid = testing::nobody_gid;
  for (const char *name : {"planted", "sub/planted", "through-planted", "root"}) {
    SCOPED_TRACE(name);
    testing::run_result r = testing::run_function([&] {
      if (links_need_owner_check())
        return testing::child_failure("links are checked for an unprivileged user");
      int fd = open_dir_trusting_links(dir_, name, dir_flags);
      if (fd < 0)
        return testing::child_failure("%s", strerror(errno));
      return is(fd, "real") ? 0 : testing::child_failure("another directory was reached");
    }, as_nobody);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}
}
