#include "lib/make_ancestor_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::temp_dir;

bool same_dir(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Records every call and makes the component with mkdir, unless told to fail
// with a given errno instead.
struct maker {
  std::vector<std::string> calls;  // "prefix|component"
  int fail_errno = 0;
  // Called after a successful mkdir, with the component just made.
  void (*after_make)(const char *component) = nullptr;
};

int make_one(const char *prefix, const char *component, void *data) {
  auto *m = static_cast<maker *>(data);
  m->calls.push_back(std::string(prefix) + "|" + component);
  if (m->fail_errno) {
    errno = m->fail_errno;
    return -1;
  }
  if (mkdir(component, 0755) != 0)
    return -1;
  if (m->after_make)
    m->after_make(component);
  return 0;
}

class MakeAncestorDirsTest : public ::testing::Test {
protected:
  void SetUp() override {
    start_ = open(".", O_PATH | O_CLOEXEC);
    ASSERT_GE(start_, 0);
    ASSERT_EQ(mkdir((dir / "top").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(chdir((dir / "top").c_str()), 0);
    savewd_start(&wd);
  }
  void TearDown() override {
    if (wd.state != wd_final) {
      savewd_restore(&wd, 0);
      savewd_finish(&wd);
    }
    EXPECT_EQ(fchdir(start_), 0);
    close(start_);
  }

  // Runs make_ancestor_dirs on a copy of name; the copy is left as the
  // function left it.
  ptrdiff_t run(const std::string &name) {
    text_ = name;
    return make_ancestor_dirs(text_.data(), &wd, make_one, &m);
  }
  const char *left_name() const { return text_.c_str(); }

  temp_dir dir;
  savewd wd;
  maker m;
  int start_ = -1;
  std::string text_;
};

TEST_F(MakeAncestorDirsTest, CreatesAndEntersAncestors) {
  struct ancestor_case {
    const char *name;
    ptrdiff_t result;
    std::vector<std::string> calls;
    const char *cwd;  // relative to the scratch directory
  } cases[] = {
      {"a/b/c", 4, {"a|a", "a/b|b"}, "top/a/b"},
      // "." is skipped, runs of slashes too, and the last component keeps its
      // trailing slash and is not made.
      {"./d//e/", 5, {"./d|d"}, "top/d"},
      {"f//g//h//", 6, {"f|f", "f//g|g"}, "top/f/g"},
      // ".." is entered without being made.
      {"../i/j", 5, {"../i|i"}, "i"},
      {"k", 0, {}, "top"},
      {"l/", 0, {}, "top"},
      {"", 0, {}, "top"},
      {"//", 0, {}, "top"},
      {"./m", 2, {}, "top"},
  };
  for (const ancestor_case &c : cases) {
    SCOPED_TRACE(c.name);
    m.calls.clear();
    EXPECT_EQ(run(c.name), c.result);
    EXPECT_STREQ(left_name(), c.name);  // separators put back
    EXPECT_EQ(m.calls, c.calls);
    EXPECT_TRUE(same_dir(".", dir / c.cwd));
    EXPECT_EQ(savewd_restore(&wd, 0), 0);
    EXPECT_TRUE(same_dir(".", dir / "top"));
  }
}

// A leading slash belongs to the first component, which is entered by its
// absolute name.
TEST_F(MakeAncestorDirsTest, AbsoluteName) {
  std::string name = dir / "top/n/o";
  ptrdiff_t result = run(name);
  EXPECT_EQ(result, static_cast<ptrdiff_t>(name.size() - 1));
  ASSERT_FALSE(m.calls.empty());
  std::string first = dir.path().substr(0, dir.path().find('/', 1));
  EXPECT_EQ(m.calls.front(), first + "|" + first);
  EXPECT_EQ(m.calls.back(), name.substr(0, name.size() - 2) + "|n");
  EXPECT_TRUE(same_dir(".", dir / "top/n"));
}

TEST_F(MakeAncestorDirsTest, FailureLeavesNameCutAtAncestor) {
  testing::write_file(dir / "top/file", "");
  ASSERT_EQ(mkdir((dir / "top/p").c_str(), 0755), 0);
  testing::write_file(dir / "top/p/file", "");

  // make says EEXIST and entering says ENOTDIR: entering is what failed.
  EXPECT_EQ(run("file/q/r"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_STREQ(left_name(), "file");

  EXPECT_EQ(run("p/file/q"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_STREQ(left_name(), "p/file");
  EXPECT_TRUE(same_dir(".", dir / "top/p"));
  EXPECT_EQ(savewd_restore(&wd, 0), 0);

  // A directory that could not be made and does not exist: make's reason.
  m.fail_errno = EACCES;
  EXPECT_EQ(run("s/t/u"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_STREQ(left_name(), "s");
  EXPECT_TRUE(same_dir(".", dir / "top"));
}

// Below a directory made here, a symbolic link is never entered, whether it
// was there when the next component was made or planted after it.
TEST_F(MakeAncestorDirsTest, NoLinkFollowedBelowCreatedDirectory) {
  static std::string outside;
  outside = dir / "real";

  m.after_make = [](const char *component) {
    if (strcmp(component, "a") == 0)
      symlink(outside.c_str(), "a/b");
  };
  EXPECT_EQ(run("a/b/c"), -1);
  EXPECT_TRUE(errno == ENOTDIR || errno == ELOOP) << strerror(errno);
  EXPECT_STREQ(left_name(), "a/b");
  EXPECT_TRUE(same_dir(".", dir / "top/a"));
  EXPECT_EQ(savewd_restore(&wd, 0), 0);

  // b made, then swapped for a link before it is entered.
  m.after_make = [](const char *component) {
    if (strcmp(component, "y") == 0 && rename("y", "y.moved") == 0)
      symlink(outside.c_str(), "y");
  };
  EXPECT_EQ(run("x/y/z/w"), -1);
  EXPECT_TRUE(errno == ENOTDIR || errno == ELOOP) << strerror(errno);
  EXPECT_STREQ(left_name(), "x/y");
  EXPECT_TRUE(same_dir(".", dir / "top/x"));
  EXPECT_EQ(access((dir / "real/z").c_str(), F_OK), -1);
}

TEST_F(MakeAncestorDirsTest, ExistingLinkFollowedUntilSomethingIsMade) {
  ASSERT_EQ(symlink((dir / "real").c_str(), "lnk"), 0);
  // Nothing made yet: the existing link leads on.
  EXPECT_EQ(run("lnk/u/v"), 6);
  EXPECT_TRUE(same_dir(".", dir / "real/u"));
  EXPECT_EQ(savewd_restore(&wd, 0), 0);

  // ".." ends what was made here, so the link after it is followed again.
  EXPECT_EQ(run("w/../lnk/x/v"), 11);
  EXPECT_TRUE(same_dir(".", dir / "real/x"));
}

// When the start cannot be opened, the work moves to a child and the parent
// is told to skip it.
TEST_F(MakeAncestorDirsTest, ChildTakesOver) {
  SKIP_UNLESS_ROOT();
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  ASSERT_EQ(chown((dir / "top").c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  ASSERT_EQ(mkdir((dir / "locked").c_str(), 0700), 0);
  testing::run_options o;
  o.cwd = dir / "locked";
  o.uid = testing::nobody_uid;
  o.gid = testing::nobody_gid;
  testing::run_result r = testing::run_function([&] {
    savewd own;
    savewd_start(&own);
    maker mk;
    std::string name = dir / "top/a/b";
    ptrdiff_t result = make_ancestor_dirs(name.data(), &own, make_one, &mk);
    if (own.val.child == 0) {
      // The child did the work and hands back a status of its own.
      savewd_restore(&own, result == static_cast<ptrdiff_t>(name.size() - 1) ? 7 : 8);
      return testing::child_failure("savewd_restore in the worker did not end it");
    }
    // Only the first ancestor was made here, before the child started.
    if (result != -2 || name != dir / "top/a/b" || mk.calls.size() != 1)
      return testing::child_failure("the parent's part of the work is wrong");
    int status = savewd_restore(&own, 0);
    savewd_finish(&own);
    return status;
  }, o);
  EXPECT_EQ(r.status, 7) << r.err;
  struct stat st;
  EXPECT_EQ(stat((dir / "top/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::nobody_uid);
}

}
}
