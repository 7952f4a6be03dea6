// The /proc name of an open descriptor.
#pragma once

#include <stdio.h>

namespace kestrel {

// "/proc/self/fd/N" for descriptor N: the kernel resolves it to the open file
// itself, whatever has happened to its names since it was opened.
struct proc_fd_link {
  char text[sizeof "/proc/self/fd/" + 11];  // the widest int and the terminator
  explicit proc_fd_link(int fd) { snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

}
