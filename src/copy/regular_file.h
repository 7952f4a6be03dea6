// Producing a regular destination file from a source: open both ends safely,
// share the blocks by cloning when possible, otherwise copy the bytes (in the
// kernel or by read and write) reproducing holes, then apply the metadata
// while the destination is still open.
//
// copy_regular_file prints every diagnostic itself and returns false after
// printing; what else happened comes back in its result record.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "lib/unique_fd.h"
#include "src/copy/copy_options.h"
#include "src/copy/copy_run.h"
#include "src/copy/pending_backup.h"

namespace kestrel {

// What copy_regular_file is asked to do.
struct regular_file_request {
  // The source, relative to the current directory: a regular file, or any
  // non-directory, non-symlink source when options.special_as_regular is set.
  const char *source_name;
  const char *dest_name;      // the destination as the user sees it, for messages only
  int dest_dir_fd;            // AT_FDCWD or an open directory
  const char *dest_rel_name;  // the destination relative to dest_dir_fd; "" stands for "."
  const copy_options &options;
  mode_t dest_mode;            // the permission bits (within 0777) for a new file
  mode_t omitted_permissions;  // bits held back until the permission step adds them back
  bool new_dest;               // the destination is known not to exist
  // The status copy_entry took of the source; a source whose device or inode
  // differs when opened is refused.
  const struct stat *source_status;
  // A staged copy only, or null: the destination's backup, made from the
  // file the new one displaced once it holds the name (keep_as_backup;
  // "cannot backup %s" when that fails, with the destination and every
  // backup as they were); when the call fails, no backup was made.
  pending_backup *backup = nullptr;
  // Null, or the source already open for reading with *source_status taken
  // from that very descriptor: taken over instead of opening source_name.
  unique_fd *opened_source = nullptr;
};

// What copy_regular_file did.
struct regular_file_result {
  // The request's new_dest, or true when this call created the destination.
  bool new_dest = false;
  // On success, the status (taken while the file was open) of the file this
  // call created exclusively under dest_rel_name, and so the device and inode
  // of that name as created; st_mode 0 when the call created no file there
  // itself (an existing destination opened in place, a file made through a
  // dangling symbolic link) or failed.
  struct stat created_status = {};
};

// Copies the data of the request's source into a regular file at its
// destination, filling *result (always, failures included).
//
// run's transfer_report is reset at the start; with options.report_debug
// the report line is printed at the end, after failures too. A clone that
// the file system refuses as unsupported is remembered in run for the same
// pair of devices.
//
// Returns true on success. On false every diagnostic has been printed on
// standard error (report_error, status 0; the messages are pinned by the
// tests of copy_regular_file), "removed %s\n" may have gone to standard
// output under options.report_actions. A source that cannot be opened
// returns at once, without the report line.
// With REFLINK_ALWAYS a failed clone removes the new, still empty file, as
// long as the name still is that file (never a symbolic link written
// through).
// When a failure leaves incomplete a destination that this call created (the
// clone, the destination's status, the data transfer or the destination's
// close failed), that file is removed again, so no partly written file
// stands under the caller's name; the message stays as it was. A file that
// existed before the call, one reached through a dangling symbolic link, and
// one whose metadata alone could not be applied are never removed.
bool copy_regular_file(const regular_file_request &request, copy_run &run,
                       regular_file_result *result);

}
