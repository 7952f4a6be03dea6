// install ended by SIGINT, SIGTERM or SIGHUP while a temporary name exists:
// the signal is sent at the rename that would have given the name its
// final place (strace makes that rename fail and sends the signal), so the
// name is certain to be there. Nothing the run made is left, the old files
// stay, and install ends by that signal. The private directory of -s is
// tested with a strip program that waits (strip_test.cc).
#include <signal.h>
#include <string.h>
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
  // install args, with the signal sent at its renameat number when (the
  // renameat itself failing, as if the signal had come just before it).
  run_result run_signalled(const std::vector<std::string> &args, int when, int signal_number) {
    std::string inject = std::string("inject=renameat:error=EIO:signal=SIG") +
                         sigabbrev_np(signal_number) + ":when=" + std::to_string(when);
    std::vector<std::string> strace_args = {"-qq", "-o", "/dev/null", "-e", "trace=renameat",
                                            "-e", inject, bin_path("install")};
    strace_args.insert(strace_args.end(), args.begin(), args.end());
    return run_program(strace_program, strace_args, in_dir(dir.path()));
  }
  temp_dir dir;
};

TEST_F(InterruptedRun, NoTemporaryNameOutlivesTheSignal) {
  struct interrupted_case {
    const char *what;
    std::vector<std::string> args;
    int when;  // the renameat the signal comes at
    std::vector<std::string> left;
  };
  const interrupted_case cases[] = {
      {"the new file's temporary link", {"a", "b"}, 1, {"a", "b", "d"}},
      {"the replaced backup's temporary name", {"-b", "a", "b"}, 1, {"a", "b", "b~", "d"}},
      {"the new file's temporary link, after the backup", {"-b", "a", "b"}, 2,
       {"a", "b", "b~", "d"}},
      {"a temporary link in the target directory", {"-m", "0640", "-t", "d", "a"}, 1,
       {"a", "b", "d"}},
  };
  for (const interrupted_case &c : cases) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(c.what) + ", " + strsignal(signal_number));
      bool backup = c.args[0] == "-b";
      write_file(dir / "b", "old\n");
      unlink((dir / "b~").c_str());
      if (backup)
        write_file(dir / "b~", "older\n");
      mkdir((dir / "d").c_str(), 0755);
      write_file(dir / "d/a", "old\n");
      run_result r = run_signalled(c.args, c.when, signal_number);
      EXPECT_EQ(r.status, 128 + signal_number) << r.err;
      EXPECT_EQ(entries_of(dir.path()), c.left);
      EXPECT_EQ(entries_of(dir / "d"), std::vector<std::string>{"a"});
      EXPECT_EQ(read_file(dir / "b"), "old\n");
      EXPECT_EQ(read_file(dir / "d/a"), "old\n");
      if (backup && c.when == 1) {
        EXPECT_EQ(read_file(dir / "b~"), "older\n");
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
