// A new regular file built where no other user can reach it and then given
// its name in one step, so that the name shows either what was there before
// or the complete new file, never a missing or partly written one, and no
// other user of the destination's directory can swap the file being worked
// on for another.
//
// The file is built unnamed in the destination's directory (O_TMPFILE)
// where the file system and /proc allow naming it later. Otherwise, and
// whenever the file needs a name while it is built (an outside program
// works on it), it is built under the destination's last component inside
// a directory that this run makes in the destination's directory with the
// mode 0700 and checks to be its own before using it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib/unique_fd.h"

namespace kestrel {

struct staged_file;

// Removes whatever stage_file made that is still there: the file's name and
// the private directory with anything left in it (an unnamed file goes when
// its descriptor is closed). Prints nothing.
void discard_staged_file(staged_file &s);

struct staged_file {
  int dir_fd = AT_FDCWD;       // the destination's directory
  const char *last = nullptr;  // the destination's name in dir_fd (borrowed)
  unique_fd parent;            // dir_fd when this object opened it
  unique_fd fd;                // the new file: read-write, read-only once reopened
  unique_fd private_dir;       // the directory the file is named in, if any
  char private_name[24] = {};  // that directory's name in dir_fd
  int cleanup_slot = -1;       // the private directory's, in signal_cleanup.h

  staged_file() = default;
  staged_file(const staged_file &) = delete;
  staged_file &operator=(const staged_file &) = delete;
  ~staged_file() { discard_staged_file(*this); }

  bool named() const { return private_dir.valid(); }
};

// Creates the new file for the destination dest_rel (relative to dir_fd,
// which must stay open while s is used) with the permission bits mode;
// with named, inside a private directory. s must be fresh. 0, or -1 with
// the errno a creation of the file under the destination's name would
// have met (the destination's directory missing, not writable, read-only,
// full). Prints nothing.
int stage_file(staged_file &s, int dir_fd, const char *dest_rel, mode_t mode, bool named);

// The file again after an outside program has rewritten it under its name
// in the private directory (which may leave a new file there): reopened
// without following a symbolic link, and checked to be a regular file.
// 0, or -1 with errno.
int reopen_staged_file(staged_file &s);

// Closes the file, reporting a failed close (which can mean its data never
// reached it), and gives it the destination's name, replacing what is
// there. made is the file's own status (its device and inode), or all zero
// when that is not known. 0, or -1 with errno, and *closing set when the
// close failed; the name is then as it was before, except that a name
// given to a file of unknown identity stays, as it cannot be told to be
// that file.
int place_staged_file(staged_file &s, const struct stat &made, bool *closing);

// Whether the directory of the destination dest_rel (relative to dir_fd)
// lets this process remove a name in it whose owner is owner: the checks
// of access and of the sticky bit that removing it would meet (privileged:
// the process may remove other users' files from sticky directories).
// 0, or -1 with the errno removing it would have met.
int removal_permitted(int dir_fd, const char *dest_rel, uid_t owner, bool privileged);

}
