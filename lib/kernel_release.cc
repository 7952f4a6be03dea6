#include "lib/kernel_release.h"

#include <sys/utsname.h>

namespace kestrel {

namespace {

// Process-wide: the kernel does not change while the program runs.
constinit utsname system_name{};
constinit int asked = 0;  // 0: not yet, 1: known, -1: uname failed

// Reads the decimal number at *text, moving past it; false when no digit is
// there or the number would not fit.
bool read_number(const char *&text, unsigned *value) {
  if (*text < '0' || *text > '9')
    return false;
  unsigned n = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    if (n > 100000)
      return false;
    n = n * 10 + static_cast<unsigned>(*text - '0');
  }
  *value = n;
  return true;
}

}

const char *kernel_release() {
  if (asked == 0)
    asked = uname(&system_name) == 0 ? 1 : -1;
  return asked > 0 ? system_name.release : nullptr;
}

bool release_at_least(const char *release, unsigned major, unsigned minor) {
  unsigned have_major, have_minor;
  if (!release || !read_number(release, &have_major) || *release++ != '.' ||
      !read_number(release, &have_minor))
    return false;
  return have_major != major ? have_major > major : have_minor >= minor;
}

}
