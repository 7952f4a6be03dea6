#include "lib/read_link_target.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <limits.h>
#include <unistd.h>

#include "lib/must_alloc.h"
#include "lib/read_link_target_testing.h"

namespace kestrel {

ssize_t readlinkat_call(int dir, const char *name, char *buffer, size_t size) {
  return readlinkat(dir, name, buffer, size);
}

constinit readlinkat_fn read_link_target_readlinkat = readlinkat_call;

namespace {

// Targets up to this long are read into the first buffer in one go; a
// larger hint is not trusted (the link may have changed since it was
// examined) and the buffer doubles instead.
constexpr size_t first_buffer_max = 1025;
constexpr size_t stack_buffer_size = 128;
// Doubling a buffer larger than this would pass the largest size readlink
// can report.
constexpr size_t doubling_max = static_cast<size_t>(SSIZE_MAX) / 2;

char *fail_with(int error) {
  errno = error;
  return nullptr;
}

}

char *read_link_target_at(int dir, const char *name, size_t size_hint) {
  char stack_buffer[stack_buffer_size];
  char *heap = nullptr;
  char *buffer = stack_buffer;
  size_t size = stack_buffer_size;
  if (size_hint != 0) {
    size = size_hint < first_buffer_max ? size_hint + 1 : first_buffer_max;
    heap = static_cast<char *>(malloc(size));
    if (!heap)
      return fail_with(ENOMEM);
    buffer = heap;
  }

  for (;;) {
    ssize_t length = read_link_target_readlinkat(dir, name, buffer, size);
    if (length < 0) {
      free_keep_errno(heap);
      return nullptr;
    }
    size_t n = static_cast<size_t>(length);
    if (n < size) {
      buffer[n] = '\0';
      if (!heap) {
        char *copy = static_cast<char *>(malloc(n + 1));
        if (!copy)
          return fail_with(ENOMEM);
        return static_cast<char *>(memcpy(copy, buffer, n + 1));
      }
      // Shrinking cannot fail for want of memory in any useful sense; keep
      // the larger block when it does.
      char *shrunk = static_cast<char *>(realloc(heap, n + 1));
      return shrunk ? shrunk : heap;
    }

    // The target may be longer than the buffer: read it again with more room.
    free(heap);
    heap = nullptr;
    if (size == static_cast<size_t>(SSIZE_MAX))
      return fail_with(ENOMEM);
    size = size <= doubling_max ? 2 * size : static_cast<size_t>(SSIZE_MAX);
    heap = static_cast<char *>(malloc(size));
    if (!heap)
      return fail_with(ENOMEM);
    buffer = heap;
  }
}

char *read_link_target(const char *name, size_t size_hint) {
  return read_link_target_at(AT_FDCWD, name, size_hint);
}

}
