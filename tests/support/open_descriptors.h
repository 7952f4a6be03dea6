// Counting the descriptors a process has open, for tests that check that a
// function leaves none behind.
#pragma once

#include <dirent.h>

namespace kestrel::testing {

// The descriptors open in the calling process, read from /proc/self/fd, not
// counting the one that reads the list (nor "." and ".."), so that a count
// before a call and one after it are equal when the call closed all it
// opened; -1 with errno when the list cannot be read.
inline int open_descriptor_count() {
  DIR *d = opendir("/proc/self/fd");
  if (!d)
    return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      n++;
  closedir(d);
  return n - 1;
}

}
