#include "src/copy/zero_bytes.h"

#include <string.h>

namespace kestrel {

// Once the first k bytes are known to be zero, the block is all zero exactly
// when every byte equals the one k places before it, which is one memcmp of
// the block with itself shifted by k. Bytes are tested singly until at least
// 16 are known (a shift of 0 would prove nothing, and a shift of 16 keeps the
// comparison on whole vector-sized strides) and what is left is a multiple of
// 16.
bool all_zero_bytes(const void *bytes, size_t length) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  size_t tested = 0;
  while (tested < length && (tested < 16 || (length - tested) % 16 != 0)) {
    if (p[tested] != 0)
      return false;
    tested++;
  }
  if (tested == length)
    return true;
  return memcmp(p, p + tested, length - tested) == 0;
}

}
