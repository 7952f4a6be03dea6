#include "lib/savewd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/consistency_check.h"
#include "lib/fd_above_stdio.h"
#include "lib/open_search.h"
#include "lib/trusted_links.h"
#include "lib/unique_fd.h"

namespace kestrel {

// Consistency checks stay on in every build: going on with a corrupt record
// could leave the process in the wrong directory.
constexpr const char unit[] = "lib/savewd.cc";

bool savewd_save(savewd *wd) {
  switch (wd->state) {
  case wd_initial: {
    int fd = open_above_stdio(".", O_SEARCH | O_CLOEXEC);
    if (fd >= 0) {
      wd->state = wd_saved;
      wd->val.fd = fd;
      return false;
    }
    if (errno != EACCES && errno != ESTALE) {
      wd->state = wd_error;
      wd->val.error_code = errno;
      return false;
    }
    wd->state = wd_forking;
    wd->val.child = -1;
  }
    [[fallthrough]];
  case wd_forking:
    if (wd->val.child < 0) {
      // Pending output is written once, here, rather than by both processes.
      fflush(nullptr);
      pid_t child = fork();
      wd->val.child = child;
      if (child != 0) {
        if (child > 0)
          return true;
        wd->state = wd_error;
        wd->val.error_code = errno;
      }
    }
    break;
  case wd_saved:
  case wd_moved:
  case wd_error:
  case wd_final:
    break;
  default:
    KESTREL_CHECK(unit, !"invalid savewd state");
  }
  return false;
}

// What savewd_chdir does when dir could not be opened (errno is the open's):
// -1 to give up, 0 to enter it by name, with *verify set when the directory
// entered must then be the one *examined describes.
static int open_failure(const char *dir, int options, bool want_descriptor,
                        struct stat *examined, bool *verify) {
  // Without permission to open it the directory may still be entered by
  // name, but not by root: there the refusal may be a link's, which entering
  // by name would follow.
  if (errno == EACCES)
    return links_need_owner_check() ? -1 : 0;
  // With no descriptor to be had, a directory that is no link is still
  // entered by name, as it is where links are not checked.
  if ((errno != EMFILE && errno != ENFILE) || !(options & chdir_check_links) ||
      (options & chdir_no_follow) || want_descriptor)
    return -1;
  int open_errno = errno;
  if (lstat(dir, examined) != 0)
    return -1;
  if (!S_ISDIR(examined->st_mode)) {
    errno = S_ISLNK(examined->st_mode) ? open_errno : ENOTDIR;
    return -1;
  }
  *verify = true;
  return 0;
}

int savewd_chdir(savewd *wd, const char *dir, int options, int open_result[2]) {
  int fd = -1;
  int result = 0;
  // Set when dir is entered by name although its links are checked: the
  // directory entered must be the one examined here.
  bool verify = false;
  struct stat examined;

  if (open_result || (options & (chdir_no_follow | chdir_check_links))) {
    int flags = O_SEARCH | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    fd = (options & chdir_no_follow) ? open_above_stdio(dir, flags | O_NOFOLLOW)
                                     : open_dir_trusting_links(AT_FDCWD, dir, flags);
    if (open_result) {
      open_result[0] = fd;
      open_result[1] = errno;
    }
    if (fd < 0)
      result = open_failure(dir, options, open_result != nullptr, &examined, &verify);
  }

  if (result == 0 && !(fd >= 0 && (options & chdir_skip_if_open))) {
    if (savewd_save(wd)) {
      // The child does the work; the descriptor is of no use here.
      open_result = nullptr;
      result = -2;
    } else {
      result = fd < 0 ? chdir(dir) : fchdir(fd);
      if (result == 0) {
        switch (wd->state) {
        case wd_saved:
          wd->state = wd_moved;
          break;
        case wd_forking:
          KESTREL_CHECK(unit, wd->val.child == 0);
          break;
        case wd_moved:
        case wd_error:
        case wd_final:
          break;
        default:
          KESTREL_CHECK(unit, !"invalid savewd state");
        }
      }
      // Something put in its place since it was examined, such as a link,
      // has been entered: refused like a link. The move stays recorded, so
      // that a restore still returns.
      if (result == 0 && verify) {
        struct stat entered;
        if (stat(".", &entered) != 0) {
          result = -1;
        } else if (entered.st_dev != examined.st_dev || entered.st_ino != examined.st_ino) {
          errno = EACCES;
          result = -1;
        }
      }
    }
  }

  if (!open_result)
    close_keep_errno(fd);
  return result;
}

int savewd_restore(savewd *wd, int status) {
  switch (wd->state) {
  case wd_initial:
  case wd_saved:
    break;
  case wd_moved:
    if (fchdir(wd->val.fd) == 0) {
      wd->state = wd_saved;
      break;
    } else {
      close_keep_errno(wd->val.fd);
      wd->state = wd_error;
      wd->val.error_code = errno;
    }
    [[fallthrough]];
  case wd_error:
    errno = wd->val.error_code;
    return -1;
  case wd_forking:
    if (wd->val.child == 0) {
      // The child's work ends here. Exit handlers belong to the parent, but
      // what the child wrote must not be lost with its buffers.
      fflush(nullptr);
      _exit(status);
    }
    if (wd->val.child > 0) {
      int wstatus;
      while (waitpid(wd->val.child, &wstatus, 0) < 0)
        KESTREL_CHECK(unit, errno == EINTR);
      wd->val.child = -1;
      if (WIFSIGNALED(wstatus)) {
        raise(WTERMSIG(wstatus));
        // Still here: the signal is ignored, blocked or caught in this
        // process. The child's work was cut short, which is no success.
        return 1;
      }
      return (wstatus >> 8) & 0xff;
    }
    break;
  default:
    KESTREL_CHECK(unit, !"invalid savewd state");
  }
  return 0;
}

void savewd_finish(savewd *wd) {
  switch (wd->state) {
  case wd_initial:
  case wd_error:
    break;
  case wd_saved:
  case wd_moved:
    close_keep_errno(wd->val.fd);
    break;
  case wd_forking:
    KESTREL_CHECK(unit, wd->val.child < 0);
    break;
  default:
    KESTREL_CHECK(unit, !"invalid savewd state");
  }
  wd->state = wd_final;
}

static bool is_relative(const char *name) { return name[0] != '/'; }

int savewd_apply_to_names(int n, char **names, savewd_action_fn action, void *data) {
  savewd wd;
  savewd_start(&wd);
  int last_relative = n - 1;
  while (last_relative >= 0 && !is_relative(names[last_relative]))
    last_relative--;

  int status = 0;
  int i = 0;
  // Names up to the last relative one may need the start again afterwards.
  for (; i < last_relative; i++) {
    if (!(wd.state == wd_forking && wd.val.child > 0)) {
      int s = action(names[i], &wd, data);
      if (s > status)
        status = s;
    }
    if (is_relative(names[i + 1])) {
      int s = savewd_restore(&wd, status);
      // The start is lost: a failure of the run, whatever the names did.
      if (s < 0)
        s = 1;
      if (s > status)
        status = s;
    }
  }

  // Once the start is lost the record stays in error until the end, so that
  // the actions refuse the relative names that remain instead of working on
  // them from wherever the process is now.
  bool start_lost = savewd_error_code(&wd) != 0;
  if (!start_lost)
    savewd_finish(&wd);
  for (; i < n; i++) {
    int s = action(names[i], &wd, data);
    if (s > status)
      status = s;
  }
  if (start_lost)
    savewd_finish(&wd);
  return status;
}

}
