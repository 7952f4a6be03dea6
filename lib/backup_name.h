// Names of backup files, and moving a file aside to its backup name in one
// step so that its own name becomes free.
#pragma once

#include "lib/backup_policy.h"
#include "lib/rename_at_flags.h"

namespace kestrel {

struct backup_numbers;

// The backup name of file (a name relative to dir, or AT_FDCWD) under type,
// which must not be disabled_backups: the file name without trailing slashes
// followed by backup_suffix (suffixed_backups), or by ".~N~" with N one above
// the highest numbered backup found in the file's directory
// (numbered_backups; follow_existing_backups when one exists, else the simple
// name). A numbered name with more digits than every existing backup (".~1~"
// included), and the simple name follow_existing_backups falls back to, is
// cut to a prefix of the base followed by "~" when its last component is
// longer than 255 bytes and than the directory's name limit minus one; other
// names are not measured. The result keeps file's directory part, e.g.
// "sub/f" gives "sub/f.~1~".
//
// With rename the file is moved to that name: with RENAME_NOREPLACE for a
// numbered name (a name taken meanwhile by someone else leads to a new
// attempt with a higher number; a cut name is tried once), replacing an old
// simple backup otherwise.
//
// Returns a newly allocated name that the caller releases with free(), or
// null with errno: ENOMEM when memory ran out, the rename's errno when the
// rename failed (ENOENT when the file vanished). Prints nothing. An unreadable
// directory is not an error: the file then has no numbered backups.
//
// With numbers (the run's record of the directories it has read, see
// backup_numbers.h) the numbered backups are taken from there, the file's
// directory being read only the first time the run needs it and again
// after a numbered name was found taken; the name given by rename is noted
// there. Without, the directory is read on every call.
char *make_backup_name(int dir, const char *file, backup_type type, bool rename,
                       backup_numbers *numbers = nullptr);

// How give_backup_name gives the file from (relative to dir) the name to in
// the same directory: 0, or -1 with errno. replace says whether a file
// already under the name may be replaced (an old simple backup); when it may
// not, a taken name must fail with EEXIST. arg is the caller's.
using backup_move_fn = int (*)(int dir, const char *from, const char *to, bool replace,
                               void *arg);

// make_backup_name with the file given its backup name by move instead of
// by rename: a numbered name taken meanwhile (EEXIST) leads to a new attempt
// as there.
char *give_backup_name(int dir, const char *file, backup_type type, backup_move_fn move,
                       void *arg, backup_numbers *numbers = nullptr);

// make_backup_name with rename.
char *rename_to_backup(int dir, const char *file, backup_type type,
                       backup_numbers *numbers = nullptr);

// make_backup_name without rename; running out of memory ends the process
// with "memory exhausted". Never null.
char *backup_name_of(int dir, const char *file, backup_type type,
                     backup_numbers *numbers = nullptr);

}
