// The shared harness itself: children that cannot be set up say why, and
// programs in a tree that only its owner can enter still run as another user.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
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

// A child past its limit is named in the failure, whether the test ran it
// or forked it itself.
testing::run_result late_result;
int late_status;
pid_t sleeper;

TEST(TestHarness, ChildPastItsTimeLimitIsNamed) {
  testing::run_options quick;
  quick.time_limit = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(late_result = testing::run_function([] {
                            printf("started");
                            fflush(stdout);
                            for (;;)
                              pause();
                            return 0;
                          }, quick),
                          "the child running a test function (pid ");
  EXPECT_EQ(late_result.status, 128 + SIGKILL);
  EXPECT_EQ(late_result.out, "started") << "what it wrote before is kept";
  EXPECT_NONFATAL_FAILURE(late_result = testing::run_program("/bin/sh", {"-c", "exec sleep 100"},
                                                             quick),
                          "the child running /bin/sh -c exec sleep 100 (pid ");
  EXPECT_EQ(late_result.status, 128 + SIGKILL);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (;;)
      pause();
  }
  sleeper = pid;
  EXPECT_NONFATAL_FAILURE(late_status = testing::wait_for_child(
                              sleeper, "the sleeper", std::chrono::milliseconds(200)),
                          "the sleeper (pid ");
  EXPECT_EQ(late_status, 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(TestHarness, ForkedChildThatEndsInTimeIsReaped) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    _exit(7);
  EXPECT_EQ(testing::wait_for_child(pid, "the quick child"), 7);
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    raise(SIGTERM);
  EXPECT_EQ(testing::wait_for_child(pid, "the quick child"), 128 + SIGTERM);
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
  SKIP_UNLESS_ROOT("to drop to an unprivileged user");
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

// A child past its time limit is killed; the test fails unless that was
// the point. The wait ends even when the child has closed its outputs.
TEST(TestHarness, ChildPastItsTimeLimitIsKilled) {
  testing::run_options limited;
  limited.time_limit = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  testing::run_result r;
  EXPECT_NONFATAL_FAILURE(r = testing::run_function([] {
    close(1);
    close(2);
    pause();
    return 0;
  }, limited), "still running after 200 ms: killed");
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  limited.kill_is_expected = true;
  r = testing::run_program("/bin/sleep", {"10"}, limited);
  EXPECT_EQ(r.status, 128 + SIGKILL);

  r = testing::run_program("/bin/sh", {"-c", "echo done"}, limited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
}

// Resource limits reach the child, and the parent hears its process id.
TEST(TestHarness, ChildGetsItsLimitsAndTheParentItsId) {
  testing::run_options options;
  options.limits = {{RLIMIT_NOFILE, 7}};
  pid_t seen = 0;
  options.started = [&seen](pid_t pid) { seen = pid; };
  testing::run_result r = testing::run_function([] {
    struct rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    printf("%llu %llu %d\n", static_cast<unsigned long long>(files.rlim_cur),
           static_cast<unsigned long long>(files.rlim_max), static_cast<int>(getpid()));
    return 0;
  }, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "7 7 " + std::to_string(seen) + "\n");
}

}
}
