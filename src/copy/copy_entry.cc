#include "src/copy/copy_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "lib/file_status.h"
#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "src/copy/announce_copy.h"
#include "src/copy/create_by_kind.h"
#include "src/copy/entry_metadata.h"
#include "src/copy/entry_state.h"
#include "src/copy/existing_destination.h"
#include "src/copy/links.h"
#include "src/copy/metadata.h"
#include "src/copy/moving.h"
#include "src/copy/status_following.h"
#include "src/copy/tracking.h"

// One entry: the source examined, the existing destination dealt with,
// the entry moved, linked to an earlier copy or created by kind, then its
// metadata applied; a failure after the destination was backed up puts
// the backup back. The work is split by concept over existing_destination,
// moving, directory_copy, create_by_kind and entry_metadata.

namespace kestrel {

namespace entry {

namespace {

// The source's status; once the source was renamed into place, the
// destination's.
bool take_source_status(entry_state &e) {
  // A source the caller opened tells its status through the descriptor;
  // only a regular file is kept for the copy to read, anything else is
  // looked at and opened by name as usual.
  if (e.given_source && !e.renamed) {
    if (fd_status(e.given_source.get(), &e.src_st) == 0 && S_ISREG(e.src_st.st_mode)) {
      e.have_src_st = true;
      return true;
    }
    e.given_source.reset();
  }
  int flags = e.options.follow_mode == FOLLOW_NEVER ? AT_SYMLINK_NOFOLLOW : 0;
  int dir = e.renamed ? e.dest_dir_fd : AT_FDCWD;
  const char *name = e.renamed ? e.dest_rel : e.source_name;
  if (status_following(dir, name, &e.src_st, flags) != 0) {
    report_error(0, errno, _("cannot stat %s"),
                 quote_name(e.renamed ? e.dest_name : e.source_name));
    return false;
  }
  e.have_src_st = true;
  return true;
}

// A directory source is refused unless directories are copied with their
// members; a source operand named twice is only warned about.
step check_source(entry_state &e) {
  const copy_options &options = e.options;
  if (S_ISDIR(e.src_st.st_mode) && !options.descend) {
    report_error(0, 0,
                 options.installing ? _("omitting directory %s")
                                     : _("-r not specified; omitting directory %s"),
                 quote_name(e.source_name));
    return step::fail;
  }
  if (e.is_operand && e.run.seen_sources) {
    if (!S_ISDIR(e.src_st.st_mode) && options.backup_type == disabled_backups &&
        holds_name(e.run.seen_sources, e.source_name, &e.src_st)) {
      report_error(0, 0, _("warning: source file %s specified more than once"),
                   quote_name(e.source_name));
      return step::succeed;
    }
    record_name(e.run.seen_sources, e.source_name, &e.src_st);
  }
  return step::go_on;
}

// A source file this run has copied already (another hard link of it, or
// a directory met again) becomes a hard link to that earlier copy, or shows
// the copy to be inside its own source.
step use_earlier_copy(entry_state &e) {
  const copy_options &options = e.options;
  const struct stat &src = e.src_st;
  if (S_ISDIR(src.st_mode) && options.descend) {
    e.earlier = e.is_operand ? remember_source_copy(e.run.copied_sources_map, e.dest_rel,
                                                    src.st_ino, src.st_dev)
                             : earlier_copy_of(e.run.copied_sources_map, src.st_ino, src.st_dev);
  } else if (options.moving && src.st_nlink == 1) {
    e.earlier = earlier_copy_of(e.run.copied_sources_map, src.st_ino, src.st_dev);
  } else if (options.keep_hard_links && !options.hard_link &&
             (src.st_nlink > 1 || (e.is_operand && options.follow_mode == FOLLOW_ARGS) ||
              options.follow_mode == FOLLOW_ALWAYS)) {
    e.earlier = remember_source_copy(e.run.copied_sources_map, e.dest_rel, src.st_ino, src.st_dev);
  }
  if (!e.earlier)
    return step::go_on;

  if (!S_ISDIR(src.st_mode)) {
    return make_hard_link(nullptr, e.dest_dir_fd, e.earlier, e.dest_name, e.dest_dir_fd,
                          e.dest_rel, true, options.report_actions, e.follow)
               ? step::succeed
               : step::undo;
  }
  if (same_directory_entry(AT_FDCWD, e.source_name, e.dest_dir_fd, e.earlier)) {
    report_error(0, 0, _("cannot copy a directory, %s, into itself, %s"),
                 quote_name(e.run.top_source_name), quote_name(1, e.run.top_dest_name));
    e.result.copied_into_self = true;
    return step::undo;
  }
  if (same_directory_entry(e.dest_dir_fd, e.dest_rel, e.dest_dir_fd, e.earlier)) {
    report_error(0, 0, _("warning: source directory %s specified more than once"),
                 quote_name(e.run.top_source_name));
    if (options.moving)
      e.result.rename_done = true;
    return step::succeed;
  }
  if (e.follow)
    return step::go_on;
  char *earlier_shown = dest_side_name(e.dest_name, e.dest_rel_given, e.earlier);
  report_error(0, 0, _("will not create hard link %s to directory %s"), quote_name(e.dest_name),
               quote_name(1, earlier_shown));
  free(earlier_shown);
  return step::undo;
}

// The end of a failed entry: the creation context restored, the source
// forgotten (a later hard link must not point at a name never completed),
// and the backup put back.
bool undo(const entry_state &e) {
  if (e.options.keep_context)
    restore_creation_context();
  if (!e.earlier && e.have_src_st)
    forget_source_copy(e.run.copied_sources_map, e.src_st.st_ino, e.src_st.st_dev);
  put_backup_back(e);
  return false;
}

bool finish(const entry_state &e, step s) {
  switch (s) {
  case step::succeed:
    return true;
  case step::fail:
    return false;
  case step::undo:
    return undo(e);
  case step::go_on:
    break;
  }
  return true;
}

bool copy_entry_steps(entry_state &e) {
  const copy_options &options = e.options;
  e.result.copied_into_self = false;

  if (options.moving)
    try_rename(e);

  bool status_skipped = (e.renamed && options.final_operand) ||
                        (e.rename_errno == EEXIST &&
                         (options.overwrite_policy == OVERWRITE_REFUSE ||
                          options.overwrite_policy == OVERWRITE_SKIP));
  if (!status_skipped) {
    if (!take_source_status(e))
      return false;
    step s = check_source(e);
    if (s != step::go_on)
      return finish(e, s);
  }
  e.follow = options.follow_mode == FOLLOW_ALWAYS ||
             (e.is_operand && options.follow_mode == FOLLOW_ARGS);

  step s = examine_destination(e);
  if (s != step::go_on)
    return finish(e, s);
  if (e.have_dst_st && !e.skip_existing_checks) {
    s = handle_existing_destination(e);
    if (s != step::go_on)
      return finish(e, s);
  }
  // The destination vanished after a refused no-replace rename: the
  // source's status is needed from here on.
  if (!e.have_src_st && !(e.renamed && options.final_operand) && !take_source_status(e))
    return undo(e);

  s = refuse_just_created_symlink(e);
  if (s != step::go_on)
    return finish(e, s);

  if (options.report_actions && !options.moving && !S_ISDIR(e.src_st.st_mode))
    announce_copy(e.source_name, e.dest_name, e.backup_shown);

  if (!e.renamed) {
    s = use_earlier_copy(e);
    if (s != step::go_on)
      return finish(e, s);
  }

  if (options.moving) {
    s = finish_move(e);
    if (s != step::go_on)
      return finish(e, s);
  }

  mode_t mode = options.use_forced_mode ? options.forced_mode : e.src_st.st_mode;
  e.dst_mode_bits = mode & 07777;
  e.omitted = e.dst_mode_bits & (options.keep_owner                 ? mode_t{077}
                                 : S_ISDIR(e.src_st.st_mode) ? mode_t{022}
                                                             : mode_t{0});

  if (!prepare_creation_context(e.source_name, e.dest_name, e.dst_mode_bits, e.new_dest, options)) {
    // Nothing was created and no context set, so there is none to restore;
    // but a later hard link of this source must not be made to a name that
    // was never completed, and the backup goes back.
    if (!e.earlier)
      forget_source_copy(e.run.copied_sources_map, e.src_st.st_ino, e.src_st.st_dev);
    put_backup_back(e);
    return false;
  }

  s = create_destination(e);
  if (s == step::undo)
    return undo(e);

  // A destination named like a numbered backup is one more for the next
  // backup of its base to count.
  if (e.run.known_backups && !options.moving)
    note_name_made(*e.run.known_backups, e.dest_dir_fd, e.dest_rel);
  if (e.is_operand && e.run.created_names && e.run.dest_name_recurs) {
    // A file created exclusively under the name is what the name shows.
    struct stat st = e.created_st;
    if (st.st_mode != 0 || fstatat(e.dest_dir_fd, e.dest_rel, &st, AT_SYMLINK_NOFOLLOW) == 0)
      record_name(e.run.created_names, e.dest_rel, &st);
  }
  if (s == step::succeed)
    return true;

  s = apply_metadata(e);
  if (s == step::undo)
    return undo(e);
  return e.members_ok;
}

}

}

bool copy_entry(const entry_request &request, copy_run &run, entry_result *result) {
  *result = entry_result{};
  entry::entry_state e{.source_name = request.source_name,
                       .dest_name = request.dest_name,
                       .dest_dir_fd = request.dest_dir_fd,
                       .dest_rel_given = request.dest_rel_name,
                       .dest_rel = *request.dest_rel_name ? request.dest_rel_name : ".",
                       .dest_absent_hint = request.dest_absent_hint,
                       .parent_status = request.parent_status,
                       .ancestors = request.ancestors,
                       .options = request.options,
                       .run = run,
                       .is_operand = request.is_operand,
                       .first_dir_created = request.first_dir_created,
                       .result = *result,
                       .given_source = unique_fd(request.source_fd)};
  return entry::copy_entry_steps(e);
}

}
