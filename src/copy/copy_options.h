// The copy engine's options record, filled once by the caller and passed
// read-only to every copy_item call (copy_item.h).
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib/backup_policy.h"

namespace kestrel {

// Which source symbolic links are followed.
enum follow_mode : uint32_t {
  FOLLOW_UNSET = 1,
  FOLLOW_NEVER = 2,   // a source link is copied as a link; source opens use O_NOFOLLOW
  FOLLOW_ARGS = 3,    // only the operand given to copy_item is followed
  FOLLOW_ALWAYS = 4,
};

// What happens to an existing destination.
enum overwrite_policy : uint32_t {
  OVERWRITE_FORCE = 1,
  OVERWRITE_REFUSE = 2,  // not replaced; the entry fails with "not replacing %s"
  OVERWRITE_SKIP = 3,    // not replaced; the entry succeeds
  OVERWRITE_ASK = 4,     // the user is asked
  OVERWRITE_UNSET = 5,   // replaced without asking, except the move-mode question
};

// How holes of the source are reproduced. 0 is invalid.
enum sparse_mode : uint32_t {
  SPARSE_NEVER = 1,
  SPARSE_AUTO = 2,
  SPARSE_ALWAYS = 3,
};

// Whether data blocks are shared by cloning.
enum reflink_mode : uint32_t {
  REFLINK_NEVER = 0,
  REFLINK_AUTO = 1,
  REFLINK_ALWAYS = 2,
};

// Where a new regular file is built before the destination's name shows it.
enum new_file_staging : uint32_t {
  STAGE_NONE = 0,     // created under the destination's name
  STAGE_UNNAMED = 1,  // built unnamed (see staged_file.h), then put in place in one step
  STAGE_NAMED = 2,    // the same, but with a name inside a private directory throughout
};

struct staged_file;

struct copy_options;

// The caller's own last steps on a new file built under staging, called
// with the file complete (data and the record's metadata) but not yet in
// place, through its descriptor. source_status is the source's status as
// the copy took it; context is the record's finish_context, the caller's
// own data for these steps. False after printing a diagnostic: the file is
// then discarded.
using finish_new_file_fn = bool (*)(staged_file &file, const char *dest_name,
                                    const struct stat &source_status,
                                    const copy_options &options, void *context);

// The fields share their enumerations' names, hence "enum" before each type.
// The defaults are those of a plain copy; the caller sets what differs.
struct copy_options {
  enum backup_type backup_type = disabled_backups;  // how an existing destination is backed up
  // The next three start as 0, no value of theirs: the caller must set them.
  enum follow_mode follow_mode = {};               // which source links are followed
  enum overwrite_policy overwrite_policy = {};     // what an existing destination gets
  enum sparse_mode sparse_mode = {};               // how holes are reproduced
  mode_t forced_mode = 0;                 // the mode a new file gets under use_forced_mode
  bool special_as_regular = false;        // fifos, devices, sockets copied as data
  bool remove_dest_first = false;         // an existing destination is removed, not opened
  bool remove_dest_on_open_error = false; // a destination that cannot be opened is removed
  bool hard_link = false;                 // the destination is made a hard link to the source
  bool moving = false;                    // the source is renamed, or copied then removed
  bool forbid_cross_device_copy = false;  // moving: a rename across devices fails, no copy
  bool installing = false;                // only words the directory-source refusal
  bool privileged_chown = false;          // owner/group failures reported even for EPERM, EINVAL
  bool privileged_owner = false;          // likewise for operations that need ownership
  bool stay_on_device = false;            // no descent into a directory on another device
  bool keep_owner = false;                // the source's owner and group are given
  bool keep_mode = false;                 // the source's permission bits (and ACL) are given
  bool keep_times = false;                // the source's access and modification times are given
  bool mode_explicitly_dropped = false;   // a new file's ACL is set from the default mode
  void *target_context = nullptr;         // security-labelling handle; null when unused
  bool keep_hard_links = false;           // sources linked to each other stay linked
  bool copy_contents = false;             // special files are read as data when recursing
  bool strict_keep = false;               // a metadata step that cannot be kept fails the entry
  bool keep_context = false;              // the source's security context is given
  bool strict_keep_context = false;       // a context that cannot be given fails the entry
  bool keep_xattrs = false;               // the source's extended attributes are given
  bool strict_keep_xattrs = false;        // an attribute that cannot be given fails the entry
  bool quiet_unsupported = false;         // no message for attributes the target refuses
  bool descend = false;                   // directories are copied with their members
  bool use_forced_mode = false;           // forced_mode replaces the source's mode
  bool symbolic_link = false;             // the destination is made a symbolic link to the source
  bool only_if_newer = false;             // a destination not older than the source stays
  bool report_actions = false;            // "%s -> %s", "removed %s\n", ... on standard output
  bool report_debug = false;              // the transfer report and "skipped %s\n"
  bool input_is_terminal = false;         // standard input is a terminal (the move question)
  bool write_through_dangling = false;    // a dangling destination link is written through
  bool final_operand = false;             // this copy_item call is the caller's last
  int32_t prior_rename_error = -1;        // errno of the caller's rename; 0 done, -1 none tried
  enum reflink_mode reflink_mode = REFLINK_NEVER;  // whether data blocks are shared by cloning
  // With staging, an existing destination stays in place until the new file
  // replaces it in one step: remove_dest_first removes nothing early, and a
  // backup is made by a hard link where the file system allows one. Other
  // kinds of file, and a destination whose name ends in a slash, are made
  // as without it.
  enum new_file_staging staging = STAGE_NONE;
  finish_new_file_fn finish_new_file = nullptr;  // under staging, or null
  void *finish_context = nullptr;                // handed to finish_new_file
};

}
