// Test seam of rename_at_flags: the kernel call it tries first. Tests point
// it at a function failing with EINVAL or ENOSYS to exercise the path for
// kernels without renameat2, which the test machine's kernel does not take.
#pragma once

namespace kestrel {

using renameat2_fn = int (*)(int sdir, const char *src, int ddir, const char *dst,
                             unsigned int flags);

// The renameat2 system call by default.
extern renameat2_fn rename_at_flags_syscall;

// The default value of rename_at_flags_syscall.
int renameat2_syscall(int sdir, const char *src, int ddir, const char *dst, unsigned int flags);

}
