// Owner and mode changes relative to a directory descriptor that do not
// follow a final symbolic link when asked not to, with fallbacks for
// descriptors opened with O_PATH and systems without /proc.
#pragma once

#include <sys/types.h>

namespace kestrel {

// chown (lchown with AT_SYMLINK_NOFOLLOW) of name relative to dir. Other flags
// fail with EINVAL. 0, or -1 with errno.
int chown_at(int dir, const char *name, uid_t owner, gid_t group, int flags);

// chmod of name relative to dir; with AT_SYMLINK_NOFOLLOW a symbolic link is
// refused with EOPNOTSUPP instead of being followed: in one call where the
// kernel has fchmodat2, otherwise the name is opened without following it,
// the descriptor decides whether it is a link, and the mode is changed
// through the descriptor, so a link swapped in meanwhile is never followed. Only without /proc is the mode changed by name after a
// check, which a concurrent rename can beat. 0, or -1 with errno.
int chmod_at(int dir, const char *name, mode_t mode, int flags);

// "/proc/self/fd/DIR/NAME" in buf (4032 bytes) or, when longer, in newly
// allocated memory; null when /proc is unusable or memory runs out.
char *proc_fd_name(char *buf, int dir, const char *name);

}

// chmod() that never follows a symbolic link as the last component (fails
// with EOPNOTSUPP on a link). Exported under the system's name so that it
// takes precedence over the system library's.
extern "C" int lchmod(const char *name, mode_t mode) noexcept;
