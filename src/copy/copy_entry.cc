#include "src/copy/copy_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/backup_name.h"
#include "lib/backup_policy.h"
#include "lib/dir_relative.h"
#include "lib/final_component.h"
#include "lib/gettext.h"
#include "lib/must_alloc.h"
#include "lib/quote.h"
#include "lib/read_link_target.h"
#include "lib/rename_at_flags.h"
#include "lib/report_error.h"
#include "src/copy/announce_copy.h"
#include "src/copy/compare_times.h"
#include "src/copy/directory_members.h"
#include "src/copy/links.h"
#include "src/copy/metadata.h"
#include "src/copy/pending_backup.h"
#include "src/copy/questions.h"
#include "src/copy/regular_file.h"
#include "src/copy/same_file.h"
#include "src/copy/staged_file.h"
#include "src/copy/status_following.h"
#include "src/copy/tracking.h"

// One entry goes through these steps, in this order; the functions below
// are named after them and their comments refer to these numbers.
//  1. clear copied_into_self; "" stands for "." in system calls;
//  2. moving: a rename that refuses to replace;
//  3. the source's status;
//  4. a directory source without descend is refused;
//  5. an operand named twice is only warned about;
//  6. whether links are followed for this entry;
//  7. the destination's status;
//  8. an existing destination: 8.1 the same-file test, 8.2 only_if_newer,
//     8.3 the overwrite policy and questions, 8.4 nothing left to do,
//     8.5 kind clashes, 8.6 a name created earlier in the run, 8.7 the
//     backup, 8.8 removal;
//  9. no copying through a symbolic link created earlier in the run;
// 10. the progress line;
// 11. an earlier copy of the same source file becomes a hard link;
// 12. moving: the replacing rename, or the fallback to copying;
// 13. the permission bits and the bits held back until the end;
// 14. the security context for the creation;
// 15. creation by kind;
// 16. recording the created name, then the metadata by name;
// 17. on failure: the backup goes back.

namespace kestrel {

namespace {

// base + "/" + name in new memory (no second slash after a base ending in
// one; just name for an empty base).
char *join_name(const char *base, const char *name) {
  size_t base_length = strlen(base), name_length = strlen(name);
  bool slash = base_length > 0 && base[base_length - 1] != '/';
  char *joined = static_cast<char *>(must_malloc(base_length + slash + name_length + 1));
  memcpy(joined, base, base_length);
  if (slash)
    joined[base_length] = '/';
  memcpy(joined + base_length + slash, name, name_length + 1);
  return joined;
}

// What one step decided.
enum class step { go_on, succeed, fail, undo };

// Everything one copy_entry call knows; the steps below read and fill it in
// the order of the entry's algorithm.
struct entry_state {
  // The call's arguments.
  const char *source_name;
  const char *dest_name;
  int dest_dir_fd;
  const char *dest_rel_given;  // as passed, possibly ""
  const char *dest_rel;        // for system calls: "." for ""
  int dest_absent_hint;
  const struct stat *parent_status;
  const ancestor_dir *ancestors;
  const copy_options *options;
  copy_run *run;
  bool is_operand;
  bool *first_dir_created;
  bool *copied_into_self;
  bool *rename_done;

  struct stat src_st = {};
  bool have_src_st = false;
  struct stat dst_st = {};
  bool have_dst_st = false;     // the destination exists and dst_st is its status
  bool dst_st_nofollow = false;  // dst_st was taken without following links
  bool dst_absent_nofollow = false;  // the same examination found no entry at all
  bool skip_existing_checks = false;
  bool new_dest = false;
  bool return_now = false;
  bool follow = false;  // links are followed for this entry

  int rename_errno = -1;  // moving: errno of the no-replace rename, 0 on success
  bool renamed = false;

  char *backup_rel = nullptr;    // the backup's name relative to dest_dir_fd
  pending_backup backup;         // a staged copy's backup, made when the file is complete
  char *backup_shown = nullptr;  // the same as the user named the destination
  const char *earlier = nullptr;  // earlier destination of this source (the map owns it)

  mode_t dst_mode_bits = 0;
  mode_t omitted = 0;
  bool restore_dst_mode = false;
  mode_t created_mode = 0;
  struct stat created_st = {};  // a regular file made exclusively here; st_mode 0 if none
  bool dest_is_symlink = false;
  bool members_ok = true;

  ~entry_state() {
    free(backup_rel);
    free(backup_shown);
  }

  void set_rename_done(bool value) const {
    if (rename_done)
      *rename_done = value;
  }
};

bool src_is_dir(const entry_state &e) { return e.have_src_st && S_ISDIR(e.src_st.st_mode); }

// dest_name's directory part (everything before its last component)
// followed by the last component of rel, which names a file in the same
// directory as dest_rel. The user finds the file under that name whether or
// not the relative name carries the directory part itself.
char *name_as_user_sees(const char *dest_name, const char *rel) {
  size_t prefix = static_cast<size_t>(final_component(dest_name) - dest_name);
  const char *last = final_component(rel);
  size_t last_length = strlen(last);
  char *shown = static_cast<char *>(must_malloc(prefix + last_length + 1));
  memcpy(shown, dest_name, prefix);
  memcpy(shown + prefix, last, last_length + 1);
  return shown;
}

// other_rel (relative to the destination directory) as the user names it:
// prefixed by what dest_name has before dest_rel, when dest_name ends with
// dest_rel; else other_rel as it is.
char *dest_side_name(const char *dest_name, const char *dest_rel, const char *other_rel) {
  if (!*dest_rel)
    return join_name(dest_name, other_rel);
  size_t name_length = strlen(dest_name), rel_length = strlen(dest_rel);
  size_t prefix = 0;
  if (rel_length <= name_length &&
      strcmp(dest_name + name_length - rel_length, dest_rel) == 0 &&
      (rel_length == name_length || dest_name[name_length - rel_length - 1] == '/'))
    prefix = name_length - rel_length;
  size_t other_length = strlen(other_rel);
  char *shown = static_cast<char *>(must_malloc(prefix + other_length + 1));
  memcpy(shown, dest_name, prefix);
  memcpy(shown + prefix, other_rel, other_length + 1);
  return shown;
}

// Step 3: the source's status, of the destination after a rename.
bool take_source_status(entry_state &e) {
  int flags = e.options->follow_mode == FOLLOW_NEVER ? AT_SYMLINK_NOFOLLOW : 0;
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

// Step 2.
void try_rename(entry_state &e) {
  if (e.options->prior_rename_error < 0)
    e.rename_errno = rename_at_flags(AT_FDCWD, e.source_name, e.dest_dir_fd, e.dest_rel,
                                     RENAME_NOREPLACE) == 0
                         ? 0
                         : errno;
  else
    e.rename_errno = e.options->prior_rename_error;
  e.renamed = e.rename_errno == 0;
  e.set_rename_done(e.renamed);
  if (e.renamed)
    e.dest_absent_hint = 1;
}

// Steps 4 and 5.
step check_source(entry_state &e) {
  const copy_options *options = e.options;
  if (S_ISDIR(e.src_st.st_mode) && !options->descend) {
    report_error(0, 0,
                 options->installing ? _("omitting directory %s")
                               : _("-r not specified; omitting directory %s"),
                 quote_name(e.source_name));
    return step::fail;
  }
  if (e.is_operand && e.run->seen_sources) {
    if (!S_ISDIR(e.src_st.st_mode) && options->backup_type == disabled_backups &&
        holds_name(e.run->seen_sources, e.source_name, &e.src_st)) {
      report_error(0, 0, _("warning: source file %s specified more than once"),
                   quote_name(e.source_name));
      return step::succeed;
    }
    record_name(e.run->seen_sources, e.source_name, &e.src_st);
  }
  return step::go_on;
}

// Step 7.
step examine_destination(entry_state &e) {
  const copy_options *options = e.options;
  if (e.dest_absent_hint > 0) {
    e.new_dest = true;
    return step::go_on;
  }
  mode_t src_mode = e.src_st.st_mode;
  bool nofollow = (e.have_src_st && !S_ISREG(src_mode) &&
                   (!options->special_as_regular || S_ISDIR(src_mode) || S_ISLNK(src_mode))) ||
                  options->moving || options->symbolic_link || options->hard_link ||
                  options->backup_type != disabled_backups || options->remove_dest_first;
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
  if (errno == ELOOP && options->remove_dest_on_open_error) {
    // The regular-file step's open fails on the loop too and removes it.
    e.skip_existing_checks = true;
    return step::go_on;
  }
  report_error(0, errno, _("cannot stat %s"), quote_name(e.dest_name));
  return step::fail;
}

// The end of an entry that leaves an existing destination in place.
step skip_destination(const entry_state &e) {
  if (e.options->overwrite_policy == OVERWRITE_REFUSE)
    report_error(0, 0, _("not replacing %s"), quote_name(e.dest_name));
  else if (e.options->report_debug)
    printf(_("skipped %s\n"), quote_name(e.dest_name));
  return e.options->overwrite_policy == OVERWRITE_SKIP ? step::succeed : step::fail;
}

// Step 8.2: only_if_newer with a destination that is not older.
step keep_newer_destination(entry_state &e) {
  const copy_options *options = e.options;
  bool truncate = options->keep_times && !(options->moving && e.src_st.st_dev == e.dst_st.st_dev);
  if (compare_times_for_update(&e.dst_st, &e.src_st, e.dest_dir_fd, e.dest_rel, truncate) < 0)
    return step::go_on;
  e.set_rename_done(true);
  // A null map only means the caller wants no hard-link bookkeeping.
  if (e.run->copied_sources_map) {
    e.earlier = remember_source_copy(e.run->copied_sources_map, e.dest_rel, e.src_st.st_ino,
                                     e.src_st.st_dev);
    if (e.earlier && !make_hard_link(nullptr, e.dest_dir_fd, e.earlier, e.dest_name,
                                     e.dest_dir_fd, e.dest_rel, true, options->report_actions,
                                     e.follow))
      return step::undo;
  }
  if (options->overwrite_policy == OVERWRITE_REFUSE)
    report_error(0, 0, _("not replacing %s"), quote_name(e.dest_name));
  else if (options->report_debug)
    printf(_("skipped %s\n"), quote_name(e.dest_name));
  return step::succeed;
}

// Step 8.3.
step apply_overwrite_policy(entry_state &e) {
  const copy_options *options = e.options;
  overwrite_policy policy = options->overwrite_policy;
  if (options->moving) {
    bool abandon = false;
    if (policy == OVERWRITE_REFUSE || policy == OVERWRITE_SKIP)
      abandon = true;
    else if (policy == OVERWRITE_ASK)
      abandon = !ask_to_overwrite(e.dest_name, e.dest_dir_fd, e.dest_rel, &e.dst_st, options);
    else if (policy == OVERWRITE_UNSET && options->input_is_terminal &&
             !S_ISLNK(e.dst_st.st_mode) && !destination_writable(e.dest_dir_fd, e.dest_rel))
      abandon = !ask_to_overwrite(e.dest_name, e.dest_dir_fd, e.dest_rel, &e.dst_st, options);
    if (!abandon)
      return step::go_on;
    e.set_rename_done(true);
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
  if (!backup_suffix)
    choose_backup_suffix(nullptr);
  const char *src_last = final_component(e.source_name);
  size_t src_length = component_length(src_last);
  const char *dst_last = final_component(e.dest_rel);
  size_t dst_length = component_length(dst_last);
  size_t suffix_length = strlen(backup_suffix);
  bool named_as_backup = src_length == dst_length + suffix_length &&
                         memcmp(src_last, dst_last, dst_length) == 0 &&
                         memcmp(src_last + dst_length, backup_suffix, suffix_length) == 0;
  if (!named_as_backup && !source_name_is_link(e))
    return false;
  size_t prefix = static_cast<size_t>(dst_last - e.dest_rel) + dst_length;
  char *backup = static_cast<char *>(must_malloc(prefix + suffix_length + 1));
  memcpy(backup, e.dest_rel, prefix);
  memcpy(backup + prefix, backup_suffix, suffix_length + 1);
  struct stat st;
  bool same = fstatat(e.dest_dir_fd, backup, &st, 0) == 0 && st.st_ino == e.src_st.st_ino &&
              st.st_dev == e.src_st.st_dev;
  free(backup);
  return same;
}

// Whether this entry is copied into a staged new file that replaces the
// destination in one step (see copy_options::staging).
bool staged_copy(const entry_state &e) {
  const copy_options *options = e.options;
  mode_t mode = e.src_st.st_mode;
  size_t length = strlen(e.dest_rel);
  return options->staging != STAGE_NONE && !options->hard_link && !options->symbolic_link &&
         !options->moving &&
         (S_ISREG(mode) || (options->special_as_regular && !S_ISDIR(mode) && !S_ISLNK(mode))) &&
         e.dest_rel[length - 1] != '/';
}

// A staged copy's backup is only named here; it is made when the new file
// is complete (see pending_backup.h). What would keep it from being made is
// reported now, as the backup itself would have reported it.
step plan_backup(entry_state &e) {
  const copy_options *options = e.options;
  e.backup_rel = backup_name_of(e.dest_dir_fd, e.dest_rel, options->backup_type);
  size_t length = strlen(e.backup_rel);
  int refused = removal_permitted(e.dest_dir_fd, e.dest_rel, e.dst_st.st_uid,
                                  options->privileged_owner);
  if (refused == 0 && e.backup_rel[length - 1] == '/') {
    // A suffix ending in a slash names a directory, never a backup file.
    errno = ENOTDIR;
    refused = -1;
  }
  if (refused != 0 && errno != ENOENT) {
    report_error(0, errno, _("cannot backup %s"), quote_name(e.dest_name));
    return step::fail;
  }
  size_t dest_length = strlen(e.dest_rel), suffix_length = strlen(backup_suffix);
  e.backup.dir_fd = e.dest_dir_fd;
  e.backup.dest_rel = e.dest_rel;
  e.backup.name = &e.backup_rel;
  e.backup.type = options->backup_type;
  e.backup.simple = length == dest_length + suffix_length &&
                    strncmp(e.backup_rel, e.dest_rel, dest_length) == 0 &&
                    strcmp(e.backup_rel + dest_length, backup_suffix) == 0;
  e.backup_shown = name_as_user_sees(e.dest_name, e.backup_rel);
  e.new_dest = true;
  return step::go_on;
}

// Step 8.7.
step make_backup(entry_state &e) {
  const copy_options *options = e.options;
  if (options->backup_type != numbered_backups && backup_would_destroy_source(e)) {
    report_error(0, 0,
                 options->moving ? _("backing up %s might destroy source;  %s not moved")
                           : _("backing up %s might destroy source;  %s not copied"),
                 quote_name(e.dest_name), quote_name(1, e.source_name));
    return step::fail;
  }
  if (staged_copy(e))
    return plan_backup(e);
  e.backup_rel = rename_to_backup(e.dest_dir_fd, e.dest_rel, options->backup_type);
  if (e.backup_rel)
    e.backup_shown = name_as_user_sees(e.dest_name, e.backup_rel);
  else if (errno != ENOENT) {
    report_error(0, errno, _("cannot backup %s"), quote_name(e.dest_name));
    return step::fail;
  }
  e.new_dest = true;
  return step::go_on;
}

// Step 8.8.
// A staged copy replaces the destination only once it is complete; here it
// is only made sure that removing it would be allowed, so that a refusal is
// reported as the removal itself would report it.
step remove_destination(entry_state &e) {
  int removed = staged_copy(e) ? removal_permitted(e.dest_dir_fd, e.dest_rel, e.dst_st.st_uid,
                                                   e.options->privileged_owner)
                               : unlinkat(e.dest_dir_fd, e.dest_rel, 0);
  if (removed != 0 && errno != ENOENT) {
    report_error(0, errno, _("cannot remove %s"), quote_name(e.dest_name));
    return step::fail;
  }
  e.new_dest = true;
  if (e.options->report_actions)
    printf(_("removed %s\n"), quote_name(e.dest_name));
  return step::go_on;
}

// Step 8: the destination exists.
step handle_existing_destination(entry_state &e) {
  const copy_options *options = e.options;
  overwrite_policy policy = options->overwrite_policy;
  if (policy != OVERWRITE_REFUSE && policy != OVERWRITE_SKIP &&
      !same_file_ok(e.source_name, &e.src_st, e.dest_dir_fd, e.dest_rel_given, &e.dst_st, options,
                    &e.return_now)) {
    report_error(0, 0, _("%s and %s are the same file"), quote_name(e.source_name),
                 quote_name(1, e.dest_name));
    return step::fail;
  }

  if (options->only_if_newer && e.have_src_st && !S_ISDIR(e.src_st.st_mode)) {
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
  bool move_with_backup = options->moving && options->backup_type != disabled_backups;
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

  if (e.is_operand && !dst_dir && options->backup_type != numbered_backups &&
      holds_name(e.run->created_names, e.dest_rel, &e.dst_st)) {
    report_error(0, 0, _("will not overwrite just-created %s with %s"), quote_name(e.dest_name),
                 quote_name(1, e.source_name));
    return step::fail;
  }

  if (options->backup_type != disabled_backups && !is_dot_or_dot_dot(e.source_name) &&
      (options->moving || !dst_dir))
    return make_backup(e);

  if (!dst_dir && !options->moving &&
      (options->remove_dest_first ||
       (options->copy_contents &&
        ((options->keep_hard_links && e.dst_st.st_nlink > 1) ||
         (options->follow_mode == FOLLOW_NEVER && !S_ISREG(e.src_st.st_mode))))))
    return remove_destination(e);
  return step::go_on;
}

// Step 9.
step refuse_just_created_symlink(entry_state &e) {
  const copy_options *options = e.options;
  if (!e.is_operand || !e.run->created_names || options->moving ||
      options->backup_type != disabled_backups)
    return step::go_on;
  // Nothing is at the name since step 7 looked without following links.
  if (e.dst_absent_nofollow)
    return step::go_on;
  struct stat st;
  if (e.have_dst_st && e.dst_st_nofollow)
    st = e.dst_st;
  else if (fstatat(e.dest_dir_fd, e.dest_rel, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return step::go_on;
  if (S_ISLNK(st.st_mode) && holds_name(e.run->created_names, e.dest_rel, &st)) {
    report_error(0, 0, _("will not copy %s through just-created symlink %s"),
                 quote_name(e.source_name), quote_name(1, e.dest_name));
    return step::fail;
  }
  return step::go_on;
}

// Step 11: an earlier destination of the same source file.
step use_earlier_copy(entry_state &e) {
  const copy_options *options = e.options;
  const struct stat &src = e.src_st;
  if (S_ISDIR(src.st_mode) && options->descend) {
    e.earlier = e.is_operand ? remember_source_copy(e.run->copied_sources_map, e.dest_rel,
                                                    src.st_ino, src.st_dev)
                             : earlier_copy_of(e.run->copied_sources_map, src.st_ino, src.st_dev);
  } else if (options->moving && src.st_nlink == 1) {
    e.earlier = earlier_copy_of(e.run->copied_sources_map, src.st_ino, src.st_dev);
  } else if (options->keep_hard_links && !options->hard_link &&
             (src.st_nlink > 1 || (e.is_operand && options->follow_mode == FOLLOW_ARGS) ||
              options->follow_mode == FOLLOW_ALWAYS)) {
    e.earlier = remember_source_copy(e.run->copied_sources_map, e.dest_rel, src.st_ino, src.st_dev);
  }
  if (!e.earlier)
    return step::go_on;

  if (!S_ISDIR(src.st_mode)) {
    return make_hard_link(nullptr, e.dest_dir_fd, e.earlier, e.dest_name, e.dest_dir_fd,
                          e.dest_rel, true, options->report_actions, e.follow)
               ? step::succeed
               : step::undo;
  }
  if (same_directory_entry(AT_FDCWD, e.source_name, e.dest_dir_fd, e.earlier)) {
    report_error(0, 0, _("cannot copy a directory, %s, into itself, %s"),
                 quote_name(e.run->top_source_name), quote_name(1, e.run->top_dest_name));
    *e.copied_into_self = true;
    return step::undo;
  }
  if (same_directory_entry(e.dest_dir_fd, e.dest_rel, e.dest_dir_fd, e.earlier)) {
    report_error(0, 0, _("warning: source directory %s specified more than once"),
                 quote_name(e.run->top_source_name));
    if (options->moving)
      e.set_rename_done(true);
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

// Takes the backup back: renamed back over the destination name; for a
// staged copy, whatever of it was made (nothing, when the copy failed before
// the new file was complete).
int take_backup_back(const entry_state &e) {
  if (!e.backup.name)
    return renameat(e.dest_dir_fd, e.backup_rel, e.dest_dir_fd, e.dest_rel);
  return e.backup.made ? take_backup_back(e.backup, e.dst_st.st_dev, e.dst_st.st_ino) : 0;
}

// Puts the backup made in step 8.7 back over the destination name.
void put_backup_back(const entry_state &e) {
  if (!e.backup_rel)
    return;
  if (take_backup_back(e) != 0)
    report_error(0, errno, _("cannot un-backup %s"), quote_name(e.dest_name));
  else if (e.options->report_actions)
    printf(_("%s -> %s (unbackup)\n"), quote_name(e.backup_shown), quote_name(1, e.dest_name));
}

// A move that failed before anything was copied: the source is forgotten
// and the destination put back as it was.
step fail_move(const entry_state &e) {
  forget_source_copy(e.run->copied_sources_map, e.src_st.st_ino, e.src_st.st_dev);
  put_backup_back(e);
  return step::fail;
}

// Step 12.
step finish_move(entry_state &e) {
  const copy_options *options = e.options;
  if (e.rename_errno == EEXIST) {
    e.rename_errno = renameat(AT_FDCWD, e.source_name, e.dest_dir_fd, e.dest_rel) == 0 ? 0 : errno;
    if (e.rename_errno == 0) {
      e.renamed = true;
      e.set_rename_done(true);
    }
  }
  if (e.rename_errno == 0) {
    if (options->report_actions) {
      printf(_("renamed "));
      announce_copy(e.source_name, e.dest_name, e.backup_shown);
    }
    if (e.is_operand && !options->final_operand && e.run->created_names) {
      struct stat st;
      if (fstatat(e.dest_dir_fd, e.dest_rel, &st, AT_SYMLINK_NOFOLLOW) == 0)
        record_name(e.run->created_names, e.dest_rel, &st);
    }
    return step::succeed;
  }

  int error = e.rename_errno;
  switch (error) {
  case EINVAL:
    report_error(0, 0, _("cannot move %s to a subdirectory of itself, %s"),
                 quote_name(e.run->top_source_name), quote_name(1, e.run->top_dest_name));
    *e.copied_into_self = true;
    // The destination was not replaced: a backup of it goes back.
    put_backup_back(e);
    return step::succeed;
  case EXDEV:
    if (options->forbid_cross_device_copy) {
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
    if (!S_ISDIR(e.src_st.st_mode) && options->report_actions) {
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

bool in_ancestors(const entry_state &e) {
  for (const ancestor_dir *a = e.ancestors; a; a = a->next)
    if (a->device == e.src_st.st_dev && a->inode == e.src_st.st_ino)
      return true;
  return false;
}

// Copies the members of the source directory into the destination
// directory. Returns false when any member failed (each has reported).
bool copy_members(entry_state &e) {
  member_list list;
  if (list_directory_members(e.source_name, &list) != 0) {
    report_error(0, errno, _("cannot access %s"), quote_name(e.source_name));
    return false;
  }
  copy_options member_options = *e.options;
  if (member_options.follow_mode == FOLLOW_ARGS)
    member_options.follow_mode = FOLLOW_NEVER;
  ancestor_dir here = {e.src_st.st_dev, e.src_st.st_ino, e.ancestors};
  bool ok = true;
  for (size_t i = 0; i < list.count; i++) {
    const char *name = list.members[i].name;
    char *source = join_name(e.source_name, name);
    char *dest = join_name(e.dest_name, name);
    char *rel = join_name(e.dest_rel_given, name);
    bool member_into_self = false, member_renamed = false;
    ok &= copy_entry(source, dest, e.dest_dir_fd, rel, e.new_dest ? 1 : 0, &e.src_st, &here,
                     member_options, *e.run, false, e.first_dir_created, &member_into_self,
                     &member_renamed);
    free(source);
    free(dest);
    free(rel);
    if (member_into_self) {
      // Going on would copy the copy again.
      *e.copied_into_self = true;
      break;
    }
  }
  release_member_list(&list);
  return ok;
}

// Step 15, a directory source.
step create_directory(entry_state &e) {
  const copy_options *options = e.options;
  if (in_ancestors(e)) {
    report_error(0, 0, _("cannot copy cyclic symbolic link %s"), quote_name(e.source_name));
    return step::undo;
  }
  if (e.new_dest) {
    if (mkdirat(e.dest_dir_fd, e.dest_rel, e.dst_mode_bits & ~e.omitted) != 0) {
      report_error(0, errno, _("cannot create directory %s"), quote_name(e.dest_name));
      return step::undo;
    }
    if (fstatat(e.dest_dir_fd, e.dest_rel, &e.dst_st, AT_SYMLINK_NOFOLLOW) != 0) {
      report_error(0, errno, _("cannot stat %s"), quote_name(e.dest_name));
      return step::undo;
    }
    e.have_dst_st = true;
    if ((e.dst_st.st_mode & S_IRWXU) != S_IRWXU) {
      // The members must be creatable inside; the mode as created comes
      // back with the metadata.
      e.created_mode = e.dst_st.st_mode & 07777;
      e.restore_dst_mode = true;
      if (chmod_at(e.dest_dir_fd, e.dest_rel, e.created_mode | S_IRWXU, AT_SYMLINK_NOFOLLOW) !=
          0) {
        report_error(0, errno, _("setting permissions for %s"), quote_name(e.dest_name));
        return step::undo;
      }
    }
    if (!*e.first_dir_created) {
      // Meeting this directory again while copying the source means the
      // copy is inside the source.
      if (e.run->copied_sources_map)
        remember_source_copy(e.run->copied_sources_map, e.dest_rel, e.dst_st.st_ino,
                             e.dst_st.st_dev);
      *e.first_dir_created = true;
    }
    if (options->report_actions) {
      if (options->moving)
        printf(_("created directory %s\n"), quote_name(e.dest_name));
      else
        announce_copy(e.source_name, e.dest_name, nullptr);
    }
  }
  if (!(options->stay_on_device && e.parent_status && e.parent_status->st_dev != e.src_st.st_dev))
    e.members_ok = copy_members(e);
  return step::go_on;
}

// Whether the destination lies in the current directory, as a relative
// symbolic link target requires.
bool dest_in_current_directory(const entry_state &e) {
  const char *last = final_component(e.dest_rel);
  size_t parent_length = static_cast<size_t>(last - e.dest_rel);
  if (parent_length == 0 && e.dest_dir_fd == AT_FDCWD)
    return true;
  char *parent = parent_length ? must_memdup_terminated(e.dest_rel, parent_length)
                               : must_strdup(".");
  struct stat dot, parent_st;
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
                                e.options->remove_dest_on_open_error, -1);
  if (error > 0) {
    report_error(0, error, _("cannot create symbolic link %s to %s"), quote_name(e.dest_name),
                 quote_name(1, e.source_name));
    return step::undo;
  }
  e.dest_is_symlink = true;
  return step::go_on;
}

// The existing destination already is a link with this target.
bool same_link_in_place(const entry_state &e, const char *target) {
  if (!e.options->only_if_newer || e.new_dest || !e.have_dst_st || !S_ISLNK(e.dst_st.st_mode) ||
      static_cast<size_t>(e.dst_st.st_size) != strlen(target))
    return false;
  char *existing = read_link_target_at(e.dest_dir_fd, e.dest_rel, e.dst_st.st_size);
  bool same = existing && strcmp(existing, target) == 0;
  free(existing);
  return same;
}

step copy_symbolic_link(entry_state &e) {
  const copy_options *options = e.options;
  char *target = read_link_target(e.source_name, static_cast<size_t>(e.src_st.st_size));
  if (!target) {
    report_error(0, errno, _("cannot read symbolic link %s"), quote_name(e.source_name));
    return step::undo;
  }
  int error = symlink_replacing(target, e.dest_dir_fd, e.dest_rel,
                                options->remove_dest_on_open_error, -1);
  bool accepted = error <= 0 || same_link_in_place(e, target);
  free(target);
  if (!accepted) {
    report_error(0, error, _("cannot create symbolic link %s"), quote_name(e.dest_name));
    return step::undo;
  }
  e.dest_is_symlink = true;
  if (options->keep_owner &&
      chown_at(e.dest_dir_fd, e.dest_rel, e.src_st.st_uid, e.src_st.st_gid,
               AT_SYMLINK_NOFOLLOW) != 0 &&
      !ownership_failure_tolerated(options)) {
    // Shown unquoted, as this message always has been.
    report_error(0, errno, _("failed to preserve ownership for %s"), e.dest_name);
    if (options->strict_keep)
      return step::undo;
  }
  return step::go_on;
}

// Step 15: creation by kind. step::succeed means finished (no metadata
// step left), step::go_on that the metadata of step 16 is still to apply.
step create_destination(entry_state &e) {
  const copy_options *options = e.options;
  mode_t src_mode = e.src_st.st_mode;
  if (S_ISDIR(src_mode))
    return create_directory(e);
  if (options->symbolic_link)
    return create_symbolic_link_to_source(e);
  if (options->hard_link) {
    bool replace = options->remove_dest_on_open_error || options->overwrite_policy == OVERWRITE_ASK;
    return make_hard_link(e.source_name, AT_FDCWD, e.source_name, e.dest_name, e.dest_dir_fd,
                          e.dest_rel, replace, false, e.follow)
               ? step::succeed
               : step::undo;
  }
  if (S_ISREG(src_mode) || (options->special_as_regular && !S_ISLNK(src_mode)))
    return copy_regular_file(e.source_name, e.dest_name, e.dest_dir_fd, e.dest_rel, options, *e.run,
                             e.dst_mode_bits & 0777, e.omitted, &e.new_dest, &e.src_st,
                             &e.created_st, e.backup.name ? &e.backup : nullptr)
               ? step::succeed
               : step::undo;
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
    if (e.options->strict_keep)
      return step::undo;
  }
  return step::go_on;
}

// The permission step by name; src_mode is the source's mode after any
// set-ID drop of the owner step.
step set_permissions_by_name(entry_state &e, mode_t src_mode) {
  const copy_options *options = e.options;
  if (options->keep_mode || options->moving)
    return copy_permissions_at(e.source_name, e.dest_dir_fd, e.dest_rel, e.dest_name,
                               src_mode) != 0 &&
                   options->strict_keep
               ? step::undo
               : step::go_on;
  if (options->use_forced_mode)
    return apply_permissions_at(e.dest_dir_fd, e.dest_rel, e.dest_name, options->forced_mode) != 0
               ? step::undo
               : step::go_on;
  if (options->mode_explicitly_dropped && e.new_dest) {
    mode_t base = (S_ISDIR(src_mode) || S_ISSOCK(src_mode)) ? 0777 : 0666;
    return apply_permissions_at(e.dest_dir_fd, e.dest_rel, e.dest_name,
                                base & ~current_umask()) != 0
               ? step::undo
               : step::go_on;
  }
  return restore_held_back_permissions(e);
}

// Step 16 for kinds other than a regular file and a hard link: the
// metadata by name, in the order times, owner, extended attributes,
// permissions (a symbolic link gets neither owner nor permissions here).
step apply_metadata(entry_state &e) {
  const copy_options *options = e.options;
  mode_t src_mode = e.src_st.st_mode;

  if (options->keep_times) {
    struct timespec times[2] = {e.src_st.st_atim, e.src_st.st_mtim};
    if (set_dest_times(-1, e.dest_dir_fd, e.dest_rel, times,
                       e.dest_is_symlink ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
      report_error(0, errno, _("preserving times for %s"), quote_name(e.dest_name));
      if (options->strict_keep)
        return step::undo;
    }
  }

  if (options->keep_owner && !e.dest_is_symlink &&
      (e.new_dest || !e.have_dst_st || e.dst_st.st_uid != e.src_st.st_uid ||
       e.dst_st.st_gid != e.src_st.st_gid)) {
    int changed = set_dest_owner(options, e.dest_name, e.dest_dir_fd, e.dest_rel, -1, &e.src_st,
                                 e.new_dest, &e.dst_st);
    if (changed < 0)
      return step::undo;
    if (changed == 0)
      src_mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
  }

  if (options->keep_xattrs &&
      !copy_xattrs_at(e.source_name, e.dest_dir_fd, e.dest_rel, e.dest_name, options) &&
      options->strict_keep_xattrs)
    return step::undo;
  if (e.dest_is_symlink)
    return step::go_on;
  return set_permissions_by_name(e, src_mode);
}

// Step 17: the undo path.
bool undo(const entry_state &e) {
  if (e.options->keep_context)
    restore_creation_context();
  if (!e.earlier && e.have_src_st)
    forget_source_copy(e.run->copied_sources_map, e.src_st.st_ino, e.src_st.st_dev);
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
  const copy_options *options = e.options;
  *e.copied_into_self = false;

  if (options->moving)
    try_rename(e);

  bool status_skipped = (e.renamed && options->final_operand) ||
                        (e.rename_errno == EEXIST &&
                         (options->overwrite_policy == OVERWRITE_REFUSE ||
                          options->overwrite_policy == OVERWRITE_SKIP));
  if (!status_skipped) {
    if (!take_source_status(e))
      return false;
    step s = check_source(e);
    if (s != step::go_on)
      return finish(e, s);
  }
  e.follow = options->follow_mode == FOLLOW_ALWAYS ||
             (e.is_operand && options->follow_mode == FOLLOW_ARGS);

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
  if (!e.have_src_st && !(e.renamed && options->final_operand) && !take_source_status(e))
    return undo(e);

  s = refuse_just_created_symlink(e);
  if (s != step::go_on)
    return finish(e, s);

  if (options->report_actions && !options->moving && !S_ISDIR(e.src_st.st_mode))
    announce_copy(e.source_name, e.dest_name, e.backup_shown);

  if (!e.renamed) {
    s = use_earlier_copy(e);
    if (s != step::go_on)
      return finish(e, s);
  }

  if (options->moving) {
    s = finish_move(e);
    if (s != step::go_on)
      return finish(e, s);
  }

  mode_t mode = options->use_forced_mode ? options->forced_mode : e.src_st.st_mode;
  e.dst_mode_bits = mode & 07777;
  e.omitted = e.dst_mode_bits & (options->keep_owner                 ? mode_t{077}
                                 : S_ISDIR(e.src_st.st_mode) ? mode_t{022}
                                                             : mode_t{0});

  if (!prepare_creation_context(e.source_name, e.dest_name, e.dst_mode_bits, e.new_dest, options)) {
    // Nothing was created and no context set, so there is none to restore;
    // but a later hard link of this source must not be made to a name that
    // was never completed, and the backup goes back.
    if (!e.earlier)
      forget_source_copy(e.run->copied_sources_map, e.src_st.st_ino, e.src_st.st_dev);
    put_backup_back(e);
    return false;
  }

  s = create_destination(e);
  if (s == step::undo)
    return undo(e);

  if (e.is_operand && e.run->created_names) {
    // A file created exclusively under the name is what the name shows.
    struct stat st = e.created_st;
    if (st.st_mode != 0 || fstatat(e.dest_dir_fd, e.dest_rel, &st, AT_SYMLINK_NOFOLLOW) == 0)
      record_name(e.run->created_names, e.dest_rel, &st);
  }
  if (s == step::succeed)
    return true;

  s = apply_metadata(e);
  if (s == step::undo)
    return undo(e);
  return e.members_ok;
}

}

bool copy_entry(const char *source_name, const char *dest_name, int dest_dir_fd,
                const char *dest_rel_name, int dest_absent_hint, const struct stat *parent_status,
                const ancestor_dir *ancestors, const copy_options &options, copy_run &run,
                bool is_operand, bool *first_dir_created, bool *copied_into_self,
                bool *rename_done) {
  entry_state e;
  e.source_name = source_name;
  e.dest_name = dest_name;
  e.dest_dir_fd = dest_dir_fd;
  e.dest_rel_given = dest_rel_name;
  e.dest_rel = *dest_rel_name ? dest_rel_name : ".";
  e.dest_absent_hint = dest_absent_hint;
  e.parent_status = parent_status;
  e.ancestors = ancestors;
  e.options = &options;
  e.run = &run;
  e.is_operand = is_operand;
  e.first_dir_created = first_dir_created;
  e.copied_into_self = copied_into_self;
  e.rename_done = rename_done;
  return copy_entry_steps(e);
}

}
