#include "src/copy/staged_file.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "lib/fd_above_stdio.h"
#include "lib/file_status.h"
#include "lib/kernel_release.h"
#include "lib/must_alloc.h"
#include "lib/proc_fd_link.h"
#include "lib/temporary_name.h"
#include "lib/trusted_links.h"
#include "lib/unique_dir.h"
#include "src/copy/staged_file_testing.h"

namespace kestrel {

// The test seam of staged_file_testing.h.
constinit staged_dir_hook_fn staged_dir_made_hook = nullptr;

namespace {

// Names this run gives the private directory and the temporary link of a
// file that replaces an existing one.
constexpr char temporary_pattern[] = ".kestrel-XXXXXX";
constexpr size_t temporary_x_count = 6;
static_assert(sizeof temporary_pattern <= sizeof staged_file::private_name);

// Whether an unnamed file can be given a name. From 6.10 on the kernel lets
// a process link a file it opened itself with AT_EMPTY_PATH; before, that
// needs a capability, and without it the name is given through /proc, so
// /proc must be there. Decided once per run; namespace scope because it
// describes the system, not one copy.
constinit int unnamed_files_nameable = -1;

// Whether linkat has refused AT_EMPTY_PATH in this process (ENOENT), so
// that only the way through /proc is left; like the fact above, it
// describes the system and the process's privileges, not one copy.
constinit bool empty_path_links_refused = false;

// Whether the kernel lets a process link a file it opened itself by
// descriptor (AT_EMPTY_PATH) without a capability: from 6.10 on.
bool own_files_linkable() { return release_at_least(kernel_release(), 6, 10); }

bool can_name_unnamed_files() {
  // Looking into /proc costs more than the rest of a small file's copy, so
  // it is done only where the kernel's version does not settle it.
  if (unnamed_files_nameable < 0)
    unnamed_files_nameable = own_files_linkable() || access("/proc/self/fd", X_OK) == 0;
  return unnamed_files_nameable;
}

}

void stage_without_unnamed_files() { unnamed_files_nameable = 0; }

void decide_unnamed_files_again() {
  unnamed_files_nameable = -1;
  empty_path_links_refused = false;
}

namespace {

// The errors with which a file system says it cannot make unnamed files
// (EISDIR: a kernel that does not know O_TMPFILE opened the directory).
bool unnamed_files_refused(int error) { return error == EOPNOTSUPP || error == EISDIR; }

// dest_rel's directory, opened once so that every later step works in the
// same directory whatever happens to the names leading to it, and its last
// component. A name without a slash lies in dir_fd itself. As root the way
// there follows only the links trusted_links.h trusts.
int open_parent(staged_file &s, int dir_fd, const char *dest_rel) {
  const char *slash = strrchr(dest_rel, '/');
  if (!slash) {
    s.dir_fd = dir_fd;
    s.last = dest_rel;
    return 0;
  }
  // The slash stays: "/" is the parent of "/f". (install opens the
  // directory itself first: this is the path of names it leaves as they
  // are, so asking whether links are checked costs it nothing.)
  int fd = open_dir_part_checking_links(links_need_owner_check(), dir_fd, dest_rel,
                                        static_cast<size_t>(slash - dest_rel) + 1,
                                        O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  s.parent.reset(fd);
  s.dir_fd = fd;
  s.last = slash + 1;
  return 0;
}

// Makes the private directory under name and opens it. Someone who can
// write the destination's directory may remove or replace the new
// directory before it is opened: a directory that is not this process's
// own with no access for others is left alone, and another name is tried.
int make_private_dir(char *name, void *arg) {
  staged_file &s = *static_cast<staged_file *>(arg);
  if (mkdirat(s.dir_fd, name, 0700) != 0)
    return -1;
  if (staged_dir_made_hook)
    staged_dir_made_hook(s.dir_fd, name);
  unique_fd fd(openat_above_stdio(s.dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd) {
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
      unlinkat(s.dir_fd, name, AT_REMOVEDIR);
      return -1;
    }
  } else if (fd_status(fd.get(), &st) != 0) {
    return -1;
  } else if (S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0) {
    s.private_dir = std::move(fd);
    return 0;
  }
  errno = EEXIST;
  return -1;
}

// Removes what an outside program left in the private directory (its own
// temporary files, say). Only this process and the programs it ran can
// have put anything there.
void empty_private_dir(int dir_fd) {
  int fd;
  unique_dir stream(open_directory_at(dir_fd, ".", 0, &fd));
  if (!stream)
    return;
  while (dirent *entry = readdir(stream.get())) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && unlinkat(fd, name, 0) != 0 &&
        errno == EISDIR)
      unlinkat(fd, name, AT_REMOVEDIR);
  }
}

// Removes the private directory, as long as its name still is that
// directory: one put in its place by someone else stays.
void remove_private_dir(staged_file &s) {
  struct stat mine, named;
  if (fd_status(s.private_dir.get(), &mine) == 0 &&
      fstatat(s.dir_fd, s.private_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      mine.st_dev == named.st_dev && mine.st_ino == named.st_ino &&
      unlinkat(s.dir_fd, s.private_name, AT_REMOVEDIR) != 0 && errno == ENOTEMPTY) {
    empty_private_dir(s.private_dir.get());
    unlinkat(s.dir_fd, s.private_name, AT_REMOVEDIR);
  }
  s.private_dir.reset();
}

int stage_named(staged_file &s, mode_t mode) {
  memcpy(s.private_name, temporary_pattern, sizeof temporary_pattern);
  if (try_temporary_names(s.private_name, 0, &s, make_private_dir, temporary_x_count) < 0)
    return -1;
  s.fd.reset(openat_above_stdio(s.private_dir.get(), s.last,
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<int>(mode)));
  if (!s.fd) {
    remove_private_dir(s);
    return -1;
  }
  return 0;
}

// Gives the unnamed file open as fd the name name in dir_fd.
int link_unnamed(int fd, int dir_fd, const char *name) {
  if (!empty_path_links_refused) {
    if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0)
      return 0;
    if (errno != ENOENT)
      return -1;
    // Also what a vanished directory says: the way through /proc tells.
    // Where the kernel links a process's own files for it, the refusal is
    // not taken to be for good, since /proc may not be there at all.
    if (!own_files_linkable())
      empty_path_links_refused = true;
  }
  proc_fd_link file(fd);
  return linkat(AT_FDCWD, file.text, dir_fd, name, AT_SYMLINK_FOLLOW);
}

struct temporary_link {
  int fd;  // the unnamed file
  int dir_fd;
};

int link_temporary(char *name, void *arg) {
  auto *t = static_cast<temporary_link *>(arg);
  return link_unnamed(t->fd, t->dir_fd, name);
}

// The unnamed file replaces an existing name: linked under a temporary
// name first (a link cannot replace), closed, then renamed over it.
int replace_with_unnamed(staged_file &s, bool *closing) {
  char name[sizeof temporary_pattern];
  memcpy(name, temporary_pattern, sizeof temporary_pattern);
  temporary_link request = {s.fd.get(), s.dir_fd};
  if (try_temporary_names(name, 0, &request, link_temporary, temporary_x_count) < 0)
    return -1;
  if (s.fd.close_checked() != 0) {
    *closing = true;
  } else if (renameat(s.dir_fd, name, s.dir_fd, s.last) == 0) {
    return 0;
  }
  int saved_errno = errno;
  unlinkat(s.dir_fd, name, 0);
  errno = saved_errno;
  return -1;
}

}

void discard_staged_file(staged_file &s) {
  s.fd.reset();
  if (!s.named())
    return;
  if (unlinkat(s.private_dir.get(), s.last, 0) != 0 && errno == EISDIR)
    unlinkat(s.private_dir.get(), s.last, AT_REMOVEDIR);
  remove_private_dir(s);
}

int stage_file(staged_file &s, int dir_fd, const char *dest_rel, mode_t mode, bool named) {
  if (open_parent(s, dir_fd, dest_rel) != 0)
    return -1;
  if (!named && can_name_unnamed_files()) {
    s.fd.reset(openat_above_stdio(s.dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC,
                                  static_cast<int>(mode)));
    if (s.fd || !unnamed_files_refused(errno))
      return s.fd ? 0 : -1;
  }
  return stage_named(s, mode);
}

int reopen_staged_file(staged_file &s) {
  unique_fd fd(openat_above_stdio(s.private_dir.get(), s.last,
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || fd_status(fd.get(), &st) != 0)
    return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  s.fd = std::move(fd);
  return 0;
}

int place_staged_file(staged_file &s, const struct stat &made, bool *closing) {
  *closing = false;
  if (s.named()) {
    if (s.fd.close_checked() != 0) {
      *closing = true;
      return -1;
    }
    if (renameat(s.private_dir.get(), s.last, s.dir_fd, s.last) != 0)
      return -1;
    remove_private_dir(s);
    return 0;
  }

  if (link_unnamed(s.fd.get(), s.dir_fd, s.last) != 0)
    return errno == EEXIST ? replace_with_unnamed(s, closing) : -1;
  // The name was free. A failed close takes away the name just given, as
  // long as it still is this file.
  if (s.fd.close_checked() == 0)
    return 0;
  *closing = true;
  int saved_errno = errno;
  struct stat named;
  if (made.st_mode != 0 && fstatat(s.dir_fd, s.last, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == made.st_dev && named.st_ino == made.st_ino)
    unlinkat(s.dir_fd, s.last, 0);
  errno = saved_errno;
  return -1;
}

int removal_permitted(int dir_fd, const char *dest_rel, uid_t owner, bool privileged) {
  const char *slash = strrchr(dest_rel, '/');
  char *parent = slash ? must_memdup_terminated(dest_rel, static_cast<size_t>(slash - dest_rel) + 1)
                       : nullptr;
  const char *dir = parent ? parent : ".";
  int result = faccessat(dir_fd, dir, W_OK | X_OK, AT_EACCESS);
  if (result == 0 && !privileged) {
    // In a sticky directory only the file's or the directory's owner may.
    struct stat st;
    uid_t me = geteuid();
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
