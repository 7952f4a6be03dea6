// Moving an entry: the rename that refuses to replace, then the replacing
// rename, and the copy across devices when renaming cannot work.
//
// finish_move prints its own diagnostics and returns what the entry does
// next (step, entry_state.h); try_rename prints nothing and leaves its
// outcome in the entry's state.
#pragma once

#include "src/copy/entry_state.h"

namespace kestrel::entry {

// Moving: first a rename that refuses to replace an existing destination
// (or the outcome of the caller's own rename, when it tried one); its errno
// decides what the rest of the entry does.
void try_rename(entry_state &e);

// Moving, after the no-replace rename: the replacing rename, and what its
// failure means. Across devices the entry is copied instead (the caller
// removes the source); other errors end the entry.
step finish_move(entry_state &e);

}
