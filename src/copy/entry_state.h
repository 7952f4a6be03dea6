// The state of one copy_entry call, shared by the units that make up the
// per-entry work (copy_entry.cc, existing_destination.cc, moving.cc,
// directory_copy.cc, create_by_kind.cc, entry_metadata.cc): the call's
// arguments and what the entry has learnt and done so far.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib/unique_fd.h"
#include "src/copy/copy_entry.h"
#include "src/copy/copy_options.h"
#include "src/copy/copy_run.h"
#include "src/copy/pending_backup.h"

namespace kestrel::entry {

// What one step decided.
enum class step { go_on, succeed, fail, undo };

// Everything one copy_entry call knows; the functions of the per-entry work
// read and fill it as the entry goes.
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
  const copy_options &options;
  copy_run &run;
  bool is_operand;
  bool *first_dir_created;
  entry_result &result;  // filled as the entry goes
  // The source as the caller opened it (see copy_item), until the regular
  // file copy takes it over; closed with the entry when nothing does.
  unique_fd given_source{};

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
  pending_backup backup{};       // a staged copy's backup, made when the file is complete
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
};

inline bool src_is_dir(const entry_state &e) {
  return e.have_src_st && S_ISDIR(e.src_st.st_mode);
}

// base + "/" + name in new memory (no second slash after a base ending in
// one; just name for an empty base).
char *join_name(const char *base, const char *name);

// dest_name's directory part (everything before its last component)
// followed by the last component of rel, which names a file in the same
// directory as dest_rel. The user finds the file under that name whether or
// not the relative name carries the directory part itself.
char *name_as_user_sees(const char *dest_name, const char *rel);

// other_rel (relative to the destination directory) as the user names it:
// prefixed by what dest_name has before dest_rel, when dest_name ends with
// dest_rel; else other_rel as it is.
char *dest_side_name(const char *dest_name, const char *dest_rel, const char *other_rel);

}
