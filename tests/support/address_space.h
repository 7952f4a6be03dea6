// The size of the calling process's address space, for tests that limit it
// (RLIMIT_AS) to a little above what is already in use.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstddef>

namespace kestrel::testing {

// In bytes, read from /proc/self/statm; 0 when it cannot be read.
inline size_t address_space_size() {
  unsigned long pages = 0;
  if (FILE *f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%lu", &pages) != 1)
      pages = 0;
    fclose(f);
  }
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}
