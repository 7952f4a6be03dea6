// Test seam of io_retry: the system calls it makes, so tests can make them
// fail the way only some file systems or kernels do.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace kestrel::testing {

using read_call = ssize_t (*)(int, void *, size_t);
using write_call = ssize_t (*)(int, const void *, size_t);

// The functions read_retrying and write_retrying call (and copy_stream's
// reads); ::read and ::write
// unless a test replaced them. Tests put the originals back.
extern read_call io_read_call;
extern write_call io_write_call;

}
