// The kernel's in-kernel copy between two descriptors, used only on kernels
// where it is known to work across file systems.
//
// Silent: offload_copy_range returns -1 with errno as the system call does.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace kestrel {

// The largest request given to one in-kernel copy: the largest signed 64-bit
// value with its low 30 bits cleared.
inline constexpr size_t largest_offload_request = 9223372035781033984u;

// Whether a kernel of this release text (as uname reports it) is trusted with
// copy_file_range: releases before 5.3 are not. The text is read by
// position: a two-digit major number, a major above 5, or 5 with a minor
// above 2 (or of two digits) is usable.
bool kernel_release_allows_offload(const char *release);

// As the system call copy_file_range. On a kernel whose release is not
// usable (decided once per process from uname) it returns -1 with ENOSYS
// without making the call.
ssize_t offload_copy_range(int in_fd, off_t *in_offset, int out_fd, off_t *out_offset,
                           size_t length, unsigned flags);

}
