// read and write that retry what is worth retrying, and loops that move a
// whole length.
//
// Silent: the single calls return -1 with errno as the system calls do; the
// loops return the bytes moved, errno saying why when that is short.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace kestrel {

// The largest request that some file systems accept in one read or write;
// a larger request failing with EINVAL is tried again with exactly this.
inline constexpr size_t largest_io_request = 2146435072;

// As read(2) and write(2), but retried after EINTR, and retried with
// largest_io_request bytes when a larger request fails with EINVAL.
ssize_t read_retrying(int fd, void *bytes, size_t length);
ssize_t write_retrying(int fd, const void *bytes, size_t length);

// Repeat read_retrying / write_retrying until length bytes are done. Return
// the number of bytes transferred; when that is short, errno says why: the
// call's error, 0 when reading met end of file, ENOSPC when a write
// transferred nothing.
size_t read_all(int fd, void *bytes, size_t length);
size_t write_all(int fd, const void *bytes, size_t length);

}
