// install -C: whether an existing destination already is what installing
// would produce.
#pragma once

#include "lib/unique_fd.h"
#include "src/install/install_settings.h"
#include "src/install/target_listing.h"

namespace kestrel {

// True when the destination (rel_name relative to dir_fd) must be written:
// it differs from source in type or contents, or from the owner, group and
// mode that settings ask for, or any system call on the way failed. Prints
// nothing and changes nothing. When false and identical is not null,
// *identical holds the destination open (read-only): the very file whose
// type, owner, group and mode were examined. listed is what listings said:
// of rel_name in its directory (listed.dest), absent meaning there is
// nothing to compare with, and a regular file being opened (without
// following a link, without waiting) and examined through its descriptor
// rather than looked at by name first; of the source in its directory
// (listed.source), a regular file there being opened and examined the same
// way.
bool destination_differs(const char *source, int dir_fd, const char *rel_name,
                         const install_settings &settings, unique_fd *identical,
                         listed_kinds listed = {});

}
