// Test seam of the holes unit: which zero buffer write_zero_bytes uses.
#pragma once

#include <stddef.h>

namespace kestrel::testing {

// The length of the zero buffer write_zero_bytes uses, allocating it first
// if that has not happened yet.
size_t zero_buffer_length();

// Makes the first allocation of the zero buffer fail, as under memory
// exhaustion, so the static fallback is used for the rest of the process.
// Only effective before the buffer's first use.
void fail_zero_buffer_allocation();

}
