#include "tests/support/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kestrel::testing {

std::string bin_path(std::string_view name) {
  return std::string(KESTREL_BIN_DIR) + "/" + std::string(name);
}

static void child_fail(const char *what) {
  // Only async-signal-safe calls between fork and exec.
  write(2, what, strlen(what));
  write(2, "\n", 1);
  _exit(127);
}

// Forks a child with its standard streams on pipes and set up as options
// say, runs start in it (which must not return), and collects the results.
static run_result run_child(const std::function<void()> &start, const run_options &options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    ADD_FAILURE() << "pipe: " << strerror(errno);

  // Nothing the parent buffered may be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.stdout_path.empty()) {
      int fd = open(options.stdout_path.c_str(), O_WRONLY);
      if (fd < 0 || dup2(fd, 1) < 0)
        child_fail("cannot open stdout_path");
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
      child_fail("cannot chdir");
    if (options.gid != static_cast<gid_t>(-1)) {
      gid_t g = options.gid;
      if (setgroups(1, &g) != 0 || setgid(g) != 0)
        child_fail("cannot setgid");
    }
    if (options.uid != static_cast<uid_t>(-1) && setuid(options.uid) != 0)
      child_fail("cannot setuid");
    signal(SIGPIPE, SIG_DFL);
    if (options.close_stdin)
      close(0);
    if (options.close_stdout)
      close(1);
    if (options.close_stderr)
      close(2);
    start();
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // Feed standard input and drain both outputs together so neither side
  // blocks on a full pipe.
  run_result result;
  size_t fed = 0;
  if (options.stdin_data.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  signal(SIGPIPE, SIG_IGN);
  while (true) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int nfds = in[1] >= 0 ? 3 : 2;
    if (fds[0].fd < 0 && fds[1].fd < 0 && in[1] < 0)
      break;
    if (poll(fds, nfds, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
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

  int wstatus;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const run_options &options) {
  std::vector<std::string> argv_text;
  argv_text.push_back(options.argv0.empty() ? program : options.argv0);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argv_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = options.env;
  std::vector<char *> envp;
  for (auto &e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  return run_child([&] {
    execve(program.c_str(), argv.data(), envp.data());
    child_fail("cannot exec");
  }, options);
}

run_result run_function(const std::function<int()> &body, const run_options &options) {
  return run_child([&] {
    exit(body());
  }, options);
}

}
