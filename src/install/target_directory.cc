#include "src/install/target_directory.h"

#include <errno.h>
#include <fcntl.h>

#include "lib/trusted_links.h"

namespace kestrel {

bool names_current_directory(const char *name) {
  if (name[0] != '.')
    return false;
  const char *p = name;
  // Each group is a dot and at least one slash.
  while (p[0] == '.' && p[1] == '/') {
    p += 2;
    while (*p == '/')
      ++p;
  }
  // One final dot may follow the groups (or stand alone).
  if (*p == '.')
    ++p;
  return *p == '\0';
}

int open_target_directory(const char *name, struct stat *st, bool check_links) {
  if (names_current_directory(name))
    return AT_FDCWD;
  // O_PATH needs only search permission on the way, not read permission on
  // the directory itself; the descriptor only serves as a base for names.
  int fd = open_dir_checking_links(check_links, AT_FDCWD, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES)
    return fd;
  errno = stat(name, st) == 0 && !S_ISDIR(st->st_mode) ? ENOTDIR : EACCES;
  return -1;
}

}
