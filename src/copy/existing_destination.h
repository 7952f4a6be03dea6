// What the per-entry work does about the destination's name before the
// copy is made: its status, the decisions about an existing destination
// (kept, replaced, backed up or removed), and the backup put back when the
// entry fails.
//
// The steps print their own diagnostics and return what the entry does
// next (step, entry_state.h); putting the backup back prints what fails.
#pragma once

#include "src/copy/entry_state.h"

namespace kestrel::entry {

// The destination's status: not examined when the caller knows it is
// absent, and taken without following links wherever the copy will not
// write through a link at the destination's name.
step examine_destination(entry_state &e);

// The destination exists: decide whether it may be replaced (the same
// file, only_if_newer, the overwrite policy, clashes of kind, a name this
// run created), then back it up or remove it when the copy needs that.
step handle_existing_destination(entry_state &e);

// No copy through a symbolic link that this run created for an earlier
// operand: the file would land in that link's target.
step refuse_just_created_symlink(entry_state &e);

// Puts the backup made by make_backup back over the destination name.
void put_backup_back(const entry_state &e);

}
