// The directory part of a name, opened: the directory that holds the name's
// final component (final_component.h), reached from a directory descriptor.
// One meaning of a trailing slash throughout: it belongs to the final
// component, so "a/b/" names b in a, and its directory part is "a/".
#pragma once

#include <stddef.h>

#include "lib/final_component.h"
#include "lib/unique_fd.h"

namespace kestrel {

// Length of name's directory part: the bytes before final_component(name)
// ("a/" of "a/b" and of "a/b/", "/" of "/b", "a//" of "a//b", none of "b").
// The slash stays, so that "/" is the directory part of "/b".
inline size_t directory_part_length(const char *name) {
  return static_cast<size_t>(final_component(name) - name);
}

// The directory part of name relative to dir, opened with flags (which
// include O_DIRECTORY), or "." of dir when name has none: always a new
// descriptor. check_links as for open_dir_checking_links (trusted_links.h):
// as root through no link that it refuses; without the check a plain
// openat. A short part is copied on the stack, so that the common case
// allocates nothing. -1 with errno.
int open_directory_part(bool check_links, int dir, const char *name, int flags);

// The directory that holds name's final component: dir itself when name
// has no directory part (nothing is opened and *held is left alone), else
// its directory part opened O_PATH into *held, as open_directory_part opens
// it. -1 with errno.
int directory_holding(bool check_links, int dir, const char *name, unique_fd *held);

}
