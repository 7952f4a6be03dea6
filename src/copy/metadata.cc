#include "src/copy/metadata.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "lib/dir_relative.h"
#include "lib/fd_above_stdio.h"
#include "lib/gettext.h"
#include "lib/must_alloc.h"
#include "lib/proc_fd_link.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "lib/unique_fd.h"

namespace kestrel {

namespace {

int change_mode(const char *name, int fd, mode_t mode) {
  return fd >= 0 ? fchmod(fd, mode) : chmod(name, mode);
}

// The file system has no usable ACL support for this file.
bool acl_unsupported(int error) {
  return error == ENOSYS || error == EINVAL || error == EBUSY || error == EOPNOTSUPP;
}

// The permission steps by descriptor (fd >= 0) or else by name, following
// whatever name is given: 0, or -1 with errno.
int set_permissions(const char *name, int fd, mode_t mode) {
  // The access ACL built below has no room for these bits, and setting it
  // leaves them as they are, so they go in first.
  bool early_chmod = (mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0;
  if (early_chmod && change_mode(name, fd, mode) != 0)
    return -1;

  acl_t acl = acl_from_mode(mode);
  if (!acl)
    return -1;
  int set = fd >= 0 ? acl_set_fd(fd, acl) : acl_set_file(name, ACL_TYPE_ACCESS, acl);
  int acl_error = set == 0 || acl_unsupported(errno) ? 0 : errno;
  acl_free(acl);

  int result = 0;
  if (set != 0 && !early_chmod) {
    result = change_mode(name, fd, mode);
    if (acl_error != 0)
      result = -1;
  }
  if (acl_error != 0) {
    result = -1;
    errno = acl_error;
  }
  return result;
}

// A file reached by name for a change that must land on that very file.
struct unfollowed_file {
  unique_fd fd;  // O_PATH, opened without following a final link
  char proc_name[sizeof "/proc/self/fd/" + 11];
  const char *name = nullptr;  // for calls that take only a name
};

// Callers change files by name that they created or examined as no link; a
// link found at the name now was swapped in by someone who can write the
// directory, and following it would change its target. So the name
// (relative to dir_fd, "" standing for the directory itself) is opened
// without following it, a link is refused with EOPNOTSUPP, and the change
// goes through the descriptor's /proc name, which reaches the opened file
// whatever is renamed meanwhile. Without /proc the name itself is used when
// it resolves from the current directory (EOPNOTSUPP otherwise). False with
// errno on failure.
bool reach_without_following(int dir_fd, const char *rel_name, unfollowed_file *file) {
  if (*rel_name == '\0')
    rel_name = ".";
  file->fd.reset(openat_above_stdio(dir_fd, rel_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file->fd)
    return false;
  struct stat st;
  if (fstat(file->fd.get(), &st) != 0)
    return false;
  if (S_ISLNK(st.st_mode)) {
    errno = EOPNOTSUPP;
    return false;
  }
  char probe[4032];
  if (proc_fd_name(probe, file->fd.get(), ".") != nullptr) {
    snprintf(file->proc_name, sizeof file->proc_name, "%s", proc_fd_link(file->fd.get()).text);
    file->name = file->proc_name;
  } else if (dir_fd == AT_FDCWD || *rel_name == '/') {
    file->name = rel_name;
  } else {
    errno = EOPNOTSUPP;
    return false;
  }
  return true;
}

// apply_permissions without its message: 0, or -1 with errno. By name,
// never through a link (see reach_without_following).
int apply_permissions_at_quietly(int dir_fd, const char *rel_name, mode_t mode) {
  unfollowed_file file;
  if (!reach_without_following(dir_fd, rel_name, &file))
    return -1;
  return set_permissions(file.name, -1, mode);
}

int apply_permissions_quietly(const char *name, int fd, mode_t mode) {
  if (fd >= 0)
    return set_permissions(name, fd, mode);
  return apply_permissions_at_quietly(AT_FDCWD, name, mode);
}

// The mode step of copy_permissions: by descriptor, or by name never
// through a link.
int copy_mode(const char *name, int fd, mode_t mode) {
  if (fd >= 0)
    return fchmod(fd, mode);
  unfollowed_file file;
  if (!reach_without_following(AT_FDCWD, name, &file))
    return -1;
  return chmod(file.name, mode);
}

// Restricts an existing destination to what both its old and its new mode
// allow its owner, so that nobody else gains access while the owner changes.
// True to go on; false after setting *outcome for set_dest_owner to return.
bool restrict_before_owner_change(const copy_options &options, const char *dest_name,
                                 int dest_dir_fd, const char *dest_rel_name, int dest_fd,
                                 const struct stat *source_status,
                                 const struct stat *dest_status, owner_outcome *outcome) {
  mode_t new_mode = options.keep_mode || options.moving ? source_status->st_mode
                                                           : options.forced_mode;
  mode_t restricted = dest_status->st_mode & new_mode & S_IRWXU;
  int result = dest_fd >= 0 ? apply_permissions_quietly(nullptr, dest_fd, restricted)
                            : apply_permissions_at_quietly(dest_dir_fd, dest_rel_name, restricted);
  if (result == 0)
    return true;
  if (!((errno == EPERM || errno == EINVAL) && !options.privileged_owner))
    report_error(0, errno, _("clearing permissions for %s"), quote_name(dest_name));
  *outcome = options.strict_keep ? owner_outcome::failed : owner_outcome::tolerated;
  return false;
}

int change_owner(int dest_dir_fd, const char *dest_rel_name, int dest_fd, uid_t uid, gid_t gid) {
  if (dest_fd >= 0)
    return fchown(dest_fd, uid, gid);
  return chown_at(dest_dir_fd, *dest_rel_name ? dest_rel_name : ".", uid, gid,
                  AT_SYMLINK_NOFOLLOW);
}

// libattr's error context: every error through report_error, names quoted in
// the shell-escape-always style. A message names at most two things, so two
// alternating slots keep both quoted names alive until it is printed.
struct xattr_error_context {
  error_context ctx;
  int next_slot;
  const char *call_name;   // the destination as the library was given it
  const char *shown_name;  // and as messages name it
};

[[gnu::format(printf, 2, 3)]]
void report_xattr_error(error_context *, const char *format, ...) {
  int error = errno;
  va_list args;
  va_start(args, format);
  report_error_va(0, error, format, args);
  va_end(args);
}

// Reports what is not just a missing feature of the file system.
[[gnu::format(printf, 2, 3)]]
void report_xattr_error_if_supported(error_context *, const char *format, ...) {
  int error = errno;
  if (error == EOPNOTSUPP || error == ENODATA)
    return;
  va_list args;
  va_start(args, format);
  report_error_va(0, error, format, args);
  va_end(args);
}

const char *quote_xattr_name(error_context *ctx, const char *name) {
  auto *context = reinterpret_cast<xattr_error_context *>(ctx);
  int slot = context->next_slot;
  context->next_slot ^= 1;
  if (context->call_name && strcmp(name, context->call_name) == 0)
    name = context->shown_name;
  return quote_name(slot, name);
}

int copy_permission_attributes_only(const char *name, error_context *ctx) {
  return attr_copy_action(name, ctx) == ATTR_ACTION_PERMISSIONS;
}

bool no_attribute_support(int error) {
  return error == EOPNOTSUPP || error == ENOSYS;
}

// The names of the destination's extended attributes, in newly allocated
// memory (*size bytes of NUL-terminated names), or null: with *size 0 when it
// has none or the file system keeps none, with *size -1 and errno on failure.
char *list_attributes(const char *name, int fd, bool by_descriptor, ssize_t *size) {
  for (;;) {
    *size = by_descriptor ? flistxattr(fd, nullptr, 0) : llistxattr(name, nullptr, 0);
    if (*size <= 0) {
      if (*size < 0 && no_attribute_support(errno))
        *size = 0;
      return nullptr;
    }
    char *names = static_cast<char *>(must_malloc(*size));
    ssize_t listed = by_descriptor ? flistxattr(fd, names, *size) : llistxattr(name, names, *size);
    if (listed >= 0) {
      *size = listed;
      return names;
    }
    free_keep_errno(names);
    if (errno != ERANGE) {  // ERANGE: the list grew in between
      *size = -1;
      return nullptr;
    }
  }
}

// Copying adds the source's permission attributes but would leave those
// that only the destination has (an existing destination's named ACL
// entries or default ACL), which grant rights the source does not: they are
// removed. 0, or -1 with errno.
int remove_permission_attributes_not_in(const char *source_name, int source_fd,
                                        const char *dest_name, int dest_fd, bool by_descriptor) {
  ssize_t size;
  char *names = list_attributes(dest_name, dest_fd, by_descriptor, &size);
  int result = size < 0 ? -1 : 0;
  for (ssize_t at = 0; names && at < size && result == 0; at += strlen(names + at) + 1) {
    const char *attr = names + at;
    if (attr_copy_action(attr, nullptr) != ATTR_ACTION_PERMISSIONS)
      continue;
    ssize_t in_source = by_descriptor ? fgetxattr(source_fd, attr, nullptr, 0)
                                      : lgetxattr(source_name, attr, nullptr, 0);
    if (in_source >= 0)
      continue;
    if (errno != ENODATA && !no_attribute_support(errno)) {
      result = -1;
      break;
    }
    int removed = by_descriptor ? fremovexattr(dest_fd, attr) : lremovexattr(dest_name, attr);
    if (removed != 0 && errno != ENODATA)
      result = -1;
  }
  free_keep_errno(names);
  return result;
}

// A name of rel_name (relative to dir_fd, "" standing for the directory
// itself) that resolves from the current directory, for the calls that take
// only a name and do not follow a final link by themselves (the attribute
// calls): "/proc/self/fd/DIR/REL", or rel_name itself when it already
// resolves so. The name may be longer than a buffer: it lives in *owned.
struct name_for_calls {
  char buf[4032];
  char *owned = nullptr;
  const char *name = nullptr;
  ~name_for_calls() { free(owned); }
};

bool reach_by_name(int dir_fd, const char *rel_name, name_for_calls *call) {
  if (*rel_name == '\0')
    rel_name = ".";
  if (dir_fd == AT_FDCWD || *rel_name == '/') {
    call->name = rel_name;
    return true;
  }
  char *name = proc_fd_name(call->buf, dir_fd, rel_name);
  if (!name) {
    errno = EOPNOTSUPP;
    return false;
  }
  if (name != call->buf)
    call->owned = name;
  call->name = name;
  return true;
}

// copy_permissions' steps after the mode: the permission attributes to the
// destination's call name (by descriptor when both are above 0). 0, or -1
// with errno.
int copy_permission_attributes(const char *source_name, int source_fd, const char *dest_call,
                               int dest_fd) {
  bool by_descriptor = source_fd > 0 && dest_fd > 0;
  int result = by_descriptor ? attr_copy_fd(source_name, source_fd, dest_call, dest_fd,
                                            copy_permission_attributes_only, nullptr)
                             : attr_copy_file(source_name, dest_call,
                                              copy_permission_attributes_only, nullptr);
  if (result == 0)
    result = remove_permission_attributes_not_in(source_name, source_fd, dest_call, dest_fd,
                                                 by_descriptor);
  return result;
}

int copy_all_but_selinux(const char *name, error_context *ctx) {
  if (strncmp(name, "security.selinux", 16) == 0)
    return 0;
  return attr_copy_check_permissions(name, ctx);
}

}

int set_dest_times(int fd, int dir_fd, const char *rel_name, const struct timespec times[2],
                   int flags) {
  int result;
  if (fd >= 0) {
    result = futimens(fd, times);
    if (result != 0 && errno == ENOSYS && rel_name)
      result = utimensat(dir_fd, rel_name, times, flags);
  } else if (rel_name) {
    result = utimensat(dir_fd, rel_name, times, flags);
  } else {
    errno = EBADF;
    return -1;
  }
  if (result == 1) {
    errno = EBADF;
    return -1;
  }
  return result;
}

bool ownership_failure_tolerated(const copy_options &options) {
  return (errno == EPERM || errno == EINVAL) && !options.privileged_chown;
}

owner_outcome set_dest_owner(const copy_options &options, const char *dest_name,
                             int dest_dir_fd, const char *dest_rel_name, int dest_fd,
                             const struct stat *source_status, bool new_dest,
                             const struct stat *dest_status) {
  owner_outcome outcome;
  if (!new_dest && (options.keep_mode || options.moving || options.use_forced_mode) &&
      !restrict_before_owner_change(options, dest_name, dest_dir_fd, dest_rel_name, dest_fd,
                                    source_status, dest_status, &outcome))
    return outcome;

  uid_t uid = source_status->st_uid;
  gid_t gid = source_status->st_gid;
  if (change_owner(dest_dir_fd, dest_rel_name, dest_fd, uid, gid) == 0)
    return owner_outcome::changed;
  if (errno == EPERM || errno == EINVAL) {
    // The group may still be one the user belongs to.
    int error = errno;
    change_owner(dest_dir_fd, dest_rel_name, dest_fd, static_cast<uid_t>(-1), gid);
    errno = error;
    if (!options.privileged_chown)
      return owner_outcome::tolerated;
  }
  report_error(0, errno, _("failed to preserve ownership for %s"), quote_name(dest_name));
  return options.strict_keep ? owner_outcome::failed : owner_outcome::tolerated;
}

bool copy_permissions(const char *source_name, int source_fd, const char *dest_name, int dest_fd,
                      mode_t mode) {
  int result = copy_mode(dest_name, dest_fd, mode);
  if (result == 0)
    result = copy_permission_attributes(source_name, source_fd, dest_name, dest_fd);
  if (result == -1)
    report_error(0, errno, _("preserving permissions for %s"), quote_for_message(dest_name));
  return result == 0;
}

bool copy_permissions_at(const char *source_name, int dest_dir_fd, const char *dest_rel_name,
                         const char *dest_name, mode_t mode) {
  unfollowed_file file;
  name_for_calls call;
  int result = reach_without_following(dest_dir_fd, dest_rel_name, &file) &&
                       reach_by_name(dest_dir_fd, dest_rel_name, &call)
                   ? chmod(file.name, mode)
                   : -1;
  if (result == 0)
    result = copy_permission_attributes(source_name, -1, call.name, -1);
  if (result == -1)
    report_error(0, errno, _("preserving permissions for %s"), quote_for_message(dest_name));
  return result == 0;
}

bool apply_permissions(const char *name, int fd, mode_t mode) {
  if (apply_permissions_quietly(name, fd, mode) == 0)
    return true;
  report_error(0, errno, _("setting permissions for %s"), quote_for_message(name));
  return false;
}

bool apply_permissions_at(int dir_fd, const char *rel_name, const char *name, mode_t mode) {
  if (apply_permissions_at_quietly(dir_fd, rel_name, mode) == 0)
    return true;
  report_error(0, errno, _("setting permissions for %s"), quote_for_message(name));
  return false;
}

namespace {

// copy_xattrs with the destination given to the library as dest_call and
// named in its messages as dest_name.
bool copy_xattrs_named(const char *source_name, int source_fd, const char *dest_call,
                       const char *dest_name, int dest_fd, const copy_options &options) {
  bool all_errors = !options.copy_contents || options.strict_keep_xattrs;
  bool some_errors = !all_errors && !options.quiet_unsupported;
  xattr_error_context context{
      {all_errors ? report_xattr_error : report_xattr_error_if_supported, quote_xattr_name,
       nullptr},
      0, dest_call, dest_name};
  error_context *ctx = all_errors || some_errors ? &context.ctx : nullptr;
  auto *filter =
      options.keep_context || options.target_context ? copy_all_but_selinux : nullptr;
  int result = source_fd != -1 && dest_fd != -1
                   ? attr_copy_fd(source_name, source_fd, dest_call, dest_fd, filter, ctx)
                   : attr_copy_file(source_name, dest_call, filter, ctx);
  return result == 0;
}

}

bool copy_xattrs(const char *source_name, int source_fd, const char *dest_name, int dest_fd,
                 const copy_options &options) {
  return copy_xattrs_named(source_name, source_fd, dest_name, dest_name, dest_fd, options);
}

bool copy_xattrs_at(const char *source_name, int dest_dir_fd, const char *dest_rel_name,
                    const char *dest_name, const copy_options &options) {
  name_for_calls call;
  if (!reach_by_name(dest_dir_fd, dest_rel_name, &call)) {
    // Reported as the library reports a destination without attribute
    // support, which only the report of all errors shows.
    if (!options.copy_contents || options.strict_keep_xattrs)
      report_error(0, errno, _("setting attributes for %s"), quote_name(dest_name));
    return false;
  }
  return copy_xattrs_named(source_name, -1, call.name, dest_name, -1, options);
}

bool prepare_creation_context(const char *source_name, const char *, mode_t, bool new_dest,
                              const copy_options &options) {
  if (options.keep_context) {
    if (options.copy_contents && !options.strict_keep_context)
      return true;
    report_error(0, EOPNOTSUPP, _("failed to get security context of %s"),
                 quote_name(source_name));
    return !options.strict_keep_context;
  }
  if (options.target_context && new_dest)
    errno = EOPNOTSUPP;
  return true;
}

bool label_dest_file(const char *dest_name, bool, const copy_options &options) {
  if (options.copy_contents && !options.strict_keep_context)
    return false;
  report_error(0, EOPNOTSUPP, _("failed to set the security context of %s"),
               quote_name(dest_name));
  return false;
}

void restore_creation_context() {
  errno = EOPNOTSUPP;
  report_error(1, errno, _("failed to restore the default file creation context"));
  __builtin_unreachable();
}

}
