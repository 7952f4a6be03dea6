#include "src/install/entry_record.h"
#include "src/install/install_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <utility>

#include "lib/fd_above_stdio.h"
#include "lib/directory_part.h"
#include "lib/gettext.h"
#include "lib/make_ancestor_dirs.h"
#include "lib/must_alloc.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "lib/savewd.h"
#include "lib/trusted_links.h"
#include "lib/unique_fd.h"
#include "src/copy/announce_copy.h"
#include "src/copy/copy_item.h"
#include "src/copy/staged_file.h"
#include "src/install/compare.h"
#include "src/install/install_file_testing.h"
#include "src/install/install_run.h"
#include "src/install/strip_program.h"

namespace kestrel {

// The test seam of install_file_testing.h: called at each window between
// the steps on an installed file.
constinit install_window_fn install_window_hook = nullptr;

namespace {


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

void at_window(install_window window, int dir_fd, const char *rel_name) {
  if (install_window_hook)
    install_window_hook(window, dir_fd, rel_name);
}

bool owner_requested(const install_settings &settings) {
  return settings.new_owner != no_owner || settings.new_group != no_group;
}

// The message of the first step after the strip that needs the file, for
// a file the strip program did not leave behind.
const char *first_step_after_strip(const copy_options &options,
                                   const install_settings &settings) {
  if (options.keep_times)
    return _("cannot set timestamps for %s");
  if (owner_requested(settings))
    return _("cannot change ownership of %s");
  return _("cannot change permissions of %s");
}

// The strip program works on the file under its name in the private
// directory, from inside that directory, so that it reaches nothing that
// another user can rename or replace. Afterwards the file there is opened
// again: the program may have written a new one.
bool strip_staged_file(staged_file &file, const char *dest, const copy_options &options,
                       const install_settings &settings) {
  if (!run_strip_program(settings.strip_command, file.private_dir.get(), file.last)) {
    // Not being able to remove it leaves a name the program made, which
    // ends the run.
    if (unlinkat(file.private_dir.get(), file.last, 0) != 0 && errno != ENOENT) {
      int unlink_errno = errno;
      discard_staged_file(file, {});
      report_error(EXIT_FAILURE, unlink_errno, _("cannot unlink %s"), quote_name(dest));
    }
    return false;
  }
  if (reopen_staged_file(file) != 0) {
    report_error(0, errno, first_step_after_strip(options, settings), quote_name(dest));
    return false;
  }
  // A file the program wrote anew took the default ACL that the private
  // directory inherits from the destination's: its entries would give
  // others more than the mode install sets. The mode is all it keeps.
  if (fremovexattr(file.fd.get(), "system.posix_acl_access") != 0 && errno != ENODATA &&
      errno != ENOTSUP) {
    report_error(0, errno, _("cannot change permissions of %s"), quote_name(dest));
    return false;
  }
  return true;
}

// The mode the file is given. Under --unprivileged the record names an
// owner and group (those asked for, else root's) that the file on disk need
// not have: root's run would leave a root set-user-ID file holding bytes
// meant to run as someone else. So as root a set-user-ID (set-group-ID) bit
// stays only where the file's actual owner (group) is the recorded one; any
// other user's run can only make set-ID files of its own, and keeps them.
// The record keeps the mode asked for. False when the file's status cannot
// be taken (reported).
bool mode_to_apply(int fd, const char *dest, const install_settings &settings, mode_t *mode) {
  *mode = settings.file_mode;
  if (!settings.unprivileged || !(*mode & (S_ISUID | S_ISGID)) || geteuid() != 0)
    return true;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    report_error(0, errno, _("cannot fstat %s"), quote_name(dest));
    return false;
  }
  uid_t recorded_owner = settings.new_owner != no_owner ? settings.new_owner : 0;
  gid_t recorded_group = settings.new_group != no_group ? settings.new_group : 0;
  if (st.st_uid != recorded_owner)
    *mode &= ~S_ISUID;
  if (st.st_gid != recorded_group)
    *mode &= ~S_ISGID;
  return true;
}

// Owner and group, then the final mode (changing the owner may clear
// set-ID bits), through the descriptor: whatever has happened to the name,
// they reach only the file this run made or compared.
bool apply_owner_and_mode(int fd, const char *dest, int dir_fd, const char *rel_name,
                          const install_settings &settings, bool mode_in_place) {
  // Under --unprivileged the owner and group are only recorded.
  if (owner_requested(settings) && !settings.unprivileged) {
    if (fchown(fd, settings.new_owner, settings.new_group) != 0) {
      report_error(0, errno, _("cannot change ownership of %s"), quote_name(dest));
      return false;
    }
    at_window(install_window::after_owner, dir_fd, rel_name);
  }
  // The copy gave the file its final mode already when it was asked to (see
  // stage_installed_files): without set-ID bits, the owner change keeps it.
  if (!mode_in_place) {
    mode_t mode;
    if (!mode_to_apply(fd, dest, settings, &mode))
      return false;
    if (fchmod(fd, mode) != 0) {
      report_error(0, errno, _("cannot change permissions of %s"), quote_name(dest));
      return false;
    }
  }
  at_window(install_window::after_mode, dir_fd, rel_name);
  return true;
}

// Whether name (with last, its final component) is a file in a directory
// named before it, which install opens first: not a bare name, and not one
// whose last component is empty or ends in a slash, which is left to the
// copy as it is.
bool in_directory_to_open(const char *name, const char *last) {
  return last != name && *last && last[strlen(last) - 1] != '/';
}

// When rel_name lies in a directory below dir_fd, that directory is opened
// once (as root, through no link that trusted_links.h refuses) and *dir_fd
// and *rel_name become it and the last component, held open in *parent:
// every later step, the copy's look at the destination, a backup, the
// placement and a sync, then works in the directory this open found, and
// none looks the way up again. A name whose last component is empty or ends
// in a slash is left to the copy. False after a diagnostic in the copy's
// words and order ("cannot stat %s" or "omitting directory %s" of the
// source, else for a missing directory the announcement under
// report_actions and "cannot create regular file %s", for the others
// "cannot stat %s" of dest).
bool enter_destination_dir(const char *source, const char *dest, int *dir_fd,
                           const char **rel_name, bool check_links, bool report_actions,
                           unique_fd *parent) {
  const char *name = *rel_name;
  const char *last = final_component(name);
  if (!in_directory_to_open(name, last))
    return true;
  int holding = directory_holding(check_links, *dir_fd, name, parent);
  if (holding >= 0) {
    *dir_fd = holding;
    *rel_name = last;
    return true;
  }
  // What the copy would have said: about the source first, then about the
  // destination it could not examine, or, when nothing is there, about the
  // file it could not make after announcing it.
  int dir_errno = errno;
  struct stat st;
  if (stat(source, &st) != 0) {
    report_error(0, errno, _("cannot stat %s"), quote_name(source));
  } else if (S_ISDIR(st.st_mode)) {
    report_error(0, 0, _("omitting directory %s"), quote_name(source));
  } else if (dir_errno != ENOENT) {
    report_error(0, dir_errno, _("cannot stat %s"), quote_name(dest));
  } else {
    if (report_actions)
      announce_copy(source, dest, nullptr);
    report_error(0, dir_errno, _("cannot create regular file %s"), quote_name(dest));
  }
  return false;
}

}

bool finish_installed_file(staged_file &file, const char *dest, const struct stat &source_status,
                           const copy_options &options, void *context) {
  install_run &install = *static_cast<install_run *>(context);
  const install_settings &settings = install.settings;
  at_window(install_window::after_copy, file.dir_fd, file.last);
  if (settings.strip_after_copy) {
    if (!strip_staged_file(file, dest, options, settings))
      return false;
    at_window(install_window::after_strip, file.dir_fd, file.last);
  }

  // The copy already gave a regular file the source's times; strip has
  // since rewritten the file, and other sources were copied as data.
  if (options.keep_times && (settings.strip_after_copy || !S_ISREG(source_status.st_mode))) {
    struct timespec times[2] = {source_status.st_atim, source_status.st_mtim};
    if (futimens(file.fd.get(), times) != 0) {
      report_error(0, errno, _("cannot set timestamps for %s"), quote_name(dest));
      return false;
    }
    at_window(install_window::after_times, file.dir_fd, file.last);
  }
  bool mode_in_place = options.forced_mode == settings.file_mode;
  return apply_owner_and_mode(file.fd.get(), dest, file.dir_fd, file.last, settings,
                              mode_in_place) &&
         prepare_file_entry(install, file.fd.get(), dest, install.pending.name);
}

void stage_installed_files(install_run &install) {
  // The strip program needs a name to work on.
  install.options.staging = install.settings.strip_after_copy ? STAGE_NAMED : STAGE_UNNAMED;
  // A file built unnamed (or in this run's private directory) is out of
  // everyone else's reach until it takes its name: it may be made with its
  // final mode at once, unless that mode has set-ID or sticky bits, which
  // go on only after the owner.
  if (install.options.staging == STAGE_UNNAMED && !(install.settings.file_mode & 07000))
    install.options.forced_mode = install.settings.file_mode;
  install.options.finish_new_file = finish_installed_file;
  install.options.finish_context = &install;
}

int make_missing_ancestor(const char *prefix, const char *component, void *report) {
  const directory_report &r = *static_cast<const directory_report *>(report);
  int result = mkdir(component, 0755);
  if (result == 0 && r.verbose)
    print_program_line(stdout, _("creating directory %s"), quote_name(prefix));
  if (result == 0 && r.install)
    record_directory(*r.install, prefix, component, directory_role::leading);
  return result;
}

bool make_leading_directories(const char *source, const char *dest, bool verbose,
                              bool always_save, install_run *install) {
  // make_ancestor_dirs cuts the name while it works, and leaves it cut at an
  // ancestor that failed so that the message names that ancestor.
  char *name = must_strdup(dest);
  directory_report report{verbose, install};
  void *data = &report;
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
                      install_run &install, listed_kinds listed) {
  const install_settings &settings = install.settings;
  // Outside the record's root, nothing is installed.
  if (!record_name(install, dest, &install.pending.name))
    return false;
  struct stat source_status = {};
  if (install.options.keep_times && stat(source, &source_status) != 0) {
    report_error(0, errno, _("cannot stat %s"), quote_name(source));
    return false;
  }
  unique_fd parent;
  if (!enter_destination_dir(source, dest, &dir_fd, &rel_name, install.options.privileged_owner,
                             install.options.report_actions, &parent))
    return false;

  // With set-ID or sticky bits asked for, the destination is always written.
  // An identical destination is left alone; the record reads it through the
  // descriptor the comparison read it by.
  if (settings.compare_before_copy && !(settings.file_mode & 07000)) {
    unique_fd identical;
    if (!destination_differs(source, dir_fd, rel_name, settings, &identical, listed)) {
      at_window(install_window::after_copy, dir_fd, rel_name);
      // The comparison found owner, group and mode as asked: nothing is
      // applied, so that the destination is not modified at all (not even
      // its change time).
      return prepare_file_entry(install, identical.get(), dest, install.pending.name) &&
             complete_file_entry(install, dest, dir_fd, rel_name);
    }
  }

  // The copy engine calls finish_installed_file (through install) before
  // the new file takes the destination's name.
  bool copied_into_self;
  int absent_hint = listed.dest == listed_kind::absent ? 1 : 0;
  // A source its directory lists as a regular file is opened as the copy
  // would open it, and the copy takes its status from the descriptor
  // instead of looking at the name first.
  int source_fd = listed.source == listed_kind::regular_file
                      ? open_above_stdio(source, O_RDONLY | O_NOCTTY | O_CLOEXEC)
                      : -1;
  return copy_item(source, dest, dir_fd, rel_name, absent_hint, install.options,
                   install.run, &copied_into_self, nullptr, source_fd) &&
         complete_file_entry(install, dest, dir_fd, rel_name);
}

bool install_with_leading_directories(const char *source, const char *dest,
                                      install_run &install) {
  if (!make_leading_directories(source, dest, install.options.report_actions, false, &install))
    return false;
  at_window(install_window::leading_directories_made, AT_FDCWD, dest);
  const char *last = final_component(dest);
  if (!in_directory_to_open(dest, last))
    return install_one_file(source, dest, AT_FDCWD, dest, install);
  // The destination's directory was just made (or walked) for this run, in a
  // tree others may write: it is opened once, never through a link that
  // trusted_links.h refuses, and the file goes in there.
  unique_fd parent_fd;
  if (directory_holding(install.options.privileged_owner, AT_FDCWD, dest, &parent_fd) < 0) {
    report_error(0, errno, _("cannot open %s"), quote_name(dest));
    return false;
  }
  return install_one_file(source, dest, parent_fd.get(), last, install);
}

bool install_into_directory(const char *source, bool make_dir_first, const char *target_dir,
                            int *target_fd, install_run &install) {
  const char *rel_name;
  char *dest = install_destination_name(target_dir, source, &rel_name);
  bool ok = true;

  if (*target_fd == -1) {
    // -D with a -t directory that did not exist: made once, for the first
    // source, and opened once for all of them.
    ok = make_dir_first &&
         make_leading_directories(source, dest, install.options.report_actions, true, &install);
    if (ok) {
      at_window(install_window::leading_directories_made, AT_FDCWD, dest);
      // Made by this run, in a tree others may write: never entered through
      // a link someone else put in its place.
      int fd = open_dir_path_trusting_links(AT_FDCWD, target_dir);
      if (fd < 0) {
        report_error(0, errno, _("cannot open %s"), quote_name(dest));
        ok = false;
      } else {
        *target_fd = fd;
      }
    }
  }

  if (ok) {
    // The target directory stays open on the same directory for the run.
    install.run.steady_dest_dir_fd = *target_fd;
    install.run.dest_name_recurs = !install.listing.named_once(rel_name);
    listed_kinds listed{.source = install.source_names.kind_of_source(source),
                        .dest = install.listing.use(rel_name)};
    ok = install_one_file(source, dest, *target_fd, rel_name, install, listed);
  }
  free(dest);
  return ok;
}

}
