#include "tests/support/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "tests/support/argv.h"

namespace kestrel::testing {

std::string bin_path(std::string_view name) {
  return std::string(KESTREL_BIN_DIR) + "/" + std::string(name);
}

namespace {

// Copies of programs in a directory that every user can reach, made the
// first time each is asked for and removed when the process that made them
// exits (not when one of its forked children does).
class program_copies {
public:
  ~program_copies() {
    if (dir_.empty() || getpid() != owner_)
      return;
    for (auto &[source, copy] : copies_)
      unlink(copy.c_str());
    rmdir(dir_.c_str());
  }

  std::string copy_of(const std::string &program) {
    auto found = copies_.find(program);
    if (found != copies_.end())
      return found->second;
    if (dir_.empty() && !make_dir())
      return program;
    std::string base = program.substr(program.rfind('/') + 1);
    std::string copy = dir_ + "/" + std::to_string(copies_.size()) + "-" + base;
    if (!copy_file(program, copy))
      return program;
    copies_[program] = copy;
    return copy;
  }

private:
  bool make_dir() {
    char templ[] = "/tmp/kestrel-bin.XXXXXX";
    if (!mkdtemp(templ) || chmod(templ, 0755) != 0) {
      ADD_FAILURE() << "cannot make a directory for program copies: " << strerror(errno);
      return false;
    }
    dir_ = templ;
    owner_ = getpid();
    return true;
  }

  static bool copy_file(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = in < 0 ? -1 : open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    bool ok = out >= 0;
    char buf[65536];
    ssize_t n = 0;
    while (ok && (n = read(in, buf, sizeof buf)) > 0)
      ok = write(out, buf, n) == n;
    ok = ok && n == 0 && fchmod(out, 0755) == 0;
    if (out >= 0 && close(out) != 0)
      ok = false;
    if (!ok)
      ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << strerror(errno);
    if (in >= 0)
      close(in);
    return ok;
  }

  std::string dir_;
  pid_t owner_ = 0;
  std::map<std::string, std::string> copies_;
};

program_copies copies;

bool inside_build_tree(const std::string &program) {
  std::string bin = std::string(KESTREL_BIN_DIR) + "/";
  return program.compare(0, bin.size(), bin) == 0;
}

// Between fork and exec the child says what went wrong in words, on a pipe
// of its own that the parent reads, and ends with status 127.
[[noreturn]] void child_setup_failed(int report_fd, const char *what, const std::string &detail) {
  int saved_errno = errno;
  std::string text = std::string(what) + (detail.empty() ? "" : " " + detail) + ": " +
                     strerror(saved_errno);
  ssize_t ignored = write(report_fd, text.data(), text.size());
  (void)ignored;
  _exit(127);
}

void close_pair(int fds[2]) {
  for (int i = 0; i < 2; i++)
    if (fds[i] >= 0)
      close(fds[i]);
}

// The time limit of one child's run: past it the child is killed, and the
// pipes are drained only a little longer (a process it started may still
// hold them).
class run_deadline {
public:
  run_deadline(pid_t pid, const std::string &what, std::chrono::microseconds limit,
               bool kill_is_expected)
      : pid_(pid), what_(what), limit_(limit), kill_is_expected_(kill_is_expected),
        end_(std::chrono::steady_clock::now() + limit) {}

  // For poll: milliseconds until the next thing to do.
  int poll_timeout() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        (killed_ ? end_ + drain_after_kill : end_) - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  }

  // Kills the child once its time is up; true when draining should stop.
  bool check() {
    auto now = std::chrono::steady_clock::now();
    if (!killed_ && now >= end_) {
      kill(pid_, SIGKILL);
      killed_ = true;
      if (!kill_is_expected_)
        ADD_FAILURE() << what_ << " (pid " << pid_ << ") was still running after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count()
                      << " ms: killed";
    }
    return killed_ && now >= end_ + drain_after_kill;
  }

  // Reaps the child, killing it once its time is up. Its status as
  // run_result gives it, or -1.
  int reap() {
    int wstatus;
    pid_t waited;
    while ((waited = waitpid(pid_, &wstatus, WNOHANG)) == 0 || (waited < 0 && errno == EINTR)) {
      if (waited == 0) {
        check();
        struct timespec step = {0, 1000 * 1000};
        nanosleep(&step, nullptr);
      }
    }
    if (waited != pid_) {
      ADD_FAILURE() << "cannot wait for " << what_ << " (pid " << pid_ << "): " << strerror(errno);
      return -1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

private:
  static constexpr auto drain_after_kill = std::chrono::seconds(2);
  pid_t pid_;
  const std::string &what_;
  std::chrono::microseconds limit_;
  bool kill_is_expected_;
  std::chrono::steady_clock::time_point end_;
  bool killed_ = false;
};

// Forks a child with its standard streams on pipes and set up as options
// say, runs start in it (which must not return; it is given the descriptor
// on which to report a failure in words), and collects the results. what
// names the child in the message of one that outlives options.time_limit.
run_result run_child(const std::function<void(int report_fd)> &start,
                     const run_options &options, const std::string &what) {
  run_result result;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make the pipes for a child: " << strerror(errno);
    for (int *p : {in, out, err, report})
      close_pair(p);
    return result;
  }

  // Nothing the parent buffered may be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "cannot fork a child: " << strerror(errno);
    for (int *p : {in, out, err, report})
      close_pair(p);
    return result;
  }
  if (pid == 0) {
    int report_fd = report[1];
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
      child_setup_failed(report_fd, "cannot put the pipes on the standard streams", "");
    // A child that runs a function rather than a program keeps every
    // descriptor across the fork: without this its standard input would
    // never end (it holds the write end itself), nor would the outputs.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], report[0]})
      if (fd > STDERR_FILENO)
        close(fd);
    if (!options.stdout_path.empty()) {
      int fd = open(options.stdout_path.c_str(), O_WRONLY);
      if (fd < 0 || dup2(fd, 1) < 0)
        child_setup_failed(report_fd, "cannot open stdout_path", options.stdout_path);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
      child_setup_failed(report_fd, "cannot change directory to", options.cwd);
    if (options.gid != static_cast<gid_t>(-1)) {
      gid_t g = options.gid;
      if (setgroups(1, &g) != 0 || setgid(g) != 0)
        child_setup_failed(report_fd, "cannot set group", std::to_string(g));
    }
    if (options.uid != static_cast<uid_t>(-1) && setuid(options.uid) != 0)
      child_setup_failed(report_fd, "cannot set user", std::to_string(options.uid));
    for (auto [resource, limit] : options.limits) {
      struct rlimit both = {limit, limit};
      if (setrlimit(resource, &both) != 0)
        child_setup_failed(report_fd, "cannot set resource limit", std::to_string(resource));
    }
    signal(SIGPIPE, SIG_DFL);
    if (options.close_stdin)
      close(0);
    if (options.close_stdout)
      close(1);
    if (options.close_stderr)
      close(2);
    start(report_fd);
    errno = 0;
    child_setup_failed(report_fd, "the child's start returned", "");
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(report[1]);
  if (options.started)
    options.started(pid);

  // Feed standard input and drain both outputs together so neither side
  // blocks on a full pipe.
  size_t fed = 0;
  if (options.stdin_data.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  signal(SIGPIPE, SIG_IGN);
  run_deadline deadline(pid, what, options.time_limit, options.kill_is_expected);
  while (true) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int nfds = in[1] >= 0 ? 3 : 2;
    if (fds[0].fd < 0 && fds[1].fd < 0 && in[1] < 0)
      break;
    int ready = poll(fds, nfds, deadline.poll_timeout());
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      ADD_FAILURE() << "poll on the child's pipes: " << strerror(errno);
      break;
    }
    // Past the drain time after a kill, something the child started still
    // holds the pipes open.
    if (deadline.check())
      break;
    if (ready == 0)
      continue;
    std::string *sinks[2] = {&result.out, &result.err};
    int *ends[2] = {&out[0], &err[0]};
    for (int i = 0; i < 2; i++) {
      if (*ends[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[65536];
      ssize_t n = read(*ends[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, n);
      } else {
        close(*ends[i]);
        *ends[i] = -1;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in[1], options.stdin_data.data() + fed, options.stdin_data.size() - fed);
      if (n > 0)
        fed += n;
      if (n <= 0 || fed == options.stdin_data.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
    if (out[0] < 0 && err[0] < 0) {
      if (in[1] >= 0)
        close(in[1]);
      break;
    }
  }
  for (int fd : {out[0], err[0]})
    if (fd >= 0)
      close(fd);

  result.status = deadline.reap();

  std::string report_text;
  char buf[4096];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0)
      report_text.append(buf, n);
  close(report[0]);
  if (!report_text.empty())
    ADD_FAILURE() << "the child could not be set up: " << report_text;
  return result;
}

}

std::string reachable_copy(const std::string &program) { return copies.copy_of(program); }

std::vector<std::string> with_sanitizer_options(std::vector<std::string> env) {
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char *value = getenv(name);
    if (!value)
      continue;
    std::string prefix = std::string(name) + "=";
    bool given = false;
    for (const auto &entry : env)
      given = given || entry.compare(0, prefix.size(), prefix) == 0;
    if (!given)
      env.push_back(prefix + value);
  }
  return env;
}

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const run_options &options) {
  std::vector<std::string> argv_text;
  argv_text.push_back(options.argv0.empty() ? program : options.argv0);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char *> argv = null_terminated(argv_text);
  std::vector<std::string> env_text = with_sanitizer_options(options.env);
  std::vector<char *> envp = null_terminated(env_text);

  // A user other than this one may not be able to reach the build tree (a
  // checkout in a home directory of mode 0700): it runs a copy instead.
  bool other_user = options.uid != static_cast<uid_t>(-1) && options.uid != geteuid();
  std::string executable =
      other_user && inside_build_tree(program) ? reachable_copy(program) : program;

  std::string what = "the child running " + program;
  for (const std::string &arg : args)
    what += " " + arg;
  return run_child([&](int report_fd) {
    execve(executable.c_str(), argv.data(), envp.data());
    child_setup_failed(report_fd, "cannot execute", executable);
  }, options, what);
}

run_result run_function(const std::function<int()> &body, const run_options &options) {
  return run_child([&](int report_fd) {
    close(report_fd);
    exit(body());
  }, options, "the child running a test function");
}

int wait_for_child(pid_t pid, const std::string &what, std::chrono::microseconds limit) {
  return run_deadline(pid, what, limit, false).reap();
}

int child_failure(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  return child_failure_status;
}

}
