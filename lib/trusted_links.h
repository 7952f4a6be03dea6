// The symbolic links a privileged process follows while it resolves the
// names of directories it makes, gives an owner and mode, or puts files in.
// As root, a link can lead root's work to a directory outside the tree being
// worked on in two ways: another user planted it, or another user who can
// write the directory that holds root's own link renamed that link to the
// name being worked on. So, when the effective user is root, a link is
// followed only when
//   - it is owned by root (the effective user), and
//   - the directory holding it is owned by root and no one else can write
//     it: no write permission for group and others, or the sticky bit, which
//     keeps others from renaming or removing what root owns there,
// and this holds for every component of a name, not only the last, and for
// every link met along a followed link's target. A distribution's
// "/usr/lib64 -> lib" passes; a link in a user's staging directory does not,
// whoever made it. A refused link fails with EACCES, the error the kernel
// itself gives when its fs.protected_symlinks setting refuses to follow a
// link. Unprivileged processes follow links as they always have.
#pragma once

#include <stddef.h>

namespace kestrel {

// Whether links need their owner checked before they are followed: the
// effective user is root. A system call: callers ask once per name they work
// on, not once per component, or only once a link has been met.
bool links_need_owner_check();

// openat(dir, name, flags) of a directory (flags include O_DIRECTORY), whose
// descriptor is never 0, 1 or 2, except that when links need their owner
// checked every link on the way, in any component, is followed only under
// the rule above. Each target is read through a descriptor of the link that
// was checked and walked one component at a time without letting the system
// follow any link, so a link swapped in meanwhile is never followed. A name
// with no link on the way costs the one open (openat2 refusing every link),
// for root and others alike; only a name that holds a link is walked, with
// an fstat of each component and of the directory holding a link. -1 with
// errno: EACCES for a refused link, ELOOP after more than 40 links.
int open_dir_trusting_links(int dir, const char *name, int flags);

// The same for a caller that already knows whether links need their owner
// checked (check_links, as links_need_owner_check says): without the check
// it is a plain openat, with no system call added.
int open_dir_checking_links(bool check_links, int dir, const char *name, int flags);

// An O_PATH descriptor of the directory path (relative to dir), by
// open_dir_trusting_links. -1 with errno as above.
int open_dir_path_trusting_links(int dir, const char *path);

}
