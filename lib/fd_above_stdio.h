// Descriptors opened for the programs' own use never take 0, 1 or 2, so a
// later write to "standard output" can never land in a file they opened.
#pragma once

#include <dirent.h>

namespace kestrel {

// fd unchanged unless it is 0, 1 or 2; then a duplicate numbered 3 or above
// replaces it, close-on-exec when fd was, and the low descriptor is closed.
// -1 with the duplication's errno on failure. Negative values pass through.
int move_fd_above_stdio(int fd);

// fcntl(fd, F_DUPFD, 3).
int dup_above_stdio(int fd);

// open() and openat() whose result is never 0, 1 or 2 and keeps the
// close-on-exec flag asked for. The mode is always passed on (O_CREAT and
// O_TMPFILE read it).
int open_above_stdio(const char *name, int flags, int mode = 0);
int openat_above_stdio(int dir, const char *name, int flags, int mode = 0);

// A directory stream for name relative to dir, opened with extra_flags added
// to O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOCTTY | O_NONBLOCK; its
// descriptor is stored in *fd. Null with errno on failure.
DIR *open_directory_at(int dir, const char *name, int extra_flags, int *fd);

// opendir() whose descriptor is never 0, 1 or 2.
DIR *opendir_above_stdio(const char *name);

}
