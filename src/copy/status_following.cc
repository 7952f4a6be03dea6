#include "src/copy/status_following.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "src/copy/status_following_testing.h"

namespace kestrel {

namespace {

enum alias_state { alias_undecided, alias_on, alias_off };

// Process-wide: whether /dev/stdin and the like name this process's own
// descriptors is a fact about the system, decided once; alias_probe is the
// test seam of status_following_testing.h.
constinit alias_state descriptor_alias = alias_undecided;
constinit dev_t alias_device = 0;
constinit const char *alias_probe = "/dev/stdin";

// Where descriptor aliases are devices, "/dev/stdin" is one of them: a
// character device of minor number 0 that is not itself the file open on
// descriptor 0. Where it is a link to the open file (as through /proc), it
// may still resolve to a character device of minor 0, such as the first
// pseudo-terminal; taking every device of that major number for an alias
// would then replace, say, /dev/pts/5 by whatever descriptor 5 is. Hence
// the comparison with descriptor 0 itself.
void decide_descriptor_alias() {
  struct stat probe;
  descriptor_alias = alias_off;
  if (stat(alias_probe, &probe) != 0 || !S_ISCHR(probe.st_mode) || minor(probe.st_rdev) != 0)
    return;
  struct stat input;
  if (fstat(0, &input) == 0 && input.st_dev == probe.st_dev && input.st_ino == probe.st_ino)
    return;
  alias_device = probe.st_rdev;
  descriptor_alias = alias_on;
}

}

int status_following(int dir, const char *name, struct stat *st, int flags) {
  if (fstatat(dir, name, st, flags) != 0)
    return -1;
  if (flags != 0 || !S_ISCHR(st->st_mode))
    return 0;
  if (descriptor_alias == alias_undecided)
    decide_descriptor_alias();
  if (descriptor_alias == alias_on && major(st->st_rdev) == major(alias_device))
    return fstat(static_cast<int>(minor(st->st_rdev)), st);
  return 0;
}

namespace testing {

void set_descriptor_alias_probe(const char *name) {
  alias_probe = name ? name : "/dev/stdin";
  descriptor_alias = alias_undecided;
}

}

}
