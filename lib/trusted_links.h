// The symbolic links a privileged process follows while it makes directories
// and gives them an owner and mode. As root, a link that another user owns
// may have been planted in a directory that user can write, to point root's
// new directories and owner and mode changes at a directory outside the tree
// being worked on. Such a link is never followed: only links owned by root
// (the effective user) are, like a distribution's "lib64 -> lib". A refused
// link fails with EACCES, the error the kernel itself gives when its
// fs.protected_symlinks setting refuses to follow a link. Unprivileged
// processes follow links as they always have.
#pragma once

namespace kestrel {

// Whether links need their owner checked before they are followed: the
// effective user is root. A system call: callers ask once per name they work
// on, not once per component, or only once a link has been met.
bool links_need_owner_check();

// openat(dir, name, flags) of a directory (flags include O_DIRECTORY), whose
// descriptor is never 0, 1 or 2, except that when name itself (its last
// component) is a symbolic link and links need their owner checked, the link
// is followed only when root owns it, and so is every link met along its
// target. The target is read through a descriptor of the link that was
// checked and walked one component at a time without letting the system
// follow any link, so a link swapped in meanwhile is never followed. Other
// components of name are looked up as by openat. When name is no link this
// costs the one open; trailing slashes are ignored. -1 with errno: EACCES for
// a refused link, ELOOP after more than 40 links.
int open_dir_trusting_links(int dir, const char *name, int flags);

// An O_PATH descriptor of the directory path (relative to dir), with every
// component of path, not only the last, followed under the rule above when
// links need their owner checked; otherwise openat(dir, path, O_PATH |
// O_DIRECTORY). For a directory this run has just made, which another user
// may have replaced by a link since. -1 with errno as above.
int open_dir_path_trusting_links(int dir, const char *path);

}
