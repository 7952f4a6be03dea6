// What a signal that ends a run removes: the registered names that are
// still the files registered, and nothing else; then the process ends by
// that signal. Each case runs in a child of its own, as the registry and
// the handlers are the process's.
#include "src/copy/signal_cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/unique_fd.h"
#include "tests/support/file_probes.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel::testing {
namespace {

struct stat status_at(int dir_fd, const char *name) {
  struct stat st = {};
  fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW);
  return st;
}

class SignalCleanup : public ::testing::Test {
protected:
  void SetUp() override {
    dir_fd.reset(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_fd.valid());
  }
  // A temporary file name and a private directory holding the file built in
  // it and one an outside program left there, all registered. Run in the
  // child: false (the child then ends with status 3) when anything failed.
  bool register_both() {
    write_file(dir / ".kestrel-link", "new\n");
    if (register_temporary_name(dir_fd.get(), ".kestrel-link", nullptr) < 0 ||
        mkdir((dir / ".kestrel-dir").c_str(), 0700) != 0)
      return false;
    write_file(dir / ".kestrel-dir/f", "built\n");
    write_file(dir / ".kestrel-dir/f.strip-tmp", "left\n");
    private_fd.reset(open((dir / ".kestrel-dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st = status_at(dir_fd.get(), ".kestrel-dir");
    return private_fd.valid() &&
           register_private_dir(dir_fd.get(), ".kestrel-dir", st, private_fd.get(), "f") >= 0;
  }
  temp_dir dir;
  unique_fd dir_fd, private_fd;
};

TEST_F(SignalCleanup, RemovesWhatIsRegisteredAndEndsByTheSignal) {
  write_file(dir / "destination", "old\n");
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    run_result r = run_function([&] {
      if (!register_both())
        return 3;
      raise(signal_number);
      return 0;
    });
    EXPECT_EQ(r.status, 128 + signal_number);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"destination"});
    EXPECT_EQ(read_file(dir / "destination"), "old\n");
  }
}

// A name forgotten (it took its final name) and a name someone else has
// put another file at since: neither is touched.
TEST_F(SignalCleanup, LeavesForgottenAndReplacedNames) {
  run_result r = run_function([&] {
    write_file(dir / "placed", "new\n");
    int placed = register_temporary_name(dir_fd.get(), "placed", nullptr);
    forget_temporary(placed);
    write_file(dir / ".kestrel-link", "new\n");
    if (placed < 0 || register_temporary_name(dir_fd.get(), ".kestrel-link", nullptr) < 0)
      return 3;
    write_file(dir / "other", "someone else's\n");
    rename((dir / "other").c_str(), (dir / ".kestrel-link").c_str());
    // A private directory put in place of the run's own (moved away, and
    // no name of the run's any more): its contents too.
    if (mkdir((dir / ".kestrel-dir").c_str(), 0700) != 0)
      return 3;
    private_fd.reset(open((dir / ".kestrel-dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st = status_at(dir_fd.get(), ".kestrel-dir");
    if (register_private_dir(dir_fd.get(), ".kestrel-dir", st, private_fd.get(), "f") < 0)
      return 3;
    rename((dir / ".kestrel-dir").c_str(), (dir / "moved").c_str());
    mkdir((dir / ".kestrel-dir").c_str(), 0700);
    write_file(dir / ".kestrel-dir/f", "someone else's\n");
    raise(SIGTERM);
    return 0;
  });
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(entries_of(dir.path()),
            (std::vector<std::string>{".kestrel-dir", ".kestrel-link", "moved", "placed"}));
  EXPECT_EQ(read_file(dir / ".kestrel-link"), "someone else's\n");
  EXPECT_EQ(read_file(dir / ".kestrel-dir/f"), "someone else's\n");
}

// A signal ignored when the process started stays ignored: the run goes on
// and its names stay where it put them.
TEST_F(SignalCleanup, SignalIgnoredAtStartStaysIgnored) {
  run_result r = run_function([&] {
    signal(SIGHUP, SIG_IGN);
    if (!register_both())
      return 3;
    raise(SIGHUP);
    struct sigaction now;
    sigaction(SIGHUP, nullptr, &now);
    return now.sa_handler == SIG_IGN ? 7 : 1;
  });
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{".kestrel-dir", ".kestrel-link"}));
}

// A child forked after the names were registered (say, before it runs
// another program) removes nothing of its parent's when a signal ends it.
TEST_F(SignalCleanup, ForkedChildRemovesNothing) {
  run_result r = run_function([&] {
    if (!register_both())
      return 3;
    pid_t child = fork();
    if (child == 0) {
      raise(SIGTERM);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{".kestrel-dir", ".kestrel-link"}));
  EXPECT_EQ(entries_of(dir / ".kestrel-dir"), (std::vector<std::string>{"f", "f.strip-tmp"}));
}

}
}
