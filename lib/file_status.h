// Status of an open file and of a name not followed through a final link,
// both through the one call fstatat: the per-file path asks every status
// this way, since each distinct system-library function a run calls costs a
// symbol lookup on its first call.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

namespace kestrel {

// fstat(fd, st).
inline int fd_status(int fd, struct stat *st) { return fstatat(fd, "", st, AT_EMPTY_PATH); }

// lstat(name, st).
inline int link_status(const char *name, struct stat *st) {
  return fstatat(AT_FDCWD, name, st, AT_SYMLINK_NOFOLLOW);
}

}
