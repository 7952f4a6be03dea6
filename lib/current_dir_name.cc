#include "lib/current_dir_name.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/current_dir_name_testing.h"
#include "lib/fd_above_stdio.h"
#include "lib/must_alloc.h"
#include "lib/proc_fd_link.h"
#include "lib/unique_dir.h"
#include "lib/unique_fd.h"

namespace kestrel {

size_t current_dir_name_link_area = 4096;

namespace {

constexpr size_t initial_size = 4096;

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name being built from its end backwards in [buf, buf + size): the
// built part starts at begin and runs to the terminator at the end.
struct name_builder {
  char *buf = nullptr;
  size_t size = 0;
  char *begin = nullptr;
  bool fixed = false;      // the caller fixed the size: never grow
  bool allocated = false;  // buf was allocated here

  size_t room() const { return begin - buf; }

  // Makes the room before the built part at least needed bytes, growing
  // by grow_by (at least what is missing).
  bool make_room(size_t needed, size_t grow_by) {
    if (room() >= needed)
      return true;
    if (fixed) {
      errno = ERANGE;
      return false;
    }
    size_t built = size - room();
    if (grow_by > SIZE_MAX - size) {
      errno = ENOMEM;
      return false;
    }
    size_t new_size = size + grow_by;
    char *grown = static_cast<char *>(realloc(buf, new_size));
    if (!grown) {
      errno = ENOMEM;
      return false;
    }
    memmove(grown + new_size - built, grown + (size - built), built);
    buf = grown;
    size = new_size;
    begin = grown + new_size - built;
    return true;
  }

  void prepend(const char *text, size_t len) {
    begin -= len;
    memcpy(begin, text, len);
  }
};

// The target of the /proc link of fd, read whole: an area that the target
// fills may have cut it short, so it is read again into a larger one. The
// length, or -1 with errno; *target is newly allocated either way (null
// when allocation failed) and the caller's to release.
ssize_t read_proc_link(int fd, char **target) {
  proc_fd_link link(fd);
  size_t size = current_dir_name_link_area;
  *target = nullptr;
  while (true) {
    char *grown = static_cast<char *>(realloc(*target, size));
    if (!grown) {
      errno = ENOMEM;
      return -1;
    }
    *target = grown;
    ssize_t n = readlink(link.text, *target, size);
    if (n < 0 || static_cast<size_t>(n) < size)
      return n;
    if (size > SIZE_MAX / 2) {
      errno = ENAMETOOLONG;
      return -1;
    }
    size *= 2;
  }
}

// Finds the entry of parent (a stream on the directory above) that is the
// directory current. Null with errno on failure.
dirent *find_entry(DIR *parent, const struct stat &parent_st, const struct stat &current) {
  int parent_fd = dirfd(parent);
  // Below a mount point the entry's inode number is the one covered by the
  // mount, not the directory's own.
  bool mount_point = parent_st.st_dev != current.st_dev;
  for (int pass = 0; pass < 2; pass++) {
    bool every_entry = mount_point || pass == 1;
    if (pass == 1)
      rewinddir(parent);
    while (true) {
      errno = 0;
      dirent *entry = readdir(parent);
      if (!entry) {
        if (errno != 0)
          return nullptr;
        break;
      }
      const char *n = entry->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
        continue;
      if (!every_entry && entry->d_ino != current.st_ino)
        continue;
      struct stat st;
      if (fstatat(parent_fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          same_file(st, current))
        return entry;
    }
  }
  errno = ENOENT;
  return nullptr;
}

// Builds the name in b by walking up from "." to "/"; the result is at
// b.begin. false with errno on failure; b.buf stays b's to release.
bool walk_up(name_builder &b) {
  *--b.begin = '\0';

  struct stat current, root;
  if (lstat(".", &current) != 0 || lstat("/", &root) != 0)
    return false;

  unique_dir stream;  // the directory examined last, once there is one
  bool proc_usable = true;
  bool ok = true;
  while (!same_file(current, root)) {
    unique_fd parent(openat_above_stdio(stream ? dirfd(stream.get()) : AT_FDCWD, "..",
                                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat parent_st;
    if (!parent || fstat(parent.get(), &parent_st) != 0) {
      ok = false;
      break;
    }
    stream.reset(fdopendir(parent.get()));
    if (!stream) {
      ok = false;
      break;
    }
    parent.release();

    dirent *entry = find_entry(stream.get(), parent_st, current);
    if (!entry) {
      ok = false;
      break;
    }
    size_t len = strlen(entry->d_name);
    if (!b.make_room(len + 1, b.size > len ? b.size : len)) {
      ok = false;
      break;
    }
    b.prepend(entry->d_name, len);
    b.prepend("/", 1);

    if (proc_usable) {
      // The kernel may know the parent's whole name: one readlink instead
      // of the rest of the walk.
      char *target;
      ssize_t n = read_proc_link(dirfd(stream.get()), &target);
      if (n > 0 && target[0] == '/') {
        // The root's name is the empty prefix of the names below it.
        size_t prefix = n == 1 ? 0 : static_cast<size_t>(n);
        ok = b.make_room(prefix, prefix - (prefix < b.room() ? prefix : b.room()));
        if (ok)
          b.prepend(target, prefix);
        free_keep_errno(target);
        break;
      }
      free_keep_errno(target);
      if (n < 0 && errno != ENAMETOOLONG)
        proc_usable = false;
    }
    current = parent_st;
  }

  return ok;
}

// Everything after a failed getcwd, whose errno is getcwd_errno.
char *current_dir_name_after(char *buffer, size_t size, int getcwd_errno) {
  name_builder b;
  if (size != 0) {
    if (getcwd_errno == ERANGE) {
      errno = ERANGE;
      return nullptr;
    }
    b.fixed = true;
    b.size = size;
    b.buf = buffer;
    if (!buffer) {
      b.buf = static_cast<char *>(malloc(size));
      if (!b.buf) {
        errno = ENOMEM;
        return nullptr;
      }
      b.allocated = true;
    }
  } else {
    if (buffer) {
      errno = EINVAL;
      return nullptr;
    }
    if (getcwd_errno == EINVAL) {
      // A getcwd that wants a size of its own: give it a reasonable one.
      char scratch[initial_size];
      if (getcwd(scratch, sizeof scratch)) {
        char *copy = strdup(scratch);
        if (!copy)
          errno = ENOMEM;
        return copy;
      }
    }
    b.size = initial_size;
    b.buf = static_cast<char *>(malloc(b.size));
    if (!b.buf) {
      errno = ENOMEM;
      return nullptr;
    }
    b.allocated = true;
  }
  b.begin = b.buf + b.size;

  if (!walk_up(b)) {
    if (b.allocated)
      free_keep_errno(b.buf);
    return nullptr;
  }

  if (*b.begin == '\0') {
    // The walk started at the root.
    if (!b.make_room(1, 1)) {
      if (b.allocated)
        free_keep_errno(b.buf);
      return nullptr;
    }
    b.prepend("/", 1);
  }
  size_t len = b.size - b.room();  // with the terminator
  memmove(b.buf, b.begin, len);
  if (b.fixed)
    return b.buf;
  char *shrunk = static_cast<char *>(realloc(b.buf, len));
  return shrunk ? shrunk : b.buf;
}

}

char *current_dir_name(char *buffer, size_t size) {
  if (char *name = getcwd(buffer, size))
    return name;
  return current_dir_name_after(buffer, size, errno);
}

char *current_dir_name_by_walking(char *buffer, size_t size) {
  return current_dir_name_after(buffer, size, 0);
}

}
