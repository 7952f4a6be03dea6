#include "lib/current_dir_name.h"
#include "lib/current_dir_name_testing.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lib/fs_fixtures.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using name_function = char *(*)(char *, size_t);

// Both entry points, so the walk is tested even where getcwd could answer.
struct named_function {
  const char *what;
  name_function call;
};
const named_function functions[] = {
    {"current_dir_name", current_dir_name},
    {"current_dir_name_by_walking", current_dir_name_by_walking},
};

// Runs body in a child inside the directory relative to dir (entered piece
// by piece, as it may be too long for one chdir), with or without /proc.
testing::run_result in_directory(const std::string &base, const std::string &relative,
                                 bool without_proc, const std::function<int()> &body) {
  testing::run_options options;
  options.cwd = base;
  return testing::run_function([&] {
    if (without_proc && !testing::hide_proc())
      return testing::child_cannot_set_up;
    size_t start = 0;
    while (start < relative.size()) {
      size_t end = relative.find('/', start);
      if (end == std::string::npos)
        end = relative.size();
      if (chdir(relative.substr(start, end - start).c_str()) != 0)
        return testing::child_failure("cannot enter the deep tree: %s", strerror(errno));
      start = end + 1;
    }
    return body();
  }, options);
}

class CurrentDirName : public ::testing::Test {
protected:
  testing::temp_dir dir;
};

// From inside a directory whose absolute name is over 6000 bytes, both
// give the whole name, with /proc (whose links name only the upper part)
// and without it (a walk all the way to the root, growing the result).
TEST_F(CurrentDirName, NamesDirectoryDeeperThanTheLimit) {
  testing::deep_tree tree(dir.path(), 61);
  ASSERT_TRUE(tree.ok());
  std::string expected = tree.absolute();
  ASSERT_GT(expected.size(), 6000u);
  for (bool without_proc : {false, true}) {
    if (without_proc && !testing::running_as_root())
      continue;
    for (const named_function &f : functions) {
      testing::run_result r = in_directory(dir.path(), tree.relative(), without_proc, [&] {
        char *name = f.call(nullptr, 0);
        if (!name)
          return testing::child_failure("no name: %s", strerror(errno));
        bool right = name == expected;
        free(name);
        return right ? 0 : testing::child_failure("not the directory's whole name");
      });
      if (r.status == testing::child_cannot_set_up) {
        ADD_FAILURE() << "cannot hide /proc in a mount namespace";
        continue;
      }
      EXPECT_EQ(r.status, 0) << f.what << (without_proc ? " without /proc" : "") << ": " << r.err;
    }
  }
}

// A caller's buffer is used as is: exactly large enough works, one byte
// less is ERANGE; a size without a buffer allocates that size; a buffer of
// size 0 is EINVAL.
TEST_F(CurrentDirName, CallerSizesAreRespected) {
  testing::deep_tree tree(dir.path(), 45);
  ASSERT_TRUE(tree.ok());
  std::string expected = tree.absolute();
  for (bool without_proc : {false, true}) {
    if (without_proc && !testing::running_as_root())
      continue;
    for (const named_function &f : functions) {
      testing::run_result r = in_directory(dir.path(), tree.relative(), without_proc, [&] {
        std::vector<char> buf(expected.size() + 1);
        if (f.call(buf.data(), buf.size()) != buf.data() || buf.data() != expected)
          return testing::child_failure("the exact buffer did not get the name: %s",
                                        strerror(errno));
        errno = 0;
        if (f.call(buf.data(), buf.size() - 1) != nullptr || errno != ERANGE)
          return testing::child_failure("one byte less was not ERANGE: %s", strerror(errno));
        char *allocated = f.call(nullptr, buf.size());
        if (!allocated || allocated != expected)
          return testing::child_failure("the allocated size did not get the name: %s",
                                        strerror(errno));
        free(allocated);
        errno = 0;
        if (f.call(nullptr, buf.size() - 1) != nullptr || errno != ERANGE)
          return testing::child_failure("one byte less allocated was not ERANGE: %s",
                                        strerror(errno));
        errno = 0;
        if (f.call(buf.data(), 0) != nullptr || errno != EINVAL)
          return testing::child_failure("a buffer of size 0 was not EINVAL: %s", strerror(errno));
        return 0;
      });
      if (r.status == testing::child_cannot_set_up) {
        ADD_FAILURE() << "cannot hide /proc in a mount namespace";
        continue;
      }
      EXPECT_EQ(r.status, 0) << f.what << (without_proc ? " without /proc" : "") << ": " << r.err;
    }
  }
}

TEST_F(CurrentDirName, RootAndShortNames) {
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  for (const named_function &f : functions) {
    for (const std::string &where : {std::string("/"), std::string("/tmp"), dir / "a"}) {
      testing::run_options options;
      options.cwd = where;
      testing::run_result r = testing::run_function([&] {
        char *name = f.call(nullptr, 0);
        if (!name)
          return testing::child_failure("no name: %s", strerror(errno));
        bool right = name == where;
        free(name);
        return right ? 0 : testing::child_failure("not the directory's name");
      }, options);
      EXPECT_EQ(r.status, 0) << f.what << " in " << where << ": " << r.err;
    }
  }
}

// The walk finds its way back up across a mount point, where the entry's
// inode number is not the mounted directory's.
TEST_F(CurrentDirName, WalkCrossesMountPoints) {
  SKIP_UNLESS_ROOT();
  ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
  testing::run_options options;
  options.cwd = dir.path();
  std::string expected = dir / "mnt/inner";
  testing::run_result r = testing::run_function([&] {
    if (!testing::hide_proc() || mount("none", "mnt", "tmpfs", 0, nullptr) != 0)
      return testing::child_cannot_set_up;
    if (mkdir("mnt/inner", 0755) != 0 || chdir("mnt/inner") != 0)
      return testing::child_failure("cannot make and enter mnt/inner: %s", strerror(errno));
    char *name = current_dir_name_by_walking(nullptr, 0);
    int status = name && name == expected
                     ? 0
                     : testing::child_failure("not the name across the mount point");
    free(name);
    return status;
  }, options);
  ASSERT_NE(r.status, testing::child_cannot_set_up) << "cannot mount in a mount namespace";
  EXPECT_EQ(r.status, 0) << r.err;
}

// A parent's /proc link longer than the area it is first read into is read
// again, whole: a name cut at the area's end is never taken.
TEST_F(CurrentDirName, LongProcLinkIsReadWhole) {
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0755), 0);
  testing::run_options options;
  options.cwd = dir / "a/b";
  std::string expected = dir / "a/b";
  for (size_t area : {1u, 2u, 7u, 16u}) {
    testing::run_result r = testing::run_function([&] {
      current_dir_name_link_area = area;
      char *name = current_dir_name_by_walking(nullptr, 0);
      if (!name) {
        return testing::child_failure("null: %s", strerror(errno));
      }
      fprintf(stderr, "%s", name);
      free(name);
      return 0;
    }, options);
    EXPECT_EQ(r.status, 0) << area << ": " << r.err;
    EXPECT_EQ(r.err, expected) << area;
  }
}

// A removed working directory has no name: ENOENT, nothing returned.
TEST_F(CurrentDirName, RemovedDirectoryIsENOENT) {
  ASSERT_EQ(mkdir((dir / "gone").c_str(), 0755), 0);
  testing::run_options options;
  options.cwd = dir / "gone";
  testing::run_result r = testing::run_function([&] {
    if (rmdir((dir / "gone").c_str()) != 0)
      return testing::child_failure("cannot remove the directory: %s", strerror(errno));
    for (const named_function &f : functions) {
      errno = 0;
      if (f.call(nullptr, 0) != nullptr || errno != ENOENT)
        return testing::child_failure("the removed directory was not ENOENT: %s", strerror(errno));
    }
    return 0;
  }, options);
  EXPECT_EQ(r.status, 0) << r.err;
}

}
}
