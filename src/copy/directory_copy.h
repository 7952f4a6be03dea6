// Copying a directory source: the directory made, and its members copied
// into it, each as an entry of its own.
//
// Like every step of the per-entry work, it prints its own diagnostics and
// returns what the entry does next (step, entry_state.h).
#pragma once

#include "src/copy/entry_state.h"

namespace kestrel::entry {

// A directory source: the directory is made (opened up for its members
// until its metadata is applied) and the members are copied into it.
step create_directory(entry_state &e);

}
