// Another user who can write the destination's directory acts on the
// destination's name in every window between the copy and the new file
// taking that name (and on the private directory a strip works in): the
// installed file still ends up at the name with its owner and mode, a
// victim the name was pointed at keeps its mode, owner, times and bytes,
// and the attacker's own file gains neither an owner nor a set-ID bit.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/copy/staged_file_testing.h"
#include "src/install/install_file.h"
#include "src/install/install_file_testing.h"
#include "src/install/install_run.h"
#include "tests/install/install_test_support.h"
#include "tests/support/skip_unless_root.h"

namespace kestrel::testing {
namespace {

// What the attacker puts at the destination's name.
enum class swap { link_to_victim, own_file, hard_link_to_victim };

struct attack {
  swap kind;
  install_window window;
  std::string victim;    // the file the name is pointed at
  std::string attacker;  // the attacker's file, with a second name kept here
  bool done = false;
};

attack current;

void put_at_name(int dir_fd, const char *name) {
  unlinkat(dir_fd, name, 0);
  int result = 0;
  switch (current.kind) {
  case swap::link_to_victim:
    result = symlinkat(current.victim.c_str(), dir_fd, name);
    break;
  case swap::hard_link_to_victim:
    result = linkat(AT_FDCWD, current.victim.c_str(), dir_fd, name, 0);
    break;
  case swap::own_file:
    result = linkat(AT_FDCWD, current.attacker.c_str(), dir_fd, name, 0);
    break;
  }
  if (result != 0)
    _exit(child_failure("putting the attacker's file at the name: %s", strerror(errno)));
  current.done = true;
}

void swap_in_window(install_window window, int dir_fd, const char *name) {
  if (window == current.window)
    put_at_name(dir_fd, name);
}

const char *window_name(install_window w) {
  switch (w) {
  case install_window::leading_directories_made:
    return "after the leading directories";
  case install_window::after_copy:
    return "after the copy";
  case install_window::after_strip:
    return "after the strip";
  case install_window::after_times:
    return "after the times";
  case install_window::after_owner:
    return "after the owner";
  case install_window::after_mode:
    return "after the mode";
  }
  return "?";
}

class SharedDirectory : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(dir / "src", "new\n", 0644);
    struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
    ASSERT_EQ(mkdir((dir / "shared").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "shared").c_str(), 0777), 0);
    write_file(dir / "precious", "precious\n", 0640);
    struct timespec old[2] = {{1500000000, 1}, {1500000000, 2}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "precious").c_str(), old, 0), 0);
    write_file(dir / "shared/attacker-keeps", "#!/bin/sh\necho attacker\n", 0755);
    if (running_as_root()) {
      ASSERT_EQ(chown((dir / "shared/attacker-keeps").c_str(), nobody_uid, nobody_gid), 0);
    }
    current = {};
    current.victim = dir / "precious";
    current.attacker = dir / "shared/attacker-keeps";
  }

  // install [-o 0 -g 0 as root] src shared/f in a child with the seams set,
  // after set_up has changed the settings: the attack must have run.
  template <typename SetUp>
  run_result install_attacked(SetUp set_up, bool keep_times) {
    return run_function([&] {
      install_run install;
      if (running_as_root()) {
        install.settings.new_owner = 0;
        install.settings.new_group = 0;
      }
      set_up(install.settings);
      install_window_hook = swap_in_window;
      prepare_installing(install);
      install.options.keep_times = keep_times;
      int dir_fd = open((dir / "shared").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      bool ok = install_one_file((dir / "src").c_str(), "shared/f", dir_fd, "f", install);
      if (ok && !current.done)
        return child_failure("the attack never ran");
      return ok ? 0 : 1;
    });
  }

  // install -p -s (with a strip program that changes nothing, so that the
  // times are set after the copy) -m 4755 [-o 0 -g 0 as root] src shared/f.
  run_result install(const std::string &strip_program = "true") {
    return install_attacked([&](install_settings &settings) {
      settings.strip_after_copy = true;
      settings.strip_command = strip_program.c_str();
      settings.file_mode = 04755;
    }, true);
  }

  void expect_installed() {
    struct stat st = status_of(dir / "shared/f");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(read_file(dir / "shared/f"), "new\n");
  }

  void expect_victims_untouched() {
    struct stat st = status_of(dir / "precious");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 1);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 2);
    EXPECT_EQ(read_file(dir / "precious"), "precious\n");
    // Reading it here is no attack: its times are put back for the next round.
    struct timespec old[2] = {{1500000000, 1}, {1500000000, 2}};
    EXPECT_EQ(utimensat(AT_FDCWD, (dir / "precious").c_str(), old, 0), 0);
    struct stat mine = status_of(current.attacker);
    EXPECT_EQ(mine.st_mode & 07777, 0755u) << "the attacker's file gained a bit";
    if (running_as_root()) {
      EXPECT_EQ(mine.st_uid, nobody_uid) << "the attacker's file was given away";
    }
    EXPECT_EQ(read_file(current.attacker), "#!/bin/sh\necho attacker\n");
  }

  // Only the installed file and the attacker's own second name are left.
  void expect_nothing_else() {
    EXPECT_EQ(entries_of(dir / "shared"), (std::vector<std::string>{"attacker-keeps", "f"}));
  }

  temp_dir dir;
};

TEST_F(SharedDirectory, WithoutAnAttackTheFileIsInstalled) {
  run_result r = run_function([&] {
    install_run install;
    install.settings.file_mode = 04755;
    prepare_installing(install);
    install.options.keep_times = true;
    return install_one_file((dir / "src").c_str(), "shared/f", AT_FDCWD,
                            (dir / "shared/f").c_str(), install)
               ? 0
               : 1;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  expect_installed();
  expect_nothing_else();
}

// Every kind of swap in every window: the name is simply replaced by the
// finished file.
TEST_F(SharedDirectory, SwappedNameIsReplacedAndNothingElseIsTouched) {
  const swap kinds[] = {swap::link_to_victim, swap::own_file, swap::hard_link_to_victim};
  const install_window windows[] = {install_window::after_copy, install_window::after_strip,
                                    install_window::after_times, install_window::after_owner,
                                    install_window::after_mode};
  for (swap kind : kinds) {
    if (kind == swap::hard_link_to_victim &&
        link((dir / "precious").c_str(), (dir / "shared/probe").c_str()) != 0) {
      // The kernel protects other users' files from hard links here.
      continue;
    }
    unlink((dir / "shared/probe").c_str());
    for (install_window window : windows) {
      if (window == install_window::after_owner && !running_as_root())
        continue;  // no owner change without root
      unlink((dir / "shared/f").c_str());
      current.kind = kind;
      current.window = window;
      current.done = false;
      run_result r = install();
      SCOPED_TRACE(std::string(window_name(window)) + ", swap " +
                   std::to_string(static_cast<int>(kind)));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      expect_installed();
      expect_victims_untouched();
      expect_nothing_else();
    }
  }
}

// A strip program at work while the name is swapped: it never sees the
// swapped name, and the stripped file replaces it.
TEST_F(SharedDirectory, SwapDuringTheStripChangesNothingButTheName) {
  std::string strip = dir / "strip";
  write_file(strip,
             "#!/bin/sh\n"
             "ln -s " + dir / "precious" + " " + dir / "shared/f" + " || exit 1\n"
             "echo stripped >>\"$1\"\n",
             0755);
  current.window = install_window::after_strip;  // never reached by the seam
  current.done = true;
  run_result r = install(strip);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir / "shared/f"), "new\nstripped\n");
  EXPECT_EQ(mode_of(dir / "shared/f"), 04755u);
  expect_victims_untouched();
  expect_nothing_else();
}

// Under -C an identical destination keeps its data; its owner and mode are
// set through the descriptor it was compared by, so that a name swapped
// after the comparison gives the attacker's file nothing.
TEST_F(SharedDirectory, IdenticalDestinationSwappedAfterTheComparison) {
  write_file(dir / "shared/f", "new\n", 0755);
  ASSERT_EQ(link((dir / "shared/f").c_str(), (dir / "compared").c_str()), 0);
  ASSERT_EQ(chmod(current.attacker.c_str(), 0700), 0);
  current.kind = swap::own_file;
  current.window = install_window::after_copy;
  run_result r = install_attacked([](install_settings &settings) {
    settings.compare_before_copy = true;
    settings.file_mode = 0755;
  }, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat mine = status_of(current.attacker);
  EXPECT_EQ(mine.st_mode & 07777, 0700u);
  if (running_as_root()) {
    EXPECT_EQ(mine.st_uid, nobody_uid);
  }
  EXPECT_EQ(mode_of(dir / "compared"), 0755u);
  EXPECT_EQ(read_file(dir / "compared"), "new\n");
}

std::string made_dir, made_dir_victim;

// Replaces the directory -D just made with a link of another user's to
// root's directory.
void replace_made_dir(install_window window, int, const char *) {
  if (window != install_window::leading_directories_made)
    return;
  if (rename(made_dir.c_str(), (made_dir + ".moved").c_str()) != 0 ||
      symlink(made_dir_victim.c_str(), made_dir.c_str()) != 0 ||
      lchown(made_dir.c_str(), nobody_uid, nobody_gid) != 0)
    _exit(child_failure("replacing the made directory: %s", strerror(errno)));
}

// As root, a directory that -D made and another user replaced by a link
// before the file went in is not entered: the file is not installed, and
// nothing behind the link changes.
TEST_F(SharedDirectory, MadeDirectoryReplacedByALinkIsNotEntered) {
  SKIP_UNLESS_ROOT("to see links refused (they are followed as ever for other users)");
  made_dir_victim = dir / "root-only";
  ASSERT_EQ(mkdir(made_dir_victim.c_str(), 0700), 0);
  std::string me = program_invocation_short_name;
  for (bool with_target : {false, true}) {
    made_dir = dir / (with_target ? "shared/t" : "shared/sub");
    run_result r = run_function([&] {
      install_window_hook = replace_made_dir;
      install_run install;
      prepare_installing(install);
      std::string dest = made_dir + "/tool";
      if (with_target) {
        int target_fd = -1;
        return install_into_directory((dir / "src").c_str(), true, made_dir.c_str(), &target_fd,
                                      install) ? 0 : 1;
      }
      return install_with_leading_directories((dir / "src").c_str(), dest.c_str(), install) ? 0
                                                                                         : 1;
    });
    EXPECT_EQ(r.status, 1) << with_target;
    std::string shown = with_target ? made_dir + "/src" : made_dir + "/tool";
    EXPECT_EQ(r.err, me + ": cannot open '" + shown + "': Permission denied\n");
    EXPECT_EQ(entries_of(made_dir_victim), std::vector<std::string>{});
    EXPECT_EQ(mode_of(made_dir_victim), 0700u);
  }
}

std::string private_dir_victim;

// Replaces the private directory just made with one of the attacker's, as
// a user who can write the destination's directory could.
void replace_private_dir(int dir_fd, const char *name) {
  std::string moved = std::string(name) + ".moved";
  if (renameat(dir_fd, name, dir_fd, moved.c_str()) != 0 || mkdirat(dir_fd, name, 0777) != 0 ||
      fchmodat(dir_fd, name, 0777, 0) != 0 ||
      (running_as_root() && fchownat(dir_fd, name, nobody_uid, nobody_gid, 0) != 0))
    _exit(child_failure("replacing the private directory: %s", strerror(errno)));
  private_dir_victim = name;
  staged_dir_made_hook = nullptr;
}

TEST_F(SharedDirectory, ReplacedPrivateDirectoryIsNotUsed) {
  run_result r = run_function([&] {
    staged_dir_made_hook = replace_private_dir;
    install_run install;
    install.settings.strip_after_copy = true;
    install.settings.strip_command = "true";
    prepare_installing(install);
    int dir_fd = open((dir / "shared").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!install_one_file((dir / "src").c_str(), "shared/f", dir_fd, "f", install))
      return 1;
    // The attacker's directory was left alone and got nothing.
    std::vector<std::string> in_it = entries_of(dir / "shared/" + private_dir_victim);
    return in_it.empty() ? 0 : child_failure("the attacker's directory holds %s", in_it[0].c_str());
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "shared/f"), "new\n");
}

}
}
