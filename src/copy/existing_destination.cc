#include "src/copy/existing_destination.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/backup_name.h"
#include "lib/backup_policy.h"
#include "lib/final_component.h"
#include "lib/gettext.h"
#include "lib/must_alloc.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "src/copy/compare_times.h"
#include "src/copy/links.h"
#include "src/copy/questions.h"
#include "src/copy/same_file.h"
#include "src/copy/removal_permitted.h"
#include "src/copy/status_following.h"
#include "src/copy/tracking.h"

namespace kestrel::entry {

namespace {

// The end of an entry that leaves an existing destination in place.
step skip_destination(const entry_state &e) {
  if (e.options.overwrite_policy == OVERWRITE_REFUSE)
    report_error(0, 0, _("not replacing %s"), quote_name(e.dest_name));
  else if (e.options.report_debug)
    printf(_("skipped %s\n"), quote_name(e.dest_name));
  return e.options.overwrite_policy == OVERWRITE_SKIP ? step::succeed : step::fail;
}

// only_if_newer: a destination that is not older than the source stays
// (and, where the run keeps hard links, becomes the earlier copy of this
// source).
step keep_newer_destination(entry_state &e) {
  const copy_options &options = e.options;
  bool truncate = options.keep_times && !(options.moving && e.src_st.st_dev == e.dst_st.st_dev);
  if (compare_times_for_update(&e.dst_st, &e.src_st, e.dest_dir_fd, e.dest_rel, truncate) < 0)
    return step::go_on;
  e.result.rename_done = true;
  // A null map only means the caller wants no hard-link bookkeeping.
  if (e.run.copied_sources_map) {
    e.earlier = remember_source_copy(e.run.copied_sources_map, e.dest_rel, e.src_st.st_ino,
                                     e.src_st.st_dev);
    if (e.earlier && !make_hard_link(nullptr, e.dest_dir_fd, e.earlier, e.dest_name,
                                     e.dest_dir_fd, e.dest_rel, true, options.report_actions,
                                     e.follow))
      return step::undo;
  }
  if (options.overwrite_policy == OVERWRITE_REFUSE)
    report_error(0, 0, _("not replacing %s"), quote_name(e.dest_name));
  else if (options.report_debug)
    printf(_("skipped %s\n"), quote_name(e.dest_name));
  return step::succeed;
}

// The overwrite policy for an existing destination, with the questions it
// asks; moving also asks before replacing a destination the user cannot
// write.
step apply_overwrite_policy(entry_state &e) {
  const copy_options &options = e.options;
  overwrite_policy policy = options.overwrite_policy;
  if (options.moving) {
    bool abandon = false;
    if (policy == OVERWRITE_REFUSE || policy == OVERWRITE_SKIP)
      abandon = true;
    else if (policy == OVERWRITE_ASK)
      abandon = !ask_to_overwrite(e.dest_name, e.dest_dir_fd, e.dest_rel, &e.dst_st, options);
    else if (policy == OVERWRITE_UNSET && options.input_is_terminal &&
             !S_ISLNK(e.dst_st.st_mode) && !destination_writable(e.dest_dir_fd, e.dest_rel))
      abandon = !ask_to_overwrite(e.dest_name, e.dest_dir_fd, e.dest_rel, &e.dst_st, options);
    if (!abandon)
      return step::go_on;
    e.result.rename_done = true;
    return skip_destination(e);
  }
  if (src_is_dir(e))
    return step::go_on;
  if (policy == OVERWRITE_REFUSE || policy == OVERWRITE_SKIP)
    return skip_destination(e);
  if (policy == OVERWRITE_ASK &&
      !ask_to_overwrite(e.dest_name, e.dest_dir_fd, e.dest_rel, &e.dst_st, options))
    return skip_destination(e);
  return step::go_on;
}

bool is_dot_or_dot_dot(const char *name) {
  const char *last = final_component(name);
  size_t length = component_length(last);
  return (length == 1 && last[0] == '.') || (length == 2 && last[0] == '.' && last[1] == '.');
}

// Whether the source's name is a symbolic link.
bool source_name_is_link(const entry_state &e) {
  struct stat st;
  return lstat(e.source_name, &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether backing up the destination would move the source itself away:
// the source is the destination's simple backup, named as such or reached
// through a symbolic link. (Through a link the rename would leave the file
// no name at all; a hard link of the backup under another name keeps it.)
bool backup_would_destroy_source(const entry_state &e) {
  const char *suffix = chosen_backup_suffix();
  const char *src_last = final_component(e.source_name);
  size_t src_length = component_length(src_last);
  const char *dst_last = final_component(e.dest_rel);
  size_t dst_length = component_length(dst_last);
  size_t suffix_length = strlen(suffix);
  bool named_as_backup = src_length == dst_length + suffix_length &&
                         memcmp(src_last, dst_last, dst_length) == 0 &&
                         memcmp(src_last + dst_length, suffix, suffix_length) == 0;
  if (!named_as_backup && !source_name_is_link(e))
    return false;
  size_t prefix = static_cast<size_t>(dst_last - e.dest_rel) + dst_length;
  char *backup = static_cast<char *>(must_malloc(prefix + suffix_length + 1));
  memcpy(backup, e.dest_rel, prefix);
  memcpy(backup + prefix, suffix, suffix_length + 1);
  struct stat st;
  bool same = fstatat(e.dest_dir_fd, backup, &st, 0) == 0 && st.st_ino == e.src_st.st_ino &&
              st.st_dev == e.src_st.st_dev;
  free(backup);
  return same;
}

// The run's record of numbered backups for this entry: none for a move,
// which takes names away that the record would not learn of.
backup_numbers *known_backups(const entry_state &e) {
  return e.options.moving ? nullptr : known_backups_of(e.run);
}

// Whether this entry is copied into a staged new file that replaces the
// destination in one step (see copy_options::staging).
bool staged_copy(const entry_state &e) {
  const copy_options &options = e.options;
  mode_t mode = e.src_st.st_mode;
  size_t length = strlen(e.dest_rel);
  return options.staging != STAGE_NONE && !options.hard_link && !options.symbolic_link &&
         !options.moving &&
         (S_ISREG(mode) || (options.special_as_regular && !S_ISDIR(mode) && !S_ISLNK(mode))) &&
         e.dest_rel[length - 1] != '/';
}

// A staged copy's backup is only named here; it is made when the new file
// is complete (see pending_backup.h). What would keep it from being made is
// reported now, as the backup itself would have reported it.
step plan_backup(entry_state &e) {
  const copy_options &options = e.options;
  e.backup_rel = backup_name_of(e.dest_dir_fd, e.dest_rel, options.backup_type, known_backups(e));
  size_t length = strlen(e.backup_rel);
  int refused = removal_permitted(e.dest_dir_fd, e.dest_rel, e.dst_st.st_uid,
                                  options.privileged_owner);
  if (refused == 0 && e.backup_rel[length - 1] == '/') {
    // A suffix ending in a slash names a directory, never a backup file.
    errno = ENOTDIR;
    refused = -1;
  }
  if (refused != 0 && errno != ENOENT) {
    report_error(0, errno, _("cannot backup %s"), quote_name(e.dest_name));
    return step::fail;
  }
  const char *suffix = chosen_backup_suffix();
  size_t dest_length = strlen(e.dest_rel), suffix_length = strlen(suffix);
  e.backup.dir_fd = e.dest_dir_fd;
  e.backup.dest_rel = e.dest_rel;
  e.backup.name = &e.backup_rel;
  e.backup.type = options.backup_type;
  e.backup.numbers = known_backups(e);
  e.backup.simple = length == dest_length + suffix_length &&
                    strncmp(e.backup_rel, e.dest_rel, dest_length) == 0 &&
                    strcmp(e.backup_rel + dest_length, suffix) == 0;
  e.backup_shown = name_as_user_sees(e.dest_name, e.backup_rel);
  e.new_dest = true;
  return step::go_on;
}

// The existing destination is renamed to its backup name (for a staged
// copy only named: plan_backup), unless that would move the source itself
// away.
step make_backup(entry_state &e) {
  const copy_options &options = e.options;
  if (options.backup_type != numbered_backups && backup_would_destroy_source(e)) {
    report_error(0, 0,
                 options.moving ? _("backing up %s might destroy source;  %s not moved")
                                 : _("backing up %s might destroy source;  %s not copied"),
                 quote_name(e.dest_name), quote_name(1, e.source_name));
    return step::fail;
  }
  if (staged_copy(e))
    return plan_backup(e);
  e.backup_rel =
      rename_to_backup(e.dest_dir_fd, e.dest_rel, options.backup_type, known_backups(e));
  if (e.backup_rel)
    e.backup_shown = name_as_user_sees(e.dest_name, e.backup_rel);
  else if (errno != ENOENT) {
    report_error(0, errno, _("cannot backup %s"), quote_name(e.dest_name));
    return step::fail;
  }
  e.new_dest = true;
  return step::go_on;
}

// The existing destination is removed before the new one is made. A staged
// copy replaces the destination only once it is complete; here it is only
// made sure that removing it would be allowed, so that a refusal is
// reported as the removal itself would report it.
step remove_destination(entry_state &e) {
  int removed = staged_copy(e) ? removal_permitted(e.dest_dir_fd, e.dest_rel, e.dst_st.st_uid,
                                                   e.options.privileged_owner)
                               : unlinkat(e.dest_dir_fd, e.dest_rel, 0);
  if (removed != 0 && errno != ENOENT) {
    report_error(0, errno, _("cannot remove %s"), quote_name(e.dest_name));
    return step::fail;
  }
  e.new_dest = true;
  if (e.options.report_actions)
    printf(_("removed %s\n"), quote_name(e.dest_name));
  return step::go_on;
}

// Takes the backup back: renamed back over the destination name; for a
// staged copy, whatever of it was made (nothing, when the copy failed before
// the new file was complete).
int take_backup_back(const entry_state &e) {
  if (!e.backup.name) {
    if (backup_numbers *numbers = known_backups(e))
      forget_directory_of(*numbers, e.dest_dir_fd, e.backup_rel);
    return renameat(e.dest_dir_fd, e.backup_rel, e.dest_dir_fd, e.dest_rel);
  }
  return e.backup.made ? take_backup_back(e.backup) : 0;
}

}

// The destination's status: not examined when the caller knows it is
// absent, and taken without following links wherever the copy will not
// write through a link at the destination's name.
step examine_destination(entry_state &e) {
  const copy_options &options = e.options;
  if (e.dest_absent_hint > 0) {
    e.new_dest = true;
    // The caller knows of no entry at all there, unless the entry is the
    // one this call's own rename just put there.
    e.dst_absent_nofollow = !e.renamed;
    return step::go_on;
  }
  mode_t src_mode = e.src_st.st_mode;
  bool nofollow = (e.have_src_st && !S_ISREG(src_mode) &&
                   (!options.special_as_regular || S_ISDIR(src_mode) || S_ISLNK(src_mode))) ||
                  options.moving || options.symbolic_link || options.hard_link ||
                  options.backup_type != disabled_backups || options.remove_dest_first;
  if (!nofollow && e.dest_absent_hint < 0) {
    e.new_dest = true;
    return step::go_on;
  }
  if (status_following(e.dest_dir_fd, e.dest_rel, &e.dst_st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) ==
      0) {
    e.have_dst_st = true;
    e.dst_st_nofollow = nofollow;
    return step::go_on;
  }
  if (errno == ENOENT) {
    e.new_dest = true;
    e.dst_absent_nofollow = nofollow;
    return step::go_on;
  }
  if (errno == ELOOP && options.remove_dest_on_open_error) {
    // The regular-file step's open fails on the loop too and removes it.
    e.skip_existing_checks = true;
    return step::go_on;
  }
  report_error(0, errno, _("cannot stat %s"), quote_name(e.dest_name));
  return step::fail;
}

// The destination exists: decide whether it may be replaced (the same
// file, only_if_newer, the overwrite policy, clashes of kind, a name this
// run created), then back it up or remove it when the copy needs that.
step handle_existing_destination(entry_state &e) {
  const copy_options &options = e.options;
  overwrite_policy policy = options.overwrite_policy;
  if (policy != OVERWRITE_REFUSE && policy != OVERWRITE_SKIP &&
      !same_file_ok(e.source_name, &e.src_st, e.dest_dir_fd, e.dest_rel_given, &e.dst_st, options,
                    &e.return_now)) {
    report_error(0, 0, _("%s and %s are the same file"), quote_name(e.source_name),
                 quote_name(1, e.dest_name));
    return step::fail;
  }

  if (options.only_if_newer && e.have_src_st && !S_ISDIR(e.src_st.st_mode)) {
    step s = keep_newer_destination(e);
    if (s != step::go_on)
      return s;
  }

  step s = apply_overwrite_policy(e);
  if (s != step::go_on)
    return s;
  if (e.return_now)
    return step::succeed;

  bool dst_dir = S_ISDIR(e.dst_st.st_mode), src_dir = src_is_dir(e);
  bool move_with_backup = options.moving && options.backup_type != disabled_backups;
  if (dst_dir && !src_dir && !move_with_backup) {
    report_error(0, 0, _("cannot overwrite directory %s with non-directory"),
                 quote_name(e.dest_name));
    return step::fail;
  }
  if (!dst_dir && src_dir && !move_with_backup) {
    report_error(0, 0, _("cannot overwrite non-directory %s with directory %s"),
                 quote_name(e.dest_name), quote_name(1, e.source_name));
    return step::fail;
  }

  if (e.is_operand && !dst_dir && options.backup_type != numbered_backups &&
      holds_name(e.run.created_names, e.dest_rel, &e.dst_st)) {
    report_error(0, 0, _("will not overwrite just-created %s with %s"), quote_name(e.dest_name),
                 quote_name(1, e.source_name));
    return step::fail;
  }

  if (options.backup_type != disabled_backups && !is_dot_or_dot_dot(e.source_name) &&
      (options.moving || !dst_dir))
    return make_backup(e);

  if (!dst_dir && !options.moving &&
      (options.remove_dest_first ||
       (options.copy_contents &&
        ((options.keep_hard_links && e.dst_st.st_nlink > 1) ||
         (options.follow_mode == FOLLOW_NEVER && !S_ISREG(e.src_st.st_mode))))))
    return remove_destination(e);
  return step::go_on;
}

// No copy through a symbolic link that this run created for an earlier
// operand: the file would land in that link's target.
step refuse_just_created_symlink(entry_state &e) {
  const copy_options &options = e.options;
  if (!e.is_operand || !e.run.created_names || options.moving ||
      options.backup_type != disabled_backups)
    return step::go_on;
  // Nothing is at the name: examine_destination looked without following
  // links.
  if (e.dst_absent_nofollow)
    return step::go_on;
  struct stat st;
  if (e.have_dst_st && e.dst_st_nofollow)
    st = e.dst_st;
  else if (fstatat(e.dest_dir_fd, e.dest_rel, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return step::go_on;
  if (S_ISLNK(st.st_mode) && holds_name(e.run.created_names, e.dest_rel, &st)) {
    report_error(0, 0, _("will not copy %s through just-created symlink %s"),
                 quote_name(e.source_name), quote_name(1, e.dest_name));
    return step::fail;
  }
  return step::go_on;
}

// Puts the backup made by make_backup back over the destination name.
void put_backup_back(const entry_state &e) {
  if (!e.backup_rel)
    return;
  if (take_backup_back(e) != 0)
    report_error(0, errno, _("cannot un-backup %s"), quote_name(e.dest_name));
  else if (e.options.report_actions)
    printf(_("%s -> %s (unbackup)\n"), quote_name(e.backup_shown), quote_name(1, e.dest_name));
}

}
