// Hooks into the hash table for tests.
#pragma once

#include <stddef.h>

namespace kestrel {

// The allocator behind every allocation the tables make (calloc), with
// calloc's contract: zero-filled memory, or null. Tests point it at a
// failing allocator to exercise the out-of-memory paths.
extern void *(*htable_allocator)(size_t count, size_t size);

}
