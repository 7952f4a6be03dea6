/*
 * Picks the name to report from argv[0] and shares it with the C library; the stored pointers
 * point into argv0, which must outlive them.
 */
#include "lib/program_name.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace kestrel {

const char *command_name;

void set_command_name(const char *argv0) {
  if (!argv0) {
    // Written directly: nothing else of the frame can be trusted yet.
    fwrite("A NULL argv[0] was passed through an exec system call.\n", 1, 55, stderr);
    abort();
  }

  const char *name = argv0;
  const char *slash = strrchr(argv0, '/');
  // The length test keeps slash - 6 inside the string; "src/.libs/lt-cp" becomes "cp", while
  // "/usr/bin/cp" stays whole.
  if (slash && slash - argv0 + 1 >= 7 && memcmp(slash - 6, "/.libs/", 7) == 0) {
    name = slash + 1;
    if (strncmp(name, "lt-", 3) == 0) {
      name += 3;
      program_invocation_short_name = const_cast<char *>(name);
    }
  }

  command_name = name;
  program_invocation_name = const_cast<char *>(name);
}

}
