#include "lib/make_directory_path.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/dir_relative.h"
#include "lib/gettext.h"
#include "lib/make_ancestor_dirs.h"
#include "lib/no_owner.h"
#include "lib/open_search.h"
#include "lib/fd_above_stdio.h"
#include "lib/parent_dir_cache.h"
#include "lib/proc_fd_link.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "lib/trusted_links.h"
#include "lib/unique_fd.h"

namespace kestrel {

static constexpr mode_t not_created = static_cast<mode_t>(-1);

// The descriptors handed in come from an open with O_PATH, on which fchown
// and fchmod fail with EBADF. Such a descriptor still refers to the very
// directory that was opened, so the change is made on it by means that look
// no name up again.
static int fd_chown(int fd, uid_t owner, gid_t group) {
  if (fchown(fd, owner, group) == 0)
    return 0;
  if (errno != EBADF)
    return -1;
  return fchownat(fd, "", owner, group, AT_EMPTY_PATH);
}

static int fd_chmod(int fd, mode_t mode) {
  if (fchmod(fd, mode) == 0)
    return 0;
  if (errno != EBADF)
    return -1;
  // The /proc entry of a descriptor leads to its file itself, whatever has
  // happened to the names since, and needs no permission on the directory.
  if (chmod(proc_fd_link(fd).text, mode) == 0)
    return 0;
  if (errno != ENOENT)
    return -1;
  // No /proc: "." relative to the descriptor is the directory too.
  return fchmodat(fd, ".", mode, 0);
}

// The changes of set_dir_owner_mode, with its descriptor (or -1) still
// open; name is relative to dir. 0, or -1 with errno.
static int change_owner_mode(int dir, int fd, const char *name, mode_t creation_mode, uid_t owner,
                             gid_t group, mode_t mode, mode_t mode_bits) {
  // A just-created directory is changed through a name only when no
  // descriptor could be had; that name must not lead elsewhere, so it is
  // examined and changed without following it. An existing directory may be
  // reached through a link.
  bool created = creation_mode != not_created;
  int follow = created ? AT_SYMLINK_NOFOLLOW : 0;
  struct stat st;
  int result = fd >= 0 ? fstat(fd, &st) : fstatat(dir, name, &st, follow);

  if (result == 0 && !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    result = -1;
  }

  if (result == 0) {
    mode_t uncertain = 0;
    if ((owner != no_owner && owner != st.st_uid) || (group != no_group && group != st.st_gid)) {
      result = fd >= 0 ? fd_chown(fd, owner, group) : fchownat(dir, name, owner, group, follow);
      // Changing the owner of something executable may clear its set-ID
      // bits.
      if (result == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        uncertain = S_ISUID | S_ISGID;
    }
    if (result == 0 && (((st.st_mode ^ mode) | uncertain) & mode_bits)) {
      mode_t new_mode = mode | (st.st_mode & 07777 & ~mode_bits);
      result = fd >= 0 ? fd_chmod(fd, new_mode) : fchmodat(dir, name, new_mode, follow);
    }
  }
  return result;
}

int set_dir_owner_mode(int fd, const char *name, mode_t creation_mode, uid_t owner, gid_t group,
                       mode_t mode, mode_t mode_bits) {
  // chown and chmod by name would follow any link; as root an existing
  // directory is reached only through a link trusted_links.h trusts.
  if (fd < 0 && creation_mode == not_created && links_need_owner_check()) {
    fd = open_dir_trusting_links(AT_FDCWD, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return -1;
  }
  unique_fd dir(fd);
  if (change_owner_mode(AT_FDCWD, fd, name, creation_mode, owner, group, mode, mode_bits) != 0)
    return -1;
  return dir.close_checked();
}

// What make_directory_path works with for one name, once the mode it is
// created with is known.
struct dir_request {
  char *name;
  void *data;
  mode_t mode;
  mode_t creation_mode;
  announce_fn announce;
  mode_t mode_bits;
  uid_t owner;
  gid_t group;
  placed_fn placed;
  bool keep_owner;
  // mkdir's result needs no fix-up when the owner stays and no set-ID or
  // sticky bit is involved: with no permission bit wanted, the umask cannot
  // have taken one away.
  bool needs_no_fix_up;
};

static void report_fix_up_failure(const dir_request &r, int e) {
  report_error(0, e,
               r.keep_owner ? _("cannot change permissions of %s")
                            : _("cannot change owner and permissions of %s"),
               quote_for_message(r.name));
}

// Makes r.name in the parent kept in siblings when its parent is that one
// and still there: one mkdirat, and a fix-up through a descriptor of the
// new directory opened in that parent. 1 when it is done, 0 after a
// diagnostic of the fix-up, -1 when it was not made: the walk then does
// everything, as if this had not been tried, and reports what fails.
static int make_in_kept_parent(const dir_request &r, parent_dir_cache &siblings) {
  char *name = r.name;
  char *end = name + strlen(name);
  // A trailing slash makes the kernel follow a symbolic link even when told
  // not to, so the component is worked on without it.
  char *trail = end;
  while (trail - name > 1 && trail[-1] == '/')
    trail--;
  char *component = trail;
  while (component > name && component[-1] != '/')
    component--;
  std::string_view last(component, trail - component);
  if (component == name || last == "." || last == "..")
    return -1;
  char *parent_end = component;
  while (parent_end > name && parent_end[-1] == '/')
    parent_end--;
  if (parent_end == name)
    return -1;

  struct stat parent;
  int dir = cached_parent_dir(siblings, std::string_view(name, parent_end - name), &parent);
  if (dir < 0)
    return -1;
  *trail = '\0';
  if (mkdirat(dir, component, r.creation_mode) != 0) {
    *trail = end == trail ? '\0' : '/';
    return -1;
  }
  if (trail != end)
    *trail = '/';
  if (r.announce)
    r.announce(name, r.data);
  if (r.needs_no_fix_up) {
    if (r.placed)
      r.placed(name, name, r.data);
    return 1;
  }

  *trail = '\0';
  // The name reaches the directory from the working directory: its parent
  // has just been found there.
  auto placed = [&] {
    if (r.placed)
      r.placed(name, name, r.data);
    if (trail != end)
      *trail = '/';
    return 1;
  };
  mode_t parent_mode = parent.st_mode & 07777;
  if (r.keep_owner) {
    // What mkdir gave the sibling before, it gives this one.
    if (siblings.creation_mode != r.creation_mode || siblings.parent_mode != parent_mode) {
      struct stat st;
      if (fstatat(dir, component, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        siblings.creation_mode = r.creation_mode;
        siblings.parent_mode = parent_mode;
        siblings.made_mode = st.st_mode & 07777;
      }
    }
    if (siblings.creation_mode == r.creation_mode && siblings.parent_mode == parent_mode &&
        ((siblings.made_mode ^ r.mode) & r.mode_bits) == 0)
      return placed();
  }

  // What was just made is fixed up only if it is still there: a symbolic
  // link in its place is not followed.
  int fd = openat_above_stdio(dir, component,
                              O_SEARCH | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW |
                                  O_CLOEXEC);
  unique_fd made(fd);
  if (change_owner_mode(dir, fd, component, r.creation_mode, r.owner, r.group, r.mode,
                        r.mode_bits) == 0 &&
      made.close_checked() == 0)
    return placed();
  int e = errno;
  if (trail != end)
    *trail = '/';
  report_fix_up_failure(r, e);
  return 0;
}

// The request for name: the mode it is created with (until its final owner
// and mode are set, a directory meant for someone else is open to no one
// else, and one that gets special bits is writable by no one else), and
// whether mkdir's result needs a fix-up at all.
static dir_request request_for(char *name, void *data, mode_t mode, announce_fn announce,
                               mode_t mode_bits, uid_t owner, gid_t group, placed_fn placed) {
  bool keep_owner = owner == no_owner && group == no_group;
  bool keep_special = ((mode_bits & (S_ISUID | S_ISGID)) | (mode & S_ISVTX)) == 0;
  mode_t creation_mode = mode;
  if (!keep_owner)
    creation_mode &= ~(S_IRWXG | S_IRWXO);
  else if (!keep_special)
    creation_mode &= ~(S_IWGRP | S_IWOTH);
  // With no permission bit wanted, the umask cannot have taken one away.
  bool umask_harmless = (mode & mode_bits & 0777) == 0;
  return dir_request{.name = name,
                     .data = data,
                     .mode = mode,
                     .creation_mode = creation_mode,
                     .announce = announce,
                     .mode_bits = mode_bits,
                     .owner = owner,
                     .group = group,
                     .placed = placed,
                     .keep_owner = keep_owner,
                     .needs_no_fix_up = keep_owner && keep_special && umask_harmless};
}

// What making the last component left to do.
enum class made_outcome {
  done,    // made (or, preserving, found) and needing nothing more
  failed,  // the diagnostic has been printed
  fix_up,  // made, or found existing: its owner and mode are still to be set
};

// mkdir of component, the last component of r.name, the ancestors walked
// (walked) or not. For fix_up, *options are the chdir options the fix-up
// reaches it with, *creation_mode what mkdir gave it (not_created for a
// directory that was there) and *mkdir_errno mkdir's error, or 0.
static made_outcome make_last_component(const dir_request &r, const char *component,
                                        bool preserve_existing, bool walked, int *options,
                                        mode_t *creation_mode, int *mkdir_errno) {
  *options = chdir_skip_if_open;
  *creation_mode = r.creation_mode;
  *mkdir_errno = 0;
  if (mkdir(component, r.creation_mode) == 0) {
    if (r.announce)
      r.announce(r.name, r.data);
    if (r.needs_no_fix_up) {
      if (r.placed)
        r.placed(r.name, component, r.data);
      return made_outcome::done;
    }
    // What was just made is fixed up only if it is still there: a symbolic
    // link in its place is not followed.
    *options |= chdir_no_follow;
    return made_outcome::fix_up;
  }
  *mkdir_errno = errno;
  if (!preserve_existing) {
    // An existing directory, which may be reached through a symbolic link.
    *creation_mode = not_created;
    return made_outcome::fix_up;
  }
  if (*mkdir_errno == 0)
    return made_outcome::done;
  if (walked && *mkdir_errno != ENOENT) {
    struct stat st;
    if (stat(component, &st) == 0) {
      if (S_ISDIR(st.st_mode))
        return made_outcome::done;
    } else if (*mkdir_errno == EEXIST && errno != ENOENT && errno != ENOTDIR) {
      report_error(0, errno, _("cannot stat %s"), quote_for_message(r.name));
      return made_outcome::failed;
    }
  }
  report_error(0, *mkdir_errno, _("cannot create directory %s"), quote_for_message(r.name));
  return made_outcome::failed;
}

// Gives component (the last component of r.name) its owner and mode,
// reached through the saved working directory with options, as
// make_last_component left it. True when done; false after the diagnostic:
// the fix-up's, or mkdir's own error where the directory neither was made
// nor could be reached.
static bool fix_up_directory(const dir_request &r, savewd *wd, char *component, int options,
                             mode_t creation_mode, int mkdir_errno, bool walked) {
  // A trailing slash makes the kernel follow a symbolic link even when told
  // not to, so the fix-up works on the component without it; the slashes are
  // put back for the messages.
  char *end = r.name + strlen(r.name);
  char *trail = end;
  while (trail - component > 1 && trail[-1] == '/')
    trail--;
  *trail = '\0';

  int open_result[2] = {-1, 0};
  int chdir_result = savewd_chdir(wd, component, options, open_result);
  // An open descriptor means the working directory stayed where it was.
  const char *reach = chdir_result != 0 || open_result[0] >= 0 ? component : ".";
  int fixed = chdir_result == -2 ? 0
                                 : set_dir_owner_mode(open_result[0],
                                                      chdir_result == 0 ? "." : component,
                                                      creation_mode, r.owner, r.group, r.mode,
                                                      r.mode_bits);
  int e = errno;
  if (fixed == 0 && chdir_result != -2 && r.placed)
    r.placed(r.name, reach, r.data);
  if (trail != end)
    *trail = '/';
  if (fixed == 0)
    return true;

  if (mkdir_errno == 0 || (walked && mkdir_errno != ENOENT && e != ENOTDIR)) {
    report_fix_up_failure(r, e);
  } else {
    report_error(0, mkdir_errno, _("cannot create directory %s"), quote_for_message(r.name));
  }
  return false;
}

bool make_directory_path(char *name, savewd *wd, make_ancestor_fn make_ancestor, void *data,
                         mode_t mode, announce_fn announce, mode_t mode_bits, uid_t owner,
                         gid_t group, bool preserve_existing, placed_fn placed,
                         parent_dir_cache *siblings) {
  // Relative names mean nothing once the start is lost.
  if (name[0] != '/') {
    int e = savewd_error_code(wd);
    if (e != 0) {
      report_error(0, e, _("cannot create directory %s"), quote_for_message(name));
      return false;
    }
  }
  dir_request request = request_for(name, data, mode, announce, mode_bits, owner, group, placed);

  if (siblings && make_ancestor) {
    int kept = make_in_kept_parent(request, *siblings);
    if (kept >= 0)
      return kept == 1;
  }

  ptrdiff_t prefix_len = 0;
  if (make_ancestor) {
    prefix_len = make_ancestor_dirs(name, wd, make_ancestor, data);
    if (prefix_len < 0) {
      if (prefix_len < -1)
        return true;
      report_error(0, errno, _("cannot create directory %s"), quote_for_message(name));
      return false;
    }
  }
  char *component = name + prefix_len;

  int options;
  mode_t creation_mode;
  int mkdir_errno;
  switch (make_last_component(request, component, preserve_existing, make_ancestor != nullptr,
                              &options, &creation_mode, &mkdir_errno)) {
  case made_outcome::done:
    return true;
  case made_outcome::failed:
    return false;
  case made_outcome::fix_up:
    break;
  }
  return fix_up_directory(request, wd, component, options, creation_mode, mkdir_errno,
                          make_ancestor != nullptr);
}

}
