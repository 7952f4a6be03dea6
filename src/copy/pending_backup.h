// The backup of a destination that a staged copy replaces: named when the
// destination is examined, made only once the new file is complete and just
// before it takes the destination's name, so that a copy that fails (or a
// run that ends) before then leaves no backup behind, and the destination's
// name is never missing.
#pragma once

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
  bool made = false;             // the backup exists
  bool is_link = false;          // ... as a second name of the destination's file
  backup_numbers *numbers = nullptr;  // the run's record of numbered backups, or null
};

// Gives the destination its backup name: a hard link where the file system
// allows one (an old simple backup replaced through a temporary name),
// otherwise a rename. A numbered name that someone took meanwhile gives way
// to the next free number (*b.name is then replaced). The name made is
// noted in b.numbers. True when the backup
// was made, or the destination has vanished and needs none; false after
// "cannot backup %s" (dest_name) has been printed.
bool make_pending_backup(pending_backup &b, const char *dest_name);

// Undoes a backup that make_pending_backup made: the backup name removed
// where the destination kept its own name (as long as it still is the
// destination's file), or renamed back; b.numbers then reads the directory
// again when next asked. 0, or -1 with errno.
int take_backup_back(const pending_backup &b, dev_t dest_dev, ino_t dest_ino);

}
