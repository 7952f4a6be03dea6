// The backup of a destination that a staged copy replaces: named when the
// destination is examined, made only once the new file holds the
// destination's name (see place_staged_file), from the very file the new
// one displaced. A copy that fails (or a run that ends) before then leaves
// no backup behind and every old backup as it was, the destination's name
// is never missing, and of concurrent runs over one name each backs up
// the file it replaced, so that every version ends at the name or at a
// backup name.
//
// Silent: 0, or -1 with errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "lib/backup_numbers.h"
#include "lib/backup_policy.h"

namespace kestrel {

struct pending_backup {
  int dir_fd = -1;               // the destination's directory ...
  const char *dest_rel = nullptr;  // ... and the destination in it
  char **name = nullptr;         // the backup's name there (the caller frees it)
  backup_type type = disabled_backups;
  bool simple = false;           // the name is the simple one: an old backup there is replaced
  bool made = false;             // the backup exists (the displaced file, renamed)
  backup_numbers *numbers = nullptr;  // the run's record of numbered backups, or null
};

// The keep step of place_staged_file (b is arg): gives the displaced file
// from (in from_dir, with the status displaced) the backup's name, an old
// simple backup replaced; a numbered name that someone took meanwhile
// gives way to the next free number (*b.name is then replaced). The name
// is looked at again after the rename and must hold the displaced file
// (EEXIST when it does not). The name made is noted in b.numbers. 0, or -1
// with errno; prints nothing.
int keep_as_backup(int from_dir, const char *from, const struct stat &displaced, void *arg);

// Undoes a backup that keep_as_backup made: the backup renamed back over
// the destination; b.numbers then reads the directory again when next
// asked. 0, or -1 with errno.
int take_backup_back(const pending_backup &b);

}
