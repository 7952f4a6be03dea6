#include "lib/name_hash.h"

#include <stdint.h>

#include <bit>

namespace kestrel {

size_t name_hash_31(const char *name, size_t bucket_count) {
  size_t h = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
  // With h below bucket_count, h * 31 + 255 fits in 64 bits as long as the
  // count is below 2^59, which covers every table that can exist. Larger
  // counts take the wide path so the result stays the true residue.
  if (bucket_count < (uint64_t{1} << 59)) {
    for (; *p; p++)
      h = (h * 31 + *p) % bucket_count;
  } else {
    for (; *p; p++)
      h = static_cast<size_t>((static_cast<unsigned __int128>(h) * 31 + *p) % bucket_count);
  }
  return h;
}

size_t name_hash_rotate(const char *name, size_t bucket_count) {
  uint64_t h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
    h = std::rotl(h, 9) + *p;
  return h % bucket_count;
}

}
