// Program tests of install -s: the real strip program on a freshly built
// binary, and strip programs that fail in each way.
#include <acl/libacl.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/install/install_file.h"
#include "src/install/install_file_testing.h"
#include "src/install/install_run.h"
#include "tests/install/install_test_support.h"
#include "tests/support/expected_messages.h"
#include "tests/support/skip_unless_root.h"

namespace kestrel::testing {
namespace {

bool on_path(const char *program) {
  for (const char *dir : {"/usr/bin/", "/bin/"})
    if (access((std::string(dir) + program).c_str(), X_OK) == 0)
      return true;
  return false;
}

class Strip : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(dir / "a", "aaa\n");
    write_file(dir / "b", "bbb\n");
    write_file(dir / "c", "ccc\n");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  }
  // A strip program written as a shell script in the scratch directory.
  std::string script(const std::string &name, const std::string &body) {
    write_file(dir / name, "#!/bin/sh\n" + body, 0755);
    return dir / name;
  }
  run_result run(const std::vector<std::string> &args, run_options options = {}) {
    options.cwd = dir.path();
    return run_install(args, options);
  }
  temp_dir dir;
};

TEST_F(Strip, RealStripRemovesTheSymbols) {
  if (!on_path("cc") || !on_path("strip") || !on_path("nm"))
    GTEST_SKIP() << "needs cc, strip and nm";
  write_file(dir / "prog.c",
             "int kestrel_marker_symbol(void) { return 7; }\n"
             "int main(void) { return kestrel_marker_symbol() - 7; }\n");
  run_result cc = run_program("/usr/bin/cc", {"-g", "-o", dir / "prog", dir / "prog.c"});
  ASSERT_EQ(cc.status, 0) << cc.err;
  run_result symbols = run_program("/usr/bin/nm", {dir / "prog"});
  ASSERT_NE(symbols.out.find("kestrel_marker_symbol"), std::string::npos);

  run_result r = run({"-s", "prog", "d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  symbols = run_program("/usr/bin/nm", {dir / "d/prog"});
  EXPECT_EQ(symbols.out.find("kestrel_marker_symbol"), std::string::npos) << symbols.out;
  EXPECT_LT(status_of(dir / "d/prog").st_size, status_of(dir / "prog").st_size);
  EXPECT_EQ(mode_of(dir / "d/prog"), 0755u);
  // Still the same program.
  EXPECT_EQ(run_program(dir / "d/prog", {}).status, 0);
}

// The program works on the new file under the destination's last component,
// inside a directory of the run's own (mode 0700, in the destination's
// directory) that is gone afterwards; the destination's name takes the file
// only once it is stripped.
TEST_F(Strip, ProgramFoundThroughThePathGetsTheBareNameInAPrivateDirectory) {
  ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
  script("bin/strip",
         "echo \"$#:$1:$(stat -c %a:%u .):$(cd .. && pwd)\" >>" + dir / "log" + "\n"
         "if (: <../\"$1\") 2>/dev/null; then echo \"$1 in place early\" >>" + dir / "log" +
             "; fi\n"
         "exit 0\n");
  run_options options;
  options.env = {"LC_ALL=C", "PATH=" + dir / "bin" + ":/usr/bin:/bin"};

  run_result r = run({"-s", "a", "b", "d//"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // A name that would read as an option gets "./" before it.
  r = run({"-s", "--", "c", "-c"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string me = std::to_string(geteuid());
  EXPECT_EQ(read_file(dir / "log"), "1:a:700:" + me + ":" + dir / "d" + "\n1:b:700:" + me + ":" +
                                        dir / "d" + "\n1:./-c:700:" + me + ":" + dir.path() +
                                        "\n");
  EXPECT_EQ(read_file(dir / "-c"), "ccc\n");
  EXPECT_EQ(entries_of(dir / "d"), (std::vector<std::string>{"a", "b"}));
}

// A program named relative to the working directory is the one found from
// there, although it runs inside the file's private directory.
TEST_F(Strip, ProgramNamedRelativeToTheWorkingDirectory) {
  ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
  script("bin/mystrip", "echo stripped >>\"$1\"\n");
  run_result r = run({"-s", "--strip-program=bin/mystrip", "a", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir / "d/a"), "aaa\nstripped\n");
  r = run({"-s", "--strip-program=./bin/missing", "b", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot run './bin/missing': No such file or directory\n"
                   "install: strip process terminated abnormally\n");
  EXPECT_EQ(entries_of(dir / "d"), std::vector<std::string>{"a"});
}

// Each failure removes the destination and goes on with the next file.
TEST_F(Strip, FailuresRemoveTheDestination) {
  struct failure_case {
    std::string program;
    std::string err;
  };
  const failure_case cases[] = {
      {script("exits-1", "case $1 in *a) exit 1;; esac\n"),
       "install: strip process terminated abnormally\n"},
      {script("killed", "case $1 in *a) kill -KILL $$;; esac\n"),
       "install: strip process terminated abnormally\n"},
      {"no-such-strip-program",
       "install: cannot run 'no-such-strip-program': No such file or directory\n"
       "install: strip process terminated abnormally\n"},
  };
  for (const failure_case &c : cases) {
    unlink((dir / "d/a").c_str());
    unlink((dir / "d/b").c_str());
    run_result r = run({"-s", "--strip-program=" + c.program, "a", "b", "d"});
    EXPECT_EQ(r.status, 1) << c.program;
    EXPECT_EQ(r.out, "");
    bool all_fail = c.program == "no-such-strip-program";
    EXPECT_EQ(r.err, all_fail ? c.err + c.err : c.err) << c.program;
    EXPECT_FALSE(exists(dir / "d/a")) << c.program;
    EXPECT_EQ(exists(dir / "d/b"), !all_fail) << c.program;
    // Nothing of the failed files is left behind.
    EXPECT_EQ(entries_of(dir / "d"), all_fail ? std::vector<std::string>{}
                                              : std::vector<std::string>{"b"})
        << c.program;
  }
}

// Verbose lines still in the buffer when the strip child starts are written
// once, by install, whatever the child does.
TEST_F(Strip, VerboseLinesIntoAPipeAppearOnce) {
  const std::string programs[] = {"no-such-strip-program", script("fine", "exit 0\n")};
  for (const std::string &program : programs) {
    run_result r = run({"-v", "-s", "--strip-program=" + program, "a", "b", "c", "d"});
    EXPECT_EQ(r.out, "'a' -> 'd/a'\n'b' -> 'd/b'\n'c' -> 'd/c'\n") << program;
    EXPECT_EQ(r.status, program == "no-such-strip-program" ? 1 : 0);
  }
  unlink((dir / "d/a").c_str());
  unlink((dir / "d/b").c_str());
  run_options to_file;
  to_file.stdout_path = dir / "out";
  write_file(to_file.stdout_path, "");
  run_result r = run({"-v", "-s", "--strip-program=no-such", "a", "b", "d"}, to_file);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "out"), "'a' -> 'd/a'\n'b' -> 'd/b'\n");
}

// Output that could not be written is reported once, by install at its
// end: the child that could not start the strip program leaves the shared
// standard output to it.
TEST_F(Strip, LostOutputReportedOnceWhenTheProgramCannotRun) {
  run_options to_full;
  to_full.stdout_path = "/dev/full";
  run_result r = run({"-v", "-s", "--strip-program=no-such", "a", "d"}, to_full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: cannot run 'no-such': No such file or directory\n"
            "install: strip process terminated abnormally\n"
            "install: write error\n");
  EXPECT_FALSE(exists(dir / "d/a"));
}

TEST_F(Strip, DestinationThatCannotBeRemovedEndsTheRun) {
  std::string program = script("swap", "rm -f \"$1\"; mkdir \"$1\"; exit 1\n");
  run_result r = run({"-s", "--strip-program=" + program, "a", "b", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "install: strip process terminated abnormally\n"
            "install: cannot unlink 'd/a': Is a directory\n");
  EXPECT_FALSE(exists(dir / "d/b"));
  EXPECT_EQ(entries_of(dir / "d"), std::vector<std::string>{});
}

// With -s the wait works even when install was started with SIGCHLD
// ignored, which would otherwise reap the child behind its back.
TEST_F(Strip, WaitsWhenStartedWithChildSignalsIgnored) {
  std::string program = script("fine", "exit 0\n");
  run_options options;
  options.cwd = dir.path();
  run_result r = run_program(
      "/bin/sh",
      {"-c", "trap '' CHLD; exec \"$0\" \"$@\"", bin_path("install"), "-s",
       "--strip-program=" + program, "a", "stripped"},
      options);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "stripped"), "aaa\n");
}

TEST_F(Strip, StripProgramWithoutStripIsNotRun) {
  std::string program = script("marker", "touch " + dir / "ran" + "\n");
  run_result r = run({"--strip-program=" + program, "a", "b", "d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: WARNING: ignoring --strip-program option as -s option was not specified\n");
  EXPECT_FALSE(exists(dir / "ran"));
  EXPECT_EQ(read_file(dir / "d/b"), "bbb\n");
}

// The parent's own failures, in-process: the strip program cannot be
// started at all, or its end cannot be waited for.
TEST_F(Strip, ForkAndWaitFailuresRemoveTheDestination) {
  SKIP_UNLESS_ROOT("to drop to nobody");
  dir.hand_to(nobody_uid, nobody_gid);
  ASSERT_EQ(chown((dir / "d").c_str(), nobody_uid, nobody_gid), 0);
  std::string program = script("fine", "exit 0\n");

  auto install_a = [&](bool no_processes, bool reap_behind) {
    run_options as_nobody;
    as_nobody.uid = nobody_uid;
    as_nobody.gid = nobody_gid;
    return run_function([&] {
      if (no_processes) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_NPROC, &none);
      }
      if (reap_behind)
        signal(SIGCHLD, SIG_IGN);
      install_run install;
      install.settings.strip_after_copy = true;
      install.settings.strip_command = program.c_str();
      prepare_installing(install);
      bool ok = install_one_file((dir / "a").c_str(), "d/a", AT_FDCWD, (dir / "d/a").c_str(),
                                 install);
      return ok ? 0 : 1;
    }, as_nobody);
  };

  run_result r = install_a(true, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diagnostic_line("fork system call failed: Resource temporarily unavailable"));
  EXPECT_FALSE(exists(dir / "d/a"));

  r = install_a(false, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diagnostic_line("waiting for strip: No child processes"));
  EXPECT_FALSE(exists(dir / "d/a"));

  // The same run with nothing in the way installs the file.
  r = install_a(false, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(dir / "d/a"), 0755u);
}

void on_alarm(int) {}

// Starts a timer whose signal interrupts every blocking call of the parent
// while the strip program runs (a forked child inherits no timer).
void start_interrupting(install_window window, int, const char *) {
  if (window != install_window::after_copy)
    return;
  struct sigaction action = {};
  action.sa_handler = on_alarm;  // no SA_RESTART: calls fail with EINTR
  sigaction(SIGALRM, &action, nullptr);
  struct itimerval every_10ms = {{0, 10000}, {0, 10000}};
  setitimer(ITIMER_REAL, &every_10ms, nullptr);
}

// A strip program that leaves a symbolic link to another file in place of
// the one it was given: nothing is done through the link, the step after
// the strip reports it, and the old destination (or none) stays.
// A destination directory with a default ACL that grants another user
// everything: the private directory inherits it, and so does a file the
// strip program writes anew there. The installed file must end with its
// mode alone, as a file built by install itself does.
TEST_F(Strip, FileWrittenAnewByTheProgramKeepsNoInheritedAcl) {
  std::string text = "u::rwx,u:" + std::to_string(static_cast<uid_t>(nobody_uid)) +
                     ":rwx,g::rwx,m::rwx,o::rwx";
  acl_t acl = acl_from_text(text.c_str());
  ASSERT_NE(acl, nullptr);
  int set = acl_set_file((dir / "d").c_str(), ACL_TYPE_DEFAULT, acl);
  int error = errno;
  acl_free(acl);
  if (set != 0)
    GTEST_SKIP() << "the scratch file system takes no default ACL: " << strerror(error);
  const std::string anew = script("anew", "cp \"$1\" \"$1.new\" && mv \"$1.new\" \"$1\"\n");
  const std::string in_place = script("in-place", "printf x >>\"$1\"\n");
  for (const std::string &program : {anew, in_place}) {
    for (const char *mode : {"0640", "0600", "0755"}) {
      SCOPED_TRACE(program + " -m " + mode);
      run_result r = run({"-s", "--strip-program=" + program, "-m", mode, "a", "d/a"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      std::string path = dir / "d/a";
      EXPECT_EQ(status_of(path).st_mode & 07777, strtoul(mode, nullptr, 8));
      EXPECT_EQ(acl_extended_file_nofollow(path.c_str()), 0) << "ACL entries beyond the mode";
    }
  }
}

TEST_F(Strip, SymbolicLinkLeftByTheProgramIsNotFollowed) {
  write_file(dir / "victim", "secret\n", 0600);
  struct stat victim_before = status_of(dir / "victim");
  std::string program =
      script("to-link", "rm -f \"$1\"\nln -s '" + dir / "victim" + "' \"$1\"\n");
  struct link_case {
    std::vector<std::string> options;
    const char *first_step;  // the message of the step that finds the link
  };
  const link_case cases[] = {
      {{"-m", "4755"}, "cannot change permissions of"},
      {{"-p"}, "cannot set timestamps for"},
      {{"-g", std::to_string(getegid())}, "cannot change ownership of"},
  };
  for (const link_case &c : cases) {
    for (bool old_destination : {false, true}) {
      SCOPED_TRACE(c.first_step + std::string(old_destination ? ", over a file" : ""));
      unlink((dir / "d/a").c_str());
      if (old_destination)
        write_file(dir / "d/a", "old\n");
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"-s", "--strip-program=" + program, "a", "d/a"});
      run_result r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("install: ") + c.first_step +
                           " 'd/a': Too many levels of symbolic links\n");
      EXPECT_EQ(entries_of(dir / "d"),
                old_destination ? std::vector<std::string>{"a"} : std::vector<std::string>{});
      if (old_destination) {
        EXPECT_EQ(read_file(dir / "d/a"), "old\n");
      }
      struct stat victim = status_of(dir / "victim");
      EXPECT_EQ(read_file(dir / "victim"), "secret\n");
      EXPECT_EQ(victim.st_mode, victim_before.st_mode);
      EXPECT_EQ(victim.st_uid, victim_before.st_uid);
      EXPECT_EQ(victim.st_mtim.tv_nsec, victim_before.st_mtim.tv_nsec);
    }
  }
}

// Waits (10 s at most) until path exists.
bool appears(const std::string &path) {
  for (int waited = 0; waited < 1000; waited++) {
    if (exists(path))
      return true;
    usleep(10000);
  }
  return false;
}

// SIGINT, SIGTERM or SIGHUP while the strip program works on the file in the
// private directory (and has left a file of its own there): the program is
// ended and waited for, the private directory goes with everything in it,
// the old destination stays, and install ends by that signal.
TEST_F(Strip, SignalDuringTheStripLeavesNothingBehind) {
  std::string program = script(
      "slow", "echo $$ >\"$1.tmp\"\necho $$ >'" + dir / "started.new" + "'\nmv '" +
                  dir / "started.new" + "' '" + dir / "started" + "'\nexec sleep 10\n");
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    write_file(dir / "d/a", "old\n");
    unlink((dir / "started").c_str());
    run_options options;
    options.started = [&](pid_t install) {
      if (appears(dir / "started"))
        kill(install, signal_number);
    };
    run_result r = run({"-s", "--strip-program=" + program, "a", "d/a"}, options);
    EXPECT_EQ(r.status, 128 + signal_number) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(entries_of(dir / "d"), std::vector<std::string>{"a"});
    EXPECT_EQ(read_file(dir / "d/a"), "old\n");
    pid_t strip = static_cast<pid_t>(atoi(read_file(dir / "started").c_str()));
    ASSERT_GT(strip, 0);
    EXPECT_EQ(kill(strip, 0), -1) << "the strip program still runs";
  }
}

// The window a signal is raised at (window_signal_at), by the seam.
install_window signalled_window;
int window_signal;
void raise_at_window(install_window window, int, const char *) {
  if (window == signalled_window)
    raise(window_signal);
}

// The signal raised in each window between the steps on a stripped file,
// while the private directory holds it: the directory goes, the old
// destination stays, and the process ends by that signal.
TEST_F(Strip, SignalBetweenTheStepsLeavesNothingBehind) {
  std::string program = script("marks", "echo stripped >>\"$1\"\n");
  const install_window windows[] = {install_window::after_copy, install_window::after_strip,
                                    install_window::after_times, install_window::after_owner,
                                    install_window::after_mode};
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int n = 0;
  for (install_window window : windows) {
    int signal_number = signals[n++ % 3];
    SCOPED_TRACE("window " + std::to_string(static_cast<int>(window)) + ", " +
                 strsignal(signal_number));
    write_file(dir / "d/a", "old\n");
    run_result r = run_function([&] {
      install_run install;
      install.settings.strip_after_copy = true;
      install.settings.strip_command = program.c_str();
      install.settings.new_group = getegid();
      signalled_window = window;
      window_signal = signal_number;
      install_window_hook = raise_at_window;
      prepare_installing(install);
      install.options.keep_times = true;
      return install_one_file((dir / "a").c_str(), (dir / "d/a").c_str(), AT_FDCWD,
                              (dir / "d/a").c_str(), install)
                 ? 0
                 : 1;
    });
    EXPECT_EQ(r.status, 128 + signal_number) << r.err;
    EXPECT_EQ(entries_of(dir / "d"), std::vector<std::string>{"a"});
    EXPECT_EQ(read_file(dir / "d/a"), "old\n");
  }
}

// A signal that was ignored when install started stays ignored (the strip
// program inherits that too): the run completes.
TEST_F(Strip, SignalIgnoredAtStartDoesNotEndTheRun) {
  std::string program = script("wait-for-go", "touch '" + dir / "started" + "'\nwhile [ ! -e '" +
                                                  dir / "go" + "' ]; do sleep 0.01; done\n");
  run_options options;
  options.started = [&](pid_t install) {
    if (appears(dir / "started"))
      kill(install, SIGTERM);
    write_file(dir / "go", "");
  };
  run_result r = run_program("/bin/sh",
                             {"-c", "trap '' TERM; exec \"$0\" \"$@\"", bin_path("install"),
                              "-s", "--strip-program=" + program, "a", "d/a"},
                             [&] {
                               options.cwd = dir.path();
                               return options;
                             }());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entries_of(dir / "d"), std::vector<std::string>{"a"});
  EXPECT_EQ(read_file(dir / "d/a"), "aaa\n");
}

// A signal that interrupts the wait says nothing about the strip program:
// install waits on, rather than removing a file the program is still
// working on.
TEST_F(Strip, InterruptedWaitIsResumed) {
  std::string program = script("slow", "sleep 0.3; echo stripped >>\"$1\"\n");
  run_result r = run_function([&] {
    install_run install;
    install.settings.strip_after_copy = true;
    install.settings.strip_command = program.c_str();
    install_window_hook = start_interrupting;
    prepare_installing(install);
    bool ok = install_one_file((dir / "a").c_str(), (dir / "d/a").c_str(), AT_FDCWD,
                               (dir / "d/a").c_str(), install);
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    return ok ? 0 : 1;
  });
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "d/a"), "aaa\nstripped\n");
  EXPECT_EQ(mode_of(dir / "d/a"), 0755u);
}

// What a strip program leaves in the private directory beside the file
// (files, empty directories) goes with the directory; a directory it
// filled stays, and so does the private directory, which is reported by
// name: the file is in place, and the run fails.
TEST_F(Strip, PrivateDirectoryThatCannotBeRemovedIsReported) {
  std::string leaves_files = script("leaves-files", "mkdir empty && : >left\n");
  run_result r = run({"-s", "--strip-program=" + leaves_files, "a", "d/a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(entries_of(dir / "d"), std::vector<std::string>{"a"});

  std::string fills = script("fills", "mkdir sub && : >sub/inner\n");
  r = run({"-s", "--strip-program=" + fills, "b", "d/b"});
  EXPECT_EQ(read_file(dir / "d/b"), "bbb\n");
  std::vector<std::string> names = entries_of(dir / "d");
  ASSERT_EQ(names.size(), 3u);
  const std::string &left = names[0];  // ".kestrel-..." sorts first
  EXPECT_EQ(left.rfind(".kestrel-", 0), 0u) << left;
  EXPECT_EQ(entries_of(dir / ("d/" + left)), std::vector<std::string>{"sub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: cannot remove 'd/" + left + "': Directory not empty\n");
}

}
}
