/*
 * Asks the kernel for write and search access to the parent directory, then applies the sticky-bit
 * rule by hand, since an access check ignores it.
 */
#include "src/copy/removal_permitted.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/directory_part.h"
#include "lib/must_alloc.h"

namespace kestrel {

int removal_permitted(int dir_fd, const char *dest_rel, uid_t owner, bool privileged) {
  size_t length = directory_part_length(dest_rel);
  char *parent = length ? must_memdup_terminated(dest_rel, length) : nullptr;
  const char *dir = parent ? parent : ".";
  // AT_EACCESS tests the effective ids, which the removal itself uses; the default would test the
  // real ones.
  int result = faccessat(dir_fd, dir, W_OK | X_OK, AT_EACCESS);
  if (result == 0 && !privileged) {
    // In a sticky directory only the file's or the directory's owner may.
    struct stat st;
    uid_t me = geteuid();
    // If fstatat fails, the answer stays 0.
    if (owner != me && fstatat(dir_fd, dir, &st, 0) == 0 && (st.st_mode & S_ISVTX) &&
        st.st_uid != me) {
      errno = EPERM;
      result = -1;
    }
  }
  free_keep_errno(parent);
  return result;
}

}
