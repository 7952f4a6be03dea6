// Test seams of make_backup_name: a hook run after the backup name has been
// chosen and just before the rename, so that a test can create that very
// name the way another process racing with the backup would; the query
// of a directory's name limit, so that a test can give the answers of file
// systems it does not have (other limits, no limit, a failed query); and the
// listing of the directory, so that a test can give any set of names
// without making them.
#pragma once

#include <stddef.h>

namespace kestrel {

// Called with the directory descriptor and name (relative to it) that the
// rename is about to use as its destination, and with the hook's argument.
using backup_before_rename_fn = void (*)(int dir, const char *backup_name, void *arg);

// Null by default: nothing runs.
extern backup_before_rename_fn backup_before_rename;
extern void *backup_before_rename_arg;

// Asks for the file-name limit of the directory open as fd: -1 with errno
// when the query fails, -1 with errno left at 0 when there is no limit.
using backup_name_limit_fn = long (*)(int fd);

// name_limit_of_directory by default.
extern backup_name_limit_fn backup_name_limit;

// The default value of backup_name_limit: fpathconf(fd, _PC_NAME_MAX).
long name_limit_of_directory(int fd);

// The names of a directory that exists only for the test: the entry at
// index, or null past the last. When set, the scan for numbered backups
// reads these names instead of the file's directory, which is then never
// opened, and the name limit is asked for with fd -1.
using backup_listing_fn = const char *(*)(size_t index, void *arg);

// Null by default: the file's directory is read.
extern backup_listing_fn backup_listing;
extern void *backup_listing_arg;

}
