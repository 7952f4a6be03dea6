#include "lib/trusted_links.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "lib/fd_above_stdio.h"
#include "lib/must_alloc.h"
#include "lib/read_link_target.h"
#include "lib/unique_fd.h"

namespace kestrel {

namespace {

// The most links one name may lead through, as the kernel allows.
constexpr int link_limit = 40;

// Opens a component as it is: a link is opened itself, not followed.
constexpr int walk_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// Whether the kernel has no openat2 (before 5.6), or a system call filter
// refuses it (some container runtimes answer EPERM for calls they do not
// know): then a name is walked whenever its links are checked, and opened
// as by openat otherwise. Describes the system, so it is kept for the
// process.
constinit bool openat2_missing = false;

// The rule of trusted_links.h, asked only as root: link is the status of
// the link, holder that of the directory it lies in.
bool link_trusted(const struct stat &link, const struct stat &holder) {
  bool holder_closed = (holder.st_mode & S_ISVTX) || (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  return link.st_uid == 0 && holder.st_uid == 0 && holder_closed;
}

// openat of name refusing every symbolic link on the way, magic links of
// /proc included. -1 with ELOOP when a component is a link, and also when
// the kernel cannot refuse them: the caller then walks the name.
int open_without_links(int dir, const char *name, int flags) {
  if (!openat2_missing) {
    // With O_PATH openat ignores the flags that mean nothing there, while
    // openat2 refuses them.
    if (flags & O_PATH)
      flags &= O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    struct open_how how = {};
    how.flags = static_cast<unsigned>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0)
      return move_fd_above_stdio(static_cast<int>(fd));
    // A genuine EPERM is met again by the open that takes over.
    if (errno != ENOSYS && errno != EPERM)
      return -1;
    openat2_missing = true;
  }
  errno = ELOOP;
  return -1;
}

// Where a walk is: the directory reached (an O_PATH descriptor, or none
// while it is still the starting directory), and its status once taken.
struct walk_state {
  int start;
  unique_fd reached;
  struct stat status;
  bool status_known = false;
  int links = 0;

  int at() const { return reached ? reached.get() : start; }
};

int walk_path(int start, const char *path, int *links);

// Follows the link open as link, with status st, that lies in the directory
// the walk has reached. An O_PATH descriptor of the directory it leads to,
// or -1 with errno.
int follow_link(walk_state &w, int link, const struct stat &st) {
  if (!w.status_known) {
    if (fstatat(w.at(), "", &w.status, AT_EMPTY_PATH) != 0)
      return -1;
    w.status_known = true;
  }
  if (!link_trusted(st, w.status)) {
    errno = EACCES;
    return -1;
  }
  if (++w.links > link_limit) {
    errno = ELOOP;
    return -1;
  }
  // Read through the descriptor: the very link whose owner was checked.
  char *target = read_link_target_at(link, "", static_cast<size_t>(st.st_size));
  if (!target)
    return -1;
  int fd = walk_path(w.at(), target, &w.links);
  free_keep_errno(target);
  return fd;
}

// Walks path from the directory start one component at a time, each opened
// without following it, links followed by follow_link. An O_PATH descriptor
// of the directory reached, or -1 with errno.
int walk_path(int start, const char *path, int *links) {
  if (!*path) {
    errno = ENOENT;
    return -1;
  }
  walk_state w{.start = start, .reached = {}, .status = {}, .links = *links};
  if (*path == '/') {
    w.reached.reset(open_above_stdio("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!w.reached)
      return -1;
  }
  std::string component;
  for (const char *p = path;;) {
    p += strspn(p, "/");
    if (!*p)
      break;
    size_t length = strcspn(p, "/");
    component.assign(p, length);
    p += length;
    if (component == ".")
      continue;

    unique_fd next(openat_above_stdio(w.at(), component.c_str(), walk_flags));
    struct stat st;
    if (!next || fstat(next.get(), &st) != 0)
      return -1;
    if (S_ISLNK(st.st_mode)) {
      int followed = follow_link(w, next.get(), st);
      if (followed < 0)
        return -1;
      next.reset(followed);
      w.status_known = false;
    } else if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    } else {
      w.status = st;
      w.status_known = true;
    }
    w.reached = std::move(next);
  }
  *links = w.links;
  if (!w.reached)
    return openat_above_stdio(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return w.reached.release();
}

// The walk of name for open_dir_trusting_links, opened with flags at the end.
int open_walked(int dir, const char *name, int flags) {
  int links = 0;
  unique_fd reached(walk_path(dir, name, &links));
  if (!reached)
    return -1;
  if (flags == (O_PATH | O_DIRECTORY | O_CLOEXEC))
    return reached.release();
  return openat_above_stdio(reached.get(), ".", flags);
}

}

bool links_need_owner_check() { return geteuid() == 0; }

int open_dir_trusting_links(int dir, const char *name, int flags) {
  int fd = open_without_links(dir, name, flags);
  if (fd >= 0 || errno != ELOOP)
    return fd;
  // Some component is a link (or the kernel could not tell).
  if (!links_need_owner_check())
    return openat_above_stdio(dir, name, flags);
  return open_walked(dir, name, flags);
}

int open_dir_checking_links(bool check_links, int dir, const char *name, int flags) {
  if (!check_links)
    return openat_above_stdio(dir, name, flags);
  int fd = open_without_links(dir, name, flags);
  if (fd >= 0 || errno != ELOOP)
    return fd;
  return open_walked(dir, name, flags);
}

int open_dir_path_trusting_links(int dir, const char *path) {
  return open_dir_trusting_links(dir, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}
