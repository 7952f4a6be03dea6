// Hashes of NUL-terminated names into a bucket index, for the hash functions
// of tables keyed by file names. Bytes count as unsigned.
#pragma once

#include <stddef.h>

namespace kestrel {

// h = (h * 31 + byte) mod bucket_count for each byte, from h = 0.
size_t name_hash_31(const char *name, size_t bucket_count);

// h = rotl64(h, 9) + byte for each byte, from h = 0; the result is
// h mod bucket_count. Faster than name_hash_31: one division per name.
size_t name_hash_rotate(const char *name, size_t bucket_count);

}
