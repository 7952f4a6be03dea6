#include "lib/must_alloc.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lib/gettext.h"
#include "lib/report_error.h"

namespace kestrel {

void die_memory_exhausted() {
  report_error(failure_status, 0, "%s", _("memory exhausted"));
  // report_error returns only when failure_status is 0.
  abort();
}

void *must_malloc(size_t n) {
  void *p = malloc(n);
  if (!p && n != 0)
    die_memory_exhausted();
  return p;
}

void *must_calloc(size_t count, size_t size) {
  void *p = calloc(count, size);
  if (!p && count != 0 && size != 0)
    die_memory_exhausted();
  return p;
}

void *must_calloc(size_t count) { return must_calloc(count, 1); }

void *must_realloc(void *p, size_t n) {
  void *r = realloc(p, n);
  if (!r && !(p && n == 0))
    die_memory_exhausted();
  return r;
}

void *must_realloc_nonnull(void *p, size_t n) {
  void *r = realloc(p, n ? n : 1);
  if (!r)
    die_memory_exhausted();
  return r;
}

void *must_reallocarray(void *p, size_t count, size_t size) {
  void *r = reallocarray(p, count, size);
  if (!r && !(p && (count == 0 || size == 0)))
    die_memory_exhausted();
  return r;
}

// A fresh array is malloc's with reallocarray's overflow check, so that a run
// that only allocates calls no more of the library's functions than malloc.
void *must_allocarray(size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes))
    die_memory_exhausted();
  return must_malloc(bytes);
}

void *must_reallocarray_nonnull(void *p, size_t count, size_t size) {
  if (count == 0 || size == 0)
    count = size = 1;
  void *r = reallocarray(p, count, size);
  if (!r)
    die_memory_exhausted();
  return r;
}

void *must_allocarray_nonnull(size_t count, size_t size) {
  bool empty = count == 0 || size == 0;
  return must_allocarray(empty ? 1 : count, empty ? 1 : size);
}

void *must_memdup(const void *p, size_t n) {
  return memcpy(must_malloc(n), p, n);
}

char *must_memdup_terminated(const void *p, size_t n) {
  char *r = static_cast<char *>(must_malloc(n + 1));
  memcpy(r, p, n);
  r[n] = '\0';
  return r;
}

char *must_strdup(const char *s) {
  return static_cast<char *>(must_memdup(s, strlen(s) + 1));
}

void *grow_array(void *array, ptrdiff_t *count, ptrdiff_t min_increment,
                 ptrdiff_t max_count, ptrdiff_t elem_size) {
  // A null array is sized from *count all the same, so that a caller may
  // discard an array's contents and grow it afresh.
  ptrdiff_t old = *count;

  ptrdiff_t n;
  if (__builtin_add_overflow(old, old / 2, &n))
    n = PTRDIFF_MAX;
  if (max_count >= 0 && n > max_count)
    n = max_count;

  ptrdiff_t bytes;
  if (__builtin_mul_overflow(n, elem_size, &bytes)) {
    n = PTRDIFF_MAX / elem_size;
    bytes = n * elem_size;
  }
  // A first allocation holds at least 128 bytes.
  if (bytes < 128) {
    n = 128 / elem_size;
    bytes = n * elem_size;
  }

  if (!array)
    *count = 0;
  if (n - old < min_increment) {
    if (__builtin_add_overflow(old, min_increment, &n) ||
        (max_count >= 0 && n > max_count) ||
        __builtin_mul_overflow(n, elem_size, &bytes))
      die_memory_exhausted();
  }

  void *r = realloc(array, bytes);
  if (!r && !(array && bytes == 0))
    die_memory_exhausted();
  *count = n;
  return r;
}

void free_keep_errno(void *p) {
  int saved = errno;
  free(p);
  errno = saved;
}

}
