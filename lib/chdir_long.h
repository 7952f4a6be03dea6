// Entering a directory whose name is longer than the system allows in one
// call.
#pragma once

namespace kestrel {

// chdir(name); when that fails with ENAMETOOLONG, the name is walked in
// pieces shorter than 4096 bytes, each opened relative to the previous one,
// and the last is entered with fchdir. name is modified while it is walked
// and restored before the return. 0, or -1 with errno (ENAMETOOLONG when a
// single stretch without a slash is 4096 bytes or longer).
int chdir_long(char *name);

}
