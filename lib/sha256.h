// SHA-256 of a byte stream fed in pieces, and of a whole open file, for the
// digests install records of the files it writes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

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

// The SHA-256 of the whole file open as fd, read from its start (the
// descriptor's offset is not used); size, when not negative, is the file's
// size, so that no read is spent on finding its end. 0, or -1 with errno.
int file_sha256(int fd, off_t size, char hex[65]);

}
