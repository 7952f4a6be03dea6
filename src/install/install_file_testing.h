// Test seam of install_one_file: lets a test act on the destination's name
// in each window between the copy and the new file's placement (strip,
// times, owner, mode), as another user of a shared directory could.
#pragma once

namespace kestrel {

// The moments the seam is called at: after the step named.
enum class install_window {
  leading_directories_made,  // under -D, with the whole destination name
  after_copy,   // the data (or, under -C, the comparison that found it identical)
  after_strip,
  after_times,
  after_owner,
  after_mode,   // the last moment before the file takes the name
};

// Called, when set, with the destination's directory descriptor and its
// name in that directory. Null in the programs.
using install_window_fn = void (*)(install_window window, int dir_fd, const char *rel_name);
extern install_window_fn install_window_hook;

}
