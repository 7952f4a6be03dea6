// For tests that fork a child by hand and have it read its standard input
// to the end.
#pragma once

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrel::testing {

// A child forked by hand still holds every descriptor of the parent,
// including the write end of its own standard-input pipe, so a read would
// wait for ever instead of seeing the end of the input. Closing every
// descriptor above the standard streams lets it see the end. (run_function
// children do this already.)
inline void close_inherited_descriptors() {
  syscall(SYS_close_range, 3U, ~0U, 0U);
}

}
