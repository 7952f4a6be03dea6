#include "src/install/install_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/dir_relative.h"
#include "lib/fd_above_stdio.h"
#include "lib/final_component.h"
#include "lib/gettext.h"
#include "lib/make_ancestor_dirs.h"
#include "lib/must_alloc.h"
#include "lib/program_name.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "lib/savewd.h"
#include "src/install/compare.h"
#include "src/install/install_file_testing.h"
#include "src/install/install_settings.h"
#include "src/install/strip_program.h"

namespace kestrel {

constinit after_copy_fn install_after_copy_hook = nullptr;

namespace {
constinit bool fchmodat2_missing = false;
}

void install_without_fchmodat2() { fchmodat2_missing = true; }

namespace {

constexpr uid_t no_owner = static_cast<uid_t>(-1);
constexpr gid_t no_group = static_cast<gid_t>(-1);

const char *quote_name(const char *name) {
  return quote_with_style(0, shell_escape_always_quoting_style, name);
}

}

char *install_destination_name(const char *dir, const char *source, const char **component) {
  const char *last = final_component(source);
  size_t dir_len = strlen(dir);
  while (dir_len > 0 && dir[dir_len - 1] == '/')
    dir_len--;
  bool only_slashes = dir_len == 0 && dir[0] == '/';
  size_t prefix_len = only_slashes ? strlen(dir) : dir_len + 1;
  size_t last_len = strlen(last);

  char *dest = static_cast<char *>(must_malloc(prefix_len + last_len + 1));
  if (only_slashes) {
    memcpy(dest, dir, prefix_len);
  } else {
    memcpy(dest, dir, dir_len);
    dest[dir_len] = '/';
  }
  memcpy(dest + prefix_len, last, last_len + 1);
  *component = dest + prefix_len;
  return dest;
}

namespace {

// The kernel's fchmodat2 changes a mode without following a final symbolic
// link in one call (refusing a link with EOPNOTSUPP, as chmod_at does);
// chmod_at needs a descriptor and a /proc lookup for the same, which costs
// as much as the rest of a small file's installation.
#if defined(SYS_fchmodat2)
constexpr long fchmodat2_call = SYS_fchmodat2;
#elif defined(__alpha__) || defined(__mips__) || defined(__ia64__)
// Numbered apart from the shared table there: never guess.
constexpr long fchmodat2_call = -1;
#else
constexpr long fchmodat2_call = 452;  // the shared number of all other architectures
#endif

int chmod_no_follow(int dir_fd, const char *name, mode_t mode) {
  if (fchmodat2_call >= 0 && !fchmodat2_missing) {
    if (syscall(fchmodat2_call, dir_fd, name, mode, AT_SYMLINK_NOFOLLOW) == 0)
      return 0;
    // A kernel without it, or a system-call filter that refuses it as if
    // forbidden: chmod_at decides.
    if (errno == ENOSYS)
      fchmodat2_missing = true;
    else if (errno != EPERM)
      return -1;
  }
  return chmod_at(dir_fd, name, mode, AT_SYMLINK_NOFOLLOW);
}

// Removes a destination whose strip failed. Not being able to leaves a
// half-made file under the final name, which ends the run.
void remove_unstripped(const char *dest, int dir_fd, const char *rel_name) {
  if (unlinkat(dir_fd, rel_name, 0) != 0)
    report_error(EXIT_FAILURE, errno, _("cannot unlink %s"), quote_name(dest));
}

// The steps after the copy. The destination was just created by this run as
// a regular file, so a final symbolic link is never followed: in a directory
// others can write, the name may have been swapped for a link meanwhile.
bool finish_installed_file(const char *dest, int dir_fd, const char *rel_name,
                           const struct stat *source_status, const copy_options *options) {
  if (settings.strip_after_copy && !run_strip_program(dest)) {
    remove_unstripped(dest, dir_fd, rel_name);
    return false;
  }

  // The copy engine already gave a regular file the source's times; strip
  // has since rewritten the file, and other sources were copied as data.
  if (options->keep_times &&
      (settings.strip_after_copy || !S_ISREG(source_status->st_mode))) {
    struct timespec times[2] = {source_status->st_atim, source_status->st_mtim};
    if (utimensat(dir_fd, rel_name, times, AT_SYMLINK_NOFOLLOW) != 0) {
      report_error(0, errno, _("cannot set timestamps for %s"), quote_name(dest));
      return false;
    }
  }

  if (settings.new_owner != no_owner || settings.new_group != no_group) {
    if (chown_at(dir_fd, rel_name, settings.new_owner, settings.new_group,
                 AT_SYMLINK_NOFOLLOW) != 0) {
      report_error(0, errno, _("cannot change ownership of %s"), quote_name(dest));
      return false;
    }
  }

  // Last, after the owner: changing the owner may clear set-ID bits.
  if (chmod_no_follow(dir_fd, rel_name, settings.file_mode) != 0) {
    report_error(0, errno, _("cannot change permissions of %s"), quote_name(dest));
    return false;
  }
  return true;
}

}

void print_program_line(FILE *stream, const char *format, ...) {
  fputs(command_name, stream);
  fputs(": ", stream);
  va_list args;
  va_start(args, format);
  vfprintf(stream, format, args);
  va_end(args);
  putc('\n', stream);
}

int make_missing_ancestor(const char *prefix, const char *component, void *options) {
  int result = mkdir(component, 0755);
  if (result == 0 && static_cast<const copy_options *>(options)->report_actions)
    print_program_line(stdout, _("creating directory %s"), quote_name(prefix));
  return result;
}

bool make_leading_directories(const char *source, const char *dest, const copy_options *options,
                              bool always_save) {
  // make_ancestor_dirs cuts the name while it works, and leaves it cut at an
  // ancestor that failed so that the message names that ancestor.
  char *name = must_strdup(dest);
  void *data = const_cast<copy_options *>(options);
  savewd wd;
  savewd_start(&wd);
  bool ok = true;

  if (!always_save && source[0] == '/' && dest[0] == '/') {
    // Every later name is absolute: there is no start to return to.
    savewd_finish(&wd);
    if (make_ancestor_dirs(name, &wd, make_missing_ancestor, data) == -1) {
      report_error(0, errno, _("cannot create directory %s"), quote_name(name));
      ok = false;
    }
  } else if (make_ancestor_dirs(name, &wd, make_missing_ancestor, data) == -1) {
    report_error(0, errno, _("cannot create directory %s"), quote_name(name));
    savewd_restore(&wd, 1);
    savewd_finish(&wd);
    ok = false;
  } else {
    // Also where a child did the work: the parent collects its status here.
    int restored = savewd_restore(&wd, 0);
    int restore_errno = errno;
    savewd_finish(&wd);
    if (restored < 0)
      report_error(0, restore_errno, _("cannot create directory %s"), quote_name(name));
    // A positive status is a child's that has printed its own message.
    ok = restored == 0;
  }

  free(name);
  return ok;
}

bool install_one_file(const char *source, const char *dest, int dir_fd, const char *rel_name,
                      const copy_options *options) {
  struct stat source_status = {};
  if (options->keep_times && stat(source, &source_status) != 0) {
    report_error(0, errno, _("cannot stat %s"), quote_name(source));
    return false;
  }

  // With set-ID or sticky bits asked for, the destination is always written.
  bool identical = settings.compare_before_copy && !(settings.file_mode & 07000) &&
                   !destination_differs(source, dir_fd, rel_name);
  if (!identical) {
    bool copied_into_self;
    if (!copy_item(source, dest, dir_fd, rel_name, 0, options, &copied_into_self, nullptr))
      return false;
  }

  if (install_after_copy_hook)
    install_after_copy_hook(dir_fd, rel_name);
  return finish_installed_file(dest, dir_fd, rel_name, &source_status, options);
}

bool install_into_directory(const char *source, bool make_dir_first, const char *target_dir,
                            int *target_fd, const copy_options *options) {
  const char *rel_name;
  char *dest = install_destination_name(target_dir, source, &rel_name);
  bool ok = true;

  if (*target_fd == -1) {
    // -D with a -t directory that did not exist: made once, for the first
    // source, and opened once for all of them.
    ok = make_dir_first && make_leading_directories(source, dest, options, true);
    if (ok) {
      int fd = open_above_stdio(target_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        report_error(0, errno, _("cannot open %s"), quote_name(dest));
        ok = false;
      } else {
        *target_fd = fd;
      }
    }
  }

  if (ok)
    ok = install_one_file(source, dest, *target_fd, rel_name, options);
  free(dest);
  return ok;
}

}
