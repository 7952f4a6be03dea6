// Opening the directory that install copies into.
#pragma once

#include <sys/stat.h>

namespace kestrel {

// True when name is "." or one or more groups of "." and slashes, optionally
// ended by one more ".": "./", ".//", "./.", "././". Such a name is the
// current directory whatever the file system says, so it is never opened.
bool names_current_directory(const char *name);

// A descriptor for the directory name (O_PATH, close-on-exec, above the
// standard streams; kept open for the run), or AT_FDCWD when
// names_current_directory(name). -1 with errno on failure; when the open
// fails with EACCES and stat(name, st) shows something other than a
// directory, errno is ENOTDIR instead, so the user hears that the name is
// no directory rather than that it is locked away. st is only written on
// that path. With check_links (links_need_owner_check), a symbolic link on
// the way is followed only as trusted_links.h allows; a refused one fails
// with EACCES (ENOTDIR when it leads to no directory). Prints nothing.
int open_target_directory(const char *name, struct stat *st, bool check_links);

}
