// Whether a block of data is all zero bytes, the test that decides where the
// copy of a sparse file leaves holes.
#pragma once

#include <stddef.h>

namespace kestrel {

// True when all length bytes at bytes are zero (also for length 0). The
// result is that of testing the bytes one by one; most of the block is
// compared with memcmp instead, which the library vectorises.
bool all_zero_bytes(const void *bytes, size_t length);

}
