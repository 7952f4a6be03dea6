// Taking a file's status for the copy engine, with the correction for
// systems where descriptor aliases such as "/dev/fd/N" are character devices
// of their own rather than links to the open file.
//
// Silent: 0, or -1 with errno.
#pragma once

#include <sys/stat.h>

namespace kestrel {

// fstatat(dir, name, st, flags), flags 0 or AT_SYMLINK_NOFOLLOW. When links
// were followed and the result is a character device, and this system's
// descriptor aliases are devices (judged once per process from
// "/dev/stdin"), a device of the alias major number stands for the open
// descriptor numbered by its minor number, and *st becomes that
// descriptor's fstat. Returns 0, or -1 with errno; prints nothing.
int status_following(int dir, const char *name, struct stat *st, int flags);

}
