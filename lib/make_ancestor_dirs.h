// Creating and entering the ancestors of a name one component at a time.
#pragma once

#include <stddef.h>

#include "lib/savewd.h"

namespace kestrel {

// Creates (through make) and enters each ancestor of name in turn, under the
// saved working directory wd: every component that is followed by a slash and
// more. "." components are skipped, ".." ones entered without being created.
// Once a component has been created, the later ones are entered without
// following symbolic links (until a ".."); before that, as root, only links
// that trusted_links.h trusts are followed, and a refused one fails
// with EACCES before anything is made through it. name is cut temporarily while make
// runs and left cut after the failing ancestor on failure.
//
// Returns the offset in name of the last component, which the caller creates
// relative to the working directory now in force (0 when there are no
// ancestors); -1 with errno on failure; -2 when a child process took over the
// work (see savewd_chdir). When make failed and the ancestor cannot be entered
// because it does not exist, errno is make's.
ptrdiff_t make_ancestor_dirs(char *name, savewd *wd, make_ancestor_fn make, void *data);

}
