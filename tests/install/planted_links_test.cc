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

// Where a link to the victim may lie, and whether root's run follows it.
enum class holder_kind {
  renamed_in_stage,   // root's link, renamed by the stage's owner in the stage
  theirs_in_stage,    // the stage's owner's link
  roots_closed,       // root's link in root's 0755 directory
  roots_sticky,       // root's link in root's sticky 1777 directory
  roots_group_writable,  // root's link in root's directory writable by a group
  sticky_of_another,  // root's link in a sticky 1777 directory of another user
};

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

  // The directory holder (in the scratch directory) of the kind asked for,
  // holding the link "x" to target.
  void make_holder(holder_kind kind, const std::string &holder, const std::string &target) {
    std::string path = dir / holder;
    std::string link = path + "/x";
    struct {
      mode_t mode;
      uid_t owner;
    } shape = {0755, nobody_uid};
    if (kind == holder_kind::roots_closed)
      shape = {0755, 0};
    else if (kind == holder_kind::roots_sticky)
      shape = {01777, 0};
    else if (kind == holder_kind::roots_group_writable)
      shape = {0775, 0};
    else if (kind == holder_kind::sticky_of_another)
      shape = {01777, nobody_uid};
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chown(path.c_str(), shape.owner, nobody_gid), 0);
    ASSERT_EQ(chmod(path.c_str(), shape.mode), 0);
    if (kind == holder_kind::theirs_in_stage) {
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
      ASSERT_EQ(lchown(link.c_str(), nobody_uid, nobody_gid), 0);
      return;
    }
    if (kind != holder_kind::renamed_in_stage) {
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
      return;
    }
    // Root made the link under another name; the directory's owner moves it.
    std::string made = path + "/rootlink";
    ASSERT_EQ(symlink(target.c_str(), made.c_str()), 0);
    run_options as_nobody;
    as_nobody.uid = nobody_uid;
    as_nobody.gid = nobody_gid;
    run_result moved = run_function([&] { return rename(made.c_str(), link.c_str()) == 0 ? 0 : 1; },
                                    as_nobody);
    ASSERT_EQ(moved.status, 0) << moved.err;
    ASSERT_EQ(status_of(link).st_uid, 0u);
  }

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

struct holder_case {
  const char *why;
  holder_kind kind;
  bool followed;
};

// Every path install resolves, through the link @ = HOLDER/x to the victim
// V: the status and message when the link is refused, and the proof, in V,
// that it was followed when it is trusted.
struct path_case {
  const char *why;
  std::vector<std::string> args;  // @ stands for the link's name
  std::string refused_err;        // @ stands for the link's name
  const char *made;               // in V when followed ("" for V itself)
  bool made_file = true;          // made is the installed file, else a directory
  bool sub_exists = false;        // V/sub made before the run
};

const path_case path_cases[] = {
    {"-d of the link, with owner and mode",
     {"-d", "-o", "nobody", "-m", "777", "@"},
     "install: cannot change owner and permissions of '@': Permission denied\n", ""},
    {"-d below the link", {"-d", "@/y"},
     "install: cannot create directory '@': Permission denied\n", "y", false},
    {"-D leading directories", {"-D", "src", "@/y/f"},
     "install: cannot create directory '@': Permission denied\n", "y/f"},
    {"-D -t a new directory", {"-D", "-t", "@/y", "src"},
     "install: cannot create directory '@': Permission denied\n", "y/src"},
    {"-D -t a directory that exists", {"-D", "-t", "@/sub", "src"},
     "install: cannot create directory '@': Permission denied\n", "sub/src", true, true},
    {"-t", {"-t", "@", "src"}, "install: failed to access '@': Permission denied\n", "src"},
    {"form 1 into the link's directory", {"src", "@/f"},
     "install: cannot stat '@/f': Permission denied\n", "f"},
    {"form 2 with the link as the directory", {"src", "@"},
     "install: target '@': Permission denied\n", "src"},
};

std::string with_link(std::string text, const std::string &link) {
  for (size_t at; (at = text.find('@')) != std::string::npos;)
    text.replace(at, 1, link);
  return text;
}

// Each kind of holder, each path: as root, refused or followed as the rule
// says, and a refused link leaves the victim as it was.
TEST_F(PlantedLinks, EveryPathFollowsOnlyTrustedLinks) {
  // Others pass through the scratch directory to reach their stage.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  write_file(dir / "src", "data\n");
  const holder_case holders[] = {
      {"root's link renamed by the stage's owner", holder_kind::renamed_in_stage, false},
      {"another user's link", holder_kind::theirs_in_stage, false},
      {"root's link in root's 0755 directory", holder_kind::roots_closed, true},
      {"root's link in a sticky world-writable directory", holder_kind::roots_sticky, true},
      {"root's link in a directory its group can write", holder_kind::roots_group_writable,
       false},
      {"root's link in another user's sticky directory", holder_kind::sticky_of_another, false},
  };
  int n = 0;
  for (const holder_case &h : holders) {
    for (const path_case &c : path_cases) {
      SCOPED_TRACE(std::string(h.why) + ", " + c.why);
      std::string victim = make_victim("victim" + std::to_string(n));
      if (c.sub_exists) {
        ASSERT_EQ(mkdir((victim + "/sub").c_str(), 0700), 0);
      }
      std::string holder = "holder" + std::to_string(n++);
      std::string link = holder + "/x";
      make_holder(h.kind, holder, victim);
      dir_snapshot before = snapshot(victim);
      struct stat link_before = status_of(dir / link);

      std::vector<std::string> args;
      for (const std::string &a : c.args)
        args.push_back(with_link(a, link));
      run_result r = run_install(args, in_dir(dir.path()));
      EXPECT_EQ(r.out, "");
      if (!h.followed) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, with_link(c.refused_err, link));
        expect_unchanged(before, victim);
        if (c.sub_exists) {
          EXPECT_EQ(entries_of(victim + "/sub"), std::vector<std::string>{});
        }
        EXPECT_EQ(read_file(victim + "/keep"), "kept\n");
        // The link is left as it was.
        struct stat link_after = status_of(dir / link);
        EXPECT_TRUE(S_ISLNK(link_after.st_mode));
        EXPECT_EQ(link_after.st_ino, link_before.st_ino);
        continue;
      }
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      std::string made = victim + (*c.made ? "/" + std::string(c.made) : "");
      if (!*c.made) {
        EXPECT_EQ(status_of(made).st_uid, nobody_uid);
        EXPECT_EQ(mode_of(made), 0777u);
      } else if (!c.made_file) {
        EXPECT_TRUE(S_ISDIR(status_of(made).st_mode));
      } else {
        EXPECT_EQ(read_file(made), "data\n");
      }
    }
  }
}

// A link root owns, like a distribution's "lib64 -> lib", in a directory
// of root's that no one else can write, leads where it points, with a
// relative or an absolute target.
TEST_F(PlantedLinks, RootsOwnLinkIsFollowed) {
  std::string sys = dir / "sys";
  ASSERT_EQ(mkdir(sys.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((sys + "/lib").c_str(), 0755), 0);
  ASSERT_EQ(symlink("lib", (sys + "/lib64").c_str()), 0);
  ASSERT_EQ(symlink((sys + "/lib").c_str(), (sys + "/abs").c_str()), 0);
  write_file(sys + "/src", "data\n");

  run_result r = run_install({"-d", "-o", "nobody", "-m", "750", "lib64"}, in_dir(sys));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(sys + "/lib"), 0750u);

  r = run_install({"-d", "lib64/a/b", "abs/c"}, in_dir(sys));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(sys + "/lib/a/b"), 0755u);
  EXPECT_EQ(mode_of(sys + "/lib/c"), 0755u);

  r = run_install({"-D", "-m", "644", "src", "lib64/d/f"}, in_dir(sys));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(sys + "/lib/d/f"), "data\n");
  r = run_install({"-D", "-t", "abs/e", "src"}, in_dir(sys));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(sys + "/lib/e/src"), "data\n");
}

// Siblings through one link, in one run: another user's link fails every
// one of them, however many came before, and root's own in root's directory
// leads all of them where it points, relative or absolute, also after
// operands elsewhere.
TEST_F(PlantedLinks, SiblingsThroughALink) {
  std::string victim = make_victim("victim");
  stage_link(victim, "theirs", nobody_uid);
  std::string sys = dir / "sys";
  ASSERT_EQ(mkdir(sys.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((sys + "/lib").c_str(), 0755), 0);
  ASSERT_EQ(symlink("lib", (sys + "/lib64").c_str()), 0);
  ASSERT_EQ(symlink((sys + "/lib").c_str(), (sys + "/abs").c_str()), 0);
  dir_snapshot before = snapshot(victim);

  run_result r = run_install({"-d", "-m", "750", "stage/theirs/x1", "stage/theirs/x2",
                              "stage/theirs/x3", "sys/lib64/y1", "sys/lib64/y2", "sys/lib64/y3",
                              "sys/abs/z1", "sys/abs/z2", "sys/lib/w", "sys/lib64/y4"},
                             in_dir(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: cannot create directory 'stage/theirs': Permission denied\n"
                   "install: cannot create directory 'stage/theirs': Permission denied\n"
                   "install: cannot create directory 'stage/theirs': Permission denied\n");
  expect_unchanged(before, victim);
  for (const char *name : {"y1", "y2", "y3", "y4", "z1", "z2", "w"})
    EXPECT_EQ(mode_of(sys + "/lib/" + name), 0750u) << name;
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

  // Forms 1, 2 and 3 through its own link, and root's.
  const struct {
    std::vector<std::string> args;
    const char *made;
  } forms[] = {
      {{"src", "link/f1"}, "mine/f1"},
      {{"src", "roots/c/f2"}, "mine/c/f2"},
      {{"-t", "link/a", "src"}, "mine/a/src"},
      {{"src", "link"}, "mine/src"},
  };
  for (const auto &f : forms) {
    SCOPED_TRACE(f.made);
    r = run_install(f.args, as_nobody);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(stage() + "/" + f.made), "data\n");
  }
}

}
}
