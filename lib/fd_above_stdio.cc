#include "lib/fd_above_stdio.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "lib/unique_dir.h"
#include "lib/unique_fd.h"

namespace kestrel {

int dup_above_stdio(int fd) { return fcntl(fd, F_DUPFD, STDERR_FILENO + 1); }

int move_fd_above_stdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO)
    return fd;
  // The low number is given back whether or not the duplicate is made, so
  // it stays free for the standard stream it belongs to.
  unique_fd low(fd);
  // A descriptor opened close-on-exec stays so: a child program must not
  // inherit it just because it was moved.
  int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0)
    return -1;
  return fcntl(fd, (fd_flags & FD_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, STDERR_FILENO + 1);
}

// The mode is passed whatever the flags: O_CREAT and O_TMPFILE both read it,
// and the call ignores it otherwise.
int open_above_stdio(const char *name, int flags, int mode) {
  return move_fd_above_stdio(open(name, flags, static_cast<mode_t>(mode)));
}

int openat_above_stdio(int dir, const char *name, int flags, int mode) {
  return move_fd_above_stdio(openat(dir, name, flags, static_cast<mode_t>(mode)));
}

DIR *open_directory_at(int dir, const char *name, int extra_flags, int *fd) {
  unique_fd new_fd(openat_above_stdio(
      dir, name, extra_flags | O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOCTTY | O_NONBLOCK));
  if (!new_fd)
    return nullptr;
  DIR *stream = fdopendir(new_fd.get());
  if (!stream)
    return nullptr;
  *fd = new_fd.release();
  return stream;
}

DIR *opendir_above_stdio(const char *name) {
  unique_dir stream(opendir(name));
  if (!stream)
    return nullptr;
  int fd = dirfd(stream.get());
  if (fd < 0 || fd > STDERR_FILENO)
    return stream.release();

  // The stream took a standard stream's number: rebuild it on a duplicate
  // and release the low descriptor with the first stream.
  unique_fd above(fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!above)
    return nullptr;
  DIR *moved = fdopendir(above.get());
  if (moved)
    above.release();
  return moved;
}

}
