/*
 * Runs the faultfs program as a child process over a scratch directory and hands the test its
 * mount point. make checks what the mount needs, creates the directories, forks, and polls until
 * the mount appears; the destructor unmounts first and then reaps the child. daemon_ and mounted_
 * record how far make got, so the destructor can also clean up after a make that stopped halfway.
 * A failed make gives a reason, which faultfs_or_skip turns into a skip, while a failed teardown
 * fails the test.
 */
#include "tests/support/faultfs_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/argv.h"

namespace kestrel::testing {

namespace {

// The built file system program; empty in a build without libfuse3.
#ifdef KESTREL_FAULTFS
constexpr std::string_view faultfs_program = KESTREL_FAULTFS;
#else
constexpr std::string_view faultfs_program = "";
#endif

constexpr auto mount_wait = std::chrono::seconds(10);
constexpr auto exit_wait = std::chrono::seconds(10);

void pause_briefly() {
  struct timespec step = {0, 5 * 1000 * 1000};
  nanosleep(&step, nullptr);
}

// Waits for pid until limit; true with *wstatus set when it ended.
bool wait_bounded(pid_t pid, std::chrono::steady_clock::duration limit, int *wstatus) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // WNOHANG gives 0 while the child still runs, so the loop goes on to the deadline check; an
    // error other than EINTR ends the wait, as more waiting cannot cure it.
    pid_t waited = waitpid(pid, wstatus, WNOHANG);
    if (waited == pid)
      return true;
    if (waited < 0 && errno != EINTR)
      return false;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    pause_briefly();
  }
}

// A mounted file system has a device number of its own, so the two differ once the mount is up. A
// stat that fails counts as not mounted yet, and make polls again.
bool is_mount_point_over(const std::string &mount_point, const std::string &parent) {
  struct stat mounted, below;
  return stat(mount_point.c_str(), &mounted) == 0 && stat(parent.c_str(), &below) == 0 &&
         mounted.st_dev != below.st_dev;
}

std::vector<std::string> daemon_args(const fault_plan &plan, const std::string &backing,
                                     const std::string &mount_point) {
  std::vector<std::string> args = {std::string(faultfs_program)};
  if (!plan.read_error.empty())
    args.push_back("--read-error=" + plan.read_error);
  // 0 is a real limit and is passed on; only a negative value leaves the option out.
  if (plan.write_error_after >= 0)
    args.push_back("--write-error-after=" + std::to_string(plan.write_error_after));
  if (plan.close_error)
    args.push_back("--close-error");
  if (plan.sync_error)
    args.push_back("--sync-error");
  if (plan.dir_sync_error)
    args.push_back("--dir-sync-error");
  args.push_back(backing);
  args.push_back(mount_point);
  return args;
}

}

std::string faultfs_unavailable() {
  if (!running_as_root())
    return "mounting file systems needs root";
  if (faultfs_program.empty())
    return "faultfs was not built: libfuse3 (Debian: libfuse3-dev) is missing";
  if (access("/dev/fuse", R_OK | W_OK) != 0)
    return std::string("no usable /dev/fuse here: ") + strerror(errno);
  return {};
}

std::unique_ptr<faultfs_mount> faultfs_mount::make(const fault_plan &plan,
                                                   std::string *why_not) {
  *why_not = faultfs_unavailable();
  if (!why_not->empty())
    return nullptr;
  // From here on an early return runs the destructor, which does nothing more than remove the
  // scratch directory while daemon_ is -1.
  std::unique_ptr<faultfs_mount> fs(new faultfs_mount);
  fs->mount_point_ = fs->scratch_ / "mnt";
  fs->backing_ = fs->scratch_ / "backing";
  std::string log = fs->scratch_ / "faultfs.log";
  if (mkdir(fs->mount_point_.c_str(), 0755) != 0 || mkdir(fs->backing_.c_str(), 0755) != 0) {
    *why_not = std::string("mkdir: ") + strerror(errno);
    return nullptr;
  }

  std::vector<std::string> args = daemon_args(plan, fs->backing_, fs->mount_point_);
  std::vector<char *> argv = null_terminated(args);
  // Empties the stdio buffers, so the child does not inherit a copy of pending output.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    *why_not = std::string("fork: ") + strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // The file system goes (and unmounts itself) with the test process.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
      _exit(127);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio flushing copied from
    // the test process; the parent notices the exit in its polling loop.
    _exit(127);
  }
  // Set before the wait, so that a timeout leaves the destructor a process to kill.
  fs->daemon_ = pid;

  auto deadline = std::chrono::steady_clock::now() + mount_wait;
  while (!is_mount_point_over(fs->mount_point_, fs->scratch_.path())) {
    int wstatus;
    if (waitpid(pid, &wstatus, WNOHANG) == pid) {
      // The child is reaped already, so its number must not be signalled or waited for again.
      fs->daemon_ = -1;
      *why_not = "faultfs could not mount: " + read_file(log);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *why_not = "faultfs did not mount within " + std::to_string(mount_wait.count()) + " s";
      return nullptr;  // the destructor ends the process
    }
    pause_briefly();
  }
  fs->mounted_ = true;
  return fs;
}

std::unique_ptr<faultfs_mount> faultfs_or_skip(const fault_plan &plan) {
  std::string why_not;
  std::unique_ptr<faultfs_mount> fs = faultfs_mount::make(plan, &why_not);
  // GTEST_SKIP returns, which a function with a result cannot; a lambda
  // marks the test skipped all the same.
  if (!fs)
    [&] { GTEST_SKIP() << why_not; }();
  return fs;
}

faultfs_mount::~faultfs_mount() {
  if (mounted_ && umount2(mount_point_.c_str(), 0) != 0) {
    // Something still uses it; detach it so that the process can go.
    int error = errno;
    // The second call overwrites errno; the message reports the first failure, saved in error.
    if (umount2(mount_point_.c_str(), MNT_DETACH) != 0)
      ADD_FAILURE() << "cannot unmount " << mount_point_ << ": " << strerror(error);
  }
  if (daemon_ < 0)
    return;
  int wstatus;
  // A child that never mounted gets no grace period: the test short-circuits and SIGKILL follows
  // at once, without failing the test if the child then ends.
  if (mounted_ && wait_bounded(daemon_, exit_wait, &wstatus))
    return;
  kill(daemon_, SIGKILL);
  if (!wait_bounded(daemon_, exit_wait, &wstatus))
    ADD_FAILURE() << "faultfs (process " << daemon_ << ") does not end";
  else if (mounted_)
    ADD_FAILURE() << "faultfs did not end within " << exit_wait.count()
                  << " s of being unmounted: killed";
}

std::string faultfs_mount::operator/(std::string_view name) const {
  return mount_point_ + "/" + std::string(name);
}

}
