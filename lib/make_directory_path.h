// Creating a directory, optionally with its missing ancestors, and giving it
// an owner, a group and permission bits without ever exposing it on the way.
#pragma once

#include <sys/types.h>

#include "lib/parent_dir_cache.h"
#include "lib/savewd.h"

namespace kestrel {

// Called with the full name and the caller's data right after the directory
// itself has been created.
using announce_fn = void (*)(const char *name, void *data);

// Called with the full name, a name that reaches the directory from the
// working directory of that moment, and the caller's data, once the
// directory is in place with its owner and mode.
using placed_fn = void (*)(const char *name, const char *reach, void *data);

// Creates the directory name (writable: it is cut temporarily while
// ancestors are made) under the saved working directory wd. With make_ancestor
// the missing ancestors are made through it and entered (make_ancestor_dirs);
// without it the whole name is created directly. The directory gets owner and
// group (each (uid_t) -1 / (gid_t) -1 for no change) and the bits of mode that
// are in mode_bits; other bits stay as they are. When the owner or group
// changes the directory is created without group and other permissions, and
// when set-user-ID, set-group-ID or sticky bits are involved without group and
// other write, until its final owner and mode are set through a descriptor of
// it. An existing directory is left completely alone with preserve_existing,
// otherwise given the owner and mode as well. As root, neither the directory
// nor an ancestor is reached through a symbolic link that trusted_links.h
// refuses: the name fails with EACCES and nothing is made or changed
// through the link. Without make_ancestor the system looks the ancestors up.
//
// True on success; false after a diagnostic ("cannot create directory %s",
// "cannot stat %s", "cannot change permissions of %s" or "cannot change owner
// and permissions of %s") has been printed. True also in a parent whose child
// process took over the work.
// placed, when not null, is called on success in the process that did the
// work (see placed_fn).
//
// siblings, when not null (and with make_ancestor), keeps the parent of the
// names of one run open between calls (parent_dir_cache.h): a name whose
// parent is the one of the name before and still leads there is made in it
// with one mkdirat, without the walk; placed is then given the whole name as
// the reach. The outcome, messages and order of callbacks are the walk's.
// When mkdirat fails the walk does all the work, as if it had not been
// tried. For a sibling made with the same creation mode in the same parent,
// whose permission bits are unchanged, mkdir's result is taken to be what it
// was for the sibling before: then, with the owner kept, a fix-up that was
// not needed there is not looked for again. Callers keep the umask as it is
// for the whole run.
bool make_directory_path(char *name, savewd *wd, make_ancestor_fn make_ancestor, void *data,
                         mode_t mode, announce_fn announce, mode_t mode_bits, uid_t owner,
                         gid_t group, bool preserve_existing, placed_fn placed = nullptr,
                         parent_dir_cache *siblings = nullptr);

// Gives the directory open as fd (or named name when fd is -1) the owner,
// group and the bits of mode within mode_bits, keeping its other bits.
// creation_mode is the mode the directory was just created with, or
// (mode_t) -1 when this call did not create it; then a symbolic link named
// name may be followed (as root only one that trusted_links.h trusts),
// otherwise it is not. fd is always closed. 0, or -1 with errno (ENOTDIR
// when it is not a directory, EACCES for a refused link).
int set_dir_owner_mode(int fd, const char *name, mode_t creation_mode, uid_t owner, gid_t group,
                       mode_t mode, mode_t mode_bits);

}
