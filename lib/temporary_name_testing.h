// Test seam of try_temporary_names: the source of random bytes. Tests
// replace it to deliver chosen values (among them values that must be
// rejected) or nothing at all, as on a system without entropy yet.
#pragma once

#include <sys/types.h>

namespace kestrel {

using random_bytes_fn = ssize_t (*)(void *buffer, size_t length, unsigned int flags);

// getrandom by default.
extern random_bytes_fn temporary_name_random_bytes;

// The default value of temporary_name_random_bytes.
ssize_t getrandom_bytes(void *buffer, size_t length, unsigned int flags);

}
