// Program tests of install -d: each operand made with its missing ancestors,
// then given install's owner, group and mode.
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

// Runs install -d as a child process inside a temporary directory and compares its exit status,
// its exact output and error text, and then the type, mode and owner found on disk. The fixture is
// built anew for each test, so names such as a or d can recur between tests. Within a test, what
// an earlier run left stays: some checks build on it, and loops that repeat a name take a scratch
// directory of their own. Relative operands are resolved from the directory the child starts in,
// and the checks look them up under that same directory.
class DirectoryOperands : public ::testing::Test {
protected:
  run_result run(const std::vector<std::string> &args, const std::string &locale = "C") {
    return run_install(args, in_dir(dir.path()), locale);
  }
  // The chmod is needed because mkdir's mode is cut by the umask and need not honour a set-ID bit,
  // so 02775 could not be relied on from mkdir alone. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  void make_dir(const std::string &name, mode_t mode) {
    ASSERT_EQ(mkdir((dir / name).c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir / name).c_str(), mode), 0);
  }
  temp_dir dir;
};

TEST_F(DirectoryOperands, AncestorsAndOperandAnnounced) {
  for (const char *locale : {"C", "C.UTF-8"}) {
    // Made afresh for each locale: in a shared directory the second round would find a and a/b
    // already there and announce nothing.
    temp_dir scratch;
    run_result r = run_install({"-d", "-v", "a/b"}, in_dir(scratch.path()), locale);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "install: creating directory 'a'\ninstall: creating directory 'a/b'\n")
        << locale;
    EXPECT_EQ(mode_of(scratch / "a"), 0755u);
    EXPECT_EQ(mode_of(scratch / "a/b"), 0755u);
  }
  // The program's name as it was invoked starts each line.
  run_options options = in_dir(dir.path());
  options.argv0 = bin_path("install");
  run_result r = run_install({"-dv", "named"}, options);
  EXPECT_EQ(r.out, bin_path("install") + ": creating directory 'named'\n");
}

TEST_F(DirectoryOperands, ModeOnlyOnTheOperandNotOnAncestors) {
  run_result r = run({"-d", "-m", "700", "a/b/c"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0755u);
  EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);

  // 01777 includes write for group and others, which a umask such as 022 would strip from a plain
  // mkdir. Finding it whole shows that the mode holds whatever the umask.
  r = run({"-d", "-m", "1777", "sticky"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mode_of(dir / "sticky"), 01777u);
}

TEST_F(DirectoryOperands, ExistingDirectoryGetsTheModeWithinTheMask) {
  make_dir("e", 02775);
  // Without -m the default mode is applied in full: 02775 becomes 0755, losing the group's write
  // bit and the set-group-ID bit. Nothing is printed under -v, since e was not created.
  run_result r = run({"-d", "-v", "e"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(mode_of(dir / "e"), 0755u);

  // Four digits or fewer leave the set-ID bits alone.
  make_dir("f", 02775);
  // 775 says nothing about the set-group-ID bit, so 02775 stays 02775. The next run works on the
  // same f and needs that bit still set: the five digits of 00775 spell it out as zero, which
  // leaves 0775.
  r = run({"-d", "-m", "775", "f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mode_of(dir / "f"), 02775u);
  r = run({"-d", "-m", "00775", "f"});
  EXPECT_EQ(mode_of(dir / "f"), 0775u);
}

TEST_F(DirectoryOperands, OwnerAndGroupAsRoot) {
  SKIP_UNLESS_ROOT("to give directories away");
  run_result r = run({"-d", "-o", std::to_string(nobody_uid), "-g", std::to_string(nobody_gid),
                      "p/q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  struct stat st = status_of(dir / "p/q");
  EXPECT_EQ(st.st_uid, nobody_uid);
  EXPECT_EQ(st.st_gid, nobody_gid);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Ancestors keep the installer's identity.
  EXPECT_EQ(status_of(dir / "p").st_uid, 0u);

  // Only the group, on a new and on an existing directory: the owner stays.
  make_dir("existing", 0700);
  // No -m is given, so both directories must end at the default 0755, including the one that
  // starts at 0700.
  r = run({"-d", "-g", std::to_string(nobody_gid), "grouped", "existing"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char *name : {"grouped", "existing"}) {
    st = status_of(dir / name);
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_gid, nobody_gid) << name;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
  }
  // Only the owner of an existing directory.
  r = run({"-d", "-o", std::to_string(nobody_uid), "existing"});
  EXPECT_EQ(r.status, 0);
  st = status_of(dir / "existing");
  EXPECT_EQ(st.st_uid, nobody_uid);
  // This group came from the run before, which must therefore come first; passing -o alone has to
  // leave it in place.
  EXPECT_EQ(st.st_gid, nobody_gid);
}

TEST_F(DirectoryOperands, FailedOperandDoesNotStopTheOthers) {
  write_file(dir / "file", "");
  // The operand that fails stands in the middle, so the checks cover one made before it and one,
  // with a missing ancestor, made after it.
  run_result r = run({"-d", "one", "file", "two/three"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: cannot create directory 'file': File exists\n");
  EXPECT_TRUE(S_ISDIR(status_of(dir / "one").st_mode));
  EXPECT_TRUE(S_ISDIR(status_of(dir / "two/three").st_mode));
  EXPECT_TRUE(S_ISREG(status_of(dir / "file").st_mode));
}

TEST_F(DirectoryOperands, RelativeOperandsStartFromTheStartingDirectory) {
  temp_dir other;
  std::string absolute = other / "y/z";
  // The absolute operand stands between two relative ones: after the work below a and then below
  // the other directory, b/z must still be resolved from the starting directory.
  run_result r = run({"-d", "-v", "a/x", absolute, "b/z"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "install: creating directory 'a'\ninstall: creating directory 'a/x'\n"
                   "install: creating directory '" + other / "y" + "'\n" +
                   "install: creating directory '" + absolute + "'\n" +
                   "install: creating directory 'b'\ninstall: creating directory 'b/z'\n");
  for (const std::string &name : {dir / "a/x", absolute, dir / "b/z"})
    EXPECT_TRUE(S_ISDIR(status_of(name).st_mode)) << name;
  // This is where b would land if its operand were resolved from inside a/x.
  EXPECT_FALSE(exists(dir / "a/x/b"));
}

TEST_F(DirectoryOperands, UnprivilegedFailures) {
  SKIP_UNLESS_ROOT("to drop to nobody");
  // With the directory handed over, nobody can make ok in it. make_dir still runs as root, so ro
  // is root's, and its 0555 denies nobody the write access needed to make x there.
  dir.hand_to(nobody_uid, nobody_gid);
  make_dir("ro", 0555);
  run_options as_nobody = in_dir(dir.path());
  as_nobody.uid = nobody_uid;
  as_nobody.gid = nobody_gid;

  // ro/x/y fails at its first missing ancestor, so the message names ro/x and nothing more is
  // reported for y. The last operand needs no creation and fails only when its mode is set.
  run_result r = run_install({"-d", "ro/x/y", "ok", "ro"}, as_nobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // ro exists but is root's: its mode cannot be set.
  EXPECT_EQ(r.err,
            "install: cannot create directory 'ro/x': Permission denied\n"
            "install: cannot change permissions of 'ro': Operation not permitted\n");
  EXPECT_TRUE(S_ISDIR(status_of(dir / "ok").st_mode));
  EXPECT_EQ(mode_of(dir / "ro"), 0555u);
}

TEST_F(DirectoryOperands, NamesQuotedForTheShellInBothLocales) {
  // The expected line joins plain and $'...' quoted pieces, which a shell reads back as one word.
  // In C the bytes c3 a9 are shown as octal 303 251; in C.UTF-8 they form one letter and are
  // printed as they are. The tab and the byte ff are escaped in both.
  struct locale_case {
    const char *locale;
    const char *line;
  };
  // A letter, a blank, a tab and a byte that is no character in either.
  const locale_case cases[] = {
      {"C", "install: creating directory 'caf'$'\\303\\251'' '$'\\t''x'$'\\377'\n"},
      {"C.UTF-8", "install: creating directory 'caf\xc3\xa9 '$'\\t''x'$'\\377'\n"},
  };
  for (const locale_case &c : cases) {
    temp_dir scratch;
    // A hex escape in a C++ literal swallows every hex digit after it, so \xa9 must be followed by
    // something else, here the blank.
    run_result r = run_install({"-dv", "caf\xc3\xa9 \tx\xff"}, in_dir(scratch.path()), c.locale);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.line) << c.locale;
  }
}

// Siblings of one run, among operands whose parent is missing, is another,
// or comes back: the lines of -v name every directory made, in order, and
// each gets the mode, however its parent was reached.
TEST_F(DirectoryOperands, SiblingsAnnouncedInOrder) {
  make_dir("d", 0755);
  // Eleven operands give twelve lines: the second d/x2 already exists and adds none, while the
  // missing parents m and m/n add one each, just before the first operand that needs them. Names
  // are shown as they were typed, so d//x5/ keeps its slashes.
  run_result r = run({"-d", "-v", "d/x1", "d/x2", "d/x3", "m/y1", "m/y2", "d/x4", "d//x5/",
                      "d/x2", "m/n/z", "m/y3", "./d/x6"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "install: creating directory 'd/x1'\n"
                   "install: creating directory 'd/x2'\n"
                   "install: creating directory 'd/x3'\n"
                   "install: creating directory 'm'\n"
                   "install: creating directory 'm/y1'\n"
                   "install: creating directory 'm/y2'\n"
                   "install: creating directory 'd/x4'\n"
                   "install: creating directory 'd//x5/'\n"
                   "install: creating directory 'm/n'\n"
                   "install: creating directory 'm/n/z'\n"
                   "install: creating directory 'm/y3'\n"
                   "install: creating directory './d/x6'\n");
  for (const char *name : {"d/x1", "d/x2", "d/x3", "d/x4", "d/x5", "d/x6", "m", "m/y1", "m/y2",
                           "m/n", "m/n/z", "m/y3"})
    EXPECT_EQ(mode_of(dir / name), 0755u) << name;
}

// Siblings in a parent that exists, where some fail: each failure is the
// walk's own message, and the siblings after it are still made.
TEST_F(DirectoryOperands, SiblingFailuresAmongSiblings) {
  make_dir("d", 0755);
  make_dir("d/old", 02770);
  write_file(dir / "d/file", "");
  // d/file itself fails because the name is taken, while d/file/sub fails because its parent is no
  // directory; both messages name d/file. d/old exists and is no failure: its 02770 becomes the
  // default 0755.
  run_result r = run({"-d", "d/x1", "d/x2", "d/file", "d/old", "d/file/sub", "d/x3", "d/x4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: cannot create directory 'd/file': File exists\n"
                   "install: cannot create directory 'd/file': Not a directory\n");
  EXPECT_EQ(mode_of(dir / "d/old"), 0755u);
  for (const char *name : {"d/x1", "d/x2", "d/x3", "d/x4"})
    EXPECT_EQ(mode_of(dir / name), 0755u) << name;
}

// The modes and owners of siblings, case by case the same for the first
// of them (walked) and the later ones (made in the parent kept open),
// also in a parent whose set-group-ID bit new directories inherit.
TEST_F(DirectoryOperands, SiblingModesAndOwners) {
  bool root = running_as_root();
  std::string nobody = std::to_string(nobody_uid), nogroup = std::to_string(nobody_gid);
  // mode is what every sibling must end with, given parent_mode and options. In a 02755 parent a
  // new directory starts with the set-group-ID bit: -m 750 keeps it, giving 02750, while -m 00750
  // or no -m at all clears it, giving 0750 or 0755.
  struct sibling_case {
    const char *why;
    mode_t parent_mode;
    std::vector<std::string> options;
    mode_t mode;
    bool needs_root;
  } cases[] = {
      {"plain", 0755, {}, 0755, false},
      {"-m 0755", 0755, {"-m", "0755"}, 0755, false},
      {"set-group-ID asked for", 0755, {"-m", "2755"}, 02755, false},
      {"sticky", 0755, {"-m", "1777"}, 01777, false},
      {"inherited set-group-ID taken away", 02755, {}, 0755, false},
      {"inherited set-group-ID kept by four digits", 02755, {"-m", "750"}, 02750, false},
      {"inherited set-group-ID taken away by five", 02755, {"-m", "00750"}, 0750, false},
      {"owner", 0755, {"-o", nobody}, 0755, true},
      {"owner, group and set-user-ID", 0755, {"-o", nobody, "-g", nogroup, "-m", "4750"},
       04750, true},
      {"group in a set-group-ID parent", 02755, {"-g", nogroup, "-m", "2770"}, 02770, true},
  };
  int n = 0;
  for (const sibling_case &c : cases) {
    if (c.needs_root && !root)
      continue;
    SCOPED_TRACE(c.why);
    // Each case that runs gets a parent of its own, p0, p1 and so on, because x1 to x4 must be new
    // for the inherited bit to play a part.
    std::string parent = "p" + std::to_string(n++);
    make_dir(parent, c.parent_mode);
    std::vector<std::string> args = {"-d"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (int i = 1; i <= 4; i++)
      args.push_back(parent + "/x" + std::to_string(i));
    run_result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The expected owner and group are read off the options, so a case must give -o and -g as
    // separate arguments to be recognised here.
    bool owner = std::find(c.options.begin(), c.options.end(), "-o") != c.options.end();
    bool group = std::find(c.options.begin(), c.options.end(), "-g") != c.options.end();
    for (int i = 1; i <= 4; i++) {
      std::string name = parent + "/x" + std::to_string(i);
      struct stat st = status_of(dir / name);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << name;
      EXPECT_EQ(st.st_uid, owner ? uid_t(nobody_uid) : geteuid()) << name;
      // The group is the one from -g if given, else the parent's if the parent has the
      // set-group-ID bit, else the process's own. Clearing the inherited bit does not undo the
      // inherited group: a sibling that ends at 0755 in a 02755 parent still has the parent's
      // group.
      EXPECT_EQ(st.st_gid, group ? gid_t(nobody_gid) : status_of(dir / parent).st_mode & S_ISGID
                                                           ? status_of(dir / parent).st_gid
                                                           : getegid())
          << name;
    }
  }
}

}
}
