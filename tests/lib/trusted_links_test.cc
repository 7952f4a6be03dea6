#include "lib/trusted_links.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/syscall_filter.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::temp_dir;

constexpr int dir_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Makes openat2 fail with error in the calling process: ENOSYS as on a
// kernel older than the call, EPERM as under a container's filter that does
// not know it. False when that cannot be done here.
bool openat2_made_missing(int error) {
  using testing::this_audit_arch;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_audit_arch, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
  };
  return testing::install_syscall_filter(program);
}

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
    // Root's links in directories of every kind: closed to others, sticky,
    // writable by a group or by others, another user's.
    holder("closed", 0, 0755);
    holder("sticky", 0, 01777);
    holder("group-writable", 0, 0775);
    holder("world-writable", 0, 0757);
    holder("theirs", testing::nobody_uid, 0755);
    holder("their-sticky", testing::nobody_uid, 01777);
  }
  // The directory name, owned by owner with mode, holding root's link
  // "name/link" to "real".
  void holder(const char *name, uid_t owner, mode_t mode) {
    ASSERT_EQ(mkdirat(dir_, name, 0700), 0);
    ASSERT_EQ(fchownat(dir_, name, owner, testing::nobody_gid, 0), 0);
    ASSERT_EQ(fchmodat(dir_, name, mode, 0), 0);
    link_as(0, "../real", (std::string(name) + "/link").c_str());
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

TEST_F(TrustedLinksTest, RootFollowsOnlyLinksNoOneElseCanMove) {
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
      // Every component is checked, not only the last.
      {"planted/inner", nullptr, EACCES},
      {"root/inner", "real/inner", 0},
      {"chain/inner/..", "real", 0},
      // Where root's link lies decides as much as who owns it.
      {"closed/link", "real", 0},
      {"sticky/link", "real", 0},
      {"closed/link/inner", "real/inner", 0},
      {"group-writable/link", nullptr, EACCES},
      {"world-writable/link", nullptr, EACCES},
      {"theirs/link", nullptr, EACCES},
      {"their-sticky/link/inner", nullptr, EACCES},
      {"loop", nullptr, ELOOP},
      {"dangling", nullptr, ENOENT},
      {"to-file", nullptr, ENOTDIR},
      {"file", nullptr, ENOTDIR},
      {"missing", nullptr, ENOENT},
  };
  // What the open of c.name got wrong, or "".
  auto miss = [&](const link_case &c) -> std::string {
    errno = 0;
    int fd = open_dir_trusting_links(dir_, c.name, dir_flags);
    int open_errno = errno;
    std::string wrong;
    if (c.reached && fd < 0)
      wrong = std::string("not opened: ") + strerror(open_errno);
    else if (c.reached && (fd <= 2 || !is(fd, c.reached)))
      wrong = "another directory was reached";
    else if (c.reached && fcntl(fd, F_GETFD) != FD_CLOEXEC)
      wrong = "not close-on-exec";
    else if (!c.reached && (fd != -1 || open_errno != c.error))
      wrong = std::string("not refused as expected: ") + strerror(open_errno);
    if (fd >= 0)
      close(fd);
    return wrong;
  };
  for (const link_case &c : cases)
    EXPECT_EQ(miss(c), "") << c.name;
  // Where openat2 is missing or refused every name is walked, to the same
  // end.
  for (int error : {ENOSYS, EPERM}) {
    testing::run_result r = testing::run_function([&] {
      if (!openat2_made_missing(error))
        return 99;
      for (const link_case &c : cases) {
        std::string wrong = miss(c);
        if (!wrong.empty())
          return testing::child_failure("%s: %s", c.name, wrong.c_str());
      }
      return 0;
    });
    if (r.status == 99)
      GTEST_SKIP() << "openat2 cannot be made to fail here";
    EXPECT_EQ(r.status, 0) << strerror(error) << ": " << r.err;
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
