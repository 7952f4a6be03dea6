// The target of a symbolic link, however long, as a string.
#pragma once

#include <stddef.h>

namespace kestrel {

// The contents of the symbolic link name (relative to dir for the _at form,
// or AT_FDCWD), read with a buffer that starts at size_hint + 1 bytes (the
// link's st_size is a good hint; 0 for none) and doubles until the whole
// target fits. Returns a newly allocated NUL-terminated string that the
// caller releases with free(), or null with errno: readlink's errno (EINVAL
// when name is not a symbolic link) or ENOMEM. Prints nothing.
char *read_link_target(const char *name, size_t size_hint);
char *read_link_target_at(int dir, const char *name, size_t size_hint);

}
