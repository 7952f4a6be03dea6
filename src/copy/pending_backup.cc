#include "src/copy/pending_backup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/backup_name.h"
#include "lib/rename_at_flags.h"

namespace kestrel {

namespace {

// The displaced file, and whether a rename of it was found to be undone.
struct displaced_move {
  int from_dir;
  const char *from;
  const struct stat &displaced;
  bool swapped = false;
};

// The backup_move_fn of give_backup_name: the file moved is not the one
// named by from (the destination) but the displaced one.
int move_displaced(int dir, const char *, const char *to, bool replace, void *arg) {
  auto &m = *static_cast<displaced_move *>(arg);
  if (rename_at_flags(m.from_dir, m.from, dir, to, replace ? 0 : RENAME_NOREPLACE) != 0)
    return -1;
  struct stat named;
  if (fstatat(dir, to, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == m.displaced.st_dev &&
      named.st_ino == m.displaced.st_ino)
    return 0;
  // Not EEXIST, which would have give_backup_name try the next number.
  m.swapped = true;
  errno = EBUSY;
  return -1;
}

}

int keep_as_backup(int from_dir, const char *from, const struct stat &displaced, void *arg) {
  pending_backup &b = *static_cast<pending_backup *>(arg);
  displaced_move m{from_dir, from, displaced};
  int result = move_displaced(b.dir_fd, b.dest_rel, *b.name, b.simple, &m);
  if (result != 0 && errno == EEXIST && !b.simple) {
    // Someone took the number since it was chosen: the next free one.
    if (char *name =
            give_backup_name(b.dir_fd, b.dest_rel, b.type, move_displaced, &m, b.numbers)) {
      free(*b.name);
      *b.name = name;
      result = 0;
    }
  } else if (result == 0 && b.numbers) {
    note_name_made(*b.numbers, b.dir_fd, *b.name);
  }
  if (result != 0) {
    if (m.swapped)
      errno = EEXIST;
    return -1;
  }
  b.made = true;
  return 0;
}

int take_backup_back(const pending_backup &b) {
  if (b.numbers)
    forget_directory_of(*b.numbers, b.dir_fd, *b.name);
  return renameat(b.dir_fd, *b.name, b.dir_fd, b.dest_rel);
}

}
