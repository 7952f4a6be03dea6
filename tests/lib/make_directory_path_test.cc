#include "lib/make_directory_path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lib/fs_fixtures.h"
#include "tests/support/expected_messages.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::temp_dir;

constexpr uid_t keep_uid = static_cast<uid_t>(-1);
constexpr gid_t keep_gid = static_cast<gid_t>(-1);


struct stat_result {
  bool ok = false;
  mode_t mode = 0;  // permission bits with set-ID and sticky bits
  uid_t uid = 0;
  gid_t gid = 0;
};

stat_result lstat_of(const std::string &name) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0)
    return {};
  return {true, st.st_mode & 07777, st.st_uid, st.st_gid};
}

// Data of both callbacks: what was made and announced, and what the new
// directory looked like when it was announced, before any fix-up.
struct callbacks {
  std::vector<std::string> made;
  std::vector<std::string> announced;
  std::string watch;  // absolute name of the directory to observe
  stat_result at_announce;
  void (*after_announce)(callbacks *) = nullptr;
};

int make_ancestor(const char *prefix, const char *component, void *data) {
  static_cast<callbacks *>(data)->made.push_back(prefix);
  return mkdir(component, 0755);
}

void announce(const char *name, void *data) {
  auto *c = static_cast<callbacks *>(data);
  c->announced.push_back(name);
  if (!c->watch.empty())
    c->at_announce = lstat_of(c->watch);
  if (c->after_announce)
    c->after_announce(c);
}

class MakeDirectoryPathTest : public ::testing::Test {
protected:
  void SetUp() override {
    start_ = open(".", O_PATH | O_CLOEXEC);
    ASSERT_GE(start_, 0);
    old_umask_ = umask(0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    savewd_start(&wd);
  }
  void TearDown() override {
    if (wd.state != wd_final) {
      EXPECT_EQ(savewd_restore(&wd, 0), 0);
      savewd_finish(&wd);
    }
    umask(old_umask_);
    EXPECT_EQ(fchdir(start_), 0);
    close(start_);
  }

  // make_directory_path on a writable copy of name, with the ancestor
  // callback unless no_ancestors.
  bool make(const std::string &name, mode_t mode, mode_t bits, uid_t owner = keep_uid,
            gid_t group = keep_gid, bool preserve = false, bool no_ancestors = false) {
    std::string text = name;
    bool ok = make_directory_path(text.data(), &wd, no_ancestors ? nullptr : make_ancestor, &cb,
                                  mode, announce, bits, owner, group, preserve);
    EXPECT_EQ(savewd_restore(&wd, 0), 0);
    return ok;
  }

  // The same in a child process, to see its diagnostics.
  testing::run_result make_in_child(const std::string &name, mode_t mode, mode_t bits,
                                    uid_t owner = keep_uid, gid_t group = keep_gid,
                                    bool preserve = false, bool no_ancestors = false) {
    return testing::run_function([&] {
      return make(name, mode, bits, owner, group, preserve, no_ancestors) ? 0 : 1;
    });
  }

  temp_dir dir;
  savewd wd;
  callbacks cb;
  int start_ = -1;
  mode_t old_umask_ = 0;
};

TEST_F(MakeDirectoryPathTest, CreatesAncestorsAndAnnouncesTheDirectory) {
  EXPECT_TRUE(make("a/b/c", 0750, 07777));
  EXPECT_EQ(cb.made, (std::vector<std::string>{"a", "a/b"}));
  EXPECT_EQ(cb.announced, (std::vector<std::string>{"a/b/c"}));
  EXPECT_EQ(lstat_of(dir / "a").mode, 0755u);
  EXPECT_EQ(lstat_of(dir / "a/b").mode, 0755u);
  EXPECT_EQ(lstat_of(dir / "a/b/c").mode, 0750u);

  // Without an ancestor callback only the directory itself is made.
  cb = {};
  EXPECT_TRUE(make("a/d", 0700, 07777, keep_uid, keep_gid, false, true));
  EXPECT_TRUE(cb.made.empty());
  EXPECT_EQ(cb.announced, (std::vector<std::string>{"a/d"}));
  EXPECT_EQ(lstat_of(dir / "a/d").mode, 0700u);
}

// The mode the directory has right after mkdir, and at the end.
TEST_F(MakeDirectoryPathTest, CreationModeAndFixUp) {
  struct mode_case {
    const char *name;
    mode_t umask_value;
    mode_t mode;
    mode_t bits;
    mode_t created;  // seen by the announce callback
    mode_t final;
  } cases[] = {
      // Special bits: group and other write withheld until the end.
      {"sticky", 0, 01777, 07777, 01755, 01777},
      {"setgid", 0, 02775, 07777, 0755, 02775},
      // Permission bits the umask took away are put back, whether or not
      // the set-ID bits are among those to set (with them the fix-up runs
      // anyway)...
      {"umasked", 077, 0755, 07777, 0700, 0755},
      {"umasked-permissions-only", 077, 0755, 0777, 0700, 0755},
      // ... unless no permission bit matters: then mkdir's result stands.
      {"no-bits", 077, 0755, 0, 0700, 0700},
      {"plain", 0, 0751, 07777, 0751, 0751},
  };
  for (const mode_case &c : cases) {
    SCOPED_TRACE(c.name);
    cb = {};
    cb.watch = dir / c.name;
    umask(c.umask_value);
    EXPECT_TRUE(make(c.name, c.mode, c.bits));
    umask(0);
    EXPECT_EQ(cb.at_announce.mode, c.created);
    EXPECT_EQ(lstat_of(dir / c.name).mode, c.final);
  }
}

// A directory for another owner or group is open to nobody else until its
// final owner and mode are set.
TEST_F(MakeDirectoryPathTest, OwnerChangeWindowIsPrivate) {
  SKIP_UNLESS_ROOT();
  struct owner_case {
    const char *name;
    uid_t owner;
    gid_t group;
    mode_t mode;
  } cases[] = {
      {"owner", testing::nobody_uid, keep_gid, 0755},
      {"group", keep_uid, testing::nobody_gid, 0775},
      {"both-sticky", testing::nobody_uid, testing::nobody_gid, 01777},
  };
  for (const owner_case &c : cases) {
    SCOPED_TRACE(c.name);
    cb = {};
    cb.watch = dir / ("x/" + std::string(c.name));
    EXPECT_TRUE(make("x/" + std::string(c.name), c.mode, 07777, c.owner, c.group));
    ASSERT_TRUE(cb.at_announce.ok);
    EXPECT_EQ(cb.at_announce.mode, c.mode & 07700);
    EXPECT_EQ(cb.at_announce.uid, 0u);
    stat_result end = lstat_of(cb.watch);
    EXPECT_EQ(end.mode, c.mode);
    EXPECT_EQ(end.uid, c.owner == keep_uid ? 0 : c.owner);
    EXPECT_EQ(end.gid, c.group == keep_gid ? 0 : c.group);
  }
  // The ancestor was made by the callback alone.
  EXPECT_EQ(lstat_of(dir / "x").uid, 0u);
  EXPECT_EQ(lstat_of(dir / "x").mode, 0755u);
}

TEST_F(MakeDirectoryPathTest, ExistingDirectoryGetsOwnerAndMode) {
  ASSERT_EQ(mkdir("d", 0700), 0);
  ASSERT_EQ(chmod("d", 02775), 0);
  // The set-group-ID bit is outside these mode bits and stays.
  EXPECT_TRUE(make("d", 0755, 01777));
  EXPECT_EQ(lstat_of(dir / "d").mode, 02755u);
  // With every bit of interest it goes.
  EXPECT_TRUE(make("d", 0755, 07777));
  EXPECT_EQ(lstat_of(dir / "d").mode, 0755u);
  EXPECT_TRUE(cb.announced.empty());

  // A symbolic link to an existing directory is followed.
  ASSERT_EQ(mkdir("target", 0700), 0);
  ASSERT_EQ(symlink("target", "link"), 0);
  EXPECT_TRUE(make("link", 0711, 07777));
  EXPECT_EQ(lstat_of(dir / "target").mode, 0711u);

  if (testing::running_as_root()) {
    EXPECT_TRUE(make("d", 0750, 07777, testing::nobody_uid, testing::nobody_gid));
    stat_result st = lstat_of(dir / "d");
    EXPECT_EQ(st.uid, testing::nobody_uid);
    EXPECT_EQ(st.gid, testing::nobody_gid);
    EXPECT_EQ(st.mode, 0750u);
  }
  if (!testing::running_as_root())
    GTEST_SKIP() << testing::needs_root_reason("for the part with another owner");
}

TEST_F(MakeDirectoryPathTest, PreserveExistingLeavesItAlone) {
  ASSERT_EQ(mkdir("d", 0700), 0);
  ASSERT_EQ(mkdir("d/e", 0700), 0);
  EXPECT_TRUE(make("d/e", 0755, 07777, keep_uid, keep_gid, true));
  EXPECT_EQ(lstat_of(dir / "d/e").mode, 0700u);
  EXPECT_TRUE(cb.announced.empty());
  if (testing::running_as_root()) {
    EXPECT_TRUE(make("d/e", 0755, 07777, testing::nobody_uid, keep_gid, true));
    EXPECT_EQ(lstat_of(dir / "d/e").uid, 0u);
  }
  if (!testing::running_as_root())
    GTEST_SKIP() << testing::needs_root_reason("for the part with another owner");
}

// Every diagnostic, byte for byte.
TEST_F(MakeDirectoryPathTest, Diagnostics) {
  testing::write_file(dir / "file", "");
  ASSERT_EQ(mkdir("d", 0700), 0);
  ASSERT_EQ(symlink("loop", "loop"), 0);
  struct diag_case {
    const char *name;
    bool preserve;
    bool no_ancestors;
    std::string err;
  } cases[] = {
      {"file", false, false, "cannot create directory 'file': File exists"},
      {"file", false, true, "cannot create directory 'file': File exists"},
      {"file", true, false, "cannot create directory 'file': File exists"},
      // The name is cut at the ancestor that failed.
      {"file/x/y", false, false, "cannot create directory 'file': Not a directory"},
      {"d/missing/y", false, true, "cannot create directory 'd/missing/y': No such file or directory"},
      {"d/missing/y", true, true, "cannot create directory 'd/missing/y': No such file or directory"},
      {"loop", true, false, "cannot stat 'loop': Too many levels of symbolic links"},
      // Without an ancestor callback an existing directory is not looked at.
      {"d", true, true, "cannot create directory 'd': File exists"},
      // Names are quoted for messages.
      {"it's", true, false, "cannot create directory 'it\\'s': File exists"},
  };
  testing::write_file(dir / "it's", "");
  for (const diag_case &c : cases) {
    SCOPED_TRACE(c.name);
    testing::run_result r = make_in_child(c.name, 0755, 07777, keep_uid, keep_gid, c.preserve,
                                          c.no_ancestors);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, testing::program_prefix() + c.err + "\n");
  }
}

// In a UTF-8 locale the name is between the locale's quotation marks.
TEST_F(MakeDirectoryPathTest, DiagnosticQuotingInUtf8Locale) {
  testing::write_file(dir / "file", "");
  testing::run_result r = testing::run_function([&] {
    if (!setlocale(LC_ALL, "C.UTF-8"))
      return 77;
    return make("file", 0755, 07777) ? 0 : 1;
  });
  if (r.status == 77)
    GTEST_SKIP() << "no C.UTF-8 locale";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, testing::program_prefix() + "cannot create directory \u2018file\u2019: File exists\n");
}

// Relative names mean nothing once the start is lost; absolute ones still
// work.
TEST_F(MakeDirectoryPathTest, LostStartRefusesRelativeNames) {
  testing::run_result r = testing::run_function([&] {
    wd.state = wd_error;
    wd.val.error_code = EMFILE;
    std::string rel = "rel", abs = dir / "abs";
    bool rel_ok = make_directory_path(rel.data(), &wd, make_ancestor, &cb, 0755, announce, 07777,
                                      keep_uid, keep_gid, false);
    bool abs_ok = make_directory_path(abs.data(), &wd, make_ancestor, &cb, 0755, announce, 07777,
                                      keep_uid, keep_gid, false);
    return !rel_ok && abs_ok
               ? 0
               : testing::child_failure("the relative name was made or the absolute one was not");
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, testing::program_prefix() + "cannot create directory 'rel': Too many open files\n");
  EXPECT_FALSE(lstat_of(dir / "rel").ok);
  EXPECT_TRUE(lstat_of(dir / "abs").ok);
}

// A new directory swapped for a symbolic link before its fix-up: the link is
// not followed and the directory it points to stays as it was.
TEST_F(MakeDirectoryPathTest, LinkPlantedAfterMkdirIsNotFollowed) {
  ASSERT_EQ(mkdir("outside", 0755), 0);
  cb.after_announce = [](callbacks *) {
    if (rename("new", "new.moved") == 0)
      symlink("../outside", "new");
  };
  testing::run_result r = make_in_child("sub/new", 01777, 07777);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, testing::program_prefix() + "cannot change permissions of 'sub/new': Not a directory\n");
  EXPECT_EQ(lstat_of(dir / "outside").mode, 0755u);

  // A trailing slash on the name does not make the link followed.
  r = make_in_child("slash/new//", 01777, 07777);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            testing::program_prefix() + "cannot change permissions of 'slash/new//': Not a directory\n");
  EXPECT_EQ(lstat_of(dir / "outside").mode, 0755u);
  EXPECT_EQ(lstat_of(dir / "slash/new.moved").mode, 01755u);

  if (!testing::running_as_root())
    GTEST_SKIP() << testing::needs_root_reason("for the part with another owner");
  r = make_in_child("sub2/new", 0755, 07777, testing::nobody_uid, testing::nobody_gid);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, testing::program_prefix() +
                       "cannot change owner and permissions of 'sub2/new': Not a "
                       "directory\n");
  stat_result outside = lstat_of(dir / "outside");
  EXPECT_EQ(outside.mode, 0755u);
  EXPECT_EQ(outside.uid, 0u);
  EXPECT_EQ(outside.gid, 0u);
  // The directory that was made keeps its private creation mode, and the
  // link in its place is not given the new owner either.
  EXPECT_EQ(lstat_of(dir / "sub2/new.moved").mode, 0700u);
  EXPECT_EQ(lstat_of(dir / "sub2/new").uid, 0u);

  r = make_in_child("slash2/new/", 0755, 07777, testing::nobody_uid, testing::nobody_gid);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, testing::program_prefix() +
                       "cannot change owner and permissions of 'slash2/new/': Not a "
                       "directory\n");
  outside = lstat_of(dir / "outside");
  EXPECT_EQ(outside.mode, 0755u);
  EXPECT_EQ(outside.uid, 0u);
  EXPECT_EQ(outside.gid, 0u);
}

TEST_F(MakeDirectoryPathTest, SetDirOwnerMode) {
  ASSERT_EQ(mkdir("d", 0700), 0);
  ASSERT_EQ(chmod("d", 02750), 0);
  testing::write_file(dir / "f", "");

  // Bits outside the mode bits are kept; the descriptor is closed.
  int fd = open("d", O_PATH | O_DIRECTORY);
  ASSERT_GT(fd, 2);
  EXPECT_EQ(set_dir_owner_mode(fd, "d", static_cast<mode_t>(-1), keep_uid, keep_gid, 0705, 0777),
            0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(lstat_of(dir / "d").mode, 02705u);

  // By name.
  EXPECT_EQ(set_dir_owner_mode(-1, "d", 0700, keep_uid, keep_gid, 0711, 07777), 0);
  EXPECT_EQ(lstat_of(dir / "d").mode, 0711u);

  // Not a directory: ENOTDIR, and the descriptor is still closed.
  fd = open("f", O_PATH);
  ASSERT_GT(fd, 2);
  EXPECT_EQ(set_dir_owner_mode(fd, "f", static_cast<mode_t>(-1), keep_uid, keep_gid, 0755, 07777),
            -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(set_dir_owner_mode(-1, "f", static_cast<mode_t>(-1), keep_uid, keep_gid, 0755, 07777),
            -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(lstat_of(dir / "f").mode, 0644u);

  // A just-created directory reached through a link is not changed by name:
  // the link is what stands there now, and it is no directory.
  ASSERT_EQ(symlink("d", "link"), 0);
  EXPECT_EQ(set_dir_owner_mode(-1, "link", 0700, keep_uid, keep_gid, 0700, 07777), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(lstat_of(dir / "d").mode, 0711u);
}

// A name that no longer holds the directory just made is examined without
// following it: a link to a directory that already looks as wanted is no
// success, nor does an owner change land on the link. An existing directory
// (creation mode -1) may still be reached through a link.
TEST_F(MakeDirectoryPathTest, SetDirOwnerModeByNameLooksAtTheNameItself) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(symlink("d", "link"), 0);
  errno = 0;
  EXPECT_EQ(set_dir_owner_mode(-1, "link", 0700, keep_uid, keep_gid, 0755, 07777), -1);
  EXPECT_EQ(errno, ENOTDIR);
  if (testing::running_as_root()) {
    stat_result before = lstat_of(dir / "link");
    errno = 0;
    EXPECT_EQ(set_dir_owner_mode(-1, "link", 0700, testing::nobody_uid, keep_gid, 0755, 07777),
              -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(lstat_of(dir / "link").uid, before.uid);
    EXPECT_EQ(lstat_of(dir / "d").uid, before.uid);
  }
  EXPECT_EQ(set_dir_owner_mode(-1, "link", static_cast<mode_t>(-1), keep_uid, keep_gid, 0705,
                               07777),
            0);
  EXPECT_EQ(lstat_of(dir / "d").mode, 0705u);
  if (!testing::running_as_root())
    GTEST_SKIP() << testing::needs_root_reason("for the part with another owner");
}

// Without /proc the descriptor's directory is still changed, through "."
// relative to it.
TEST_F(MakeDirectoryPathTest, FixUpWithoutProc) {
  SKIP_UNLESS_ROOT();
  testing::run_result r = testing::run_function([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      return 77;
    if (access("/proc/self/fd", F_OK) == 0)
      return testing::child_failure("/proc is still there under the tmpfs");
    return make("noproc", 01777, 07777, testing::nobody_uid, keep_gid) ? 0 : 1;
  });
  if (r.status == 77)
    GTEST_SKIP() << "cannot hide /proc here";
  EXPECT_EQ(r.status, 0) << r.err;
  stat_result st = lstat_of(dir / "noproc");
  EXPECT_EQ(st.mode, 01777u);
  EXPECT_EQ(st.uid, testing::nobody_uid);
}

// The operands of one run, with the start unopenable: the absolute operand is
// made by a child, whose failure status the parent takes over.
int make_operand(char *name, savewd *wd, void *data) {
  return make_directory_path(name, wd, make_ancestor, data, 0755, announce, 07777, keep_uid,
                             keep_gid, false)
             ? 0
             : 1;
}

TEST_F(MakeDirectoryPathTest, ChildTakesOverAbsoluteOperands) {
  SKIP_UNLESS_ROOT();
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  ASSERT_EQ(mkdir("locked", 0700), 0);
  testing::write_file(dir / "file", "");
  testing::run_options o;
  o.cwd = dir / "locked";
  o.uid = testing::nobody_uid;
  o.gid = testing::nobody_gid;

  std::string made = dir / "p/q", failing = dir / "file/r";
  testing::run_result r = testing::run_function([&] {
    char rel[] = "rel";
    char *names[] = {made.data(), failing.data(), rel};
    callbacks data;
    return savewd_apply_to_names(3, names, make_operand, &data);
  }, o);
  // The child made p/q and failed on file/r; the parent then failed on rel
  // in the directory it may not search: mkdir failed for a reason other than
  // ENOENT, and so did examining an existing directory of that name.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, testing::program_prefix() + "cannot create directory '" + dir.path() +
                       "/file': Not a directory\n" + testing::program_prefix() +
                       "cannot change permissions of 'rel': Permission denied\n");
  EXPECT_EQ(lstat_of(made).mode, 0755u);
  EXPECT_EQ(lstat_of(made).uid, testing::nobody_uid);
}

// The operands of one run with a parent kept open between them
// (parent_dir_cache): each entry is an operand and what to do to the tree
// just before it, once the operands before have been made.
struct sibling_step {
  const char *name;
  void (*before)() = nullptr;
};

struct sibling_run {
  const std::vector<sibling_step> *steps;
  size_t next = 0;
  callbacks cb;
  parent_dir_cache siblings;
  uid_t owner = keep_uid;
  gid_t group = keep_gid;
  mode_t mode = 0755;
  mode_t bits = 07777;
};

int make_sibling(char *name, savewd *wd, void *data) {
  auto *run = static_cast<sibling_run *>(data);
  if (const auto &before = (*run->steps)[run->next++].before)
    before();
  return make_directory_path(name, wd, make_ancestor, &run->cb, run->mode, announce, run->bits,
                             run->owner, run->group, false, nullptr, &run->siblings)
             ? 0
             : 1;
}

class SiblingsTest : public MakeDirectoryPathTest {
protected:
  // Empties the scratch directory for the next case.
  void clear_dir() {
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::string> entries;
    if (DIR *d = fdopendir(dup(fd))) {
      while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
          entries.push_back(e->d_name);
      closedir(d);
    }
    for (const std::string &e : entries)
      if (unlinkat(fd, e.c_str(), 0) != 0)
        testing::remove_tree_at(fd, e.c_str());
    close(fd);
  }
  // Runs the steps in a child, from the scratch directory, as one run.
  testing::run_result run_steps(const std::vector<sibling_step> &steps, sibling_run &run) {
    run.steps = &steps;
    return testing::run_function([&] {
      std::vector<std::string> texts;
      for (const sibling_step &s : steps)
        texts.push_back(s.name);
      std::vector<char *> names;
      for (std::string &t : texts)
        names.push_back(t.data());
      int status = savewd_apply_to_names(static_cast<int>(names.size()), names.data(),
                                         make_sibling, &run);
      for (const std::string &a : run.cb.announced)
        printf("%s\n", a.c_str());
      return status;
    });
  }
};

// A parent that is renamed away, removed, replaced by another directory or
// by a link between two operands: the later operand is made where its name
// leads then, as the walk would make it, never in the directory kept open.
TEST_F(SiblingsTest, ParentChangedBetweenOperands) {
  struct change_case {
    const char *why;
    void (*change)();
    const char *made;     // where x3 is to be found afterwards
    const char *missing;  // and where not
  } cases[] = {
      {"renamed, and a new directory in its place",
       [] {
         if (rename("d", "d.old") == 0)
           mkdir("d", 0755);
       }, "d/x3", "d.old/x3"},
      {"removed and made again",
       [] {
         if (rmdir("d/x1") == 0 && rmdir("d/x2") == 0 && rmdir("d") == 0)
           mkdir("d", 0755);
       },
       "d/x3", "d/x1"},
      {"a link to another directory of the same owner",
       [] {
         if (rename("d", "d.old") == 0)
           symlink("other", "d");
       }, "other/x3", "d.old/x3"},
  };
  for (const change_case &c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(mkdir("other", 0755), 0);
    std::vector<sibling_step> steps = {{"d/x1"}, {"d/x2"}, {"d/x3", c.change}, {"d/x4"}};
    sibling_run run;
    testing::run_result r = run_steps(steps, run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "d/x1\nd/x2\nd/x3\nd/x4\n");
    EXPECT_EQ(lstat_of(dir / c.made).mode, 0755u);
    EXPECT_FALSE(lstat_of(dir / c.missing).ok);
    EXPECT_TRUE(lstat_of(dir / "d/x4").ok);
    clear_dir();
  }
}

// As root a link that root does not own, swapped in between two operands, is
// not followed, not even to the very directory kept open; root's own link
// is.
TEST_F(SiblingsTest, LinkSwappedInAsRoot) {
  SKIP_UNLESS_ROOT();
  struct link_case {
    const char *why;
    uid_t link_owner;
    int status;
    std::string err;
    bool x3_made;
  } cases[] = {
      {"another user's link", testing::nobody_uid, 1,
       testing::program_prefix() + "cannot create directory 'd': Permission denied\n", false},
      {"root's link", 0, 0, "", true},
  };
  static uid_t link_owner;
  for (const link_case &c : cases) {
    SCOPED_TRACE(c.why);
    link_owner = c.link_owner;
    ASSERT_EQ(mkdir("d", 0755), 0);
    // The directory kept open moves and the link leads to it.
    std::vector<sibling_step> steps = {
        {"d/x1"},
        {"d/x2"},
        {"d/x3",
         [] {
           if (rename("d", "real") == 0 && symlink("real", "d") == 0)
             lchown("d", link_owner, link_owner == 0 ? 0 : gid_t(testing::nobody_gid));
         }},
        {"real/x4"}};
    sibling_run run;
    testing::run_result r = run_steps(steps, run);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(lstat_of(dir / "real/x3").ok, c.x3_made);
    EXPECT_EQ(lstat_of(dir / "real/x4").mode, 0755u);
    EXPECT_EQ(lstat_of(dir / "real/x2").mode, 0755u);
    clear_dir();
  }
}

// What mkdir gave a sibling is not taken for granted once the parent's
// mode has changed: a set-group-ID bit the parent passes on is taken away
// again under the full mask, and kept within a mask without it.
TEST_F(SiblingsTest, ParentModeChangedBetweenOperands) {
  struct mode_case {
    mode_t bits;
    mode_t x3_mode;
  } cases[] = {{07777, 0755}, {01777, 02755}};
  for (const mode_case &c : cases) {
    SCOPED_TRACE(c.bits);
    ASSERT_EQ(mkdir("d", 0755), 0);
    std::vector<sibling_step> steps = {
        {"d/x1"}, {"d/x2"}, {"d/x3", [] { chmod("d", 02755); }}, {"d/x4"}};
    sibling_run run;
    run.bits = c.bits;
    testing::run_result r = run_steps(steps, run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lstat_of(dir / "d/x2").mode, 0755u);
    EXPECT_EQ(lstat_of(dir / "d/x3").mode, c.x3_mode);
    EXPECT_EQ(lstat_of(dir / "d/x4").mode, c.x3_mode);
    clear_dir();
  }
}

// Siblings in a parent kept open are created as privately as any other
// directory until their final owner and mode: what the announcement sees of
// the last of them.
TEST_F(SiblingsTest, CreationWindowOfSiblings) {
  struct window_case {
    const char *why;
    uid_t owner;
    gid_t group;
    mode_t mode;
    mode_t at_announce;
  } cases[] = {
      {"sticky", keep_uid, keep_gid, 01777, 01755},
      {"set-group-ID", keep_uid, keep_gid, 02775, 0755},
      {"another owner", testing::nobody_uid, keep_gid, 0755, 0700},
      {"another group", keep_uid, testing::nobody_gid, 02775, 0700},
  };
  bool left_out = false;
  for (const window_case &c : cases) {
    if (c.owner != keep_uid || c.group != keep_gid) {
      if (!testing::running_as_root()) {
        left_out = true;
        continue;
      }
    }
    SCOPED_TRACE(c.why);
    ASSERT_EQ(mkdir("d", 0755), 0);
    std::vector<sibling_step> steps = {{"d/x1"}, {"d/x2"}, {"d/x3"}};
    sibling_run run;
    run.owner = c.owner;
    run.group = c.group;
    run.mode = c.mode;
    run.cb.watch = dir / "d/x3";
    testing::run_result r = testing::run_function([&] {
      run.steps = &steps;
      char n1[] = "d/x1", n2[] = "d/x2", n3[] = "d/x3";
      char *names[] = {n1, n2, n3};
      int status = savewd_apply_to_names(3, names, make_sibling, &run);
      if (status == 0 && run.cb.at_announce.mode != c.at_announce)
        return testing::child_failure("announced with mode %o", run.cb.at_announce.mode);
      return status;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *name : {"d/x1", "d/x2", "d/x3"}) {
      stat_result st = lstat_of(dir / name);
      EXPECT_EQ(st.mode, c.mode) << name;
      EXPECT_EQ(st.uid, c.owner == keep_uid ? geteuid() : uid_t(c.owner)) << name;
      EXPECT_EQ(st.gid, c.group == keep_gid ? getegid() : gid_t(c.group)) << name;
    }
    clear_dir();
  }
  if (left_out)
    GTEST_SKIP() << testing::needs_root_reason("for the cases with another owner or group");
}

}
}
