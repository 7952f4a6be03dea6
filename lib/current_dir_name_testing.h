// Hooks into current_dir_name for tests: the walk without getcwd, and the
// size of the first area the /proc links are read into.
#pragma once

#include <stddef.h>

namespace kestrel {

// As current_dir_name, without asking getcwd first: the name is always
// built from the directory entries (and, where it helps, the /proc links of
// the parents' descriptors).
char *current_dir_name_by_walking(char *buffer, size_t size);

// Bytes of the first area a parent's /proc link is read into (4096); a link
// that fills it is read again into a larger one. Tests make it small.
extern size_t current_dir_name_link_area;

}
