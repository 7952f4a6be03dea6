/*
 * Checks that a working directory can be saved, left, returned to and released, and that the
 * failures are reported properly. Each scenario runs through run_function, because it moves the
 * process, drops its privileges or ends it; the function's result and error output come back for
 * the test to compare. A saved_cwd holds either a descriptor or a name, and the tests steer which
 * one by taking the permissions off the current directory. Those tests have to start as root and
 * then drop to nobody, as root would not be stopped by the permissions.
 */
#include "lib/save_cwd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/report_error.h"
#include "tests/lib/fs_fixtures.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

// The start of a diagnostic line: the program's name without its directory, then a colon and a
// space.
std::string prefix() { return std::string(program_invocation_short_name) + ": "; }

// gtest builds a new fixture for each test, so handing the directory to nobody in one test does
// not affect another.
class SaveCwd : public ::testing::Test {
protected:
  testing::temp_dir dir;
};

// The usual case: a descriptor (above 2 even with standard input closed)
// that brings the process back after it moved.
TEST_F(SaveCwd, SavesADescriptorAndReturnsThroughIt) {
  ASSERT_EQ(mkdir((dir / "start").c_str(), 0755), 0);
  struct stat start;
  ASSERT_EQ(stat((dir / "start").c_str(), &start), 0);
  testing::run_options options;
  options.cwd = dir / "start";
  // With descriptor 0 free, a plain open would return 0. The check for at least 3 below shows that
  // the saved descriptor was kept clear of the standard streams.
  options.close_stdin = true;
  testing::run_result r = testing::run_function([&] {
    saved_cwd cwd;
    if (cwd_save(&cwd) != 0 || cwd.desc < 3 || cwd.name)
      return testing::child_failure("cwd_save did not save a descriptor above stdio: %s",
                                    strerror(errno));
    // Moving to "/" first matters: otherwise a cwd_restore that did nothing would pass.
    if (chdir("/") != 0 || cwd_restore(&cwd) != 0 || !testing::cwd_is(start))
      return testing::child_failure("cannot move away and come back to the start: %s",
                                    strerror(errno));
    // Copied because cwd_release sets the field to -1. F_GETFD then fails on the old number only
    // if it was really closed.
    int desc = cwd.desc;
    cwd_release(&cwd);
    if (cwd.desc != -1 || fcntl(desc, F_GETFD) != -1)
      return testing::child_failure("cwd_release left the descriptor open");
    return 0;
  }, options);
  EXPECT_EQ(r.status, 0) << r.err;
}

// When "." cannot be opened (its search permission is gone), the name is
// remembered instead, and the return goes by that name once the directory
// can be entered again. Runs unprivileged, as root opens anything.
TEST_F(SaveCwd, FallsBackToTheNameWhenDotCannotBeOpened) {
  SKIP_UNLESS_ROOT("to drop to nobody");
  // Lets the unprivileged function build its tree inside a directory that root created.
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  // At depth 30 the kernel can still name the directory, so the save succeeds; the test with depth
  // 45 covers the case where it cannot.
  for (int depth : {1, 30}) {
    testing::run_options options;
    options.uid = testing::nobody_uid;
    options.gid = testing::nobody_gid;
    options.cwd = dir.path();
    testing::run_result r = testing::run_function([&] {
      testing::deep_tree tree(dir.path(), depth);
      if (!tree.ok())
        return testing::child_failure("cannot make the deep tree: %s", strerror(errno));
      std::string target = tree.absolute();
      // Enter it piece by piece, then lock the door behind.
      for (int i = 0; i < depth; i++)
        if (chdir(testing::long_component(i).c_str()) != 0)
          return testing::child_failure("cannot enter the deep tree: %s", strerror(errno));
      // Mode 0 removes read and search permission, so opening "." fails, yet the process stays
      // where it is. It must come after the last chdir, which needs search permission.
      if (chmod(".", 0) != 0)
        return testing::child_failure("cannot lock the deepest directory: %s", strerror(errno));

      saved_cwd cwd;
      if (cwd_save(&cwd) != 0 || cwd.desc != -1 || !cwd.name || cwd.name != target)
        return testing::child_failure("cwd_save did not fall back to the name: %s",
                                      strerror(errno));
      if (chdir(dir.path().c_str()) != 0)
        return testing::child_failure("cannot leave the deepest directory: %s", strerror(errno));
      // Still locked: the return fails with the reason.
      errno = 0;
      // The failed return must leave the saved name intact, as the same saved_cwd is used again
      // after the unlocking.
      if (cwd_restore(&cwd) != -1 || errno != EACCES)
        return testing::child_failure(
            "cwd_restore into the locked directory did not fail with EACCES: %s", strerror(errno));
      // Unlock through descriptors, as the name is too long for chmod.
      int fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
      // Stops one component short, so fd ends at the parent of the locked directory: 29 steps for
      // depth 30, none for depth 1. Each descriptor is closed once the next has been opened from
      // it.
      for (int i = 0; i < depth - 1; i++) {
        int next = openat(fd, testing::long_component(i).c_str(), O_PATH | O_DIRECTORY);
        close(fd);
        fd = next;
      }
      // Changing the mode takes ownership of the directory and search permission on its parent,
      // not permission on the directory itself, so nobody can undo its own lock.
      if (fchmodat(fd, testing::long_component(depth - 1).c_str(), 0700, 0) != 0)
        return testing::child_failure("cannot unlock the deepest directory: %s", strerror(errno));
      close(fd);
      if (cwd_restore(&cwd) != 0 || !testing::cwd_is(tree.deepest()))
        return testing::child_failure("cwd_restore by name did not come back: %s", strerror(errno));
      cwd_release(&cwd);
      if (cwd.name) return testing::child_failure("cwd_release left the name");
      if (chdir(dir.path().c_str()) != 0)
        return testing::child_failure("cannot leave the deep tree: %s", strerror(errno));
      return 0;
    }, options);
    EXPECT_EQ(r.status, 0) << "depth " << depth << ": " << r.err;
  }
}

// Neither a descriptor nor a name: the working directory was removed and
// cannot be searched.
// Without search permission on "." only the kernel can name it, and not
// beyond its limit: too deep, the save fails (the name is never guessed).
TEST_F(SaveCwd, DeepUnsearchableDirectoryCannotBeSaved) {
  SKIP_UNLESS_ROOT("to drop to nobody");
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  testing::run_options options;
  options.uid = testing::nobody_uid;
  options.gid = testing::nobody_gid;
  options.cwd = dir.path();
  testing::run_result r = testing::run_function([&] {
    testing::deep_tree tree(dir.path(), 45);
    if (!tree.ok()) return testing::child_failure("cannot make the deep tree: %s", strerror(errno));
    for (int i = 0; i < 45; i++)
      if (chdir(testing::long_component(i).c_str()) != 0)
        return testing::child_failure("cannot enter the deep tree: %s", strerror(errno));
    if (chmod(".", 0) != 0)
      return testing::child_failure("cannot lock the deepest directory: %s", strerror(errno));
    saved_cwd cwd;
    errno = 0;
    // The failure must carry EACCES, the permission error, and leave neither a descriptor nor a
    // name behind. The message is built here, before the calls below can change errno.
    int status =
        cwd_save(&cwd) == -1 && errno == EACCES && cwd.desc == -1 && !cwd.name
            ? 0
            : testing::child_failure("cwd_save did not fail with EACCES: %s", strerror(errno));
    chmod(".", 0700);
    chdir(dir.path().c_str());
    return status;
  }, options);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(SaveCwd, FailsWhenNeitherDescriptorNorNameCanBeHad) {
  SKIP_UNLESS_ROOT("to drop to nobody");
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  testing::run_options options;
  options.uid = testing::nobody_uid;
  options.gid = testing::nobody_gid;
  testing::run_result r = testing::run_function([&] {
    std::string gone = dir / "gone";
    // The order counts: the directory has to be entered before mode 0 bars the way, and it is
    // removed by its full name while the process is still inside it.
    if (mkdir(gone.c_str(), 0700) != 0 || chdir(gone.c_str()) != 0 || chmod(".", 0) != 0 ||
        rmdir(gone.c_str()) != 0)
      return testing::child_failure("cannot make, enter, lock and remove the gone directory: %s",
                                    strerror(errno));
    saved_cwd cwd;
    errno = 0;
    // Which error is reported is left open; it only has to be set.
    if (cwd_save(&cwd) != -1 || errno == 0) return testing::child_failure("cwd_save did not fail");
    // A failed save holds nothing, so there is nothing for the caller to release.
    return cwd.desc == -1 && !cwd.name
               ? 0
               : testing::child_failure("cwd_save failed but left a descriptor or name");
  }, options);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Each function must exit with failure_status and append the text for the errno in force when it
// was called. If it returned instead, the status would be 0 and not 4.
TEST(SaveCwdDiagnostics, FailuresEndTheProgramWithTheirMessage) {
  struct {
    void (*die)();
    const char *message;
  } cases[] = {
      {die_cwd_save_failed, "unable to record current working directory"},
      {die_cwd_restore_failed, "failed to return to initial working directory"},
  };
  for (auto &c : cases) {
    testing::run_result r = testing::run_function([&]() -> int {
      failure_status = 4;
      errno = EACCES;
      c.die();
      return 0;  // not reached: die ends the process
    });
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, prefix() + c.message + ": Permission denied\n");
  }
}

}
}
