// Producing a regular destination file from a source: open both ends safely,
// share the blocks by cloning when possible, otherwise copy the bytes (in the
// kernel or by read and write) reproducing holes, then apply the metadata
// while the destination is still open.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "lib/unique_fd.h"
#include "src/copy/copy_options.h"
#include "src/copy/copy_run.h"
#include "src/copy/pending_backup.h"

namespace kestrel {

// Copies the data of source_name (a regular file, or any non-directory,
// non-symlink source when options.special_as_regular is set) into a regular
// file at dest_rel_name relative to dest_dir_fd (AT_FDCWD or an open
// directory; "" stands for "."). dest_name is the destination as the user
// sees it, for messages only.
//
// dest_mode: the permission bits (within 0777) for a new file;
// omitted_permissions: bits held back until the end (they are added back by
// the permission step); *new_dest: in, true when the destination is known not
// to exist; set to true when this call creates it. source_status: the status
// copy_entry took of the source; a source whose device or inode differs when
// opened is refused.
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
//
// created_status, when not null: on success, the status (taken while the
// file was open) of the file this call created exclusively under
// dest_rel_name, and so the device and inode of that name as created;
// st_mode 0 when the call created no file there itself (an existing
// destination opened in place, a file made through a dangling symbolic
// link) or failed.
//
// backup, when not null (a staged copy only): the destination's backup,
// made from the file the new one displaced once it holds the name
// (keep_as_backup; "cannot backup %s" when that fails, with the
// destination and every backup as they were); when this call fails, no
// backup was made.
//
// opened_source, when not null, holds the source already open for reading,
// with *source_status taken from that very descriptor: it is taken over
// instead of opening source_name.
bool copy_regular_file(const char *source_name, const char *dest_name, int dest_dir_fd,
                       const char *dest_rel_name, const copy_options &options, copy_run &run,
                       mode_t dest_mode, mode_t omitted_permissions, bool *new_dest,
                       const struct stat *source_status, struct stat *created_status = nullptr,
                       pending_backup *backup = nullptr, unique_fd *opened_source = nullptr);

}
