#include "src/copy/io_retry.h"

#include <errno.h>
#include <unistd.h>

#include "src/copy/io_retry_testing.h"

namespace kestrel {

// The test seams of io_retry_testing.h: the calls every read and write goes
// through, process-wide so that a test can plant a fault below the engine.
namespace {

// Our own functions, not the system library's: a pointer to a library
// function is bound when the program starts, whether or not a run reads.
ssize_t system_read(int fd, void *bytes, size_t length) { return ::read(fd, bytes, length); }
ssize_t system_write(int fd, const void *bytes, size_t length) {
  return ::write(fd, bytes, length);
}

}

namespace testing {
constinit read_call io_read_call = system_read;
constinit write_call io_write_call = system_write;
}

namespace {

// One retry rule for both directions: EINTR is never the file's fault, and
// some file systems refuse requests above largest_io_request with EINVAL
// instead of doing part of them.
template <typename Call, typename Bytes>
ssize_t call_retrying(Call call, int fd, Bytes bytes, size_t length) {
  for (;;) {
    ssize_t result = call(fd, bytes, length);
    if (result >= 0)
      return result;
    if (errno == EINTR)
      continue;
    if (errno == EINVAL && length > largest_io_request) {
      length = largest_io_request;
      continue;
    }
    return result;
  }
}

}

ssize_t read_retrying(int fd, void *bytes, size_t length) {
  return call_retrying(testing::io_read_call, fd, bytes, length);
}

ssize_t write_retrying(int fd, const void *bytes, size_t length) {
  return call_retrying(testing::io_write_call, fd, bytes, length);
}

size_t read_all(int fd, void *bytes, size_t length) {
  char *p = static_cast<char *>(bytes);
  size_t done = 0;
  while (done < length) {
    ssize_t n = read_retrying(fd, p + done, length - done);
    if (n < 0)
      break;
    if (n == 0) {
      errno = 0;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t write_all(int fd, const void *bytes, size_t length) {
  const char *p = static_cast<const char *>(bytes);
  size_t done = 0;
  while (done < length) {
    ssize_t n = write_retrying(fd, p + done, length - done);
    if (n < 0)
      break;
    if (n == 0) {
      errno = ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}
