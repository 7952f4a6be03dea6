// Program tests of install -d: each operand made with its missing ancestors,
// then given install's owner, group and mode.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/install/install_test_support.h"

namespace kestrel::testing {
namespace {

class DirectoryOperands : public ::testing::Test {
protected:
  run_result run(const std::vector<std::string> &args, const std::string &locale = "C") {
    return run_install(args, in_dir(dir.path()), locale);
  }
  void make_dir(const std::string &name, mode_t mode) {
    ASSERT_EQ(mkdir((dir / name).c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir / name).c_str(), mode), 0);
  }
  temp_dir dir;
};

TEST_F(DirectoryOperands, AncestorsAndOperandAnnounced) {
  for (const char *locale : {"C", "C.UTF-8"}) {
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

  r = run({"-d", "-m", "1777", "sticky"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mode_of(dir / "sticky"), 01777u);
}

TEST_F(DirectoryOperands, ExistingDirectoryGetsTheModeWithinTheMask) {
  make_dir("e", 02775);
  run_result r = run({"-d", "-v", "e"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(mode_of(dir / "e"), 0755u);

  // Four digits or fewer leave the set-ID bits alone.
  make_dir("f", 02775);
  r = run({"-d", "-m", "775", "f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mode_of(dir / "f"), 02775u);
  r = run({"-d", "-m", "00775", "f"});
  EXPECT_EQ(mode_of(dir / "f"), 0775u);
}

TEST_F(DirectoryOperands, OwnerAndGroupAsRoot) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root to give directories away";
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
  EXPECT_EQ(st.st_gid, nobody_gid);
}

TEST_F(DirectoryOperands, FailedOperandDoesNotStopTheOthers) {
  write_file(dir / "file", "");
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
  run_result r = run({"-d", "-v", "a/x", absolute, "b/z"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "install: creating directory 'a'\ninstall: creating directory 'a/x'\n"
                   "install: creating directory '" + other / "y" + "'\n" +
                   "install: creating directory '" + absolute + "'\n" +
                   "install: creating directory 'b'\ninstall: creating directory 'b/z'\n");
  for (const std::string &name : {dir / "a/x", absolute, dir / "b/z"})
    EXPECT_TRUE(S_ISDIR(status_of(name).st_mode)) << name;
  EXPECT_FALSE(exists(dir / "a/x/b"));
}

TEST_F(DirectoryOperands, UnprivilegedFailures) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root to drop to nobody";
  dir.hand_to(nobody_uid, nobody_gid);
  make_dir("ro", 0555);
  run_options as_nobody = in_dir(dir.path());
  as_nobody.uid = nobody_uid;
  as_nobody.gid = nobody_gid;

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
    run_result r = run_install({"-dv", "caf\xc3\xa9 \tx\xff"}, in_dir(scratch.path()), c.locale);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.line) << c.locale;
  }
}

}
}
