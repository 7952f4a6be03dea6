// A rename that can refuse to replace an existing name, on kernels and file
// systems with and without the renameat2 system call.
#pragma once

#include <stdio.h>

// The flag values of the renameat2 system call; the C library declares them
// only with its extensions enabled, and older headers not at all.
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1U << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1U << 1)
#endif

namespace kestrel {

// Renames src (relative to sdir) to dst (relative to ddir). flags is 0
// (replace an existing dst, as renameat does) or RENAME_NOREPLACE (fail with
// EEXIST when dst exists); other values are passed to the kernel and fail
// with EOPNOTSUPP where it lacks them. Where the kernel or file system has no
// renameat2 (EINVAL, ENOSYS, EOPNOTSUPP), RENAME_NOREPLACE is emulated by
// examining dst first: that leaves a window in which a dst created meanwhile
// is replaced. Trailing slashes keep their meaning (both names must then be
// directories). Returns 0, or -1 with errno; prints nothing.
int rename_at_flags(int sdir, const char *src, int ddir, const char *dst, unsigned int flags);

}
