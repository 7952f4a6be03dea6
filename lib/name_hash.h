// Hashes of names, for the hash functions of tables keyed by file names:
// of NUL-terminated names into a bucket index, and the full 64-bit hash of
// a name of any bytes. Bytes count as unsigned.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace kestrel {

// 64-bit FNV-1a of the bytes of name: cheap for the short names directories
// mostly hold. Inline: tables call it on every lookup.
inline uint64_t name_hash_fnv1a(std::string_view name) {
  uint64_t h = 14695981039346656037u;
  for (unsigned char c : name)
    h = (h ^ c) * 1099511628211u;
  return h;
}

// h = (h * 31 + byte) mod bucket_count for each byte, from h = 0.
size_t name_hash_31(const char *name, size_t bucket_count);

// h = rotl64(h, 9) + byte for each byte, from h = 0; the result is
// h mod bucket_count. Faster than name_hash_31: one division per name.
size_t name_hash_rotate(const char *name, size_t bucket_count);

}
