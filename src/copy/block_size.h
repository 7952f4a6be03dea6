// Sizes of the copy buffer, chosen from the block sizes the files prefer.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

namespace kestrel {

// The I/O size used when a file reports no block size of its own.
inline constexpr size_t default_io_block = 131072;

// The size to read or write status's file in: its st_blksize (or
// default_io_block when that is 0 or negative), raised to the smallest
// multiple of it that is at least default_io_block; for a regular file then
// raised to a power of two when it is not one.
size_t preferred_block_size(const struct stat *status);

// A size that is a multiple of both a and b, at most maximum: with a == 0, b
// (8192 when b is 0 too); with b == 0, a; otherwise their least common
// multiple when it fits in maximum, else a; each capped at maximum.
size_t common_block_multiple(size_t a, size_t b, size_t maximum);

}
