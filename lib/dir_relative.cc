#include "lib/dir_relative.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/dir_relative_testing.h"
#include "lib/fd_above_stdio.h"
#include "lib/must_alloc.h"
#include "lib/open_search.h"
#include "lib/proc_fd_link.h"
#include "lib/save_cwd.h"
#include "lib/unique_fd.h"

namespace kestrel {

namespace {

// Size of the caller's buffer for proc_fd_name.
constexpr size_t proc_name_buffer_size = 4032;
// "/proc/self/fd/" (14), the widest int (11), "/" and the terminator.
constexpr size_t proc_name_overhead = 27;

// Whether "/proc/self/fd/N/NAME" reaches NAME relative to descriptor N:
// 0 not yet known, 1 yes, -1 no.
int proc_status = 0;

int probe_proc() {
  unique_fd fd(
      open_above_stdio("/proc/self/fd", O_SEARCH | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return -1;
  // A /proc that only looks right (an ordinary directory of that name, or a
  // kernel that does not resolve the descriptor links as directories) fails
  // to lead from the descriptor back to the fd directory itself.
  char name[proc_name_overhead + sizeof "../fd"];
  snprintf(name, sizeof name, "/proc/self/fd/%d/../fd", fd.get());
  return access(name, F_OK) == 0 ? 1 : -1;
}

bool proc_fd_usable() {
  if (proc_status == 0)
    proc_status = probe_proc();
  return proc_status > 0;
}

bool retry_by_changing_directory(int error) {
  switch (error) {
  case EPERM:
  case ENOENT:
  case EACCES:
  case ENOTDIR:
  case ENOSYS:
  case EOPNOTSUPP:
    return true;
  default:
    return false;
  }
}

}

char *proc_fd_name(char *buf, int dir, const char *name) {
  if (!*name) {
    buf[0] = '\0';
    return buf;
  }
  if (!proc_fd_usable())
    return nullptr;

  size_t name_len = strlen(name);
  size_t needed = name_len + proc_name_overhead;
  char *result = buf;
  if (needed > proc_name_buffer_size) {
    result = static_cast<char *>(malloc(needed));
    if (!result)
      return nullptr;
  }
  int prefix = snprintf(result, needed, "/proc/self/fd/%d/", dir);
  memcpy(result + prefix, name, name_len + 1);
  return result;
}

void forget_proc_fd_probe() { proc_status = 0; }

int chown_at(int dir, const char *name, uid_t owner, gid_t group, int flags) {
  if (flags & ~AT_SYMLINK_NOFOLLOW) {
    errno = EINVAL;
    return -1;
  }
  // Called, not taken by address: a pointer to a library function is bound
  // at start-up.
  bool nofollow = flags & AT_SYMLINK_NOFOLLOW;
  auto change = [nofollow](const char *path, uid_t uid, gid_t gid) {
    return nofollow ? lchown(path, uid, gid) : chown(path, uid, gid);
  };

  if (dir == AT_FDCWD || name[0] == '/')
    return change(name, owner, group);

  char buf[proc_name_buffer_size];
  if (char *proc_name = proc_fd_name(buf, dir, name)) {
    int result = change(proc_name, owner, group);
    if (proc_name != buf)
      free_keep_errno(proc_name);
    if (result == 0 || !retry_by_changing_directory(errno))
      return result;
  }

  // Last resort: make dir the working directory for the duration of the
  // call, and come back whatever happens (or die trying).
  saved_cwd cwd;
  if (cwd_save(&cwd) != 0)
    die_cwd_save_failed();
  if (cwd.desc >= 0 && cwd.desc == dir) {
    // dir was not an open descriptor: the save just took its number.
    cwd_release(&cwd);
    errno = EBADF;
    return -1;
  }
  if (fchdir(dir) != 0) {
    cwd_release(&cwd);
    return -1;
  }
  int result = change(name, owner, group);
  int saved_errno = errno;
  if (cwd_restore(&cwd) != 0)
    die_cwd_restore_failed();
  cwd_release(&cwd);
  errno = saved_errno;
  return result;
}

nofollow_chmod_route last_nofollow_chmod_route = nofollow_chmod_route::none;
void (*nofollow_chmod_after_check)(int dir, const char *name) = nullptr;

namespace {

void after_check(int dir, const char *name, nofollow_chmod_route route) {
  last_nofollow_chmod_route = route;
  if (nofollow_chmod_after_check)
    nofollow_chmod_after_check(dir, name);
}

// The steps shared by lchmod and chmod_at with AT_SYMLINK_NOFOLLOW: open
// the name itself without following it, refuse a symbolic link, and change
// the mode through the descriptor's /proc name. Whether the name is a link
// is decided by the descriptor, not by looking the name up again, and the
// change reaches the file that was opened whatever has been renamed since.
// Returns 0 or -1 with errno when that settled the matter, or 1 when /proc
// is missing and the caller's fallback must decide.
int chmod_nofollow_through_proc(int dir, const char *name, mode_t mode) {
  unique_fd fd(openat_above_stdio(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return -1;

  struct stat st;
  if (fstat(fd.get(), &st) != 0)
    return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (!proc_fd_usable())
    return 1;

  after_check(dir, name, nofollow_chmod_route::through_proc);
  if (chmod(proc_fd_link(fd.get()).text, mode) != 0)
    return -1;
  errno = 0;
  return 0;
}

bool is_symbolic_link_at(int dir, const char *name) {
  char byte;
  return readlinkat(dir, name, &byte, 1) >= 0;
}

}

namespace {

// The kernel's fchmodat2 (Linux 6.6 and later) changes a mode without
// following a final symbolic link in one call, refusing a link with
// EOPNOTSUPP as the descriptor route does, and leaves no window between the
// check and the change. The system library may not know its number yet.
#if defined(SYS_fchmodat2)
constexpr long fchmodat2_call = SYS_fchmodat2;
#elif defined(__alpha__) || defined(__mips__) || defined(__ia64__)
// Numbered apart from the shared table there: never guess.
constexpr long fchmodat2_call = -1;
#else
constexpr long fchmodat2_call = 452;  // the shared number of all other architectures
#endif

// Set once the kernel has answered that it lacks the call (or a test turned
// it off): every later change takes the descriptor route at once.
bool fchmodat2_missing = false;

// 0, or -1 with errno, when the one call settled the matter; 1 when it is
// not available and the descriptor route must decide.
int chmod_nofollow_one_call(int dir, const char *name, mode_t mode) {
  if (fchmodat2_call < 0 || fchmodat2_missing)
    return 1;
  if (syscall(fchmodat2_call, dir, name, mode, AT_SYMLINK_NOFOLLOW) == 0) {
    last_nofollow_chmod_route = nofollow_chmod_route::one_call;
    return 0;
  }
  if (errno == ENOSYS) {
    fchmodat2_missing = true;
    return 1;
  }
  // A system-call filter may refuse the call as if it were forbidden; the
  // descriptor route then gives the real answer.
  return errno == EPERM ? 1 : -1;
}

}

void use_fchmodat2(bool use) { fchmodat2_missing = !use; }

int chmod_at(int dir, const char *name, mode_t mode, int flags) {
  if (flags != AT_SYMLINK_NOFOLLOW)
    return fchmodat(dir, name, mode, flags);

  int result = chmod_nofollow_one_call(dir, name, mode);
  if (result <= 0)
    return result;
  result = chmod_nofollow_through_proc(dir, name, mode);
  if (result <= 0)
    return result;
  if (is_symbolic_link_at(dir, name)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  after_check(dir, name, nofollow_chmod_route::by_name);
  return fchmodat(dir, name, mode, 0);
}

}

extern "C" int lchmod(const char *name, mode_t mode) noexcept {
  int result = kestrel::chmod_nofollow_through_proc(AT_FDCWD, name, mode);
  if (result <= 0)
    return result;

  size_t len = strlen(name);
  if (len > 0 && name[len - 1] == '/') {
    // A trailing slash demands a directory.
    struct stat st;
    if (lstat(name, &st) != 0)
      return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
  }
  if (kestrel::is_symbolic_link_at(AT_FDCWD, name)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  kestrel::after_check(AT_FDCWD, name, kestrel::nofollow_chmod_route::by_name);
  return chmod(name, mode);
}
