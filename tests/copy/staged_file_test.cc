// A new file built apart and given the destination's name in one step:
// what stays in the directory after placing, replacing and discarding, by
// both ways of building it.
#include "src/copy/staged_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/kernel_release.h"
#include "src/copy/staged_file_testing.h"
#include "tests/lib/fs_fixtures.h"
#include "tests/support/file_probes.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel::testing {
namespace {

ino_t inode_of(const std::string &path) { return status_of(path).st_ino; }

struct way {
  const char *name;
  bool named;  // asked for a name
  bool without_unnamed;  // the system cannot name unnamed files
};

class StagedFile : public ::testing::TestWithParam<way> {
protected:
  void SetUp() override { dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }
  void TearDown() override { close(dir_fd); }

  // Runs body in a child (the seam lasts for the process), failing the
  // test with what the child said.
  template <typename Body>
  void in_child(Body body) {
    run_result r = run_function([&] {
      if (GetParam().without_unnamed)
        stage_without_unnamed_files();
      return body();
    });
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // Stages "f" with data, or says why not.
  static int stage(staged_file &s, int dir_fd, const char *data) {
    if (stage_file(s, dir_fd, "f", 0600, GetParam().named) != 0)
      return child_failure("stage_file: %s", strerror(errno));
    if (write(s.fd.get(), data, strlen(data)) != static_cast<ssize_t>(strlen(data)))
      return child_failure("write: %s", strerror(errno));
    return 0;
  }

  static int place(staged_file &s) {
    struct stat made;
    placement_failure failed;
    if (fstat(s.fd.get(), &made) != 0 || place_staged_file(s, made, &failed) != 0)
      return child_failure("place_staged_file: %s", strerror(errno));
    return 0;
  }

  temp_dir dir;
  int dir_fd = -1;
};

// The ways that give the file a name while it is built.
class NamedStagedFile : public StagedFile {};

TEST_P(StagedFile, PlacedUnderAFreeName) {
  in_child([&] {
    staged_file s;
    if (int failed = stage(s, dir_fd, "new\n"))
      return failed;
    if (faccessat(dir_fd, "f", F_OK, AT_SYMLINK_NOFOLLOW) == 0)
      return child_failure("the name was taken before the file was complete");
    return place(s);
  });
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(dir / "f"), "new\n");
}

// A destination below directories, whatever the length of the name that
// leads to them: short ones and long ones are opened alike.
TEST_P(StagedFile, PlacedBelowDirectoriesWithNamesOfAnyLength) {
  for (size_t length : {size_t{4}, size_t{255}, size_t{256}, size_t{257}, size_t{400}}) {
    // Two components and their slashes, length bytes in all.
    size_t first = length / 2 - 1;
    std::string parent = std::string(first, 'p') + "/" + std::string(length - first - 2, 'q') + "/";
    ASSERT_EQ(parent.size(), length);
    ASSERT_TRUE(std::filesystem::create_directories(dir / parent));
    std::string rel = parent + "f";
    in_child([&] {
      staged_file s;
      if (stage_file(s, dir_fd, rel.c_str(), 0600, GetParam().named) != 0)
        return child_failure("stage_file: %s", strerror(errno));
      if (write(s.fd.get(), "x\n", 2) != 2)
        return child_failure("write: %s", strerror(errno));
      return place(s);
    });
    EXPECT_EQ(read_file(dir / rel), "x\n") << length;
    EXPECT_EQ(entries_of(dir / parent), std::vector<std::string>{"f"}) << length;
  }
}

TEST_P(StagedFile, ReplacesAnExistingNameInOneStep) {
  write_file(dir / "f", "old\n");
  ino_t old_inode = inode_of(dir / "f");
  std::string seen_meanwhile;
  in_child([&] {
    staged_file s;
    if (int failed = stage(s, dir_fd, "new\n"))
      return failed;
    if (read_file(dir / "f") != "old\n")
      return child_failure("the old file changed before the new one was complete");
    return place(s);
  });
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(dir / "f"), "new\n");
  EXPECT_NE(inode_of(dir / "f"), old_inode);
}

TEST_P(StagedFile, DiscardedLeavesNothing) {
  write_file(dir / "f", "old\n");
  ino_t old_inode = inode_of(dir / "f");
  in_child([&] {
    staged_file s;
    if (int failed = stage(s, dir_fd, "new\n"))
      return failed;
    // What an outside program might leave beside the file.
    if (s.named() && mkdirat(s.private_dir.get(), "junk-dir", 0700) != 0)
      return child_failure("mkdirat: %s", strerror(errno));
    if (s.named() && close(openat(s.private_dir.get(), "junk", O_CREAT | O_WRONLY, 0600)) != 0)
      return child_failure("junk: %s", strerror(errno));
    return 0;  // s goes out of scope unplaced
  });
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(dir / "f"), "old\n");
  EXPECT_EQ(inode_of(dir / "f"), old_inode);
}

// A named file rewritten under its name by someone working in the private
// directory is found again.
TEST_P(NamedStagedFile, ReopenedAfterARewrite) {
  in_child([&] {
    staged_file s;
    if (int failed = stage(s, dir_fd, "new\n"))
      return failed;
    int fd = openat(s.private_dir.get(), "rewritten", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, "rewritten\n", 10) != 10 || close(fd) != 0 ||
        renameat(s.private_dir.get(), "rewritten", s.private_dir.get(), "f") != 0)
      return child_failure("rewriting: %s", strerror(errno));
    if (reopen_staged_file(s) != 0)
      return child_failure("reopen_staged_file: %s", strerror(errno));
    return place(s);
  });
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(dir / "f"), "rewritten\n");
}

// What takes the place of the private directory just made, by the run's
// own user: a directory of another mode, or one with something in it (as
// another run's private directory would be).
struct planted_dir {
  const char *what;
  mode_t mode;
  bool holds_a_file;
};
planted_dir planted;
char planted_name[64];

void plant_in_place(int dir_fd, const char *name) {
  if (planted_name[0])
    return;  // once: the next name tried is left alone
  snprintf(planted_name, sizeof planted_name, "%s", name);
  if (renameat(dir_fd, name, dir_fd, "moved-aside") != 0 || mkdirat(dir_fd, name, 0700) != 0 ||
      fchmodat(dir_fd, name, planted.mode, 0) != 0)
    _exit(child_failure("planting %s: %s", name, strerror(errno)));
  if (planted.holds_a_file) {
    std::string inner = std::string(name) + "/f";
    int fd = openat(dir_fd, inner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || close(fd) != 0)
      _exit(child_failure("planting %s: %s", inner.c_str(), strerror(errno)));
  }
}

// Only the empty 0700 directory the run just made is taken for its own:
// one put in its place is refused, left as it was, and another name made.
TEST_P(NamedStagedFile, PrivateDirectoryPutInPlaceIsRefused) {
  const planted_dir cases[] = {{"mode 0770", 0770, false},
                               {"mode 0070", 0070, false},
                               {"mode 0707", 0707, false},
                               {"mode 0007", 0007, false},
                               {"another run's, with its file", 0700, true}};
  for (const planted_dir &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir here;
    int here_fd = open(here.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(here_fd, 0);
    run_result r = run_function([&] {
      if (GetParam().without_unnamed)
        stage_without_unnamed_files();
      planted = c;
      planted_name[0] = '\0';
      staged_dir_made_hook = plant_in_place;
      staged_file s;
      if (int failed = stage(s, here_fd, "new\n"))
        return failed;
      if (!planted_name[0])
        return child_failure("no private directory was made");
      // The name is printed for the parent, which looks at it afterwards.
      printf("%s", planted_name);
      return place(s);
    });
    close(here_fd);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string name = r.out;
    std::vector<std::string> expected = {"f", "moved-aside", name};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(here.path()), expected);
    EXPECT_EQ(read_file(here / "f"), "new\n");
    EXPECT_EQ(mode_of(here / name), c.mode);
    // Readable again, for a look inside and the clean-up, also where the
    // test is not root.
    ASSERT_EQ(chmod((here / name).c_str(), 0700), 0);
    EXPECT_EQ(entries_of(here / name),
              c.holds_a_file ? std::vector<std::string>{"f"} : std::vector<std::string>{});
  }
}

// The errors of a creation under the destination's own name.
TEST_P(StagedFile, FailuresAreThoseOfCreatingTheName) {
  in_child([&] {
    staged_file s;
    if (stage_file(s, dir_fd, "missing/f", 0600, GetParam().named) == 0 || errno != ENOENT)
      return child_failure("a missing directory gave %s", strerror(errno));
    return 0;
  });
  SKIP_UNLESS_ROOT("to drop to nobody");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  run_options as_nobody;
  as_nobody.uid = nobody_uid;
  as_nobody.gid = nobody_gid;
  run_result r = run_function([&] {
    if (GetParam().without_unnamed)
      stage_without_unnamed_files();
    staged_file s;
    if (stage_file(s, dir_fd, "f", 0600, GetParam().named) == 0 || errno != EACCES)
      return child_failure("an unwritable directory gave %s", strerror(errno));
    return 0;
  }, as_nobody);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
}

// A process without capabilities on a system without /proc: the kernels
// that link a process's own unnamed files for it (6.10 on) need no way
// through /proc, the others get the file built under a private name. Either
// way the file takes its name.
TEST(StagedFileWithoutProc, PlacedByAProcessWithoutCapabilities) {
  SKIP_UNLESS_ROOT("to hide /proc and drop to nobody");
  temp_dir dir;
  dir.hand_to(nobody_uid, nobody_gid);
  static bool private_dir_made;
  private_dir_made = false;
  run_result r = run_function([&] {
    if (!hide_proc())
      return child_failure("cannot hide /proc: %s", strerror(errno));
    if (setgroups(0, nullptr) != 0 || setresgid(nobody_gid, nobody_gid, nobody_gid) != 0 ||
        setresuid(nobody_uid, nobody_uid, nobody_uid) != 0)
      return child_failure("cannot drop to nobody: %s", strerror(errno));
    decide_unnamed_files_again();
    staged_dir_made_hook = [](int, const char *) { private_dir_made = true; };
    int dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    staged_file s;
    if (stage_file(s, dir_fd, "f", 0600, false) != 0)
      return child_failure("stage_file: %s", strerror(errno));
    struct stat made;
    placement_failure failed;
    if (write(s.fd.get(), "data\n", 5) != 5 || fstat(s.fd.get(), &made) != 0 ||
        place_staged_file(s, made, &failed) != 0)
      return child_failure("placing: %s", strerror(errno));
    bool linkable_by_version = release_at_least(kernel_release(), 6, 10);
    if (private_dir_made == linkable_by_version)
      return child_failure("kernel %s: the file was built %s", kernel_release(),
                           private_dir_made ? "under a private name" : "unnamed");
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(dir / "f"), "data\n");
  EXPECT_EQ(status_of(dir / "f").st_uid, nobody_uid);
}

void PrintTo(const way &w, std::ostream *os) { *os << w.name; }

INSTANTIATE_TEST_SUITE_P(Named, NamedStagedFile,
                         ::testing::Values(way{"Named", true, false},
                                           way{"WithoutUnnamedFiles", false, true}),
                         [](const ::testing::TestParamInfo<way> &param_info) {
                           return param_info.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(Ways, StagedFile,
                         ::testing::Values(way{"Unnamed", false, false}, way{"Named", true, false},
                                           way{"WithoutUnnamedFiles", false, true}),
                         [](const ::testing::TestParamInfo<way> &param_info) {
                           return param_info.param.name;
                         });

}
}
