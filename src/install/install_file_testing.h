// Test seam of install_one_file: lets a test act on the destination between
// the copy and the steps that follow it (strip, times, owner, mode), as
// another user of a shared directory could.
#pragma once

namespace kestrel {

// Called, when set, right after the copy (or the compare that found the
// destination identical) with the directory descriptor and relative name of
// the destination. Null in the programs.
using after_copy_fn = void (*)(int dir_fd, const char *rel_name);
extern after_copy_fn install_after_copy_hook;

// Makes the final mode go the way it goes on kernels without fchmodat2
// (through chmod_at), for the rest of the process.
void install_without_fchmodat2();

}
