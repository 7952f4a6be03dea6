// The metadata an entry gets by name once it is made (times, owner,
// extended attributes, permissions), for kinds whose own creation did not
// apply it on an open descriptor.
//
// Like every step of the per-entry work, it prints its own diagnostics and
// returns what the entry does next (step, entry_state.h).
#pragma once

#include "src/copy/entry_state.h"

namespace kestrel::entry {

// For kinds other than a regular file and a hard link: the metadata by
// name, in the order times, owner, extended attributes,
// permissions (a symbolic link gets neither owner nor permissions here).
step apply_metadata(entry_state &e);

}
