// The numbered backups of the directories one run makes backups in, read
// once per directory and from then on kept up to date with the names the
// run gives there itself, so that naming the next backup of a file costs no
// reading of its directory: for each base name, the highest N of its
// "BASE.~N~" entries (as decimal digits, of any length). A directory is
// known by its device and inode, whatever name or descriptor reaches it.
//
// What the record says is what a fresh read would find as long as no one
// but the run changes the directory and the run tells the record about
// every name it makes there that has the form of a numbered backup
// (note_name_made) and about every such name it takes away again
// (forget_directory_of). A name someone else took meanwhile is found when a
// numbered name turns out to be taken: the caller reads the directory again
// (backup_directory_of with again).
#pragma once

#include <string_view>

#include "lib/htable.h"

namespace kestrel {

// One directory: its base names with the highest number of each.
struct backup_directory;

// Every directory one run has read. Made empty; the end releases it all.
struct backup_numbers {
  htable *directories;  // backup_directory entries by device and inode

  // Running out of memory for the table ends the process with "memory
  // exhausted".
  backup_numbers();
  backup_numbers(const backup_numbers &) = delete;
  backup_numbers &operator=(const backup_numbers &) = delete;
  ~backup_numbers();
};

// The record of the directory that holds file (a name relative to dir, or
// AT_FDCWD; its directory part is everything before its last component, and
// none means dir itself), made by reading the directory when numbers has
// none yet for it, or whenever again is set. The listing seam of
// backup_name_testing.h, when set, is read instead of the directory.
//
// Null with errno when the directory cannot be reached or read: ENOMEM when
// memory ran out (nothing is then recorded), otherwise the failed call's
// errno; a directory that cannot be read has no numbered backups as far as
// naming goes, and no record is kept of it, so the next call tries again.
// The record stays valid until it is read again or forgotten.
backup_directory *backup_directory_of(backup_numbers &numbers, int dir, const char *file,
                                      bool again);

// The highest number of base's numbered backups in d, its decimal digits
// without leading zeros, or empty when base has none there. The text is
// d's: valid until d next changes.
std::string_view highest_backup_number(const backup_directory &d, std::string_view base);

// The name file (relative to dir, as for backup_directory_of; trailing
// slashes are not part of its last component) has just been made in its
// directory by the run: when its last component is a numbered backup of
// some base, above that base's highest, and the directory has a record,
// the record has it as the highest. A name of any other form costs nothing.
// When memory runs out the directory's record is dropped instead, and when
// the directory cannot be found every record is, so that the next question
// reads the directory again. errno is kept.
void note_name_made(backup_numbers &numbers, int dir, const char *file);

// The run has taken a name away again from the directory that holds file
// (a backup put back): its record, if any, is dropped (every record, when
// the directory cannot be found) and the next question reads the directory
// again. errno is kept.
void forget_directory_of(backup_numbers &numbers, int dir, const char *file);

// Whether name (one component) is "BASE.~N~" for some base, with N decimal
// digits not starting with 0; if so, *base and *digits are set to its parts.
bool split_numbered_backup(std::string_view name, std::string_view *base,
                           std::string_view *digits);

}
