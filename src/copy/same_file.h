// Whether copying a source onto an existing destination is safe when the two
// may be the same file.
//
// An answer, not a failure: same_file_ok prints nothing, and a parent
// directory that cannot be examined ends the program.
#pragma once

#include <sys/stat.h>

#include "src/copy/copy_options.h"

namespace kestrel {

// The same-file test. source_status was taken of source_name (relative to
// the current directory) following links unless follow_mode is FOLLOW_NEVER;
// dest_status of dest_rel_name (relative to dest_dir_fd; "" stands for ".")
// as the destination was examined. Returns true when the copy may go ahead,
// false when the caller must refuse with "%s and %s are the same file".
// *return_now is set true when nothing more is to be done for the entry
// (the destination already is what the copy would make); the caller must
// clear it first. Prints nothing, except that a parent directory that cannot
// be examined ends the program (same_directory_entry).
bool same_file_ok(const char *source_name, const struct stat *source_status, int dest_dir_fd,
                  const char *dest_rel_name, const struct stat *dest_status,
                  const copy_options &options, bool *return_now);

}
