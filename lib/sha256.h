// SHA-256 of a byte stream fed in pieces, for the digests install records
// of the files it writes.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kestrel {

struct sha256 {
  uint32_t state[8];
  uint64_t length = 0;    // bytes fed so far
  unsigned char block[64];
  size_t used = 0;        // bytes waiting in block

  sha256();
  // Feeds size more bytes.
  void update(const void *data, size_t size);
  // The digest of everything fed, as 64 lower-case hexadecimal digits and a
  // terminating NUL. The object is spent afterwards.
  void finish_hex(char out[65]);
};

}
