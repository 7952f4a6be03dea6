// copy_item driven with the option records of each mode of use, in scratch
// directories, in a child process (the engine may end the program), with
// its standard output and error compared exactly.
#include "src/copy/copy_entry.h"

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/backup_policy.h"
#include "lib/program_name.h"
#include "src/copy/copy_item.h"
#include "src/copy/copy_options.h"
#include "tests/copy/stdin_end.h"
#include "tests/support/mounted_fs.h"
#include "tests/support/options_for.h"
#include "tests/support/file_probes.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::copy_use;
using testing::options_for;

// The run every copy of a test child belongs to: a fresh one in each child
// process.
copy_run &child_run() {
  static copy_run run;
  return run;
}

// Sets up a child as install would be: program name, the map of copied
// sources.
void child_setup() {
  set_command_name("install");
  program_invocation_short_name = const_cast<char *>("install");
  create_copied_sources_map(child_run());
}

// copy_item's result as an exit status: 1 when it failed, plus 2 for
// copied_into_self and 4 for rename_done.
int copy_status(const copy_options &o, const char *source, const char *dest, int dir_fd = AT_FDCWD,
                const char *rel = nullptr) {
  bool into_self = false, renamed = false;
  bool ok = copy_item(source, dest, dir_fd, rel ? rel : dest, 0, o, child_run(), &into_self,
                      &renamed);
  fflush(stdout);
  return (ok ? 0 : 1) | (into_self ? 2 : 0) | (renamed ? 4 : 0);
}

std::string content(const std::string &name) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0)
    return "<missing>";
  return testing::read_file(name);
}

using testing::exists;
using testing::status_of;

std::string link_target(const std::string &name) {
  char buf[4096];
  ssize_t n = readlink(name.c_str(), buf, sizeof buf);
  return n < 0 ? "<not a link>" : std::string(buf, n);
}

class CopyEntry : public ::testing::Test {
protected:
  // Runs body in a child working in the scratch directory.
  testing::run_result run(const std::function<int()> &body, testing::run_options options = {}) {
    options.cwd = dir.path();
    return testing::run_function(
        [&] {
          child_setup();
          return body();
        },
        options);
  }

  testing::run_result copy(const copy_options &o, const std::string &source,
                           const std::string &dest, testing::run_options options = {}) {
    return run([&] { return copy_status(o, source.c_str(), dest.c_str()); }, options);
  }

  void expect(const testing::run_result &r, int status, const std::string &out,
              const std::string &err) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
  }

  std::string path(const std::string &name) { return dir / name; }

  testing::temp_dir dir;
};

// The entry checks come before anything is touched: the source need not
// exist, and the destination is not created.
TEST_F(CopyEntry, EntryChecksComeFirst) {
  copy_options o = options_for(copy_use::hard_links);
  o.symbolic_link = true;
  testing::run_result r = copy(o, "missing", "dest");
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(": valid_options: Assertion `!(co->hard_link && co->symbolic_link)' "
                       "failed.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("missing"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(path("dest")));
}

// ---- install's settings ----

TEST_F(CopyEntry, InstallNewAndReplacedFile) {
  testing::write_file(path("a"), "A", 0755);
  copy_options o = options_for(copy_use::install);
  o.report_actions = true;
  expect(copy(o, "a", "b"), 0, "'a' -> 'b'\n", "");
  EXPECT_EQ(content(path("b")), "A");
  EXPECT_EQ(status_of(path("b")).st_mode & 07777, 0600u);
  // An existing destination is removed before the data is written.
  testing::write_file(path("b"), "old");
  expect(copy(o, "a", "b"), 0, "removed 'b'\n'a' -> 'b'\n", "");
  EXPECT_EQ(content(path("b")), "A");
}

// Every file of a run into a directory with a default ACL loses the entries
// it inherits, the later files (whose clone is no longer tried where the
// file system cannot clone) as much as the first; also when the directory
// is the run's steady destination, whose answers the run may keep.
TEST_F(CopyEntry, InstallIntoADefaultAclDirectory) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  acl_t acl = acl_from_text("u::rwx,u:0:rwx,g::r-x,m::rwx,o::---");
  ASSERT_NE(acl, nullptr);
  int set = acl_set_file(path("d").c_str(), ACL_TYPE_DEFAULT, acl);
  acl_free(acl);
  if (set != 0)
    GTEST_SKIP() << "no ACLs on the scratch file system: " << strerror(errno);
  for (const char *name : {"a", "b", "c"})
    testing::write_file(path(name), name);
  struct {
    const char *what;
    new_file_staging staging;
    bool steady;
  } cases[] = {
      {"made under the name", STAGE_NONE, false},
      {"made unnamed", STAGE_UNNAMED, false},
      {"made unnamed in the steady directory", STAGE_UNNAMED, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bool steady = c.steady;
    testing::run_result r = run([&] {
      static copy_options o = options_for(copy_use::install);
      o.staging = c.staging;
      create_created_names(child_run());
      int fd = open("d", O_PATH | O_DIRECTORY | O_CLOEXEC);
      child_run().steady_dest_dir_fd = steady ? fd : -1;
      int failed = 0;
      for (const char *name : {"a", "b", "c"})
        failed |= copy_status(o, name, (std::string("d/") + name).c_str(), fd, name);
      return failed;
    });
    expect(r, 0, "", "");
    for (const char *name : {"a", "b", "c"}) {
      std::string dest = path(std::string("d/") + name);
      EXPECT_EQ(content(dest), name);
      EXPECT_EQ(status_of(dest).st_mode & 07777, 0600u) << name;
      EXPECT_EQ(acl_extended_file(dest.c_str()), 0) << name;
      unlink(dest.c_str());
    }
  }
}

// A source the caller opened: a regular file is copied from that very
// descriptor (even once its name leads elsewhere), with the results of
// copying by name; any other kind of file, and a failing entry, only close
// it. In every case the descriptor is the engine's to close.
TEST_F(CopyEntry, SourceOpenedByTheCaller) {
  testing::write_file(path("a"), "opened");
  testing::write_file(path("other"), "other");
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("d/taken").c_str(), 0755), 0);
  struct {
    const char *what;
    const char *source;
    const char *dest;
    const char *swap_in;  // put at the source's name once it is open
    int status;
    std::string err;
    const char *content;  // of the destination
  } cases[] = {
      {"a regular file", "a", "d/a", nullptr, 0, "", "opened"},
      {"its name replaced once open", "a", "d/b", "other", 0, "", "opened"},
      {"a directory", "sub", "d/sub", nullptr, 1, "install: omitting directory 'sub'\n",
       "<missing>"},
      {"a directory at the destination", "a", "d/taken", nullptr, 1,
       "install: cannot overwrite directory 'd/taken' with non-directory\n", nullptr},
  };
  copy_options o = options_for(copy_use::install);
  o.staging = STAGE_UNNAMED;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testing::run_result r = run([&] {
      int fd = open(c.source, O_RDONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0)
        return testing::child_failure("open: %s", strerror(errno));
      if (c.swap_in && rename(c.swap_in, c.source) != 0)
        return testing::child_failure("rename: %s", strerror(errno));
      bool into_self = false;
      bool ok = copy_item(c.source, c.dest, AT_FDCWD, c.dest, 0, o, child_run(), &into_self,
                          nullptr, fd);
      if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
        return testing::child_failure("the descriptor was left open");
      return ok ? 0 : 1;
    });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.content) {
      EXPECT_EQ(content(path(c.dest)), c.content);
    }
    if (c.swap_in) {
      ASSERT_EQ(rename(path("a").c_str(), path(c.swap_in).c_str()), 0);
    }
    testing::write_file(path("a"), "opened");
  }
}

TEST_F(CopyEntry, SameFileByTwoNames) {
  testing::write_file(path("a"), "A");
  copy_options o = options_for(copy_use::install);
  expect(copy(o, "a", "a"), 1, "", "install: 'a' and 'a' are the same file\n");
  expect(copy(o, "a", "./a"), 1, "", "install: 'a' and './a' are the same file\n");
  o.backup_type = numbered_backups;
  expect(copy(o, "a", "a"), 1, "", "install: 'a' and 'a' are the same file\n");
  EXPECT_EQ(content(path("a")), "A");
  EXPECT_FALSE(exists(path("a.~1~")));
}

// The destination is another hard link of the source: it is removed and
// made afresh, and the source keeps its data.
TEST_F(CopyEntry, AnotherHardLinkOfTheSource) {
  testing::write_file(path("a"), "A");
  ASSERT_EQ(link(path("a").c_str(), path("h").c_str()), 0);
  copy_options o = options_for(copy_use::install);
  o.report_actions = true;
  expect(copy(o, "a", "h"), 0, "removed 'h'\n'a' -> 'h'\n", "");
  EXPECT_EQ(content(path("a")), "A");
  EXPECT_EQ(content(path("h")), "A");
  EXPECT_EQ(status_of(path("a")).st_nlink, 1u);
  EXPECT_NE(status_of(path("a")).st_ino, status_of(path("h")).st_ino);
}

TEST_F(CopyEntry, BackupsAreAnnounced) {
  testing::write_file(path("a"), "A");
  testing::write_file(path("b"), "old");
  copy_options o = options_for(copy_use::install);
  o.report_actions = true;
  o.backup_type = suffixed_backups;
  expect(copy(o, "a", "b"), 0, "'a' -> 'b' (backup: 'b~')\n", "");
  EXPECT_EQ(content(path("b~")), "old");
  EXPECT_EQ(content(path("b")), "A");

  // Numbered backups count past the highest existing one by length first.
  testing::write_file(path("f"), "f0");
  testing::write_file(path("f.~9~"), "f9");
  o.backup_type = numbered_backups;
  expect(copy(o, "a", "f"), 0, "'a' -> 'f' (backup: 'f.~10~')\n", "");
  EXPECT_EQ(content(path("f.~10~")), "f0");
  EXPECT_EQ(content(path("f.~9~")), "f9");
}

// The backup's name is shown as the user named the destination, whether the
// name relative to the directory descriptor carries the directory part or
// not.
TEST_F(CopyEntry, BackupNameAsTheUserNamedTheDestination) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  testing::write_file(path("a"), "A");
  copy_options o = options_for(copy_use::install);
  o.report_actions = true;
  o.backup_type = suffixed_backups;
  for (bool relative_to_sub : {false, true}) {
    testing::write_file(path("sub/f"), "old");
    unlink(path("sub/f~").c_str());
    testing::run_result r = run([&] {
      int fd = relative_to_sub ? open("sub", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
      return copy_status(o, "a", "sub/f", fd, relative_to_sub ? "f" : "sub/f");
    });
    expect(r, 0, "'a' -> 'sub/f' (backup: 'sub/f~')\n", "");
    EXPECT_EQ(content(path("sub/f~")), "old") << relative_to_sub;
    EXPECT_EQ(content(path("sub/f")), "A");
  }
}

TEST_F(CopyEntry, BackupThatWouldDestroyTheSource) {
  testing::write_file(path("f"), "new");
  testing::write_file(path("f~"), "old");
  copy_options o = options_for(copy_use::install);
  for (backup_type type : {suffixed_backups, follow_existing_backups}) {
    o.backup_type = type;
    expect(copy(o, "f~", "f"), 1, "",
           "install: backing up 'f' might destroy source;  'f~' not copied\n");
    EXPECT_EQ(content(path("f")), "new");
    EXPECT_EQ(content(path("f~")), "old");
  }
  copy_options m = options_for(copy_use::move);
  m.backup_type = suffixed_backups;
  expect(copy(m, "f~", "f"), 1, "",
         "install: backing up 'f' might destroy source;  'f~' not moved\n");
  EXPECT_EQ(content(path("f")), "new");
  // Numbered backups never take the source's name.
  o.backup_type = numbered_backups;
  expect(copy(o, "f~", "f"), 0, "", "");
  EXPECT_EQ(content(path("f")), "old");
  EXPECT_EQ(content(path("f.~1~")), "new");
}

TEST_F(CopyEntry, TwoOperandsWithTheSameLastComponent) {
  ASSERT_EQ(mkdir(path("d1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("d2").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  testing::write_file(path("d1/x"), "1");
  testing::write_file(path("d2/x"), "2");
  for (backup_type type : {disabled_backups, numbered_backups}) {
    testing::run_result r = run([&] {
      // The run's tables live as long as the process, like install's record.
      static copy_options o = options_for(copy_use::install);
      o.report_actions = true;
      o.backup_type = type;
      create_created_names(child_run());
      int fd = open("dir", O_PATH | O_DIRECTORY | O_CLOEXEC);
      int first = copy_status(o, "d1/x", "dir/x", fd, "x");
      int second = copy_status(o, "d2/x", "dir/x", fd, "x");
      return first * 8 + second;
    });
    if (type == disabled_backups) {
      expect(r, 1, "'d1/x' -> 'dir/x'\n",
             "install: will not overwrite just-created 'dir/x' with 'd2/x'\n");
      EXPECT_EQ(content(path("dir/x")), "1");
    } else {
      // A numbered backup of the first copy is made instead.
      expect(r, 0, "'d1/x' -> 'dir/x'\n'd2/x' -> 'dir/x' (backup: 'dir/x.~1~')\n", "");
      EXPECT_EQ(content(path("dir/x")), "2");
      EXPECT_EQ(content(path("dir/x.~1~")), "1");
    }
    unlink(path("dir/x").c_str());
  }
}

TEST_F(CopyEntry, KindClashesAndRefusedSources) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  testing::write_file(path("a"), "A");
  ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
  copy_options install = options_for(copy_use::install);
  expect(copy(install, "a", "d"), 1, "",
         "install: cannot overwrite directory 'd' with non-directory\n");
  expect(copy(install, "dangling", "x"), 1, "",
         "install: cannot stat 'dangling': No such file or directory\n");
  expect(copy(install, "d", "x"), 1, "", "install: omitting directory 'd'\n");
  copy_options flat = options_for(copy_use::tree_copy);
  flat.descend = false;
  expect(copy(flat, "d", "x"), 1, "", "install: -r not specified; omitting directory 'd'\n");
  copy_options tree = options_for(copy_use::tree_copy);
  expect(copy(tree, "d", "a"), 1, "",
         "install: cannot overwrite non-directory 'a' with directory 'd'\n");
  EXPECT_FALSE(exists(path("x")));
}

TEST_F(CopyEntry, SourceNamedTwice) {
  testing::write_file(path("a"), "A");
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  testing::run_result r = run([&] {
    static copy_options o = options_for(copy_use::install);
    create_seen_sources(child_run());
    int first = copy_status(o, "a", "out/a");
    return first * 8 + copy_status(o, "a", "out/a");
  });
  expect(r, 0, "", "install: warning: source file 'a' specified more than once\n");

  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  r = run([&] {
    copy_options o = options_for(copy_use::tree_copy);
    int first = copy_status(o, "d", "out/d");
    return first * 8 + copy_status(o, "d", "out/d");
  });
  expect(r, 0, "", "install: warning: source directory 'd' specified more than once\n");

  // The members of a copied directory are not operands: naming one of them
  // afterwards is its first mention.
  testing::write_file(path("d/m"), "M");
  r = run([&] {
    copy_options o = options_for(copy_use::tree_copy);
    create_seen_sources(child_run());
    int first = copy_status(o, "d", "out/e");
    return first * 8 + copy_status(o, "d/m", "out/m");
  });
  expect(r, 0, "", "");
  EXPECT_EQ(content(path("out/e/m")), "M");
  EXPECT_EQ(content(path("out/m")), "M");
}

// A directory already copied under another name: without following links
// the second copy would have to be a hard link to a directory, which is
// refused; an operand followed under FOLLOW_ARGS is copied again.
TEST_F(CopyEntry, DirectoryCopiedTwiceUnderAnotherName) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  testing::write_file(path("d/f"), "F");
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  for (follow_mode follow : {FOLLOW_NEVER, FOLLOW_ARGS}) {
    testing::run_result r = run([&] {
      copy_options o = options_for(copy_use::tree_copy);
      o.follow_mode = follow;
      int first = copy_status(o, "d", "out/d");
      return first * 8 + copy_status(o, "d", "out/e");
    });
    if (follow == FOLLOW_NEVER) {
      expect(r, 1, "", "install: will not create hard link 'out/e' to directory 'out/d'\n");
      EXPECT_FALSE(exists(path("out/e")));
    } else {
      expect(r, 0, "", "");
      EXPECT_EQ(content(path("out/e/f")), "F");
    }
    EXPECT_EQ(content(path("out/d/f")), "F");
  }
  // The earlier name is shown as the user names the destination also when
  // the names are relative to an open directory.
  ASSERT_EQ(mkdir(path("out/x").c_str(), 0755), 0);
  testing::run_result r = run([&] {
    copy_options o = options_for(copy_use::tree_copy);
    int fd = open("out", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int first = copy_status(o, "d", "out/d", fd, "d");
    return first * 8 + copy_status(o, "d", "out/x/e", fd, "x/e");
  });
  expect(r, 1, "", "install: will not create hard link 'out/x/e' to directory 'out/d'\n");
}

TEST_F(CopyEntry, JustCreatedSymbolicLink) {
  testing::write_file(path("g"), "G");
  testing::write_file(path("a"), "A");
  testing::run_result r = run([&] {
    static copy_options links = options_for(copy_use::symbolic_links);
    create_created_names(child_run());
    if (copy_status(links, "g", "l") != 0)
      return testing::child_failure("making the link g -> l failed");
    copy_options o = options_for(copy_use::tree_copy);
    return copy_status(o, "a", "l");
  });
  expect(r, 1, "", "install: will not copy 'a' through just-created symlink 'l'\n");
  EXPECT_EQ(content(path("g")), "G");
  EXPECT_EQ(link_target(path("l")), "g");
}

// A dangling link made earlier in the run: following it finds nothing, yet
// the name is there and the copy through it is refused all the same.
TEST_F(CopyEntry, JustCreatedDanglingSymbolicLink) {
  testing::write_file(path("g"), "G");
  testing::write_file(path("a"), "A");
  testing::run_result r = run([&] {
    static copy_options links = options_for(copy_use::symbolic_links);
    create_created_names(child_run());
    if (copy_status(links, "g", "l") != 0 || unlink("g") != 0)
      return testing::child_failure("making the link g -> l or removing g failed");
    copy_options o = options_for(copy_use::tree_copy);
    return copy_status(o, "a", "l");
  });
  expect(r, 1, "", "install: will not copy 'a' through just-created symlink 'l'\n");
  EXPECT_FALSE(exists(path("g")));
  EXPECT_EQ(link_target(path("l")), "g");
}

// A file written through a dangling link that was there before the run:
// the name recorded as created is the link, so a second copy to the same
// name is refused as a copy through the link, not as an overwrite of the
// file behind it.
TEST_F(CopyEntry, NameWrittenThroughDanglingLinkIsRecordedAsTheLink) {
  testing::write_file(path("a"), "A");
  testing::write_file(path("b"), "B");
  ASSERT_EQ(symlink("t", path("l").c_str()), 0);
  testing::run_result r = run([&] {
    static copy_options o = options_for(copy_use::tree_copy);
    o.write_through_dangling = true;
    create_created_names(child_run());
    int first = copy_status(o, "a", "l");
    return first * 8 + copy_status(o, "b", "l");
  });
  expect(r, 1, "", "install: will not copy 'b' through just-created symlink 'l'\n");
  EXPECT_EQ(content(path("t")), "A");
  EXPECT_EQ(link_target(path("l")), "t");
}

// ---- a failure after the backup puts the backup back ----

TEST_F(CopyEntry, FullDiskPutsTheBackupBack) {
  MOUNT_OR_SKIP(fs, testing::fs_type::tmpfs, 1 << 20);
  std::string big(2 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++)
    big[i] = static_cast<char>('a' + i * 7 % 26);
  testing::write_file(path("big"), big);
  std::string old = "the old destination\n";
  testing::write_file(*fs / "f", old);
  std::string dest = *fs / "f";
  copy_options o = options_for(copy_use::install);
  o.report_actions = true;
  o.backup_type = suffixed_backups;
  testing::run_result r = copy(o, "big", dest);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "'big' -> '" + dest + "' (backup: '" + dest + "~')\n'" + dest + "~' -> '" +
                       dest + "' (unbackup)\n");
  EXPECT_EQ(r.err, "install: error writing '" + dest + "': No space left on device\n");
  EXPECT_EQ(content(dest), old);
  EXPECT_FALSE(exists(dest + "~"));
}

TEST_F(CopyEntry, UnreadableSourcePutsTheBackupBack) {
  SKIP_UNLESS_ROOT("to drop to an unprivileged user");
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  testing::write_file(path("secret"), "S", 0600);
  testing::write_file(path("f"), "old", 0644);
  ASSERT_EQ(chown(path("f").c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  copy_options o = options_for(copy_use::install);
  o.report_actions = true;
  o.backup_type = numbered_backups;
  testing::run_options as_nobody;
  as_nobody.uid = testing::nobody_uid;
  as_nobody.gid = testing::nobody_gid;
  expect(copy(o, "secret", "f", as_nobody), 1,
         "'secret' -> 'f' (backup: 'f.~1~')\n'f.~1~' -> 'f' (unbackup)\n",
         "install: cannot open 'secret' for reading: Permission denied\n");
  EXPECT_EQ(content(path("f")), "old");
  EXPECT_FALSE(exists(path("f.~1~")));
}

// A security context that cannot be had refuses the creation; the backup
// already made goes back (without the context restore, which would end the
// program).
TEST_F(CopyEntry, RefusedCreationContextPutsTheBackupBack) {
  testing::write_file(path("a"), "A");
  testing::write_file(path("b"), "old");
  copy_options o = options_for(copy_use::tree_copy);
  o.keep_context = true;
  o.strict_keep_context = true;
  o.backup_type = suffixed_backups;
  o.report_actions = true;
  expect(copy(o, "a", "b"), 1, "'a' -> 'b' (backup: 'b~')\n'b~' -> 'b' (unbackup)\n",
         "install: failed to get security context of 'a': Operation not supported\n");
  EXPECT_EQ(content(path("b")), "old");
  EXPECT_FALSE(exists(path("b~")));
}

// The backup put back is named as the user named the destination, whether
// the relative name carries the directory part or not.
TEST_F(CopyEntry, PutBackBackupNamedAsTheUserNamedTheDestination) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  testing::write_file(path("a"), "A");
  copy_options o = options_for(copy_use::tree_copy);
  o.keep_context = true;
  o.strict_keep_context = true;
  o.backup_type = suffixed_backups;
  o.report_actions = true;
  for (bool relative_to_sub : {false, true}) {
    testing::write_file(path("sub/f"), "old");
    testing::run_result r = run([&] {
      int fd = relative_to_sub ? open("sub", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
      return copy_status(o, "a", "sub/f", fd, relative_to_sub ? "f" : "sub/f");
    });
    expect(r, 1, "'a' -> 'sub/f' (backup: 'sub/f~')\n'sub/f~' -> 'sub/f' (unbackup)\n",
           "install: failed to get security context of 'a': Operation not supported\n");
    EXPECT_EQ(content(path("sub/f")), "old") << relative_to_sub;
    EXPECT_FALSE(exists(path("sub/f~"))) << relative_to_sub;
  }
}

// A child that asks before replacing: the parent acts while the question
// waits for its answer, then answers.
struct interactive_result {
  int status;
  std::string out, err;
};

interactive_result run_answering(const std::string &cwd, const std::function<int()> &body,
                                 const std::function<void()> &while_asked,
                                 const std::string &answer) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    return {-1, "", "pipe failed"};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    testing::close_inherited_descriptors();
    if (chdir(cwd.c_str()) != 0)
      _exit(126);
    child_setup();
    exit(body());
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  interactive_result result = {-1, "", ""};
  char buf[4096];
  // Each read waits until the child's time is up at most; a child that
  // neither asks nor ends by then is killed, which ends its outputs.
  auto end = std::chrono::steady_clock::now() + testing::default_time_limit;
  bool killed = false;
  auto read_some = [&](int fd) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd readable = {fd, POLLIN, 0};
    bool late = left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0;
    if (late && !killed) {
      kill(pid, SIGKILL);
      killed = true;
      ADD_FAILURE() << "the answering child (pid " << pid << ") was still running after "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(
                           testing::default_time_limit).count()
                    << " ms: killed";
    }
    return read(fd, buf, sizeof buf);
  };
  // Wait for the question (it ends in "? ").
  while (result.err.size() < 2 || result.err.compare(result.err.size() - 2, 2, "? ") != 0) {
    ssize_t n = read_some(err[0]);
    if (n <= 0)
      break;
    result.err.append(buf, n);
  }
  while_asked();
  if (write(in[1], answer.data(), answer.size()) < 0)
    result.err += "<answer not written>";
  close(in[1]);
  for (int fd : {err[0], out[0]}) {
    std::string &sink = fd == err[0] ? result.err : result.out;
    ssize_t n;
    while ((n = read_some(fd)) > 0)
      sink.append(buf, n);
    close(fd);
  }
  result.status = testing::wait_for_child(pid, "the answering child");
  return result;
}

// The source vanishes, or is replaced, after its status was taken and
// before it is opened: the backup already made goes back.
TEST_F(CopyEntry, SourceChangedWhileAskedPutsTheBackupBack) {
  struct change_case {
    const char *what;
    std::function<void(const std::string &)> change;
    const char *message;
  };
  const change_case cases[] = {
      {"vanished", [](const std::string &s) { unlink(s.c_str()); },
       "install: cannot open 's' for reading: No such file or directory\n"},
      {"replaced",
       [](const std::string &s) {
         testing::write_file(s + ".new", "other");
         rename((s + ".new").c_str(), s.c_str());
       },
       "install: skipping file 's', as it was replaced while being copied\n"},
  };
  for (const change_case &c : cases) {
    testing::write_file(path("s"), "S");
    testing::write_file(path("f"), "old");
    copy_options o = options_for(copy_use::tree_copy);
    o.overwrite_policy = OVERWRITE_ASK;
    o.backup_type = suffixed_backups;
    o.report_actions = true;
    std::string source = path("s");
    interactive_result r = run_answering(
        dir.path(), [&] { return copy_status(o, "s", "f"); }, [&] { c.change(source); }, "y\n");
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "'s' -> 'f' (backup: 'f~')\n'f~' -> 'f' (unbackup)\n") << c.what;
    EXPECT_EQ(r.err, std::string("install: overwrite 'f'? ") + c.message) << c.what;
    EXPECT_EQ(content(path("f")), "old") << c.what;
    EXPECT_FALSE(exists(path("f~"))) << c.what;
  }
}

// ---- questions ----

TEST_F(CopyEntry, AnswersToTheOverwriteQuestion) {
  struct answer_case {
    const char *answer;
    bool replaced;
  };
  const answer_case cases[] = {{"y\n", true}, {"yes\n", true}, {"Y", true},
                               {"n\n", false}, {"", false},    {"maybe\n", false}};
  testing::write_file(path("a"), "A");
  for (const answer_case &c : cases) {
    testing::write_file(path("b"), "old");
    copy_options o = options_for(copy_use::tree_copy);
    o.overwrite_policy = OVERWRITE_ASK;
    testing::run_options options;
    options.stdin_data = c.answer;
    expect(copy(o, "a", "b", options), c.replaced ? 0 : 1, "", "install: overwrite 'b'? ");
    EXPECT_EQ(content(path("b")), c.replaced ? "A" : "old") << c.answer;
  }
  // Declined under report_debug.
  copy_options o = options_for(copy_use::tree_copy);
  o.overwrite_policy = OVERWRITE_ASK;
  o.report_debug = true;
  expect(copy(o, "a", "b"), 1, "skipped 'b'\n", "install: overwrite 'b'? ");
}

TEST_F(CopyEntry, PoliciesThatKeepTheDestination) {
  testing::write_file(path("a"), "A");
  testing::write_file(path("b"), "old");
  copy_options o = options_for(copy_use::tree_copy);
  o.overwrite_policy = OVERWRITE_SKIP;
  expect(copy(o, "a", "b"), 0, "", "");
  o.overwrite_policy = OVERWRITE_REFUSE;
  expect(copy(o, "a", "b"), 1, "", "install: not replacing 'b'\n");
  o.overwrite_policy = OVERWRITE_SKIP;
  o.report_debug = true;
  expect(copy(o, "a", "b"), 0, "skipped 'b'\n", "");
  EXPECT_EQ(content(path("b")), "old");
}

TEST_F(CopyEntry, OnlyIfNewer) {
  testing::write_file(path("a"), "A");
  testing::write_file(path("b"), "old");
  struct timespec older[2] = {{1000, 0}, {1000, 0}}, newer[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("a").c_str(), older, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, path("b").c_str(), newer, 0), 0);
  // A destination left in place is reported as done (rename_done), so that
  // a moving caller keeps the source.
  copy_options o = options_for(copy_use::tree_copy);
  o.only_if_newer = true;
  o.report_debug = true;
  expect(copy(o, "a", "b"), 4, "skipped 'b'\n", "");
  o.overwrite_policy = OVERWRITE_REFUSE;
  o.report_debug = false;
  expect(copy(o, "a", "b"), 4, "", "install: not replacing 'b'\n");
  EXPECT_EQ(content(path("b")), "old");
  // The same time counts as not older either.
  ASSERT_EQ(utimensat(AT_FDCWD, path("b").c_str(), older, 0), 0);
  o.overwrite_policy = OVERWRITE_UNSET;
  expect(copy(o, "a", "b"), 4, "", "");
  EXPECT_EQ(content(path("b")), "old");
  ASSERT_EQ(utimensat(AT_FDCWD, path("a").c_str(), newer, 0), 0);
  expect(copy(o, "a", "b"), 0, "", "");
  EXPECT_EQ(content(path("b")), "A");
}

// ---- moving ----

// A destination left in place under only_if_newer is remembered as the
// source's copy; a second destination of the same source, also left in
// place, becomes a hard link of the first.
TEST_F(CopyEntry, OnlyIfNewerLinksASecondDestinationToTheFirst) {
  testing::write_file(path("a"), "A");
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  testing::write_file(path("out/x"), "x");
  testing::write_file(path("out/y"), "y");
  struct timespec older[2] = {{1000, 0}, {1000, 0}}, newer[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("a").c_str(), older, 0), 0);
  for (const char *name : {"out/x", "out/y"})
    ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), newer, 0), 0);
  testing::run_result r = run([&] {
    copy_options o = options_for(copy_use::tree_copy);
    o.only_if_newer = true;
    o.report_actions = true;
    o.report_debug = true;
    int fd = open("out", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int first = copy_status(o, "a", "out/x", fd, "x");
    return first * 8 + copy_status(o, "a", "out/y", fd, "y");
  });
  expect(r, 8 * 4 + 4, "skipped 'out/x'\nremoved 'out/y'\nskipped 'out/y'\n", "");
  EXPECT_EQ(status_of(path("out/y")).st_ino, status_of(path("out/x")).st_ino);
  EXPECT_EQ(content(path("out/x")), "x");
  EXPECT_NE(status_of(path("out/x")).st_ino, status_of(path("a")).st_ino);
}

TEST_F(CopyEntry, MoveByRename) {
  testing::write_file(path("a"), "A");
  copy_options o = options_for(copy_use::move);
  o.report_actions = true;
  expect(copy(o, "a", "b"), 4, "renamed 'a' -> 'b'\n", "");
  EXPECT_FALSE(exists(path("a")));
  EXPECT_EQ(content(path("b")), "A");
  // Onto an existing name, with a backup of it.
  testing::write_file(path("a"), "A2");
  o.backup_type = suffixed_backups;
  expect(copy(o, "a", "b"), 4, "renamed 'a' -> 'b' (backup: 'b~')\n", "");
  EXPECT_EQ(content(path("b")), "A2");
  EXPECT_EQ(content(path("b~")), "A");
  // With a backup, a move may replace a directory by a file.
  ASSERT_EQ(mkdir(path("dd").c_str(), 0755), 0);
  testing::write_file(path("dd/inside"), "I");
  expect(copy(o, "b", "dd"), 4, "renamed 'b' -> 'dd' (backup: 'dd~')\n", "");
  EXPECT_EQ(content(path("dd")), "A2");
  EXPECT_EQ(content(path("dd~/inside")), "I");
  o.backup_type = disabled_backups;
  ASSERT_EQ(mkdir(path("de").c_str(), 0755), 0);
  expect(copy(o, "dd", "de"), 1, "",
         "install: cannot overwrite directory 'de' with non-directory\n");
}

// A no-replace rename that finds the destination under a policy that keeps
// it: the move is abandoned and the caller keeps the source.
TEST_F(CopyEntry, MoveOntoAKeptDestination) {
  testing::write_file(path("a"), "A");
  testing::write_file(path("b"), "old");
  copy_options o = options_for(copy_use::move);
  o.overwrite_policy = OVERWRITE_SKIP;
  expect(copy(o, "a", "b"), 4, "", "");
  o.overwrite_policy = OVERWRITE_REFUSE;
  expect(copy(o, "a", "b"), 5, "", "install: not replacing 'b'\n");
  // The caller's own rename already found the destination.
  o.prior_rename_error = EEXIST;
  expect(copy(o, "a", "b"), 5, "", "install: not replacing 'b'\n");
  EXPECT_EQ(content(path("a")), "A");
  EXPECT_EQ(content(path("b")), "old");
  // The caller's rename succeeded: nothing is left to do.
  ASSERT_EQ(rename(path("a").c_str(), path("c").c_str()), 0);
  o.prior_rename_error = 0;
  o.overwrite_policy = OVERWRITE_UNSET;
  o.report_actions = true;
  expect(copy(o, "a", "c"), 4, "renamed 'a' -> 'c'\n", "");
  o.final_operand = true;
  expect(copy(o, "a", "c"), 4, "renamed 'a' -> 'c'\n", "");
}

// The replacing rename fails after the destination was moved to its
// backup: the backup goes back.
TEST_F(CopyEntry, FailedMovePutsTheBackupBack) {
  SKIP_UNLESS_ROOT("to drop to an unprivileged user");
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
  testing::write_file(path("ro/a"), "A");
  testing::write_file(path("b"), "old");
  ASSERT_EQ(chown(path("b").c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  copy_options o = options_for(copy_use::move);
  o.backup_type = suffixed_backups;
  o.report_actions = true;
  testing::run_options as_nobody;
  as_nobody.uid = testing::nobody_uid;
  as_nobody.gid = testing::nobody_gid;
  expect(copy(o, "ro/a", "b", as_nobody), 1, "'b~' -> 'b' (unbackup)\n",
         "install: cannot move 'ro/a' to 'b': Permission denied\n");
  EXPECT_EQ(content(path("b")), "old");
  EXPECT_FALSE(exists(path("b~")));
  EXPECT_EQ(content(path("ro/a")), "A");
}

TEST_F(CopyEntry, MoveIntoItself) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  copy_options o = options_for(copy_use::move);
  expect(copy(o, "d", "d/sub"), 2, "",
         "install: cannot move 'd' to a subdirectory of itself, 'd/sub'\n");
  EXPECT_TRUE(exists(path("d")));
}

TEST_F(CopyEntry, MoveQuestionForAnUnwritableDestination) {
  SKIP_UNLESS_ROOT("to drop to an unprivileged user");
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  testing::run_options as_nobody;
  as_nobody.uid = testing::nobody_uid;
  as_nobody.gid = testing::nobody_gid;
  for (bool yes : {false, true}) {
    testing::write_file(path("a"), "A");
    testing::write_file(path("b"), "old", 0444);
    ASSERT_EQ(chown(path("a").c_str(), testing::nobody_uid, testing::nobody_gid), 0);
    ASSERT_EQ(chown(path("b").c_str(), testing::nobody_uid, testing::nobody_gid), 0);
    copy_options o = options_for(copy_use::move);
    o.input_is_terminal = true;
    as_nobody.stdin_data = yes ? "y\n" : "n\n";
    // Declining abandons the move: the caller must keep the source.
    expect(copy(o, "a", "b", as_nobody), yes ? 4 : 5, "",
           "install: replace 'b', overriding mode 0444 (r--r--r--)? ");
    EXPECT_EQ(content(path("b")), yes ? "A" : "old");
    EXPECT_EQ(exists(path("a")), !yes);
  }
}

TEST_F(CopyEntry, CrossDeviceMove) {
  MOUNT_OR_SKIP(fs, testing::fs_type::tmpfs, 4 << 20);
  testing::write_file(path("a"), "A", 0640);
  ASSERT_EQ(mkdir(path("d").c_str(), 0750), 0);
  testing::write_file(path("d/x"), "X", 0604);
  testing::write_file(*fs / "old", "old");
  std::string m = fs->path();
  copy_options o = options_for(copy_use::move);
  o.report_actions = true;
  // The caller removes the source after a copy (rename_done stays false).
  expect(copy(o, "a", m + "/a"), 0, "copied 'a' -> '" + m + "/a'\n", "");
  EXPECT_EQ(content(m + "/a"), "A");
  EXPECT_EQ(status_of(m + "/a").st_mode & 07777, 0640u);
  EXPECT_TRUE(exists(path("a")));
  expect(copy(o, "d", m + "/d"), 0,
         "created directory '" + m + "/d'\ncopied 'd/x' -> '" + m + "/d/x'\n", "");
  EXPECT_EQ(content(m + "/d/x"), "X");
  EXPECT_EQ(status_of(m + "/d").st_mode & 07777, 0750u);
  EXPECT_EQ(status_of(m + "/d/x").st_mode & 07777, 0604u);
  // Replacing a file on the other device.
  expect(copy(o, "a", m + "/old"), 0, "copied 'a' -> '" + m + "/old'\n", "");
  EXPECT_EQ(content(m + "/old"), "A");

  // A directory on the other device that cannot be removed stops the move.
  ASSERT_EQ(mkdir((m + "/full").c_str(), 0755), 0);
  testing::write_file(m + "/full/keep", "K");
  expect(copy(o, "d", m + "/full"), 1, "",
         "install: inter-device move failed: 'd' to '" + m +
             "/full'; unable to remove target: Directory not empty\n");
  EXPECT_EQ(content(m + "/full/keep"), "K");

  o.forbid_cross_device_copy = true;
  expect(copy(o, "a", m + "/b"), 1, "",
         "install: cannot move 'a' to '" + m + "/b': Invalid cross-device link\n");
  EXPECT_FALSE(exists(m + "/b"));
}

// ---- links ----

TEST_F(CopyEntry, HardLinks) {
  testing::write_file(path("a"), "A");
  copy_options o = options_for(copy_use::hard_links);
  expect(copy(o, "a", "l"), 0, "", "");
  EXPECT_EQ(status_of(path("l")).st_ino, status_of(path("a")).st_ino);
  // Already a link of the source: nothing to do.
  expect(copy(o, "a", "l"), 0, "", "");
  testing::write_file(path("b"), "old");
  expect(copy(o, "a", "b"), 1, "", "install: cannot create hard link 'b' to 'a': File exists\n");
  EXPECT_EQ(content(path("b")), "old");
  o.overwrite_policy = OVERWRITE_ASK;
  testing::run_options yes;
  yes.stdin_data = "y\n";
  expect(copy(o, "a", "b", yes), 0, "", "install: overwrite 'b'? ");
  EXPECT_EQ(status_of(path("b")).st_ino, status_of(path("a")).st_ino);
}

TEST_F(CopyEntry, KeepHardLinks) {
  testing::write_file(path("a"), "A");
  ASSERT_EQ(link(path("a").c_str(), path("b").c_str()), 0);
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  testing::run_result r = run([&] {
    copy_options o = options_for(copy_use::tree_copy);
    o.keep_hard_links = true;
    o.report_actions = true;
    int first = copy_status(o, "a", "out/a");
    return first * 8 + copy_status(o, "b", "out/b");
  });
  expect(r, 0, "'a' -> 'out/a'\n'b' -> 'out/b'\n", "");
  EXPECT_EQ(status_of(path("out/a")).st_ino, status_of(path("out/b")).st_ino);
  EXPECT_NE(status_of(path("out/a")).st_ino, status_of(path("a")).st_ino);
  EXPECT_EQ(content(path("out/b")), "A");
}

// When the first copy of a hard-linked source fails, the second is a full
// copy, not a link to the name that was never completed.
TEST_F(CopyEntry, KeepHardLinksAfterAFailedFirstCopy) {
  testing::write_file(path("a"), "A");
  ASSERT_EQ(link(path("a").c_str(), path("b").c_str()), 0);
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  // The first copy fails after the source was remembered.
  ASSERT_EQ(symlink("nowhere", path("out/a").c_str()), 0);
  testing::run_result r = run([&] {
    copy_options o = options_for(copy_use::tree_copy);
    o.keep_hard_links = true;
    int first = copy_status(o, "a", "out/a");
    return first * 8 + copy_status(o, "b", "out/b");
  });
  expect(r, 8, "", "install: not writing through dangling symlink 'out/a'\n");
  EXPECT_EQ(content(path("out/b")), "A");
  EXPECT_EQ(status_of(path("out/b")).st_nlink, 1u);
}

// A first copy refused at its security context never made the destination:
// the second hard link of the source is not linked to whatever that name
// holds (here the old file put back from its backup), it meets the same
// refusal.
TEST_F(CopyEntry, KeepHardLinksAfterARefusedCreationContext) {
  testing::write_file(path("a"), "A");
  ASSERT_EQ(link(path("a").c_str(), path("b").c_str()), 0);
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  for (backup_type type : {disabled_backups, suffixed_backups}) {
    testing::write_file(path("out/a"), "old");
    unlink(path("out/b").c_str());
    testing::run_result r = run([&] {
      copy_options o = options_for(copy_use::tree_copy);
      o.keep_hard_links = true;
      o.keep_context = true;
      o.strict_keep_context = true;
      o.backup_type = type;
      int first = copy_status(o, "a", "out/a");
      return first * 8 + copy_status(o, "b", "out/b");
    });
    const std::string refused = "install: failed to get security context of '";
    expect(r, 9, "",
           refused + "a': Operation not supported\n" + refused + "b': Operation not supported\n");
    EXPECT_EQ(content(path("out/a")), "old") << type;
    EXPECT_FALSE(exists(path("out/b"))) << type;
    unlink(path("out/a~").c_str());
  }
}

TEST_F(CopyEntry, SymbolicLinks) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  testing::write_file(path("a"), "A");
  copy_options o = options_for(copy_use::symbolic_links);
  expect(copy(o, "a", "l"), 0, "", "");
  EXPECT_EQ(link_target(path("l")), "a");
  std::string absolute = path("a");
  expect(copy(o, absolute, "sub/l"), 0, "", "");
  EXPECT_EQ(link_target(path("sub/l")), absolute);
  expect(copy(o, "a", "sub/m"), 1, "",
         "install: sub/m: can make relative symbolic links only in current directory\n");
  EXPECT_FALSE(exists(path("sub/m")));
  expect(copy(o, "a", "l"), 1, "", "install: cannot create symbolic link 'l' to 'a': File exists\n");
}

TEST_F(CopyEntry, LinkCopiedAsALink) {
  ASSERT_EQ(symlink("target", path("l").c_str()), 0);
  testing::write_file(path("l2"), "a file in the way");
  copy_options o = options_for(copy_use::tree_copy);
  o.report_actions = true;
  expect(copy(o, "l", "l2"), 0, "removed 'l2'\n'l' -> 'l2'\n", "");
  EXPECT_EQ(link_target(path("l2")), "target");
}

// ---- other kinds ----

TEST_F(CopyEntry, FifosAndSockets) {
  ASSERT_EQ(mkfifo(path("p").c_str(), 0640), 0);
  ASSERT_EQ(chmod(path("p").c_str(), 0640), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string socket_name = path("s");
  ASSERT_LT(socket_name.size(), sizeof address.sun_path);
  strcpy(address.sun_path, socket_name.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  close(sock);

  copy_options o = options_for(copy_use::tree_copy);
  expect(copy(o, "p", "q"), 0, "", "");
  EXPECT_TRUE(S_ISFIFO(status_of(path("q")).st_mode));
  EXPECT_EQ(status_of(path("q")).st_mode & 07777, 0640u);
  expect(copy(o, "s", "t"), 0, "", "");
  EXPECT_TRUE(S_ISSOCK(status_of(path("t")).st_mode));
  // install's settings read a fifo's data into a regular file.
  testing::run_result r = run([&] {
    pid_t writer = fork();
    if (writer == 0) {
      alarm(20);  // never outlive a copy that does not read
      int fd = open("p", O_WRONLY);
      _exit(fd >= 0 && write(fd, "through the fifo", 16) == 16 ? 0 : 1);
    }
    int status = copy_status(options_for(copy_use::install), "p", "r");
    int wstatus;
    waitpid(writer, &wstatus, 0);
    return status;
  });
  expect(r, 0, "", "");
  EXPECT_EQ(content(path("r")), "through the fifo");
  EXPECT_TRUE(S_ISREG(status_of(path("r")).st_mode));
}

TEST_F(CopyEntry, DevicesAreMadeAnew) {
  SKIP_UNLESS_ROOT("to make a device node");
  ASSERT_EQ(mknod(path("c").c_str(), S_IFCHR | 0620, makedev(1, 3)), 0);
  copy_options o = options_for(copy_use::tree_copy);
  expect(copy(o, "c", "c2"), 0, "", "");
  struct stat st = status_of(path("c2"));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

// Without keep_mode, the group and other bits held back while the owner is
// changed come back at the end, as does the mode of a directory opened up
// for its members.
TEST_F(CopyEntry, HeldBackBitsComeBack) {
  ASSERT_EQ(mkfifo(path("p").c_str(), 0644), 0);
  ASSERT_EQ(chmod(path("p").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  testing::write_file(path("d/f"), "F");
  ASSERT_EQ(chmod(path("d").c_str(), 0555), 0);
  testing::run_result r = run([&] {
    umask(022);
    copy_options o = options_for(copy_use::tree_copy);
    o.keep_mode = false;
    int fifo = copy_status(o, "p", "q");
    return fifo * 8 + copy_status(o, "d", "e");
  });
  expect(r, 0, "", "");
  EXPECT_EQ(status_of(path("q")).st_mode & 07777, 0644u);
  EXPECT_EQ(status_of(path("e")).st_mode & 07777, 0555u);
  EXPECT_EQ(content(path("e/f")), "F");
  chmod(path("d").c_str(), 0755);
  chmod(path("e").c_str(), 0755);
}

// ---- directories ----

TEST_F(CopyEntry, DirectoryTree) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  testing::write_file(path("d/z"), "Z", 0600);
  testing::write_file(path("d/a"), "A", 0644);
  // Filled before it loses its write bit, which only root could do without.
  ASSERT_EQ(mkdir(path("d/sub").c_str(), 0700), 0);
  testing::write_file(path("d/sub/x"), "X");
  ASSERT_EQ(chmod(path("d/sub").c_str(), 0500), 0);
  ASSERT_EQ(symlink("a", path("d/l").c_str()), 0);
  struct timespec old_times[2] = {{1000, 0}, {1000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("d/z").c_str(), old_times, 0), 0);

  // Members are copied in the order of their inode numbers.
  std::vector<std::pair<ino_t, std::string>> members;
  for (const char *name : {"z", "a", "sub", "l"})
    members.emplace_back(status_of(path("d/") + name).st_ino, name);
  std::sort(members.begin(), members.end());
  std::string want = "'d' -> 'e'\n";
  for (auto &[inode, name] : members) {
    want += "'d/" + name + "' -> 'e/" + name + "'\n";
    if (name == "sub")
      want += "'d/sub/x' -> 'e/sub/x'\n";
  }
  copy_options o = options_for(copy_use::tree_copy);
  o.report_actions = true;
  expect(copy(o, "d", "e"), 0, want, "");
  EXPECT_EQ(content(path("e/z")), "Z");
  EXPECT_EQ(content(path("e/sub/x")), "X");
  EXPECT_EQ(link_target(path("e/l")), "a");
  EXPECT_EQ(status_of(path("e/z")).st_mode & 07777, 0600u);
  EXPECT_EQ(status_of(path("e/a")).st_mode & 07777, 0644u);
  // A directory without owner write is filled first, then gets its mode.
  EXPECT_EQ(status_of(path("e/sub")).st_mode & 07777, 0500u);
  EXPECT_EQ(status_of(path("e/z")).st_mtim.tv_sec, 1000);
  EXPECT_EQ(status_of(path("e/z")).st_mtim.tv_nsec, 500);
  chmod(path("d/sub").c_str(), 0700);
  chmod(path("e/sub").c_str(), 0700);
}

// An empty relative name is the open directory itself; messages still
// show the name the user gave.
TEST_F(CopyEntry, IntoTheOpenDirectoryItself) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  testing::write_file(path("d/f"), "F");
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  testing::run_result r = run([&] {
    copy_options o = options_for(copy_use::tree_copy);
    o.report_actions = true;
    int fd = open("out", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int tree = copy_status(o, "d", "out", fd, "");
    return tree * 8 + copy_status(options_for(copy_use::install), "d/f", "out", fd, "");
  });
  expect(r, 1, "'d/f' -> 'out/f'\n",
         "install: cannot overwrite directory 'out' with non-directory\n");
  EXPECT_EQ(content(path("out/f")), "F");
}

TEST_F(CopyEntry, DirectoryCopiedIntoItself) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  testing::write_file(path("d/f"), "F");
  copy_options o = options_for(copy_use::tree_copy);
  expect(copy(o, "d", "d/sub"), 3, "",
         "install: cannot copy a directory, 'd', into itself, 'd/sub'\n");
  // Members go in inode order, and the copy stops at its own directory:
  // f is copied only when it comes first.
  bool f_first = status_of(path("d/f")).st_ino < status_of(path("d/sub")).st_ino;
  EXPECT_EQ(content(path("d/sub/f")), f_first ? "F" : "<missing>");
  EXPECT_FALSE(exists(path("d/sub/sub")));
}

TEST_F(CopyEntry, CyclicSymbolicLink) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  testing::write_file(path("d/f"), "F");
  ASSERT_EQ(symlink(".", path("d/l").c_str()), 0);
  copy_options o = options_for(copy_use::tree_copy);
  o.follow_mode = FOLLOW_ALWAYS;
  expect(copy(o, "d", "e"), 1, "", "install: cannot copy cyclic symbolic link 'd/l'\n");
  EXPECT_EQ(content(path("e/f")), "F");
  EXPECT_FALSE(exists(path("e/l")));
}

TEST_F(CopyEntry, StayOnDevice) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("d/m").c_str(), 0755), 0);
  MOUNT_OR_SKIP(fs, testing::fs_type::tmpfs, 1 << 20);
  testing::write_file(*fs / "inner", "I");
  ASSERT_EQ(mount(fs->path().c_str(), path("d/m").c_str(), nullptr, MS_BIND, nullptr), 0)
      << strerror(errno);
  copy_options o = options_for(copy_use::tree_copy);
  o.stay_on_device = true;
  testing::run_result r = copy(o, "d", "e");
  o.stay_on_device = false;
  testing::run_result across = copy(o, "d", "e2");
  umount(path("d/m").c_str());
  expect(r, 0, "", "");
  EXPECT_TRUE(S_ISDIR(status_of(path("e/m")).st_mode));
  EXPECT_FALSE(exists(path("e/m/inner")));
  expect(across, 0, "", "");
  EXPECT_EQ(content(path("e2/m/inner")), "I");
}

}
}

namespace kestrel {
namespace {

// The metadata given by name to kinds other than regular files reaches the
// destination through the directory descriptor, and a failure names the
// destination as the user named it, whichever descriptor it is relative to.
TEST_F(CopyEntry, MetadataByNameRelativeToTheDirectory) {
  SKIP_UNLESS_ROOT("to mount a file system");
  ASSERT_EQ(mkdir(path("d").c_str(), 0750), 0);
  ASSERT_EQ(chmod(path("d").c_str(), 0750), 0);
  if (setxattr(path("d").c_str(), "user.one", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user attributes where scratch directories are: " << strerror(errno);
  ASSERT_EQ(mkfifo(path("p").c_str(), 0604), 0);
  ASSERT_EQ(chmod(path("p").c_str(), 0604), 0);
  ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
  // ramfs keeps no extended attributes: copying them fails.
  if (mount("none", path("out").c_str(), "ramfs", 0, nullptr) != 0)
    GTEST_SKIP() << "cannot mount ramfs: " << strerror(errno);
  struct metadata_case {
    const char *what;
    bool relative_to_out;
  };
  const metadata_case cases[] = {{"by descriptor of out", true}, {"from the current directory", false}};
  for (const metadata_case &c : cases) {
    testing::run_result r = run([&] {
      copy_options o = options_for(copy_use::tree_copy);
      int fd = c.relative_to_out ? open("out", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
      int fifo = copy_status(o, "p", "out/p", fd, c.relative_to_out ? "p" : "out/p");
      o.keep_xattrs = true;
      o.strict_keep_xattrs = true;
      int tree = copy_status(o, "d", "out/d", fd, c.relative_to_out ? "d" : "out/d");
      return fifo * 8 + tree;
    });
    expect(r, 1, "", "install: setting attributes for 'out/d': Operation not supported\n");
    EXPECT_TRUE(S_ISFIFO(status_of(path("out/p")).st_mode)) << c.what;
    EXPECT_EQ(status_of(path("out/p")).st_mode & 07777, 0604u) << c.what;
    // The undo path has no backup to put back: the directory stays.
    EXPECT_TRUE(S_ISDIR(status_of(path("out/d")).st_mode)) << c.what;
    unlink(path("out/p").c_str());
    rmdir(path("out/d").c_str());
  }
  EXPECT_EQ(umount2(path("out").c_str(), MNT_DETACH), 0) << strerror(errno);
}

}
}
