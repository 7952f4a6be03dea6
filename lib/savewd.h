// The saved working directory of code that changes directory one name
// component at a time: it remembers how to return to the starting directory,
// by a descriptor of it or, when that directory cannot be opened, by doing the
// work in a child process while this process waits.
#pragma once

#include <sys/types.h>

namespace kestrel {

enum savewd_state {
  wd_initial = 0,  // nothing saved; the working directory is unchanged
  wd_saved = 1,    // val.fd is the starting directory; still there
  wd_moved = 2,    // val.fd is the starting directory; moved away from it
  wd_forking = 3,  // val.child does the work since the last restore
  wd_error = 4,    // val.error_code: the start cannot be returned to
  wd_final = 5,    // finished: directory changes are no longer recorded
};

// Lives in the caller, started with savewd_start. A state outside the six is a
// programming error that aborts.
struct savewd {
  int state;
  union {
    int fd;
    // 0 in the child, its process ID in a parent that has one, negative in a
    // parent without one.
    pid_t child;
    int error_code;
  } val;
};

// Options of savewd_chdir (a bit set).
enum {
  chdir_no_follow = 1,     // a symbolic link is not entered
  chdir_skip_if_open = 2,  // when the directory can be opened, stay put
  chdir_check_links = 4,   // opened first even without open_result (see below)
};

// A callback creating the directory component (relative to the working
// directory) for the name prefix, which ends just after that component. A
// negative result with errno when it did not create it (for example because
// it exists), otherwise zero or more.
using make_ancestor_fn = int (*)(const char *prefix, const char *component, void *data);

// The per-name action of savewd_apply_to_names: an exit status.
using savewd_action_fn = int (*)(char *name, savewd *wd, void *data);

inline void savewd_start(savewd *wd) { wd->state = wd_initial; }

// Saves the working directory when it is not saved yet (see savewd_save).
// True means this process is a parent whose new child does the work, so it
// must skip it and call savewd_restore.
bool savewd_save(savewd *wd);

// Changes into dir, saving the working directory first. With open_result, dir
// is opened (never as descriptor 0, 1 or 2) and open_result receives the
// descriptor or -1, and the open's errno; the descriptor then belongs to the
// caller unless the result is -2. chdir_skip_if_open with a successful open
// changes nothing and saves nothing. 0 done, -1 with errno on failure, -2 when
// a child process was started and this process must skip the work and call
// savewd_restore.
//
// A dir that is opened and may be a symbolic link is opened as
// open_dir_trusting_links does, so as root a link that it refuses is
// neither entered nor opened (EACCES), nor entered by name when the open
// fails. Without open_result and chdir_no_follow, dir is entered by name,
// following any link, unless chdir_check_links asks for the open: root's
// callers pass it (links_need_owner_check), so that nobody else pays for it.
// When no descriptor can be had for that open, a dir that is no link is still
// entered by name and then checked to be the directory that was examined; a
// mismatch is refused with EACCES, and that -1 (the only one) leaves the
// working directory moved, recorded so that savewd_restore returns.
int savewd_chdir(savewd *wd, const char *dir, int options, int open_result[2]);

// Returns to the starting directory. 0 when there was nothing to do or it was
// done; -1 with errno when it cannot be done. A child doing the work ends
// here with status as its exit status; its parent waits for it, dies of the
// signal that killed it, or returns its exit status (1 when it was killed by
// a signal that this process ignores, blocks or catches).
int savewd_restore(savewd *wd, int status);

// Releases the saved descriptor; the record is then wd_final.
void savewd_finish(savewd *wd);

// The error that made the starting directory unreachable, else 0. Relative
// names must not be used once it is nonzero.
inline int savewd_error_code(const savewd *wd) {
  return wd->state == wd_error ? wd->val.error_code : 0;
}

// Runs action on each of the n names in order with one record, returning to
// the starting directory before each relative name but the first. The last
// relative name and the names after it need the start no more: they run with
// the record finished, so the working directory is left where they moved it.
// When a child does the work, the parent skips the names up to the next
// restore and takes over the child's status there. A restore that fails
// counts as the status 1, and the record then stays in wd_error for every
// remaining name, so that the action (which must not use relative names while
// savewd_error_code is nonzero) refuses the relative ones. The largest exit
// status of any action or restore (0 when none).
int savewd_apply_to_names(int n, char **names, savewd_action_fn action, void *data);

}
