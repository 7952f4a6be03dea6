// Test seams of stage_file: one lets a test act between the making of the
// private directory and its opening, as another user of the destination's
// directory could; the others take the way of systems without unnamed files
// or make the process decide again.
#pragma once

namespace kestrel {

// Called, when set, right after the private directory name (relative to
// dir_fd) was made. Null in the programs.
using staged_dir_hook_fn = void (*)(int dir_fd, const char *name);
extern staged_dir_hook_fn staged_dir_made_hook;

// Makes stage_file build every file in a private directory, as on a system
// where unnamed files cannot be named, for the rest of the process.
void stage_without_unnamed_files();

// Forgets what the process found out about naming unnamed files, so that
// the next stage_file decides again (after a change of user, say).
void decide_unnamed_files_again();

}
