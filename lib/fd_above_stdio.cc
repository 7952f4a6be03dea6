#include "lib/fd_above_stdio.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace kestrel {

int dup_above_stdio(int fd) { return fcntl(fd, F_DUPFD, STDERR_FILENO + 1); }

int move_fd_above_stdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO)
    return fd;
  int above = dup_above_stdio(fd);
  // The low number is given back whether or not the duplicate was made, so
  // it stays free for the standard stream it belongs to.
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return above;
}

int open_above_stdio(const char *name, int flags, int mode) {
  int fd = (flags & O_CREAT) ? open(name, flags, static_cast<mode_t>(mode)) : open(name, flags);
  return move_fd_above_stdio(fd);
}

int openat_above_stdio(int dir, const char *name, int flags, int mode) {
  int fd = (flags & O_CREAT) ? openat(dir, name, flags, static_cast<mode_t>(mode))
                             : openat(dir, name, flags);
  return move_fd_above_stdio(fd);
}

DIR *open_directory_at(int dir, const char *name, int extra_flags, int *fd) {
  int new_fd = openat_above_stdio(
      dir, name, extra_flags | O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOCTTY | O_NONBLOCK);
  if (new_fd < 0)
    return nullptr;
  DIR *stream = fdopendir(new_fd);
  if (!stream) {
    int saved_errno = errno;
    close(new_fd);
    errno = saved_errno;
    return nullptr;
  }
  *fd = new_fd;
  return stream;
}

DIR *opendir_above_stdio(const char *name) {
  DIR *stream = opendir(name);
  if (!stream)
    return nullptr;
  int fd = dirfd(stream);
  if (fd < 0 || fd > STDERR_FILENO)
    return stream;

  // The stream took a standard stream's number: rebuild it on a duplicate
  // and release the low descriptor with the first stream.
  int above = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (above < 0) {
    int saved_errno = errno;
    closedir(stream);
    errno = saved_errno;
    return nullptr;
  }
  DIR *moved = fdopendir(above);
  int saved_errno = errno;
  if (!moved)
    close(above);
  closedir(stream);
  errno = saved_errno;
  return moved;
}

}
