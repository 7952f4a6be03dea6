#include "src/copy/holes.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "src/copy/holes_testing.h"
#include "src/copy/io_retry.h"

namespace kestrel {

namespace {

constexpr size_t zero_buffer_size = 131072;
constexpr size_t fallback_zero_size = 1024;

// 512-byte units of st_blocks.
constexpr off_t block_unit = 512;

// Process-wide: one buffer of zeros, made on first use and shared by every
// file (it is never written); zero_allocation_fails is the test seam of
// holes_testing.h.
constinit const char *zero_buffer = nullptr;
constinit size_t zero_length = 0;
constinit bool zero_allocation_fails = false;
constinit const char fallback_zeros[fallback_zero_size] = {};

// The zero buffer is made once per process and never freed; when memory is
// short, a small static one still lets the copy go on, only with more writes.
const char *zero_bytes_buffer(size_t *length) {
  if (!zero_buffer) {
    void *p = zero_allocation_fails ? nullptr : calloc(zero_buffer_size, 1);
    if (p) {
      zero_buffer = static_cast<const char *>(p);
      zero_length = zero_buffer_size;
    } else {
      zero_buffer = fallback_zeros;
      zero_length = fallback_zero_size;
    }
  }
  *length = zero_length;
  return zero_buffer;
}

}

namespace testing {

size_t zero_buffer_length() {
  size_t length;
  zero_bytes_buffer(&length);
  return length;
}

void reset_zero_buffer(bool fail_allocation) {
  zero_buffer = nullptr;
  zero_length = 0;
  zero_allocation_fails = fail_allocation;
}

}

hole_scan guess_hole_scan(int fd, const struct stat *status) {
  if (!S_ISREG(status->st_mode) || status->st_blocks >= status->st_size / block_unit)
    return {SCAN_PLAIN, -1};
  off_t first = lseek(fd, 0, SEEK_DATA);
  if (first >= 0)
    return {SCAN_SEEK, first};
  if (errno == ENXIO)
    return {SCAN_SEEK, -1};
  if (errno == EINVAL || errno == EOPNOTSUPP)
    return {SCAN_ZEROS, -1};
  return {SCAN_ERROR, -1};
}

bool skip_hole(int fd, const char *name, bool punch, off_t length) {
  off_t end = lseek(fd, length, SEEK_CUR);
  if (end < 0) {
    report_error(0, errno, _("cannot lseek %s"),
                 quote_name(name));
    return false;
  }
  if (punch && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, end - length, length) < 0
      && errno != EOPNOTSUPP && errno != ENOSYS) {
    report_error(0, errno, _("error deallocating %s"),
                 quote_name(name));
    return false;
  }
  return true;
}

int write_zero_bytes(int fd, off_t length) {
  size_t buffer_length;
  const char *zeros = zero_bytes_buffer(&buffer_length);
  while (length > 0) {
    size_t n = std::min(static_cast<size_t>(std::min<off_t>(length, SSIZE_MAX)), buffer_length);
    if (write_all(fd, zeros, n) != n)
      return -1;
    length -= static_cast<off_t>(n);
  }
  return 0;
}

}
