#include "lib/rename_at_flags.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/rename_at_flags_testing.h"

namespace kestrel {

int renameat2_syscall(int sdir, const char *src, int ddir, const char *dst, unsigned int flags) {
  // Called directly rather than through the C library's wrapper, which older
  // libraries lack.
  return static_cast<int>(syscall(SYS_renameat2, sdir, src, ddir, dst, flags));
}

constinit renameat2_fn rename_at_flags_syscall = renameat2_syscall;

namespace {

bool ends_in_slash(const char *name) {
  size_t length = strlen(name);
  return length > 0 && name[length - 1] == '/';
}

int fail_with(int error) {
  errno = error;
  return -1;
}

// A name with a trailing slash must be a directory. The check is made here
// so that the outcome does not depend on how renameat treats slashes on the
// file system at hand. dst_absent says that dst is already known not to
// exist.
int check_trailing_slashes(int sdir, const char *src, int ddir, const char *dst,
                           bool dst_absent) {
  if (!*src || !*dst || !(ends_in_slash(src) || ends_in_slash(dst)))
    return 0;
  struct stat source;
  if (fstatat(sdir, src, &source, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  if (dst_absent)
    return S_ISDIR(source.st_mode) ? 0 : fail_with(ENOENT);
  struct stat target;
  if (fstatat(ddir, dst, &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(target.st_mode))
      return fail_with(ENOTDIR);
    return S_ISDIR(source.st_mode) ? 0 : fail_with(EISDIR);
  }
  if (errno != ENOENT)
    return -1;
  return S_ISDIR(source.st_mode) ? 0 : -1;
}

}

int rename_at_flags(int sdir, const char *src, int ddir, const char *dst, unsigned int flags) {
  int result = rename_at_flags_syscall(sdir, src, ddir, dst, flags);
  if (result == 0 || (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP))
    return result;

  // No renameat2 here, or not with this flag on this file system.
  bool dst_absent = false;
  if (flags == RENAME_NOREPLACE) {
    struct stat target;
    if (fstatat(ddir, dst, &target, AT_SYMLINK_NOFOLLOW) == 0 || errno == EOVERFLOW)
      return fail_with(EEXIST);
    if (errno != ENOENT)
      return -1;
    dst_absent = true;
  } else if (flags != 0) {
    return fail_with(EOPNOTSUPP);
  }
  if (check_trailing_slashes(sdir, src, ddir, dst, dst_absent) != 0)
    return -1;
  return renameat(sdir, src, ddir, dst);
}

}
