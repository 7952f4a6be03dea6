#include "src/copy/create_by_kind.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/dir_relative.h"
#include "lib/final_component.h"
#include "lib/gettext.h"
#include "lib/must_alloc.h"
#include "lib/quote.h"
#include "lib/read_link_target.h"
#include "lib/report_error.h"
#include "src/copy/directory_copy.h"
#include "src/copy/links.h"
#include "src/copy/metadata.h"
#include "src/copy/regular_file.h"

namespace kestrel::entry {

namespace {

// Whether the destination lies in the current directory, as a relative
// symbolic link target requires.
bool dest_in_current_directory(const entry_state &e) {
  const char *last = final_component(e.dest_rel);
  // Length of the directory part with its slash: "sub/link" gives 4, plain "link" gives 0.
  size_t parent_length = static_cast<size_t>(last - e.dest_rel);
  if (parent_length == 0 && e.dest_dir_fd == AT_FDCWD)
    return true;
  // With no directory part but a real descriptor, "." names the descriptor's own directory.
  char *parent = parent_length ? must_memdup_terminated(e.dest_rel, parent_length)
                               : must_strdup(".");
  struct stat dot, parent_st;
  // Device and inode together identify a directory, however it is spelled. When either one cannot
  // be examined the answer is true, so the link is still attempted.
  bool ok = stat(".", &dot) != 0 || fstatat(e.dest_dir_fd, parent, &parent_st, 0) != 0 ||
            (dot.st_dev == parent_st.st_dev && dot.st_ino == parent_st.st_ino);
  free(parent);
  return ok;
}

step create_symbolic_link_to_source(entry_state &e) {
  if (e.source_name[0] != '/' && !dest_in_current_directory(e)) {
    report_error(0, 0, _("%s: can make relative symbolic links only in current directory"),
                 quote_with_style_colon(0, shell_escape_quoting_style, e.dest_name));
    return step::undo;
  }
  int error = symlink_replacing(e.source_name, e.dest_dir_fd, e.dest_rel,
                                e.options.remove_dest_on_open_error, -1, nullptr);
  if (error != 0) {
    report_error(0, error, _("cannot create symbolic link %s to %s"), quote_name(e.dest_name),
                 quote_name(1, e.source_name));
    return step::undo;
  }
  e.dest_is_symlink = true;
  return step::go_on;
}

// The existing destination already is a link with this target.
bool same_link_in_place(const entry_state &e, const char *target) {
  // A link's st_size is the length of its target, so a different length settles the matter without
  // reading the link.
  if (!e.options.only_if_newer || e.new_dest || !e.have_dst_st || !S_ISLNK(e.dst_st.st_mode) ||
      static_cast<size_t>(e.dst_st.st_size) != strlen(target))
    return false;
  char *existing = read_link_target_at(e.dest_dir_fd, e.dest_rel, e.dst_st.st_size);
  // A link that cannot be read gives null and counts as different.
  bool same = existing && strcmp(existing, target) == 0;
  free(existing);
  return same;
}

step copy_symbolic_link(entry_state &e) {
  const copy_options &options = e.options;
  char *target = read_link_target(e.source_name, static_cast<size_t>(e.src_st.st_size));
  if (!target) {
    report_error(0, errno, _("cannot read symbolic link %s"), quote_name(e.source_name));
    return step::undo;
  }
  int error = symlink_replacing(target, e.dest_dir_fd, e.dest_rel,
                                options.remove_dest_on_open_error, -1, nullptr);
  bool accepted = error == 0 || same_link_in_place(e, target);
  free(target);
  if (!accepted) {
    report_error(0, error, _("cannot create symbolic link %s"), quote_name(e.dest_name));
    return step::undo;
  }
  e.dest_is_symlink = true;
  if (options.keep_owner &&
      chown_at(e.dest_dir_fd, e.dest_rel, e.src_st.st_uid, e.src_st.st_gid,
               AT_SYMLINK_NOFOLLOW) != 0 &&
      !ownership_failure_tolerated(options)) {
    // Shown unquoted, as this message always has been.
    report_error(0, errno, _("failed to preserve ownership for %s"), e.dest_name);
    if (options.strict_keep)
      return step::undo;
  }
  return step::go_on;
}

}

// Creates the destination by the source's kind. step::succeed means
// finished (nothing left to apply), step::go_on that apply_metadata is
// still to run.
step create_destination(entry_state &e) {
  const copy_options &options = e.options;
  mode_t src_mode = e.src_st.st_mode;
  if (S_ISDIR(src_mode))
    return create_directory(e);
  if (options.symbolic_link)
    return create_symbolic_link_to_source(e);
  if (options.hard_link) {
    bool replace = options.remove_dest_on_open_error || options.overwrite_policy == OVERWRITE_ASK;
    return make_hard_link(e.source_name, AT_FDCWD, e.source_name, e.dest_name, e.dest_dir_fd,
                          e.dest_rel, replace, false, e.follow)
               ? step::succeed
               : step::undo;
  }
  if (S_ISREG(src_mode) || (options.special_as_regular && !S_ISLNK(src_mode))) {
    regular_file_request request{.source_name = e.source_name,
                                 .dest_name = e.dest_name,
                                 .dest_dir_fd = e.dest_dir_fd,
                                 .dest_rel_name = e.dest_rel,
                                 .options = options,
                                 .dest_mode = e.dst_mode_bits & 0777,
                                 .omitted_permissions = e.omitted,
                                 .new_dest = e.new_dest,
                                 .source_status = &e.src_st,
                                 .backup = e.backup.name ? &e.backup : nullptr,
                                 .opened_source = e.given_source ? &e.given_source : nullptr};
    regular_file_result result;
    bool ok = copy_regular_file(request, e.run, &result);
    e.new_dest = result.new_dest;
    e.created_st = result.created_status;
    return ok ? step::succeed : step::undo;
  }
  if (S_ISFIFO(src_mode)) {
    if (mknodat(e.dest_dir_fd, e.dest_rel, src_mode & ~e.omitted, 0) != 0 &&
        mkfifoat(e.dest_dir_fd, e.dest_rel, src_mode & ~S_IFMT & ~e.omitted) != 0) {
      report_error(0, errno, _("cannot create fifo %s"), quote_name(e.dest_name));
      return step::undo;
    }
    return step::go_on;
  }
  if (S_ISCHR(src_mode) || S_ISBLK(src_mode) || S_ISSOCK(src_mode)) {
    if (mknodat(e.dest_dir_fd, e.dest_rel, src_mode & ~e.omitted, e.src_st.st_rdev) != 0) {
      report_error(0, errno, _("cannot create special file %s"), quote_name(e.dest_name));
      return step::undo;
    }
    return step::go_on;
  }
  if (S_ISLNK(src_mode))
    return copy_symbolic_link(e);
  report_error(0, 0, _("%s has unknown file type"), quote_name(e.source_name));
  return step::undo;
}

}
