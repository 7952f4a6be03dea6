#include "lib/current_umask.h"

#include <sys/stat.h>

namespace kestrel {

// Process-wide, as the umask itself is. -1: not read yet.
constinit static int umask_cache = -1;

mode_t current_umask() {
  if (umask_cache < 0) {
    mode_t old = umask(0);
    umask(old);
    umask_cache = static_cast<int>(old);
  }
  return static_cast<mode_t>(umask_cache);
}

}
