#include "src/copy/entry_metadata.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "lib/current_umask.h"
#include "lib/dir_relative.h"
#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "src/copy/metadata.h"

namespace kestrel::entry {

namespace {

// The bits held back at creation (and a directory's mode as created, when
// it was opened up for its members) go back once the destination is
// complete.
step restore_held_back_permissions(entry_state &e) {
  mode_t omitted = e.omitted & ~current_umask();
  mode_t mode = e.created_mode;
  bool restore = e.restore_dst_mode;
  if (omitted && !restore) {
    struct stat st = e.dst_st;
    if ((!e.have_dst_st || e.new_dest) &&
        fstatat(e.dest_dir_fd, e.dest_rel, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      report_error(0, errno, _("cannot stat %s"), quote_name(e.dest_name));
      return step::undo;
    }
    mode = st.st_mode & 07777;
    restore = (omitted & ~mode) != 0;
  }
  if (restore && chmod_at(e.dest_dir_fd, e.dest_rel, mode | omitted, AT_SYMLINK_NOFOLLOW) != 0) {
    report_error(0, errno, _("preserving permissions for %s"), quote_name(e.dest_name));
    if (e.options.strict_keep)
      return step::undo;
  }
  return step::go_on;
}

// The permission step by name; src_mode is the source's mode after any
// set-ID drop of the owner step.
step set_permissions_by_name(entry_state &e, mode_t src_mode) {
  const copy_options &options = e.options;
  if (options.keep_mode || options.moving)
    return !copy_permissions_at(e.source_name, e.dest_dir_fd, e.dest_rel, e.dest_name,
                                src_mode) &&
                   options.strict_keep
               ? step::undo
               : step::go_on;
  if (options.use_forced_mode)
    return apply_permissions_at(e.dest_dir_fd, e.dest_rel, e.dest_name, options.forced_mode)
               ? step::go_on
               : step::undo;
  if (options.mode_explicitly_dropped && e.new_dest) {
    mode_t base = (S_ISDIR(src_mode) || S_ISSOCK(src_mode)) ? 0777 : 0666;
    return apply_permissions_at(e.dest_dir_fd, e.dest_rel, e.dest_name, base & ~current_umask())
               ? step::go_on
               : step::undo;
  }
  return restore_held_back_permissions(e);
}

}

// For kinds other than a regular file and a hard link: the metadata by
// name, in the order times, owner, extended attributes,
// permissions (a symbolic link gets neither owner nor permissions here).
step apply_metadata(entry_state &e) {
  const copy_options &options = e.options;
  mode_t src_mode = e.src_st.st_mode;

  if (options.keep_times) {
    struct timespec times[2] = {e.src_st.st_atim, e.src_st.st_mtim};
    if (set_dest_times(-1, e.dest_dir_fd, e.dest_rel, times,
                       e.dest_is_symlink ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
      report_error(0, errno, _("preserving times for %s"), quote_name(e.dest_name));
      if (options.strict_keep)
        return step::undo;
    }
  }

  if (options.keep_owner && !e.dest_is_symlink &&
      (e.new_dest || !e.have_dst_st || e.dst_st.st_uid != e.src_st.st_uid ||
       e.dst_st.st_gid != e.src_st.st_gid)) {
    owner_outcome owner = set_dest_owner(options, e.dest_name, e.dest_dir_fd, e.dest_rel, -1,
                                         &e.src_st, e.new_dest, &e.dst_st);
    if (owner == owner_outcome::failed)
      return step::undo;
    if (owner == owner_outcome::tolerated)
      src_mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
  }

  if (options.keep_xattrs &&
      !copy_xattrs_at(e.source_name, e.dest_dir_fd, e.dest_rel, e.dest_name, options) &&
      options.strict_keep_xattrs)
    return step::undo;
  if (e.dest_is_symlink)
    return step::go_on;
  return set_permissions_by_name(e, src_mode);
}

}
