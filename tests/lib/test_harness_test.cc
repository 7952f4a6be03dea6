// The shared harness itself: children that cannot be set up say why, and
// programs in a tree that only its owner can enter still run as another user.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

TEST(TestHarness, ChildSetUpFailuresAreReportedInWords) {
  testing::run_options missing_dir;
  missing_dir.cwd = "/nonexistent-kestrel-dir";
  EXPECT_NONFATAL_FAILURE(testing::run_function([] { return 0; }, missing_dir),
                          "cannot change directory to /nonexistent-kestrel-dir: No such file");
  EXPECT_NONFATAL_FAILURE(testing::run_program("/nonexistent-kestrel-program", {}),
                          "cannot execute /nonexistent-kestrel-program: No such file");
}

TEST(TestHarness, ChildFailureSaysWhatWentWrong) {
  testing::run_result r =
      testing::run_function([] { return testing::child_failure("step %d failed", 3); });
  EXPECT_EQ(r.status, testing::child_failure_status);
  EXPECT_EQ(r.err, "step 3 failed\n");
}

// A function run in a child sees the end of the input it was given: the
// child holds no other end of its own standard-input pipe.
TEST(TestHarness, FunctionChildSeesTheEndOfItsInput) {
  testing::run_options options;
  options.stdin_data = "abc";
  alarm(20);  // a child waiting for ever would otherwise hang the suite
  testing::run_result r = testing::run_function([] {
    std::string text;
    char buf[64];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
      text.append(buf, n);
    fputs(text.c_str(), stdout);
    return n == 0 ? 0 : testing::child_failure("read: %s", strerror(errno));
  }, options);
  alarm(0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "abc");
}

TEST(TestHarness, UnprivilegedUserIsLookedUpByName) {
  const passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(static_cast<uid_t>(testing::nobody_uid), pw->pw_uid);
  EXPECT_EQ(static_cast<gid_t>(testing::nobody_gid), pw->pw_gid);
}

// The copy of a program kept in a private directory is what an unprivileged
// child runs.
TEST(TestHarness, ProgramsInAPrivateTreeRunAsAnotherUser) {
  if (!testing::running_as_root())
    GTEST_SKIP() << "needs root to drop to an unprivileged user";
  testing::temp_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  std::string copy = testing::reachable_copy(testing::bin_path("test"));
  EXPECT_NE(copy, testing::bin_path("test"));
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testing::reachable_copy(testing::bin_path("test")), copy) << "made once";

  testing::run_options nobody;
  nobody.uid = testing::nobody_uid;
  nobody.gid = testing::nobody_gid;
  nobody.cwd = "/";
  testing::run_result r = testing::run_program(testing::bin_path("test"), {"-x", "/"}, nobody);
  EXPECT_EQ(r.status, 0) << r.err;
  r = testing::run_program(testing::bin_path("test"), {"-r", dir.path()}, nobody);
  EXPECT_EQ(r.status, 1) << "the child did not drop its privileges";
}

}
}
