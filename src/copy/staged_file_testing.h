// Test seam of stage_file: lets a test act between the making of the
// private directory and its opening, as another user of the destination's
// directory could.
#pragma once

namespace kestrel {

// Called, when set, right after the private directory name (relative to
// dir_fd) was made. Null in the programs.
using staged_dir_hook_fn = void (*)(int dir_fd, const char *name);
extern staged_dir_hook_fn staged_dir_made_hook;

}
