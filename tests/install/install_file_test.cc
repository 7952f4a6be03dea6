// Program tests of installing files: destination names, the order of the
// steps after the copy, -D, times, owner and mode.
#include "src/install/install_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/install/install_test_support.h"
#include "tests/support/skip_unless_root.h"

namespace kestrel::testing {
namespace {

struct name_case {
  const char *dir;
  const char *source;
  const char *dest;
  const char *rel;
};

TEST(InstallDestinationName, DropsTrailingSlashesOfTheDirectoryKeepsTheSources) {
  const name_case cases[] = {
      {"d", "f", "d/f", "f"},
      {"d///", "f", "d/f", "f"},
      {"d", "a/b/f", "d/f", "f"},
      {"d", "///f", "d/f", "f"},
      {"d", "a//b", "d/b", "b"},
      {"d", "a/b/", "d/b/", "b/"},
      {"d/", "a//b//", "d/b//", "b//"},
      {"/", "a/f", "/f", "f"},
      {"//", "f", "//f", "f"},
      {".", "f", "./f", "f"},
      {"./", "x/f", "./f", "f"},
      {"/abs/dir/", "f", "/abs/dir/f", "f"},
      {"d", "/", "d/", ""},
  };
  for (const name_case &c : cases) {
    const char *rel = nullptr;
    char *dest = install_destination_name(c.dir, c.source, &rel);
    EXPECT_STREQ(dest, c.dest) << c.dir << " + " << c.source;
    EXPECT_STREQ(rel, c.rel) << c.dir << " + " << c.source;
    EXPECT_TRUE(rel >= dest && rel <= dest + strlen(dest));
    free(dest);
  }
}

class InstallFile : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(dir / "src", "contents\n", 0644);
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  }
  run_result run(const std::vector<std::string> &args, const std::string &locale = "C") {
    return run_install(args, in_dir(dir.path()), locale);
  }
  temp_dir dir;
};

TEST_F(InstallFile, FinalModeIsTheDefaultOrTheGivenOne) {
  struct mode_case {
    std::vector<std::string> options;
    mode_t mode;
  };
  const mode_case cases[] = {
      {{}, 0755},
      {{"-m", "0644"}, 0644},
      {{"-m", "u=rw,go=r"}, 0644},
      {{"-m", "a=rX"}, 0444},
      {{"--mode=4755"}, 04755},
      {{"-m", "0"}, 0},
  };
  for (const mode_case &c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"src", "dest"});
    run_result r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mode_of(dir / "dest"), c.mode) << (c.options.empty() ? "" : c.options.back());
    EXPECT_TRUE(S_ISREG(status_of(dir / "dest").st_mode));
    // Only root reads a file without the owner's read bit: anyone else gives
    // it back first, once the mode has been checked.
    if (!running_as_root()) {
      ASSERT_EQ(chmod((dir / "dest").c_str(), c.mode | S_IRUSR), 0);
    }
    EXPECT_EQ(read_file(dir / "dest"), "contents\n");
  }
}

TEST_F(InstallFile, IntoDirectoryNamesTheDestinationWithOneSlash) {
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "sub/other", "other\n");

  run_result r = run({"-v", "-t", "d///", "src", "sub/other"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "'src' -> 'd/src'\n'sub/other' -> 'd/other'\n");
  EXPECT_EQ(read_file(dir / "d/other"), "other\n");

  // Replaced this time.
  r = run({"-v", "src", "sub/other", "d//"});
  EXPECT_EQ(r.out, "removed 'd/src'\n'src' -> 'd/src'\nremoved 'd/other'\n'sub/other' -> 'd/other'\n");
  EXPECT_EQ(r.status, 0);

  // The current directory is the target without being opened; the relative
  // name is still the last component.
  r = run({"-v", "-m", "0600", "sub/other", "."});
  EXPECT_EQ(r.out, "'sub/other' -> './other'\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mode_of(dir / "other"), 0600u);
}

TEST_F(InstallFile, LeadingDirectoriesOfOneDestination) {
  run_result r = run({"-v", "-D", "-m", "0640", "src", "a/b/c/f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "install: creating directory 'a'\n"
            "install: creating directory 'a/b'\n"
            "install: creating directory 'a/b/c'\n"
            "'src' -> 'a/b/c/f'\n");
  for (const char *name : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(S_ISDIR(status_of(dir / name).st_mode)) << name;
    EXPECT_EQ(mode_of(dir / name), 0755u) << name;
  }
  EXPECT_EQ(mode_of(dir / "a/b/c/f"), 0640u);
  EXPECT_EQ(read_file(dir / "a/b/c/f"), "contents\n");

  // Existing ancestors are neither announced nor changed.
  ASSERT_EQ(chmod((dir / "a").c_str(), 0700), 0);
  r = run({"-v", "-D", "src", "a/b/x/g"});
  EXPECT_EQ(r.out, "install: creating directory 'a/b/x'\n'src' -> 'a/b/x/g'\n");
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
}

TEST_F(InstallFile, LeadingDirectoriesOfAbsoluteNames) {
  temp_dir elsewhere;
  std::string dest = dir / "p/q/f";
  run_result r = run_install({"-D", dir / "src", dest}, in_dir(elsewhere.path()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dest), "contents\n");
  EXPECT_EQ(mode_of(dir / "p/q"), 0755u);
}

TEST_F(InstallFile, LeadingDirectoryThatCannotBeMadeInstallsNothing) {
  write_file(dir / "file", "");
  run_result r = run({"-D", "src", "file/sub/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: cannot create directory 'file': Not a directory\n");

  if (!running_as_root())
    return;
  dir.hand_to(nobody_uid, nobody_gid);
  ASSERT_EQ(mkdir((dir / "ro").c_str(), 0555), 0);
  run_options as_nobody = in_dir(dir.path());
  as_nobody.uid = nobody_uid;
  as_nobody.gid = nobody_gid;
  r = run_install({"-D", "src", "ro/new/f"}, as_nobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot create directory 'ro/new': Permission denied\n");
  EXPECT_FALSE(exists(dir / "ro/new"));
}

TEST_F(InstallFile, TargetDirectoryMadeOnceForAllSources) {
  write_file(dir / "second", "2\n");
  run_result r = run({"-v", "-D", "-t", "new/sub/", "src", "second"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "install: creating directory 'new'\n"
            "install: creating directory 'new/sub'\n"
            "'src' -> 'new/sub/src'\n"
            "'second' -> 'new/sub/second'\n");
  EXPECT_EQ(read_file(dir / "new/sub/second"), "2\n");
  EXPECT_EQ(mode_of(dir / "new/sub"), 0755u);
}

// A dangling symbolic link on the way: the target does not exist, and its
// ancestor can neither be made nor entered.
// With no descriptor left, the starting directory cannot be saved, so it
// cannot be returned to after the leading directories (here all existing)
// have been walked: the whole destination is named. With both names
// absolute and nothing to return to, nothing is saved and the walk works.
TEST_F(InstallFile, StartThatCannotBeReturnedToFailsTheLeadingDirectories) {
  std::string dest = dir / "d/f";
  auto walk = [&](const char *source, bool always_save) {
    return run_function([&] {
      int lowest_free = dup(0);
      if (lowest_free < 0 || close(lowest_free) != 0)
        return child_failure("no descriptor to probe with");
      struct rlimit no_more = {static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
      if (setrlimit(RLIMIT_NOFILE, &no_more) != 0)
        return child_failure("cannot lower the descriptor limit");
      // install's defaults: not verbose.
      bool made = make_leading_directories(source, dest.c_str(), false, always_save);
      // Ends without the exit handlers: with no descriptor left, the
      // sanitizer runtimes of a checked build misreport the test
      // framework's own clean-up.
      _exit(made ? 0 : 1);
    });
  };
  std::string failed = std::string(program_invocation_short_name) +
                       ": cannot create directory '" + dest + "': Too many open files\n";

  run_result r = walk("src", false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, failed);
  r = walk("/src", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, failed);
  r = walk("/src", false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(InstallFile, TargetDirectoryThatCannotBeMadeFailsEverySource) {
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  write_file(dir / "second", "2\n");
  run_result r = run({"-v", "-D", "-t", "dangling/sub", "src", "second"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Reported once, for the first source; the later ones fail silently.
  EXPECT_EQ(r.err, "install: cannot create directory 'dangling': File exists\n");
  EXPECT_FALSE(exists(dir / "nowhere"));
}

// When the starting directory cannot be opened, the directories are made by
// a child process while install waits; it then goes on in its own directory.
TEST_F(InstallFile, TargetDirectoryMadeByAWorkerChildWhenTheStartCannotBeSaved) {
  SKIP_UNLESS_ROOT("to drop to nobody");
  dir.hand_to(nobody_uid, nobody_gid);
  write_file(dir / "second", "2\n");
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "shut").c_str(), 0), 0);
  ASSERT_EQ(chown((dir / "shut").c_str(), nobody_uid, nobody_gid), 0);
  run_options as_nobody = in_dir(dir / "shut");
  as_nobody.uid = nobody_uid;
  as_nobody.gid = nobody_gid;

  run_result r = run_install({"-v", "-D", "-t", dir / "made/here", dir / "src", dir / "second"},
                             as_nobody);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string made = dir / "made", here = dir / "made/here";
  EXPECT_EQ(r.out, "install: creating directory '" + made + "'\n" +
                       "install: creating directory '" + here + "'\n" +
                       "'" + dir / "src" + "' -> '" + here + "/src'\n" +
                       "'" + dir / "second" + "' -> '" + here + "/second'\n");
  EXPECT_EQ(read_file(here + "/src"), "contents\n");
  EXPECT_EQ(read_file(here + "/second"), "2\n");

  // The child's failure is reported once, by the child.
  r = run_install({"-D", "-t", dir / "dangling/sub", dir / "src", dir / "second"}, as_nobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: cannot create directory '" + dir / "dangling" + "': File exists\n");
}

// An empty first source gives the destination made/, which has no ancestor
// to make: the leading directories succeed, yet the target cannot be
// opened. The first source fails naming its destination, the later ones
// without a word.
TEST_F(InstallFile, TargetDirectoryThatCannotBeOpenedFailsEverySource) {
  run_result r = run({"-D", "-t", "made", "", "src"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: cannot open 'made/': No such file or directory\n");
  EXPECT_FALSE(exists(dir / "made"));
}

// Each step after the copy fails on a destination that the strip program
// removed: the step's own message, and no later step is tried (it would
// report the missing file too). The next file is still installed.
TEST_F(InstallFile, FailedStepAfterTheCopySkipsTheLaterOnes) {
  write_file(dir / "other", "other\n");
  std::string remover = dir / "remover";
  write_file(remover, "#!/bin/sh\ncase $1 in src) rm -f \"$1\";; esac\n", 0755);
  struct step_case {
    std::vector<std::string> options;
    const char *err;
  };
  const step_case cases[] = {
      {{"-p"}, "install: cannot set timestamps for 'd/src': No such file or directory\n"},
      {{"-p", "-g", std::to_string(getgid())},
       "install: cannot set timestamps for 'd/src': No such file or directory\n"},
      {{"-g", std::to_string(getgid())},
       "install: cannot change ownership of 'd/src': No such file or directory\n"},
      {{"-o", std::to_string(getuid()), "-m", "0600"},
       "install: cannot change ownership of 'd/src': No such file or directory\n"},
      {{}, "install: cannot change permissions of 'd/src': No such file or directory\n"},
  };
  for (const step_case &c : cases) {
    unlink((dir / "d/other").c_str());
    std::vector<std::string> args = {"-s", "--strip-program=" + remover};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"src", "other", "d"});
    run_result r = run(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(dir / "d/src"));
    EXPECT_EQ(entries_of(dir / "d"), std::vector<std::string>{"other"}) << c.err;
    EXPECT_EQ(read_file(dir / "d/other"), "other\n") << c.err;
    EXPECT_EQ(mode_of(dir / "d/other"), c.options.size() == 4 ? 0600u : 0755u) << c.err;
  }
}

TEST_F(InstallFile, TimesWithNanosecondsUnderPreserve) {
  struct timespec times[2] = {{1000000000, 5}, {1234567890, 123456789}};
  ASSERT_EQ(symlink("src", (dir / "link").c_str()), 0);
  std::string rewrite = dir / "rewrite";
  write_file(rewrite, "#!/bin/sh\necho more >>\"$1\"\n", 0755);

  const std::vector<std::string> runs[] = {
      {"-p", "src", "plain"},
      {"-p", "link", "via-link"},
      // Strip rewrites the file after the copy; the times are set after it.
      {"-p", "-s", "--strip-program=" + rewrite, "src", "stripped"},
  };
  for (const std::vector<std::string> &args : runs) {
    // Reading the source may have moved its access time.
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
    run_result r = run(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.err, "");
    struct stat st = status_of(dir / args.back());
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << args.back();
    EXPECT_EQ(st.st_atim.tv_nsec, 5) << args.back();
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890) << args.back();
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << args.back();
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  EXPECT_EQ(read_file(dir / "stripped"), "contents\nmore\n");

  // Without -p the destination gets the time of its writing.
  run_result r = run({"src", "fresh"});
  EXPECT_EQ(r.status, 0);
  EXPECT_GT(status_of(dir / "fresh").st_mtim.tv_sec, 1234567890);
}

// A FIFO is copied as data into a regular file; its times are set after
// the copy, as they were before anything was read.
TEST_F(InstallFile, TimesOfAFifoSourceUnderPreserve) {
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct timespec times[2] = {{1000000000, 5}, {1234567890, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, fifo.c_str(), times, 0), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    alarm(20);  // never outlive a run that does not read
    int fd = open(fifo.c_str(), O_WRONLY);
    _exit(fd >= 0 && write(fd, "piped\n", 6) == 6 && close(fd) == 0 ? 0 : 1);
  }
  run_result r = run({"-p", "-m", "0640", "fifo", "dest"});
  EXPECT_EQ(testing::wait_for_child(writer, "the fifo's writer"), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  struct stat st = status_of(dir / "dest");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(dir / "dest"), "piped\n");
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 5);
}

TEST_F(InstallFile, PreserveOfAMissingSource) {
  run_result r = run({"-p", "missing", "src", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot stat 'missing': No such file or directory\n");
  EXPECT_EQ(read_file(dir / "d/src"), "contents\n");
  EXPECT_FALSE(exists(dir / "d/missing"));
}

TEST_F(InstallFile, OwnerAndGroupBeforeTheFinalMode) {
  SKIP_UNLESS_ROOT("to give files away");
  // Changing the owner after the mode would clear the set-user-ID bit.
  run_result r = run({"-o", std::to_string(nobody_uid), "-g", std::to_string(nobody_gid), "-m",
                      "4755", "src", "dest"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  struct stat st = status_of(dir / "dest");
  EXPECT_EQ(st.st_uid, nobody_uid);
  EXPECT_EQ(st.st_gid, nobody_gid);
  EXPECT_EQ(st.st_mode & 07777, 04755u);

  // Only the group: the owner stays the installer's.
  r = run({"-g", std::to_string(nobody_gid), "src", "grouped"});
  EXPECT_EQ(r.status, 0);
  st = status_of(dir / "grouped");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, nobody_gid);
}

// Watched with strace: without -o and -g no owner change is even tried, also
// as the superuser; with one of them, the other is passed as "no change".
// The owner and group asked for are the process's own, which every user may
// set.
TEST_F(InstallFile, OwnerChangeOnlyWhenAskedFor) {
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "needs strace";
  auto owner_calls = [&](const std::vector<std::string> &install_options,
                         const std::string &dest) {
    std::vector<std::string> args = {"-f", "-qq", "-e", "trace=chown,fchown,lchown,fchownat",
                                      "-o", dir / "calls", bin_path("install")};
    args.insert(args.end(), install_options.begin(), install_options.end());
    args.insert(args.end(), {"src", dest});
    run_options options = in_dir(dir.path());
    run_result r = run_program("/usr/bin/strace", args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    // Each owner change as NAME(ARGUMENTS), one a line.
    std::string log = read_file(dir / "calls"), calls;
    for (size_t at = log.find("chown("); at != std::string::npos; at = log.find("chown(", at + 1)) {
      size_t start = log.rfind(' ', at) + 1;
      calls += log.substr(start, log.find(')', at) + 1 - start) + "\n";
    }
    return calls;
  };
  EXPECT_EQ(owner_calls({}, "plain"), "");
  EXPECT_EQ(owner_calls({"-m", "0644"}, "moded"), "");
  // One call on the new file's descriptor, never on a name.
  const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
  std::string grouped = owner_calls({"-g", gid}, "grouped");
  EXPECT_EQ(std::count(grouped.begin(), grouped.end(), '\n'), 1) << grouped;
  EXPECT_EQ(grouped.rfind("fchown(", 0), 0u) << grouped;
  EXPECT_NE(grouped.find(", -1, " + gid + ")"), std::string::npos) << grouped;
  std::string owned = owner_calls({"-o", uid}, "owned");
  EXPECT_EQ(std::count(owned.begin(), owned.end(), '\n'), 1) << owned;
  EXPECT_EQ(owned.rfind("fchown(", 0), 0u) << owned;
  EXPECT_NE(owned.find(", " + uid + ", -1)"), std::string::npos) << owned;
}

// A refused owner change installs nothing: a new destination does not
// appear, an old one stays as it was.
TEST_F(InstallFile, OwnerChangeRefusedInstallsNothing) {
  SKIP_UNLESS_ROOT("to drop to nobody");
  dir.hand_to(nobody_uid, nobody_gid);
  run_options as_nobody = in_dir(dir.path());
  as_nobody.uid = nobody_uid;
  as_nobody.gid = nobody_gid;
  ASSERT_EQ(chown((dir / "d").c_str(), nobody_uid, nobody_gid), 0);

  write_file(dir / "d/old", "old\n", 0640);
  ASSERT_EQ(chown((dir / "d/old").c_str(), nobody_uid, nobody_gid), 0);
  struct stat old = status_of(dir / "d/old");
  for (const char *option : {"-o", "-g"}) {
    for (const char *name : {"new", "old"}) {
      std::string dest = std::string("d/") + name;
      run_result r = run_install({option, "0", "-m", "0644", "src", dest}, as_nobody);
      EXPECT_EQ(r.status, 1) << option;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err,
                "install: cannot change ownership of '" + dest + "': Operation not permitted\n");
    }
    EXPECT_EQ(entries_of(dir / "d"), std::vector<std::string>{"old"}) << option;
    struct stat st = status_of(dir / "d/old");
    EXPECT_EQ(st.st_ino, old.st_ino) << option;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << option;
    EXPECT_EQ(read_file(dir / "d/old"), "old\n");
  }
}

TEST_F(InstallFile, FailedFileDoesNotStopTheOthers) {
  run_result r = run({"missing", "src", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: cannot stat 'missing': No such file or directory\n");
  EXPECT_EQ(read_file(dir / "d/src"), "contents\n");
}

TEST_F(InstallFile, BackupOfTheReplacedDestination) {
  write_file(dir / "d/src", "old\n", 0600);
  run_result r = run({"-v", "-b", "src", "d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "'src' -> 'd/src' (backup: 'd/src~')\n");
  EXPECT_EQ(read_file(dir / "d/src~"), "old\n");
  EXPECT_EQ(read_file(dir / "d/src"), "contents\n");

  r = run({"--backup=numbered", "src", "d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "d/src.~1~"), "contents\n");
  EXPECT_EQ(read_file(dir / "d/src~"), "old\n");
}

TEST_F(InstallFile, CompareLeavesAnIdenticalDestinationAndStillSetsTheMode) {
  run_result r = run({"-m", "0644", "src", "dest"});
  ASSERT_EQ(r.status, 0);
  ino_t inode = status_of(dir / "dest").st_ino;
  ASSERT_EQ(chmod((dir / "dest").c_str(), 0644), 0);

  r = run({"-v", "-C", "-m", "0644", "src", "dest"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(status_of(dir / "dest").st_ino, inode);

  // A different mode means the destination differs: written afresh.
  r = run({"-v", "-C", "-m", "0600", "src", "dest"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "removed 'dest'\n'src' -> 'dest'\n");
  EXPECT_EQ(mode_of(dir / "dest"), 0600u);
}

// Names with control bytes and non-ASCII letters in the lines install prints
// itself, in both locales.
TEST_F(InstallFile, DirectoryLinesQuoteNamesForTheShell) {
  struct locale_case {
    const char *locale;
    const char *shown;  // the directory's quoted name without its closing quote
  };
  const locale_case cases[] = {
      {"C", "'x'$'\\303\\251''-'$'\\n''y"},
      {"C.UTF-8", "'x\xc3\xa9-'$'\\n''y"},
  };
  for (const locale_case &c : cases) {
    temp_dir scratch;
    write_file(scratch / "src", "");
    run_result r = run_install({"-v", "-D", "src", "x\xc3\xa9-\ny/f"}, in_dir(scratch.path()),
                               c.locale);
    EXPECT_EQ(r.status, 0) << c.locale;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("install: creating directory ") + c.shown + "'\n'src' -> " +
                         c.shown + "/f'\n")
        << c.locale;
  }
}

// The same names in diagnostics, which follow the system error text.
TEST_F(InstallFile, DiagnosticsQuoteNamesForTheShell) {
  struct locale_case {
    const char *locale;
    const char *shown;  // the name x\xc3\xa9-\ny quoted, without its closing quote
  };
  const locale_case cases[] = {
      {"C", "'x'$'\\303\\251''-'$'\\n''y"},
      {"C.UTF-8", "'x\xc3\xa9-'$'\\n''y"},
  };
  for (const locale_case &c : cases) {
    temp_dir scratch;
    write_file(scratch / "src", "");
    write_file(scratch / "x\xc3\xa9-\ny", "");
    run_result r = run_install({"-D", "src", "x\xc3\xa9-\ny/f"}, in_dir(scratch.path()), c.locale);
    EXPECT_EQ(r.status, 1) << c.locale;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("install: cannot create directory ") + c.shown +
                         "': Not a directory\n")
        << c.locale;

    r = run_install({"-p", "x\xc3\xa9-\ny/missing", "dest"}, in_dir(scratch.path()), c.locale);
    EXPECT_EQ(r.status, 1) << c.locale;
    EXPECT_EQ(r.err, std::string("install: cannot stat ") + c.shown + "/missing': Not a directory\n")
        << c.locale;
  }
}

}
}
