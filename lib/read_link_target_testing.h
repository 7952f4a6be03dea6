// Test seam of read_link_target: the readlinkat call, so that a test can
// make the target seem to grow between reads or fail at a chosen size.
#pragma once

#include <sys/types.h>

namespace kestrel {

using readlinkat_fn = ssize_t (*)(int dir, const char *name, char *buffer, size_t size);

// readlinkat by default.
extern readlinkat_fn read_link_target_readlinkat;

// The default value of read_link_target_readlinkat.
ssize_t readlinkat_call(int dir, const char *name, char *buffer, size_t size);

}
