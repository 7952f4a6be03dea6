// For tests whose child reads its standard input to the end.
#pragma once

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrel::testing {

// A child forked by run_function still holds the harness's write end of its
// own standard-input pipe (the descriptors above 2 survive the fork), so a
// read would wait for ever instead of seeing the end of the input. Closing
// every descriptor above the standard streams first lets it see the end.
inline void close_inherited_descriptors() {
  syscall(SYS_close_range, 3U, ~0U, 0U);
}

}
