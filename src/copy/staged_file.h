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
//
// What is guaranteed against anyone else who can write the destination's
// directory, and against concurrent runs:
// - The private directory is used only when it is the empty 0700
//   directory of the effective user that this run just made; anything put
//   at its name instead is left alone. It is removed only while its name
//   still is that directory, and only with what this run (or the strip
//   program it ran there) left in it: files and empty directories.
// - A temporary name is removed only while it still is this run's file.
// - After a rename of a name others can reach, the destination's name is
//   looked at again: a swapped name is a failure, never success.
// - A kept old file (a backup) is the very file that held the name when
//   the new file took it, and it gets its backup name only afterwards.
//
// What a run killed with SIGKILL may leave: the unnamed file's temporary
// link ".kestrel-XXXXXX" (a complete new file, between its link and its
// rename; or, with a backup in a directory only the effective user can
// write, the old file after the exchange), or a private directory
// ".kestrel-XXXXXX" (mode 0700, the effective user's) holding the new
// file under the destination's name, the old one under that name or under
// "~" (or "~~"), or nothing.
//
// Silent: every function returns 0, or -1 with errno.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib/unique_fd.h"

namespace kestrel {

struct staged_file;

// Removes whatever stage_file made that is still there: the file's name,
// as long as it still is the file made (made, or all zero when that is not
// known), and the private directory with what this run or the programs it
// ran left in it (an unnamed file goes when its descriptor is closed). 0,
// or -1 with errno when the private directory stays. Prints nothing.
int discard_staged_file(staged_file &s, const struct stat &made);

struct staged_file {
  int dir_fd = AT_FDCWD;       // the destination's directory
  const char *last = nullptr;  // the destination's name in dir_fd (borrowed)
  unique_fd parent;            // dir_fd when this object opened it
  unique_fd fd;                // the new file: read-write, read-only once reopened
  unique_fd private_dir;       // the directory the file is named in, if any
  char private_name[24] = {};  // that directory's name in dir_fd
  dev_t private_dev = 0;       // ... and its identity
  ino_t private_ino = 0;
  int cleanup_slot = -1;       // the private directory's, in signal_cleanup.h

  staged_file() = default;
  staged_file(const staged_file &) = delete;
  staged_file &operator=(const staged_file &) = delete;
  ~staged_file() { discard_staged_file(*this, {}); }

  bool named() const { return private_dir.valid(); }
};

// Creates the new file for the destination dest_rel (relative to dir_fd,
// which must stay open while s is used) with the permission bits mode;
// with named, inside a private directory (accepted only as the empty
// directory, mode 0700, of the effective user that this call just made).
// s must be fresh. 0, or -1 with the errno a creation of the file under
// the destination's name would have met (the destination's directory
// missing, not writable, read-only, full). Prints nothing.
int stage_file(staged_file &s, int dir_fd, const char *dest_rel, mode_t mode, bool named);

// The file again after an outside program has rewritten it under its name
// in the private directory (which may leave a new file there): reopened
// without following a symbolic link, and checked to be a regular file.
// 0, or -1 with errno.
int reopen_staged_file(staged_file &s);

// Gives the unnamed file open as fd (made with O_TMPFILE) the name name in
// dir_fd, by descriptor where the kernel lets this process, else through
// /proc. 0, or -1 with errno (EEXIST: the name is taken). Prints nothing.
int link_unnamed(int fd, int dir_fd, const char *name);

// The step of place_staged_file that failed.
enum class placement_failure {
  none,
  closing,   // the close failed: the data may never have reached the file
  naming,    // the file could not take the name, or the name was found not
             // to hold it afterwards (EEXIST): someone else's file took it
  keeping,   // the caller's keep failed (its errno)
  removing,  // the file holds the name, but the private directory stays
};

// How the caller keeps the file that held the destination's name until
// the new file took it (a backup): from (in from_dir, this run's private
// directory) is to get its name, and displaced is its status. 0, or -1
// with errno; prints nothing.
using keep_displaced_fn = int (*)(int from_dir, const char *from, const struct stat &displaced,
                                  void *arg);
struct displaced_keeper {
  keep_displaced_fn keep;
  void *arg;
};

// Closes the file, reporting a failed close (which can mean its data never
// reached it), and gives it the destination's name, replacing what is
// there. made is the file's own status (its device and inode), or all zero
// when that is not known. After every rename of a name that others can
// reach (the unnamed file's temporary link, or the file's name in the
// private directory) the destination's name is looked at again without
// following it and must be this file; a name that someone swapped in
// between fails with EEXIST, never with success.
//
// With keeper, an existing destination is exchanged with the new file in
// one step (renameat2's RENAME_EXCHANGE, from where no one else can make
// or remove names: the destination's directory itself when only the
// effective user can write it, otherwise a private directory; neither the
// new file nor the displaced one can be swapped there, and the displaced
// one is exactly what held the name at that moment, whatever concurrent
// runs did before) and then handed to keeper; a failure of keeper
// exchanges the two back (a file that comes back and is not this run's,
// put at the name by another run meanwhile, stays in the private
// directory, which is then left). Where the file system refuses
// exchanges, the old file gets a second name in the private directory
// first (or, where hard links are refused too, is moved there) and the new
// file is renamed over the destination; a concurrent replacement of the
// destination in between is then replaced without being kept. Either way
// keeper runs only once the new file holds the name, and whatever fails
// before leaves the destination and what keeper would have replaced as they
// were. A destination gone meanwhile is
// not kept (keeper does not run).
//
// 0, or -1 with errno and *failed set. On failure the name is as it was
// before, except that a name given to a file of unknown identity stays (it
// cannot be told to be that file), a file replaced by someone else after
// the rename is gone, and, with placement_failure::removing, the file is
// in place and only the private directory was left. Prints nothing.
int place_staged_file(staged_file &s, const struct stat &made, placement_failure *failed,
                      const displaced_keeper *keeper = nullptr);

}
