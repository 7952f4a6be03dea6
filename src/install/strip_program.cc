#include "src/install/strip_program.h"

#include <errno.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/current_dir_name.h"
#include "lib/gettext.h"
#include "lib/must_alloc.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "src/copy/signal_cleanup.h"

namespace kestrel {

namespace {

// The name the strip program is given, built before the fork so the child
// only has to exec. Owned by the caller.
char *strip_argument(const char *dest) {
  if (dest[0] != '-')
    return must_strdup(dest);
  size_t len = strlen(dest);
  char *name = static_cast<char *>(must_malloc(len + 3));
  memcpy(name, "./", 2);
  memcpy(name + 2, dest, len + 1);
  return name;
}

// The program as the child finds it from inside the file's directory: a
// relative name with a slash is relative to this process's working
// directory, so it gets that directory's name before it. Null when the name
// needs nothing (found through PATH, or absolute) or the working directory
// cannot be named (the name is then used as it is). Owned by the caller.
char *strip_program_path(const char *command) {
  if (command[0] == '/' || !strchr(command, '/'))
    return nullptr;
  char *cwd = current_dir_name(nullptr, 0);
  if (!cwd)
    return nullptr;
  size_t cwd_length = strlen(cwd), command_length = strlen(command);
  char *path = static_cast<char *>(must_malloc(cwd_length + command_length + 2));
  memcpy(path, cwd, cwd_length);
  path[cwd_length] = '/';
  memcpy(path + cwd_length + 1, command, command_length + 1);
  free(cwd);
  return path;
}

// program: strip_command, or the path it stands for.
[[noreturn]] void exec_strip_program(const char *strip_command, int dir_fd, const char *program,
                                     const char *name) {
  // Whatever this process's copy of the stdio buffers holds belongs to the
  // parent, which writes it itself: never write it a second time from here.
  __fpurge(stdout);
  if (fchdir(dir_fd) == 0)
    execlp(program, strip_command, name, static_cast<char *>(nullptr));
  report_error(0, errno, _("cannot run %s"),
               quote_name(strip_command));
  // Exit handlers are the parent's: they would close (and flush, and seek)
  // the shared standard streams on its behalf.
  _exit(EXIT_FAILURE);
}

}

bool run_strip_program(const char *strip_command, int dir_fd, const char *file) {
  char *name = strip_argument(file);
  char *path = strip_program_path(strip_command);
  fflush(stdout);
  pid_t child = fork();
  if (child == 0)
    exec_strip_program(strip_command, dir_fd, path ? path : strip_command, name);
  int fork_errno = errno;
  free(name);
  free(path);
  if (child < 0) {
    report_error(0, fork_errno, _("fork system call failed"));
    return false;
  }

  // A signal that ends the run ends the program too, before its private
  // directory is removed (signal_cleanup.h).
  note_running_child(child);
  int status;
  // An interrupted wait says nothing about the child: wait again.
  int waited;
  while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  note_running_child(0);
  if (waited < 0) {
    report_error(0, errno, _("waiting for strip"));
    return false;
  }
  // Exited with status 0; a core-dump bit alone does not make it a failure.
  if ((status & ~WCOREFLAG) != 0) {
    report_error(0, 0, _("strip process terminated abnormally"));
    return false;
  }
  return true;
}

}
