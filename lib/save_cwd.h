// Remembering the working directory and returning to it.
#pragma once

namespace kestrel {

struct saved_cwd {
  int desc = -1;         // descriptor of the directory, or -1
  char *name = nullptr;  // its absolute name when it could not be opened
};

// Remembers the working directory: a descriptor of ".", or failing that its
// name. 0, or -1 with errno.
int cwd_save(saved_cwd *cwd);
// Returns to it. 0, or -1 with errno.
int cwd_restore(const saved_cwd *cwd);
// Closes the descriptor and releases the name.
void cwd_release(saved_cwd *cwd);

// Report the failure to save or to return to the working directory and end
// the program.
[[noreturn]] void die_cwd_save_failed();
[[noreturn]] void die_cwd_restore_failed();

}
