// Whether removing a name would be allowed, asked before anything is
// removed: a staged copy replaces its destination only once the new file is
// complete, and a refusal must be reported as the removal would report it.
#pragma once

#include <sys/types.h>

namespace kestrel {

// Whether the directory of the destination dest_rel (relative to dir_fd;
// its directory part, directory_part.h) lets this process remove a name in
// it whose owner is owner: the checks of access and of the sticky bit that
// removing it would meet (privileged: the process may remove other users'
// files from sticky directories). 0, or -1 with the errno removing it would
// have met. Prints nothing.
int removal_permitted(int dir_fd, const char *dest_rel, uid_t owner, bool privileged);

}
