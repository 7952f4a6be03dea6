// Running a built program in a child process and capturing what it does.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::testing {

// Absolute path of a program built into the build tree's bin directory.
std::string bin_path(std::string_view name);

// How long a test waits for a child it started: a child still running then
// is killed and the test fails saying so, well before the test's own limit
// (tests/CMakeLists.txt) would end it without a word.
inline constexpr std::chrono::microseconds default_time_limit = std::chrono::seconds(30);

struct run_options {
  // The child's whole environment.
  std::vector<std::string> env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
  std::string cwd;             // empty: the caller's
  std::string argv0;           // empty: the program path
  std::string stdin_data;      // written to the child's standard input
  bool close_stdin = false;    // start with descriptor 0 closed
  bool close_stdout = false;   // start with descriptor 1 closed
  bool close_stderr = false;   // start with descriptor 2 closed
  std::string stdout_path;     // open this file as standard output instead
  uid_t uid = static_cast<uid_t>(-1);  // run as this user (needs root)
  gid_t gid = static_cast<gid_t>(-1);  // and this group
  // Resource limits (soft and hard) set in the child, e.g. {RLIMIT_NOFILE, 5}.
  std::vector<std::pair<int, rlim_t>> limits;
  // The bound on the child's run (positive): a child still running after it
  // is killed with SIGKILL (status 128 + 9) and the test fails naming it,
  // unless killing it is what the test wants (kill_is_expected). Longer
  // only for the few slow children.
  std::chrono::microseconds time_limit = default_time_limit;
  bool kill_is_expected = false;
  // Called in the parent with the child's process id once it is forked,
  // for a test that watches the child (from another thread) while it runs.
  std::function<void(pid_t)> started;
};

struct run_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// env with the sanitizer settings of this process (ASAN_OPTIONS and the
// like) added where env does not set them: a sanitized build of a program
// reports the run's tables, which live until exit by design, as leaks unless
// it is told otherwise. run_program passes every child this.
std::vector<std::string> with_sanitizer_options(std::vector<std::string> env);

// Runs program with args as argv[1...] and waits for it (options.time_limit
// at most); the child's environment is options.env with the sanitizer
// settings added. When the child runs as another user (options.uid) and
// program lies in the build tree, it runs reachable_copy(program) instead,
// with argv[0] unchanged, so that a build tree only its owner can enter does
// not matter.
//
// A child that cannot be set up (chdir, setuid, exec ...) says why in words
// and the test fails with that text; so does a failed fork or pipe.
run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const run_options &options = {});

// Runs body in a forked child set up as run_options says (env and argv0 are
// not used) and ends the child with exit(body()), so exit handlers run.
run_result run_function(const std::function<int()> &body, const run_options &options = {});

// Waits for the child pid, which the caller forked, for at most limit and
// gives its status as run_result gives it (exit status, or 128 + signal
// number). A child still running then is killed and reaped, and the test
// fails naming what (e.g. "the writer") and the limit; -1 when the child
// cannot be waited for (the test fails too).
int wait_for_child(pid_t pid, const std::string &what,
                   std::chrono::microseconds limit = default_time_limit);

// A copy of program (mode 0755) in a directory that every user can reach,
// made once per test process and removed when it exits. For tests that
// execute a built program themselves in a child that drops its privileges.
std::string reachable_copy(const std::string &program);

// For a child's body that cannot go on: writes the message (printf-style,
// a newline added) to standard error and gives child_failure_status to
// return, so that the test's output says what went wrong.
inline constexpr int child_failure_status = 126;
int child_failure(const char *format, ...) __attribute__((format(printf, 1, 2)));

}
