// The copy engine's entry point: one source name copied (or moved, or
// linked) to one destination name under the caller's options, within a run
// whose state the caller keeps.
//
// copy_item prints every diagnostic itself and returns false after printing;
// valid_options ends the program on a violated check.
#pragma once

#include "src/copy/copy_options.h"
#include "src/copy/copy_run.h"

namespace kestrel {

// The record's defaults, then privileged_chown and privileged_owner set to
// (effective user ID == 0). The caller must still set follow_mode,
// overwrite_policy and sparse_mode.
void copy_options_init(copy_options *options);

// The entry checks copy_item makes first; a violated one aborts, naming
// "src/copy" and "valid_options". Exposed for tests.
void valid_options(const copy_options &options);

// Copies source_name to dest_rel_name relative to dest_dir_fd (AT_FDCWD or an
// open directory; an empty dest_rel_name stands for "."); dest_name is the
// destination as the user sees it, for messages only. dest_absent_hint > 0:
// the destination is known not to exist; < 0: the same, but it is still
// examined where the engine would not follow links; 0: nothing known.
// options are checked first (valid_options); run is the state of the run
// this call belongs to, consulted and updated. *copied_into_self is set
// false, then true when a directory would be copied into itself;
// *rename_done (may be null unless moving) is set to whether the entry was
// moved by rename or the caller must not remove the source. source_fd is
// -1, or a descriptor the caller opened on source_name for reading as the
// engine would (O_RDONLY | O_NOCTTY, following links unless follow_mode is
// FOLLOW_NEVER), which the engine takes over (and closes): when it is a
// regular file, the source's status is taken from it and the copy reads
// from it, so the name is not looked at again. Returns false after printing
// every diagnostic.
bool copy_item(const char *source_name, const char *dest_name, int dest_dir_fd,
               const char *dest_rel_name, int dest_absent_hint, const copy_options &options,
               copy_run &run, bool *copied_into_self, bool *rename_done, int source_fd = -1);

}
