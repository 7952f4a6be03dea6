// Test seam of offload: the kernel release the verdict is taken from, and
// the in-kernel copy call itself.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace kestrel::testing {

// Forgets the process's verdict and takes the next one from release instead
// of uname (null: from uname again). release must stay valid while used.
void set_kernel_release(const char *release);

// What offload_copy_range calls on a kernel it trusts: the system call
// copy_file_range, unless a test replaced it to see how its callers take
// results that only some kernels and file systems give. Tests put the
// original back.
using copy_range_call = ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned);
extern copy_range_call copy_range_syscall;
ssize_t system_copy_range(int in_fd, off_t *in_offset, int out_fd, off_t *out_offset,
                          size_t length, unsigned flags);

}
