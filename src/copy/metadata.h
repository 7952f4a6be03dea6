// Giving a destination the source's metadata: timestamps, owner and group,
// extended attributes, permissions with access control lists, or a fixed
// mode; and the security-context steps, which in this build behave as
// unsupported (EOPNOTSUPP).
//
// Regular files get these on their open descriptor, in the order times,
// owner, extended attributes, permissions; other kinds get them by name.
// Names passed as "name" arguments (not dest_name-for-messages ones) are used
// in system calls and resolve against the current directory.
//
// Return convention: set_dest_times is silent and returns 0, or -1 with
// errno, for its caller to report, and ownership_failure_tolerated is a
// question; every other function prints its own diagnostic and returns
// false after printing, except set_dest_owner, whose three outcomes are
// named by owner_outcome. copy_xattrs prints only the errors the options
// ask to be reported; the security-context steps, which cannot succeed in
// this build, say when their result is silent or comes with a warning.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "src/copy/copy_options.h"

namespace kestrel {

// Sets the access and modification times (times[0], times[1]) of the
// destination: futimens on fd when fd >= 0, falling back to
// utimensat(dir_fd, rel_name, times, flags) when that fails with ENOSYS and
// rel_name is not null; with fd < 0, utimensat by name; with neither, EBADF.
// Returns 0, or -1 with errno; prints nothing (the caller reports
// "preserving times for %s").
int set_dest_times(int fd, int dir_fd, const char *rel_name, const struct timespec times[2],
                   int flags);

// Gives the destination the source's owner and group: fchown(dest_fd) when
// dest_fd >= 0, else the owner change relative to dest_dir_fd without
// following a final symbolic link. When the destination existed before
// (!new_dest) and keep_mode, moving or use_forced_mode is set, its
// permissions are first restricted to dest_status's mode AND the new mode AND
// 0700 (by name: never through a symbolic link now at dest_rel_name, which
// fails with EOPNOTSUPP). On EPERM or EINVAL the group alone is tried.
// dest_status is read only when !new_dest. An unprivileged failure (EPERM or
// EINVAL without privileged_owner for the restriction, without
// privileged_chown for the owner change) is silent.
// Messages, dest_name quoted in the shell-escape-always style, with the
// system error: "clearing permissions for %s", "failed to preserve
// ownership for %s".
enum class owner_outcome {
  changed,
  // Not changed, and that is tolerated: the caller then drops the set-ID
  // and sticky bits from the source mode it applies.
  tolerated,
  failed,  // the entry must fail (only with strict_keep)
};
owner_outcome set_dest_owner(const copy_options &options, const char *dest_name,
                             int dest_dir_fd, const char *dest_rel_name, int dest_fd,
                             const struct stat *source_status, bool new_dest,
                             const struct stat *dest_status);

// Whether the owner change that just failed (errno) is tolerated: errno is
// EPERM or EINVAL and privileged_chown is false.
bool ownership_failure_tolerated(const copy_options &options);

// Copies permission bits (mode) and the access and default ACLs: fchmod of
// dest_fd (chmod of dest_name when dest_fd is -1), then the permission-
// carrying extended attributes from the source, by descriptor when both are
// above 0, else by name; such attributes that only the destination had are
// removed, so it ends with exactly the source's ACLs. By name, a symbolic
// link at dest_name is never followed (EOPNOTSUPP). Returns false after
// printing "preserving permissions for %s" (dest_name in the "locale" style,
// system error).
bool copy_permissions(const char *source_name, int source_fd, const char *dest_name, int dest_fd,
                     mode_t mode);

// copy_permissions by name for the destination dest_rel_name relative to
// dest_dir_fd ("" standing for the directory itself; a symbolic link there
// is never followed, EOPNOTSUPP), the source by name; dest_name is the
// destination as messages name it. Returns false after printing
// "preserving permissions for %s" (dest_name in the "locale" style, system
// error).
bool copy_permissions_at(const char *source_name, int dest_dir_fd, const char *dest_rel_name,
                        const char *dest_name, mode_t mode);

// Sets name's (fd's when fd >= 0; an ordinary descriptor, not O_PATH)
// permissions to mode so that no extended ACL entries remain: set-ID and
// sticky bits are applied first with chmod, then an ACL built from mode is
// set, with chmod as the fallback where ACLs are unsupported. mode carries no
// file-type bits, so a directory's default ACL stays. By name, a symbolic
// link at name is never followed (EOPNOTSUPP). Returns false after
// printing "setting permissions for %s" (name in the "locale" style, system
// error).
bool apply_permissions(const char *name, int fd, mode_t mode);

// apply_permissions by name for rel_name relative to dir_fd ("" standing for
// the directory itself; a symbolic link there is never followed,
// EOPNOTSUPP); name is the file as the message names it. Returns false
// after printing "setting permissions for %s" (name in the "locale" style,
// system error).
bool apply_permissions_at(int dir_fd, const char *rel_name, const char *name, mode_t mode);

// Copies extended attributes from source to destination (by descriptor when
// both are not -1, else by name), excluding "security.selinux*" when
// keep_context or target_context is set. Returns true on success; false
// after printing whatever errors the options ask to be reported (through
// report_error, names shell-escape-always quoted).
bool copy_xattrs(const char *source_name, int source_fd, const char *dest_name, int dest_fd,
                 const copy_options &options);

// copy_xattrs by name for the destination dest_rel_name relative to
// dest_dir_fd ("" standing for the directory itself), the source by name;
// the messages name the destination dest_name. Where the destination cannot
// be reached by name from here (no /proc), it fails as the library does for
// an unsupported destination: "setting attributes for %s" (dest_name,
// EOPNOTSUPP), printed only when all errors are reported.
bool copy_xattrs_at(const char *source_name, int dest_dir_fd, const char *dest_rel_name,
                    const char *dest_name, const copy_options &options);

// Prepares the security context for creating dest_name. Without a labelling
// library: with keep_context, true silently when copy_contents is set and
// strict_keep_context is not, else prints "failed to get security context
// of %s" (source_name, EOPNOTSUPP) and returns !strict_keep_context; else
// with target_context and new_dest, sets errno to EOPNOTSUPP and returns
// true; else true.
bool prepare_creation_context(const char *source_name, const char *dest_name, mode_t mode,
                              bool new_dest, const copy_options &options);

// Labels dest_name. Without a labelling library it always returns false:
// silently when copy_contents is set and strict_keep_context is not, else
// after printing "failed to set the security context of %s" (dest_name,
// EOPNOTSUPP). The caller fails the entry only with strict_keep_context.
bool label_dest_file(const char *dest_name, bool new_dest, const copy_options &options);

// Restores the default creation context; cannot, so it ends the program with
// status 1: "failed to restore the default file creation context" with the
// EOPNOTSUPP text.
[[noreturn]] void restore_creation_context();

}
