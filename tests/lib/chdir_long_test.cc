/*
 * Checks that chdir_long enters directories whose names are too long for a single chdir, and that
 * its failures set the right errno. Calls that may succeed run in a child, because the working
 * directory belongs to the whole process; the deep trees are built beforehand in the parent.
 * Arrival is judged by which directory the child is in, not by its name.
 */
#include "lib/chdir_long.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/lib/fs_fixtures.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

class ChdirLong : public ::testing::Test {
protected:
  testing::temp_dir dir;
};

// A 10000-byte name of 100-byte components is entered however it starts:
// relative to the working directory, or from the root with one, two (the
// same root on Linux) or three slashes. The name is given back unchanged.
TEST_F(ChdirLong, EntersNameOfTenThousandBytes) {
  testing::deep_tree tree(dir.path(), 100);
  ASSERT_TRUE(tree.ok());
  ASSERT_EQ(tree.relative().size(), 9999u);
  // The tree's 100 components of 99 bytes and 99 slashes make 9999 bytes; the final slash makes
  // 10000.
  std::string relative = tree.relative() + "/";
  // The leading slash is dropped so that each case can supply its own number of them.
  std::string absolute_tail = tree.absolute().substr(1) + "/";

  // In the last case substr(100) skips the first component and its slash, which are put back with
  // two slashes: the same directory, by a name of 10001 bytes.
  struct {
    const char *what;
    std::string cwd;
    std::string name;
  } cases[] = {
      {"relative", dir.path(), relative},
      {"absolute", "/", "/" + absolute_tail},
      {"two slashes", "/", "//" + absolute_tail},
      {"three slashes", "/", "///" + absolute_tail},
      {"doubled slashes inside", dir.path(),
       testing::long_component(0) + "//" + relative.substr(100)},
  };
  for (auto &c : cases) {
    testing::run_options options;
    options.cwd = c.cwd;
    testing::run_result r = testing::run_function([&] {
      // chdir_long takes a writable buffer, so it gets a copy that can be compared with the
      // original afterwards.
      std::string name = c.name;
      // If plain chdir accepted the name, the case would prove nothing about long names.
      if (chdir(name.c_str()) == 0 || errno != ENAMETOOLONG)
        return testing::child_failure("the name is not too long for chdir itself: %s",
                                      strerror(errno));
      if (chdir_long(name.data()) != 0)
        return testing::child_failure("chdir_long: %s", strerror(errno));
      if (name != c.name)
        return testing::child_failure("chdir_long changed the name");
      return testing::cwd_is(tree.deepest())
                 ? 0
                 : testing::child_failure("not in the deepest directory");
    }, options);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
  }
}

TEST_F(ChdirLong, ShortNamesAreAPlainChdir) {
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  struct stat sub;
  ASSERT_EQ(stat((dir / "sub").c_str(), &sub), 0);
  testing::run_result r = testing::run_function([&] {
    std::string name = dir / "sub";
    if (chdir_long(name.data()) != 0 || !testing::cwd_is(sub))
      return testing::child_failure("chdir_long to sub did not get there: %s", strerror(errno));
    std::string missing = dir / "missing";
    // Cleared so that an ENOENT left by an earlier call cannot pass for this one's.
    errno = 0;
    return chdir_long(missing.data()) == -1 && errno == ENOENT
               ? 0
               : testing::child_failure("chdir_long to a missing name did not fail with ENOENT: %s",
                                        strerror(errno));
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// A missing directory deep in a long name fails with ENOENT and leaves the
// working directory where it was.
TEST_F(ChdirLong, MissingComponentFailsWithoutMoving) {
  // Sixty components make 5999 bytes, so even the short tail gives a name over the 4096-byte
  // limit.
  testing::deep_tree tree(dir.path(), 60);
  ASSERT_TRUE(tree.ok());
  struct stat start;
  ASSERT_EQ(stat(dir.path().c_str(), &start), 0);
  // The missing part comes once in the middle, with 4000 more bytes after it, and once at the very
  // end. Both must report ENOENT, although the 4000-byte component is itself too long for a file
  // name.
  for (std::string tail : {"/missing/" + std::string(4000, 'x'), std::string("/missing")}) {
    testing::run_options options;
    options.cwd = dir.path();
    testing::run_result r = testing::run_function([&] {
      std::string name = tree.relative() + tail;
      errno = 0;
      if (chdir_long(name.data()) != -1 || errno != ENOENT)
        return testing::child_failure("chdir_long did not fail with ENOENT: %s", strerror(errno));
      return testing::cwd_is(start)
                 ? 0
                 : testing::child_failure("chdir_long moved the working directory");
    }, options);
    EXPECT_EQ(r.status, 0) << tail.size() << ": " << r.err;
  }
}

// A stretch of 4096 bytes or more without a slash cannot be cut into pieces
// the system accepts.
TEST_F(ChdirLong, UncuttableNamesFailWithNameTooLong) {
  std::string stretch(5000, 'x');
  // The stretch is met at the start, after one or two slashes, after a directory that can be
  // entered, and before a further component. The loop copies each string because data() must be
  // writable.
  for (std::string name : {stretch, "/" + stretch, "//" + stretch, "//tmp/" + stretch,
                           "./" + stretch + "/b"}) {
    errno = 0;
    // Eight bytes are enough to tell the cases apart without printing thousands of x's.
    EXPECT_EQ(chdir_long(name.data()), -1) << name.substr(0, 8);
    EXPECT_EQ(errno, ENAMETOOLONG) << name.substr(0, 8);
  }
}

}
}
