// Program tests: as root, install makes no directory and changes no owner
// or mode through a symbolic link that another user planted; root's own
// links are followed, and unprivileged runs follow their links as before.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/install/install_test_support.h"
#include "tests/support/skip_unless_root.h"

namespace kestrel::testing {
namespace {

// What a directory looks like from outside, times included.
struct dir_snapshot {
  struct stat st = {};
  std::vector<std::string> entries;
};

dir_snapshot snapshot(const std::string &name) {
  dir_snapshot s;
  s.st = status_of(name);
  if (DIR *d = opendir(name.c_str())) {
    while (dirent *e = readdir(d))
      s.entries.push_back(e->d_name);
    closedir(d);
  }
  std::sort(s.entries.begin(), s.entries.end());
  return s;
}

void expect_unchanged(const dir_snapshot &before, const std::string &name) {
  dir_snapshot after = snapshot(name);
  EXPECT_EQ(after.st.st_uid, before.st.st_uid);
  EXPECT_EQ(after.st.st_gid, before.st.st_gid);
  EXPECT_EQ(after.st.st_mode, before.st.st_mode);
  EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec);
  EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
  EXPECT_EQ(after.st.st_ctim.tv_sec, before.st.st_ctim.tv_sec);
  EXPECT_EQ(after.st.st_ctim.tv_nsec, before.st.st_ctim.tv_nsec);
  EXPECT_EQ(after.entries, before.entries);
}

// A stage directory owned by the unprivileged user, where install runs, and
// beside it root's private directories that links may point at.
class PlantedLinks : public ::testing::Test {
protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    ASSERT_EQ(mkdir(stage().c_str(), 0755), 0);
    ASSERT_EQ(chown(stage().c_str(), nobody_uid, nobody_gid), 0);
    write_file(stage() + "/src", "data\n");
  }

  std::string stage() const { return dir / "stage"; }
  // A new directory of root's, mode 0700, holding the file "keep".
  std::string make_victim(const std::string &name) {
    std::string path = dir / name;
    if (mkdir(path.c_str(), 0700) != 0)
      ADD_FAILURE() << path << ": " << strerror(errno);
    write_file(path + "/keep", "kept\n");
    return path;
  }

  // A real directory of the stage, as its owner would make it.
  void stage_dir(const std::string &name) {
    std::string path = stage() + "/" + name;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ASSERT_EQ(chown(path.c_str(), nobody_uid, nobody_gid), 0);
  }
  // A link in the stage owned by owner.
  void stage_link(const std::string &target, const std::string &name, uid_t owner) {
    std::string path = stage() + "/" + name;
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), owner, owner == 0 ? 0 : gid_t(nobody_gid)), 0);
  }

  run_result run(const std::vector<std::string> &args) { return run_install(args, in_dir(stage())); }

  temp_dir dir;
};

TEST_F(PlantedLinks, LinkOfAnotherUserIsNotFollowed) {
  struct planted_case {
    const char *why;
    std::vector<const char *> stage_dirs;  // made first, in order
    const char *link;                      // planted, pointing at the victim
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"final component of -d with owner and mode", {}, "d",
       {"-d", "-o", "nobody", "-m", "777", "d"},
       "install: cannot change owner and permissions of 'd': Permission denied\n"},
      {"intermediate component of -d with owner and mode", {}, "d",
       {"-d", "-o", "nobody", "-m", "777", "d/e"},
       "install: cannot create directory 'd': Permission denied\n"},
      {"final component of -d", {"a", "a/b"}, "a/b/c", {"-d", "a/b/c"},
       "install: cannot change permissions of 'a/b/c': Permission denied\n"},
      {"intermediate component of -d", {}, "a", {"-d", "a/b/c"},
       "install: cannot create directory 'a': Permission denied\n"},
      // Through an absolute name the same.
      {"intermediate component, absolute", {}, "a", {"-d", "STAGE/a/b/c"},
       "install: cannot create directory 'STAGE/a': Permission denied\n"},
      {"intermediate component of -D", {}, "x", {"-D", "src", "x/y/f"},
       "install: cannot create directory 'x': Permission denied\n"},
      {"intermediate component of -D -t", {}, "x", {"-D", "-t", "x/y", "src"},
       "install: cannot create directory 'x': Permission denied\n"},
      {"deeper component of -D", {"x"}, "x/y", {"-D", "src", "x/y/z/f"},
       "install: cannot create directory 'x/y': Permission denied\n"},
  };
  auto with_stage = [&](std::string text) {
    size_t at = text.find("STAGE");
    if (at != std::string::npos)
      text.replace(at, 5, stage());
    return text;
  };
  int n = 0;
  for (const planted_case &c : cases) {
    SCOPED_TRACE(c.why);
    std::string victim = make_victim("victim" + std::to_string(n++));
    for (const char *d : c.stage_dirs)
      stage_dir(d);
    stage_link(victim, c.link, nobody_uid);
    dir_snapshot before = snapshot(victim);
    std::vector<std::string> args;
    for (const std::string &a : c.args)
      args.push_back(with_stage(a));

    run_result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, with_stage(c.err));
    expect_unchanged(before, victim);
    EXPECT_EQ(read_file(victim + "/keep"), "kept\n");
    // The link itself is left as it was planted.
    EXPECT_EQ(status_of(stage() + "/" + c.link).st_uid, nobody_uid);

    ASSERT_EQ(unlink((stage() + "/" + c.link).c_str()), 0);
    for (auto d = c.stage_dirs.rbegin(); d != c.stage_dirs.rend(); ++d)
      ASSERT_EQ(rmdir((stage() + "/" + *d).c_str()), 0);
  }
}

// A link root owns, like a distribution's "lib64 -> lib", leads where it
// points, with a relative or an absolute target.
TEST_F(PlantedLinks, RootsOwnLinkIsFollowed) {
  stage_dir("lib");
  stage_link("lib", "lib64", 0);
  stage_link(stage() + "/lib", "abs", 0);

  run_result r = run({"-d", "-o", "nobody", "-m", "750", "lib64"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(stage() + "/lib"), 0750u);

  r = run({"-d", "lib64/a/b", "abs/c"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(stage() + "/lib/a/b"), 0755u);
  EXPECT_EQ(mode_of(stage() + "/lib/c"), 0755u);

  r = run({"-D", "-m", "644", "src", "lib64/d/f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(stage() + "/lib/d/f"), "data\n");
  r = run({"-D", "-t", "abs/e", "src"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(stage() + "/lib/e/src"), "data\n");
}

// Siblings through one link, in one run: another user's link fails every
// one of them, however many came before, and root's own leads all of them
// where it points, relative or absolute, also after operands elsewhere.
TEST_F(PlantedLinks, SiblingsThroughALink) {
  std::string victim = make_victim("victim");
  stage_link(victim, "theirs", nobody_uid);
  stage_dir("lib");
  stage_link("lib", "lib64", 0);
  stage_link(stage() + "/lib", "abs", 0);
  dir_snapshot before = snapshot(victim);

  run_result r = run({"-d", "-m", "750", "theirs/x1", "theirs/x2", "theirs/x3", "lib64/y1",
                      "lib64/y2", "lib64/y3", "abs/z1", "abs/z2", "lib/w", "lib64/y4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: cannot create directory 'theirs': Permission denied\n"
                   "install: cannot create directory 'theirs': Permission denied\n"
                   "install: cannot create directory 'theirs': Permission denied\n");
  expect_unchanged(before, victim);
  for (const char *name : {"y1", "y2", "y3", "y4", "z1", "z2", "w"})
    EXPECT_EQ(mode_of(stage() + "/lib/" + name), 0750u) << name;
}

// Unprivileged, install follows its own links, and root's, as always.
TEST_F(PlantedLinks, UnprivilegedRunFollowsLinks) {
  dir.hand_to(nobody_uid, nobody_gid);
  stage_dir("mine");
  stage_link("mine", "link", nobody_uid);
  stage_link("mine", "roots", 0);
  run_options as_nobody = in_dir(stage());
  as_nobody.uid = nobody_uid;
  as_nobody.gid = nobody_gid;

  run_result r = run_install({"-d", "-m", "700", "link", "link/a/b", "roots/c"}, as_nobody);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(stage() + "/mine"), 0700u);
  EXPECT_EQ(mode_of(stage() + "/mine/a/b"), 0700u);
  EXPECT_EQ(mode_of(stage() + "/mine/c"), 0700u);

  r = run_install({"-D", "src", "link/x/f"}, as_nobody);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(stage() + "/mine/x/f"), "data\n");
}

}
}
