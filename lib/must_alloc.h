// Allocation that never returns null for a real request: running out of
// memory ends the process with "memory exhausted" and failure_status.
#pragma once

#include <stddef.h>

namespace kestrel {

// Reports "memory exhausted" with failure_status; never returns.
[[noreturn]] void die_memory_exhausted();

void *must_malloc(size_t n);

// calloc(count, size); null is fatal.
void *must_calloc(size_t count, size_t size);
// count zero-filled bytes.
void *must_calloc(size_t count);

// realloc(p, n). Returns null (without dying) only when p was non-null and n
// is 0: the block was released.
void *must_realloc(void *p, size_t n);
// realloc(p, n) asking for at least one byte; never returns null.
void *must_realloc_nonnull(void *p, size_t n);

// reallocarray(p, count, size) with its overflow check. Returns null only when
// p was non-null and count or size is 0.
void *must_reallocarray(void *p, size_t count, size_t size);
// A fresh array of count elements of size bytes.
void *must_allocarray(size_t count, size_t size);
// As above, asking for one element of one byte when count or size is 0;
// never return null.
void *must_reallocarray_nonnull(void *p, size_t count, size_t size);
void *must_allocarray_nonnull(size_t count, size_t size);

// A copy of the n bytes at p.
void *must_memdup(const void *p, size_t n);
// A copy of the n bytes at p followed by a zero byte (n + 1 bytes in all).
char *must_memdup_terminated(const void *p, size_t n);
char *must_strdup(const char *s);

// Grows an array of elem_size-byte elements whose allocated element count is
// *count: by half again, by at least min_increment, never beyond max_count
// when that is not negative, and to at least 128 bytes. A null array is newly
// allocated, sized from *count as if an array of that many were grown. Stores
// the new count and returns the (moved) array.
void *grow_array(void *array, ptrdiff_t *count, ptrdiff_t min_increment,
                 ptrdiff_t max_count, ptrdiff_t elem_size);

// free() that leaves errno as it was, so the first cause of a failure is the
// one reported after clean-up.
void free_keep_errno(void *p);

}
