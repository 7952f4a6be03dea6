// The release of the running kernel, for the decisions that depend on what
// a kernel version can do.
#pragma once

namespace kestrel {

// The release text uname reports (e.g. "6.10.3-arch1"), asked once per
// process; null when uname fails.
const char *kernel_release();

// Whether release begins with a version of at least major.minor: two
// numbers separated by a dot. A text that does not begin so is not.
bool release_at_least(const char *release, unsigned major, unsigned minor);

}
