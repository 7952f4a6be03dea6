#include "lib/chdir_long.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "lib/consistency_check.h"
#include "lib/fd_above_stdio.h"
#include "lib/open_search.h"
#include "lib/unique_fd.h"

namespace kestrel {

namespace {

// Longest piece handed to one openat: the system's limit on a name.
constexpr size_t piece_limit = 4096;
constexpr int piece_flags = O_SEARCH | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Closes the walk's directory descriptor (nothing for AT_FDCWD). A
// descriptor that was opened here and cannot be closed means the walk's
// bookkeeping is broken.
void close_walk_dir(unique_fd &dir) {
  bool close_fail = dir.close_checked() != 0;
  KESTREL_CHECK_TEXT("lib/chdir_long.cc", !close_fail, "! close_fail");
}

// The walk goes on from next: the directory it leaves is closed.
void move_walk_to(unique_fd &dir, int next) {
  close_walk_dir(dir);
  dir.reset(next);
}

// Opens the piece [start, cut) relative to dir, with the byte at cut
// put back afterwards.
int open_piece(int dir, char *start, char *cut) {
  char saved = *cut;
  *cut = '\0';
  int fd = openat_above_stdio(dir, start, piece_flags);
  *cut = saved;
  return fd;
}

char *skip_slashes(char *p) { return p + strspn(p, "/"); }

}

int chdir_long(char *name) {
  int result = chdir(name);
  if (result == 0 || errno != ENAMETOOLONG)
    return result;

  char *end = name + strlen(name);
  char *rest = name;
  // The directory the walk has reached; AT_FDCWD (never closed) before the
  // first piece. A failure returns with it closed and the failure's errno.
  unique_fd dir(AT_FDCWD);

  size_t leading = strspn(name, "/");
  if (leading == 2) {
    // "//host/...": the prefix up to the next slash names one thing.
    char *slash = end - name > 3 ? static_cast<char *>(memchr(name + 3, '/', end - (name + 3)))
                                 : nullptr;
    if (!slash) {
      errno = ENAMETOOLONG;
      return -1;
    }
    dir.reset(open_piece(AT_FDCWD, name, slash));
    if (dir.get() < 0)
      return -1;
    rest = skip_slashes(slash);
  } else if (leading != 0) {
    dir.reset(openat_above_stdio(AT_FDCWD, "/", piece_flags));
    if (dir.get() < 0)
      return -1;
    rest = name + leading;
  }

  while (static_cast<size_t>(end - rest) >= piece_limit) {
    char *slash = static_cast<char *>(memrchr(rest, '/', piece_limit));
    if (!slash) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int next = open_piece(dir.get(), rest, slash);
    if (next < 0)
      return -1;
    move_walk_to(dir, next);
    rest = skip_slashes(slash);
  }

  if (rest < end) {
    int next = openat_above_stdio(dir.get(), rest, piece_flags);
    if (next < 0)
      return -1;
    move_walk_to(dir, next);
  }

  if (dir.get() == AT_FDCWD)
    return 0;
  if (fchdir(dir.get()) != 0)
    return -1;
  close_walk_dir(dir);
  return 0;
}

}
