// install ended by SIGINT, SIGTERM or SIGHUP while a temporary name exists:
// the signal is sent at the rename that would have given the name its
// final place (strace makes that rename fail and sends the signal), so the
// name is certain to be there. Nothing the run made is left, the old files
// stay, and install ends by that signal. The private directory of -s is
// tested with a strip program that waits (strip_test.cc).
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/install/install_test_support.h"

namespace kestrel::testing {
namespace {

constexpr char strace_program[] = "/usr/bin/strace";

class InterruptedRun : public ::testing::Test {
protected:
  void SetUp() override {
    if (access(strace_program, X_OK) != 0)
      GTEST_SKIP() << "needs strace to send a signal at a chosen system call";
    write_file(dir / "a", "new\n");
  }
  // install args, with the signal sent at call's number when; with fail,
  // that call fails too (EIO), as if the signal had come just before it.
  run_result run_signalled(const std::vector<std::string> &args, const char *call, int when,
                           bool fail, int signal_number) {
    std::string inject = std::string("inject=") + call + (fail ? ":error=EIO" : "") +
                         ":signal=SIG" + sigabbrev_np(signal_number) +
                         ":when=" + std::to_string(when);
    std::vector<std::string> strace_args = {"-qq", "-o", "/dev/null", "-e",
                                            std::string("trace=") + call, "-e", inject,
                                            bin_path("install")};
    strace_args.insert(strace_args.end(), args.begin(), args.end());
    return run_program(strace_program, strace_args, in_dir(dir.path()));
  }
  temp_dir dir;
};

TEST_F(InterruptedRun, NoTemporaryNameOutlivesTheSignal) {
  struct interrupted_case {
    const char *what;
    std::vector<std::string> args;
    const char *call;  // the system call the signal comes at ...
    int when;          // ... the how manieth
    bool fail;         // ... which fails too
    const char *dest;  // what b then holds
    const char *backup;  // and b~, for -b
    bool shared = false;  // the directory is one others can write
  };
  // With -b the new file takes the name by an exchange (renameat2), and
  // the file it displaced is given the backup's name next: a signal between
  // the two waits until the backup is made or the exchange undone.
  const interrupted_case cases[] = {
      {"the new file's temporary link", {"a", "b"}, "renameat", 1, true, "old\n", nullptr},
      {"-b: the temporary link, at the exchange", {"-b", "a", "b"}, "renameat2", 1, true,
       "old\n", "older\n"},
      {"-b: the displaced file, at its failing backup name", {"-b", "a", "b"}, "renameat2", 2,
       true, "old\n", "older\n"},
      {"-b: the displaced file, at its backup name", {"-b", "a", "b"}, "renameat2", 2, false,
       "new\n", "old\n"},
      // Where others can write, the exchange is made in a private
      // directory, whose clean-up would take the displaced file with it.
      {"-b where others write: the displaced file, out of the exchange", {"-b", "a", "b"},
       "renameat2", 1, false, "new\n", "old\n", true},
      {"a temporary link in the target directory", {"-m", "0640", "-t", "d", "a"}, "renameat", 1,
       true, "old\n", nullptr},
  };
  for (const interrupted_case &c : cases) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(c.what) + ", " + strsignal(signal_number));
      write_file(dir / "b", "old\n");
      unlink((dir / "b~").c_str());
      if (c.backup)
        write_file(dir / "b~", "older\n");
      mkdir((dir / "d").c_str(), 0755);
      write_file(dir / "d/a", "old\n");
      ASSERT_EQ(chmod(dir.path().c_str(), c.shared ? 0777 : 0700), 0);
      run_result r = run_signalled(c.args, c.call, c.when, c.fail, signal_number);
      ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
      EXPECT_EQ(r.status, 128 + signal_number) << r.err;
      std::vector<std::string> left = {"a", "b", "d"};
      if (c.backup)
        left = {"a", "b", "b~", "d"};
      EXPECT_EQ(entries_of(dir.path()), left);
      EXPECT_EQ(entries_of(dir / "d"), std::vector<std::string>{"a"});
      EXPECT_EQ(read_file(dir / "b"), c.dest);
      EXPECT_EQ(read_file(dir / "d/a"), "old\n");
      if (c.backup) {
        EXPECT_EQ(read_file(dir / "b~"), c.backup);
      }
    }
  }
}

// A run that makes no temporary name (a new file into a free name) installs
// none of the handlers: its system calls are those of a run without them.
TEST_F(InterruptedRun, RunWithoutTemporaryNamesSetsNoHandler) {
  run_result r = run_program(strace_program,
                             {"-qq", "-o", dir / "calls", "-e", "trace=rt_sigaction",
                              bin_path("install"), "a", "fresh"},
                             in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  // (A sanitizer's runtime sets handlers of its own, for other signals.)
  std::string calls = read_file(dir / "calls");
  for (const char *name : {"SIGINT", "SIGTERM", "SIGHUP"})
    EXPECT_EQ(calls.find(name), std::string::npos) << calls;
  EXPECT_EQ(read_file(dir / "fresh"), "new\n");
  // Replacing the file makes a temporary link: the handlers come with it.
  r = run_program(strace_program,
                  {"-qq", "-o", dir / "calls", "-e", "trace=rt_sigaction", bin_path("install"),
                   "a", "fresh"},
                  in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(dir / "calls").find("SIGTERM"), std::string::npos);
}

}
}
