#include "lib/trusted_links.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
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

int walk_path(int at, const char *path, int *links);

// Follows the link open as link, with status st, that lies in the directory
// at. An O_PATH descriptor of the directory it leads to, or -1 with errno.
int follow_link(int at, int link, const struct stat &st, int *links) {
  // Root is the effective user here: its own links are the only ones.
  if (st.st_uid != 0) {
    errno = EACCES;
    return -1;
  }
  if (++*links > link_limit) {
    errno = ELOOP;
    return -1;
  }
  // Read through the descriptor: the very link whose owner was checked.
  char *target = read_link_target_at(link, "", static_cast<size_t>(st.st_size));
  if (!target)
    return -1;
  int fd = walk_path(at, target, links);
  free_keep_errno(target);
  return fd;
}

// Walks path from the directory at one component at a time, each opened
// without following it, links followed by follow_link. An O_PATH descriptor
// of the directory reached, or -1 with errno.
int walk_path(int at, const char *path, int *links) {
  if (!*path) {
    errno = ENOENT;
    return -1;
  }
  unique_fd reached;
  if (*path == '/') {
    reached.reset(open_above_stdio("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!reached)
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

    int from = reached ? reached.get() : at;
    unique_fd next(openat_above_stdio(from, component.c_str(), walk_flags));
    struct stat st;
    if (!next || fstat(next.get(), &st) != 0)
      return -1;
    if (S_ISLNK(st.st_mode)) {
      int followed = follow_link(from, next.get(), st, links);
      if (followed < 0)
        return -1;
      next.reset(followed);
    } else if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    reached = std::move(next);
  }
  if (!reached)
    return openat_above_stdio(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return reached.release();
}

}

bool links_need_owner_check() { return geteuid() == 0; }

int open_dir_trusting_links(int dir, const char *name, int flags) {
  // A trailing slash makes the system follow a link even with O_NOFOLLOW.
  size_t length = strlen(name);
  std::string without_slashes;
  if (length > 1 && name[length - 1] == '/') {
    while (length > 1 && name[length - 1] == '/')
      length--;
    without_slashes.assign(name, length);
    name = without_slashes.c_str();
  }

  // O_NOFOLLOW with O_DIRECTORY fails with ENOTDIR on a link.
  int fd = openat_above_stdio(dir, name, flags | O_NOFOLLOW);
  if (fd >= 0 || (errno != ENOTDIR && errno != ELOOP))
    return fd;
  if (!links_need_owner_check())
    return openat_above_stdio(dir, name, flags);

  int open_errno = errno;
  unique_fd link(openat_above_stdio(dir, name, walk_flags));
  struct stat st;
  if (!link || fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    errno = open_errno;
    return -1;
  }

  // A relative target starts from the directory that holds the link.
  unique_fd parent;
  if (const char *slash = strrchr(name, '/')) {
    std::string parent_name(name, slash - name + 1);
    parent.reset(openat_above_stdio(dir, parent_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
      return -1;
  }
  int links = 0;
  unique_fd reached(follow_link(parent ? parent.get() : dir, link.get(), st, &links));
  if (!reached)
    return -1;
  return openat_above_stdio(reached.get(), ".", flags);
}

int open_dir_path_trusting_links(int dir, const char *path) {
  if (!links_need_owner_check())
    return openat_above_stdio(dir, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  int links = 0;
  return walk_path(dir, path, &links);
}

}
