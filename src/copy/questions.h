// The questions the copy engine asks before replacing a destination.
//
// Answers, never failures: only ask_to_overwrite prints (its question).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "src/copy/copy_options.h"

namespace kestrel {

// Whether the destination (dest_rel_name relative to dest_dir_fd) may be
// written: always for the superuser (decided once per process), else as
// faccessat with W_OK and AT_EACCESS says.
bool destination_writable(int dest_dir_fd, const char *dest_rel_name);

// Asks on standard error, after flushing standard output, whether the
// existing destination may be replaced, and reads the answer from standard
// input (read_yes_or_no). The question, with the program name and dest_name:
// "%s: overwrite %s? " when the destination is a symbolic link or writable;
// otherwise "%s: replace %s, overriding mode %04lo (%s)? " when moving,
// remove_dest_first or remove_dest_on_open_error is set, else "%s: unwritable
// %s (mode %04lo, %s); try anyway? ", with the destination's 07777 bits and
// permission_letters. Returns true for yes.
bool ask_to_overwrite(const char *dest_name, int dest_dir_fd, const char *dest_rel_name,
                      const struct stat *dest_status, const copy_options &options);

// The nine permission letters of mode as a listing shows them ("rwxr-x---"),
// with s or S, s or S and t or T for the set-user-ID, set-group-ID and
// sticky bits, and a terminating zero.
void permission_letters(mode_t mode, char letters[10]);

}
