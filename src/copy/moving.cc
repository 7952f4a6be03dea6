#include "src/copy/moving.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/rename_at_flags.h"
#include "lib/report_error.h"
#include "src/copy/announce_copy.h"
#include "src/copy/existing_destination.h"
#include "src/copy/tracking.h"

namespace kestrel::entry {

namespace {

// A move that failed before anything was copied: the source is forgotten
// and the destination put back as it was.
step fail_move(const entry_state &e) {
  forget_source_copy(e.run.copied_sources_map, e.src_st.st_ino, e.src_st.st_dev);
  put_backup_back(e);
  return step::fail;
}

}

// Moving: first a rename that refuses to replace an existing destination
// (or the outcome of the caller's own rename, when it tried one); its errno
// decides what the rest of the entry does.
void try_rename(entry_state &e) {
  if (e.options.prior_rename_error < 0)
    e.rename_errno = rename_at_flags(AT_FDCWD, e.source_name, e.dest_dir_fd, e.dest_rel,
                                     RENAME_NOREPLACE) == 0
                         ? 0
                         : errno;
  else
    e.rename_errno = e.options.prior_rename_error;
  e.renamed = e.rename_errno == 0;
  e.result.rename_done = e.renamed;
  if (e.renamed)
    e.dest_absent_hint = 1;
}

// Moving, after the no-replace rename: the replacing rename, and what its
// failure means. Across devices the entry is copied instead (the caller
// removes the source); other errors end the entry.
step finish_move(entry_state &e) {
  const copy_options &options = e.options;
  if (e.rename_errno == EEXIST) {
    e.rename_errno = renameat(AT_FDCWD, e.source_name, e.dest_dir_fd, e.dest_rel) == 0 ? 0 : errno;
    if (e.rename_errno == 0) {
      e.renamed = true;
      e.result.rename_done = true;
    }
  }
  if (e.rename_errno == 0) {
    if (options.report_actions) {
      printf(_("renamed "));
      announce_copy(e.source_name, e.dest_name, e.backup_shown);
    }
    if (e.is_operand && !options.final_operand && e.run.created_names) {
      struct stat st;
      if (fstatat(e.dest_dir_fd, e.dest_rel, &st, AT_SYMLINK_NOFOLLOW) == 0)
        record_name(e.run.created_names, e.dest_rel, &st);
    }
    return step::succeed;
  }

  int error = e.rename_errno;
  switch (error) {
  case EINVAL:
    report_error(0, 0, _("cannot move %s to a subdirectory of itself, %s"),
                 quote_name(e.run.top_source_name), quote_name(1, e.run.top_dest_name));
    e.result.copied_into_self = true;
    // The destination was not replaced: a backup of it goes back.
    put_backup_back(e);
    return step::succeed;
  case EXDEV:
    if (options.forbid_cross_device_copy) {
      report_error(0, error, _("cannot move %s to %s"), quote_name(e.source_name),
                   quote_name(1, e.dest_name));
      return fail_move(e);
    }
    if (unlinkat(e.dest_dir_fd, e.dest_rel, S_ISDIR(e.src_st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT) {
      report_error(0, errno, _("inter-device move failed: %s to %s; unable to remove target"),
                   quote_name(e.source_name), quote_name(1, e.dest_name));
      return fail_move(e);
    }
    e.new_dest = true;
    if (!S_ISDIR(e.src_st.st_mode) && options.report_actions) {
      printf(_("copied "));
      announce_copy(e.source_name, e.dest_name, e.backup_shown);
    }
    return step::go_on;
  case EEXIST:
  case EISDIR:
  case ETXTBSY:
  case ENOSPC:
  case EMLINK:
  case ENOTEMPTY:
  case EDQUOT:
    report_error(0, error, _("cannot overwrite %s"), quote_name(e.dest_name));
    return fail_move(e);
  default:
    report_error(0, error, _("cannot move %s to %s"), quote_name(e.source_name),
                 quote_name(1, e.dest_name));
    return fail_move(e);
  }
}

}
