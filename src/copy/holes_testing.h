// Test seam of the holes unit: which zero buffer write_zero_bytes uses.
#pragma once

#include <stddef.h>

namespace kestrel::testing {

// The length of the zero buffer write_zero_bytes uses, allocating it first
// if that has not happened yet.
size_t zero_buffer_length();

// Forgets the zero buffer (without freeing it: copies of the pointer may
// exist) so the next use allocates it again; with fail_allocation that
// allocation fails as under memory exhaustion, so the static fallback is
// used from then on.
void reset_zero_buffer(bool fail_allocation);

}
