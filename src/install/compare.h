// install -C: whether an existing destination already is what installing
// would produce.
#pragma once

#include "lib/unique_fd.h"

namespace kestrel {

// True when the destination (rel_name relative to dir_fd) must be written:
// it differs from source in type, owner, group, mode or contents, or any
// system call on the way failed. Prints nothing and changes nothing. When
// false and identical is not null, *identical holds the destination open
// (read-only): the very file whose type, owner, group and mode were
// examined.
bool destination_differs(const char *source, int dir_fd, const char *rel_name,
                         unique_fd *identical);

}
