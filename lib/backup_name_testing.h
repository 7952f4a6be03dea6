// Test seam of make_backup_name: a hook run after the backup name has been
// chosen and just before the rename, so that a test can create that very
// name the way another process racing with the backup would.
#pragma once

namespace kestrel {

// Called with the directory descriptor and name (relative to it) that the
// rename is about to use as its destination, and with the hook's argument.
using backup_before_rename_fn = void (*)(int dir, const char *backup_name, void *arg);

// Null by default: nothing runs.
extern backup_before_rename_fn backup_before_rename;
extern void *backup_before_rename_arg;

}
