#include "src/copy/staged_file.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "lib/directory_part.h"
#include "lib/errno_guard.h"
#include "lib/fd_above_stdio.h"
#include "lib/file_status.h"
#include "lib/kernel_release.h"
#include "lib/proc_fd_link.h"
#include "lib/rename_at_flags.h"
#include "lib/temporary_name.h"
#include "lib/trusted_links.h"
#include "lib/unique_dir.h"
#include "src/copy/signal_cleanup.h"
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
// component. A name without a directory part lies in dir_fd itself. As root the way
// there follows only the links trusted_links.h trusts.
int open_parent(staged_file &s, int dir_fd, const char *dest_rel) {
  s.last = final_component(dest_rel);
  if (s.last == dest_rel) {
    s.dir_fd = dir_fd;
    return 0;
  }
  // install opens the directory itself first: this is the path of names it
  // leaves as they are, so asking whether links are checked costs it
  // nothing.
  s.dir_fd = directory_holding(links_need_owner_check(), dir_fd, dest_rel, &s.parent);
  return s.dir_fd < 0 ? -1 : 0;
}

// Whether the directory open as fd has no entries but "." and "..".
bool directory_is_empty(int fd) {
  alignas(dirent64) char buffer[512];
  ssize_t length = getdents64(fd, buffer, sizeof buffer);
  for (ssize_t at = 0; at < length;) {
    const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
    const char *name = entry->d_name;
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
      return false;
    at += entry->d_reclen;
  }
  return length == 0 || (length > 0 && getdents64(fd, buffer, sizeof buffer) == 0);
}

// Whether st is a directory as this run's mkdirat just made it: the
// effective user's, mode 0700, no subdirectory (a link count of 2, or 1
// on file systems that do not count subdirectories). Another root run's
// private directory put at the name in between passes all this but
// emptiness, which the caller checks.
bool fresh_private_dir(const struct stat &st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700 &&
         st.st_nlink <= 2;
}

// Makes the private directory under name and opens it. Someone who can
// write the destination's directory may remove or replace the new
// directory before it is opened: anything but the empty directory just
// made is left alone, and another name is tried.
int make_private_dir(char *name, void *arg) {
  staged_file &s = *static_cast<staged_file *>(arg);
  if (mkdirat(s.dir_fd, name, 0700) != 0)
    return -1;
  if (staged_dir_made_hook)
    staged_dir_made_hook(s.dir_fd, name);
  unique_fd fd(openat_above_stdio(s.dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd) {
    // What the directory just made cannot give (a directory without read
    // access for its owner among them): another put in its place.
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR && errno != EACCES) {
      unlinkat(s.dir_fd, name, AT_REMOVEDIR);
      return -1;
    }
  } else if (fd_status(fd.get(), &st) != 0) {
    return -1;
  } else if (fresh_private_dir(st) && directory_is_empty(fd.get())) {
    s.private_dir = std::move(fd);
    s.private_dev = st.st_dev;
    s.private_ino = st.st_ino;
    s.cleanup_slot = register_private_dir(s.dir_fd, name, st, s.private_dir.get(), s.last);
    return 0;
  }
  errno = EEXIST;
  return -1;
}

// Makes this run's private directory in the destination's directory.
int create_private_dir(staged_file &s) {
  memcpy(s.private_name, temporary_pattern, sizeof temporary_pattern);
  return try_temporary_names(s.private_name, 0, &s, make_private_dir, temporary_x_count) < 0 ? -1
                                                                                            : 0;
}

// Removes what an outside program left in the private directory (its own
// temporary files, say): files and empty directories, nothing deeper. The
// directory was accepted as the empty one this run made, and no one else
// can write it: only this process and the programs it ran can have put
// anything there.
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
// directory: one put in its place by someone else stays, and so does
// this run's, wherever it was moved (ENOENT). 0, or -1 with errno.
int remove_private_dir_now(staged_file &s) {
  unique_fd dir = std::move(s.private_dir);
  struct stat named;
  if (fstatat(s.dir_fd, s.private_name, &named, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  if (named.st_dev != s.private_dev || named.st_ino != s.private_ino) {
    errno = ENOENT;
    return -1;
  }
  if (unlinkat(s.dir_fd, s.private_name, AT_REMOVEDIR) == 0)
    return 0;
  if (errno != ENOTEMPTY && errno != EEXIST)
    return -1;
  empty_private_dir(dir.get());
  return unlinkat(s.dir_fd, s.private_name, AT_REMOVEDIR);
}

// The private directory is no longer this run's to remove on a signal.
void forget_private_dir(staged_file &s) { forget_temporary(std::exchange(s.cleanup_slot, -1)); }

int remove_private_dir(staged_file &s) {
  int result = remove_private_dir_now(s);
  forget_private_dir(s);
  return result;
}

// A temporary name removed on a signal for as long as this lives.
struct registered_name {
  int slot = -1;
  registered_name() = default;
  registered_name(const registered_name &) = delete;
  registered_name &operator=(const registered_name &) = delete;
  ~registered_name() { forget_temporary(slot); }
};

int stage_named(staged_file &s, mode_t mode) {
  if (create_private_dir(s) != 0)
    return -1;
  s.fd.reset(openat_above_stdio(s.private_dir.get(), s.last,
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<int>(mode)));
  if (!s.fd) {
    errno_guard kept;
    remove_private_dir(s);
    return -1;
  }
  return 0;
}

}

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

namespace {

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether name in dir_fd, not followed, is the file made; when not, errno
// is EEXIST: someone else's file holds the name.
bool name_holds(int dir_fd, const char *name, const struct stat &made) {
  struct stat named;
  if (fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, made))
    return true;
  errno = EEXIST;
  return false;
}

// Removes name in dir_fd if it still is the file made. errno is kept.
void remove_own_name(int dir_fd, const char *name, const struct stat &made) {
  errno_guard kept;
  struct stat named;
  if (made.st_mode != 0 && fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(named, made))
    unlinkat(dir_fd, name, 0);
}

struct temporary_link {
  int fd;  // the unnamed file
  int dir_fd;
};

int link_temporary(char *name, void *arg) {
  auto *t = static_cast<temporary_link *>(arg);
  return link_unnamed(t->fd, t->dir_fd, name);
}

int fail_at(placement_failure *failed, placement_failure step) {
  *failed = step;
  return -1;
}

// Links the unnamed file under a fresh temporary name (in name, room for
// temporary_pattern) in the destination's directory and closes it; a
// failed close takes the name away again, as long as it is this file.
// 0, or -1 with *failed set.
int link_temporary_and_close(staged_file &s, char *name, const struct stat &made,
                             registered_name &registered, placement_failure *failed) {
  memcpy(name, temporary_pattern, sizeof temporary_pattern);
  temporary_link request = {s.fd.get(), s.dir_fd};
  if (try_temporary_names(name, 0, &request, link_temporary, temporary_x_count) < 0)
    return fail_at(failed, placement_failure::naming);
  registered.slot = register_temporary_name(s.dir_fd, name, made.st_mode != 0 ? &made : nullptr);
  if (s.fd.close_checked() == 0)
    return 0;
  remove_own_name(s.dir_fd, name, made);
  return fail_at(failed, placement_failure::closing);
}

// The unnamed file replaces an existing name: linked under a temporary
// name first (a link cannot replace), closed, then renamed over it. The
// temporary name is out in the destination's directory from the link to
// the rename: nothing but the close happens in between.
int replace_with_unnamed(staged_file &s, struct stat made, placement_failure *failed) {
  if (made.st_mode == 0 && fd_status(s.fd.get(), &made) != 0)
    return fail_at(failed, placement_failure::naming);
  // A reference of its own keeps the file's inode until the name is
  // checked: a file closed and swapped away gives its inode number free
  // for the very file put in its place.
  unique_fd held(fcntl(s.fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!held)
    return fail_at(failed, placement_failure::naming);
  char name[sizeof temporary_pattern];
  registered_name registered;
  if (link_temporary_and_close(s, name, made, registered, failed) != 0)
    return -1;
  if (renameat(s.dir_fd, name, s.dir_fd, s.last) == 0)
    return name_holds(s.dir_fd, s.last, made) ? 0 : fail_at(failed, placement_failure::naming);
  remove_own_name(s.dir_fd, name, made);
  return fail_at(failed, placement_failure::naming);
}

// The file, closed and named in the private directory, renamed to the
// destination's name.
int rename_from_private_dir(staged_file &s, const struct stat &made, placement_failure *failed) {
  if (renameat(s.private_dir.get(), s.last, s.dir_fd, s.last) != 0 ||
      !name_holds(s.dir_fd, s.last, made))
    return fail_at(failed, placement_failure::naming);
  return 0;
}

// The name the old file has in the private directory while the new one
// takes its name without an exchange: any other than the new file's.
const char *aside_name(const char *last) { return strcmp(last, "~") != 0 ? "~" : "~~"; }

bool hard_link_refused(int error) {
  return error == EPERM || error == EMLINK || error == EOPNOTSUPP || error == ENOSYS;
}

// Puts the old file, set aside in the private directory as aside, back at
// the destination's name. errno is kept.
void put_aside_back(staged_file &s, const char *aside) {
  errno_guard kept;
  renameat(s.private_dir.get(), aside, s.dir_fd, s.last);
}

// The exchange has put the new file at the destination's name and the
// displaced one at name in dir, where no one else can reach it: hands that
// to keeper, and exchanges the two back when keeper fails. Another run may
// have replaced the destination since: *foreign is set when what comes
// back from the second exchange is not this run's file, which must then
// stay where it is. 0, or -1 with keeper's errno.
int keep_exchanged(staged_file &s, int dir, const char *name, const struct stat &made,
                   const displaced_keeper &keeper, bool *foreign) {
  *foreign = false;
  struct stat displaced;
  if (fstatat(dir, name, &displaced, AT_SYMLINK_NOFOLLOW) == 0 &&
      keeper.keep(dir, name, displaced, keeper.arg) == 0)
    return 0;
  errno_guard kept;
  // Still there unless keeper moved it before it failed.
  if (faccessat(dir, name, F_OK, AT_SYMLINK_NOFOLLOW) == 0 &&
      (rename_at_flags(dir, name, s.dir_fd, s.last, RENAME_EXCHANGE) != 0 ||
       !name_holds(dir, name, made)))
    *foreign = true;
  return -1;
}

// Where the file system refuses exchanges: the old file gets a second name
// in the private directory (moved there where hard links are refused), the
// new file takes the destination's name, and the old one goes to keeper.
int keep_set_aside(staged_file &s, const struct stat &made, const displaced_keeper &keeper,
                   placement_failure *failed) {
  int dir = s.private_dir.get();
  const char *aside = aside_name(s.last);
  bool linked = linkat(s.dir_fd, s.last, dir, aside, 0) == 0;
  if (!linked && errno == ENOENT)
    return rename_from_private_dir(s, made, failed);
  if (!linked && (!hard_link_refused(errno) || renameat(s.dir_fd, s.last, dir, aside) != 0))
    return errno == ENOENT ? rename_from_private_dir(s, made, failed)
                           : fail_at(failed, placement_failure::naming);
  struct stat displaced;
  if (fstatat(dir, aside, &displaced, AT_SYMLINK_NOFOLLOW) != 0) {
    if (!linked)
      put_aside_back(s, aside);
    return fail_at(failed, placement_failure::naming);
  }
  bool renamed = renameat(dir, s.last, s.dir_fd, s.last) == 0;
  if (!renamed || !name_holds(s.dir_fd, s.last, made)) {
    if (linked && !renamed)
      remove_own_name(dir, aside, displaced);
    else
      put_aside_back(s, aside);
    return fail_at(failed, placement_failure::naming);
  }
  if (keeper.keep(dir, aside, displaced, keeper.arg) != 0) {
    put_aside_back(s, aside);
    return fail_at(failed, placement_failure::keeping);
  }
  return 0;
}

// The new file, closed and named in the private directory, takes the
// destination's name, and the file that had it goes to keeper.
int place_keeping(staged_file &s, const struct stat &made, const displaced_keeper &keeper,
                  placement_failure *failed) {
  int dir = s.private_dir.get();
  if (rename_at_flags(dir, s.last, s.dir_fd, s.last, RENAME_EXCHANGE) == 0) {
    bool foreign;
    if (keep_exchanged(s, dir, s.last, made, keeper, &foreign) == 0)
      return 0;
    if (foreign) {
      // Left as it is, so that nothing in it is lost, by a signal too.
      s.private_dir.reset();
      forget_private_dir(s);
    }
    return fail_at(failed, placement_failure::keeping);
  }
  if (errno == EOPNOTSUPP)
    return keep_set_aside(s, made, keeper, failed);
  // Nothing to exchange with: the destination has gone.
  if (errno == ENOENT)
    return rename_from_private_dir(s, made, failed);
  return fail_at(failed, placement_failure::naming);
}


// Whether no one but this process's user can make, rename or remove names
// in the directory: its owner is the effective user, and it grants write
// neither to others nor to its group (where an ACL would grant it to
// anyone else, its mask shows in the group bits).
bool only_ours(int dir_fd) {
  struct stat st;
  return fd_status(dir_fd, &st) == 0 && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The unnamed file replaces and keeps the old one in a directory that no
// one else can write (only_ours): its temporary link, and the displaced
// file that the exchange puts there, are out of everyone else's reach in
// the directory itself, and no private directory is needed. Where the
// file system refuses exchanges, the file moves into a private directory
// and goes on from there.
int keep_in_own_dir(staged_file &s, const struct stat &made, const displaced_keeper &keeper,
                    placement_failure *failed) {
  char name[sizeof temporary_pattern];
  registered_name registered;
  if (link_temporary_and_close(s, name, made, registered, failed) != 0)
    return -1;
  if (rename_at_flags(s.dir_fd, name, s.dir_fd, s.last, RENAME_EXCHANGE) == 0) {
    bool foreign;
    if (keep_exchanged(s, s.dir_fd, name, made, keeper, &foreign) == 0)
      return 0;
    if (!foreign)
      remove_own_name(s.dir_fd, name, made);
    return fail_at(failed, placement_failure::keeping);
  }
  if (errno == EOPNOTSUPP) {
    if (create_private_dir(s) == 0 && renameat(s.dir_fd, name, s.private_dir.get(), s.last) == 0)
      return keep_set_aside(s, made, keeper, failed);
  } else if (errno == ENOENT) {
    // Nothing to exchange with: the destination has gone.
    if (renameat(s.dir_fd, name, s.dir_fd, s.last) == 0)
      return name_holds(s.dir_fd, s.last, made) ? 0 : fail_at(failed, placement_failure::naming);
  }
  remove_own_name(s.dir_fd, name, made);
  return fail_at(failed, placement_failure::naming);
}

// The end of a placement that gave placed: after success, the private
// directory, if any, is removed.
int without_private_dir(staged_file &s, int placed, placement_failure *failed) {
  if (placed != 0 || !s.named())
    return placed;
  return remove_private_dir(s) == 0 ? 0 : fail_at(failed, placement_failure::removing);
}
}

int discard_staged_file(staged_file &s, const struct stat &made) {
  s.fd.reset();
  if (!s.named())
    return 0;
  int dir = s.private_dir.get();
  struct stat named;
  if (fstatat(dir, s.last, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      (made.st_mode == 0 || same_file(named, made)) &&
      unlinkat(dir, s.last, 0) != 0 && errno == EISDIR)
    unlinkat(dir, s.last, AT_REMOVEDIR);
  return remove_private_dir(s);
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

int place_staged_file(staged_file &s, const struct stat &made, placement_failure *failed,
                      const displaced_keeper *keeper) {
  *failed = placement_failure::none;
  // From the exchange until the old file has its backup name, a signal's
  // clean-up would take the only copy of it: it waits until then.
  signals_deferred deferred(keeper != nullptr);
  if (!s.named()) {
    if (!keeper) {
      if (link_unnamed(s.fd.get(), s.dir_fd, s.last) != 0)
        return errno == EEXIST ? replace_with_unnamed(s, made, failed)
                               : fail_at(failed, placement_failure::naming);
      // The name was free. A failed close takes away the name just given,
      // as long as it still is this file.
      if (s.fd.close_checked() == 0)
        return 0;
      remove_own_name(s.dir_fd, s.last, made);
      return fail_at(failed, placement_failure::closing);
    }
    // The old file is to be kept: the exchange is made where the file that
    // comes out of it cannot be swapped, a private directory unless no one
    // else can write the destination's own.
    if (only_ours(s.dir_fd))
      return without_private_dir(s, keep_in_own_dir(s, made, *keeper, failed), failed);
    if (create_private_dir(s) != 0 || link_unnamed(s.fd.get(), s.private_dir.get(), s.last) != 0) {
      if (s.named()) {
        errno_guard kept;
        remove_private_dir(s);
      }
      return fail_at(failed, placement_failure::naming);
    }
  }
  if (s.fd.close_checked() != 0)
    return fail_at(failed, placement_failure::closing);
  return without_private_dir(s,
                             keeper ? place_keeping(s, made, *keeper, failed)
                                    : rename_from_private_dir(s, made, failed),
                             failed);
}

}
