// Making the destination by the source's kind: a directory, a symbolic or
// hard link, a regular file, a fifo or another special file.
//
// Like every step of the per-entry work, it prints its own diagnostics and
// returns what the entry does next (step, entry_state.h).
#pragma once

#include "src/copy/entry_state.h"

namespace kestrel::entry {

// Creates the destination by the source's kind. step::succeed means
// finished (nothing left to apply), step::go_on that apply_metadata is
// still to run.
step create_destination(entry_state &e);

}
