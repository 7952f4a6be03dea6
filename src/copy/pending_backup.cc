/*
 * Makes the backup of a destination and can undo it. make_pending_backup tries the chosen name
 * through link_as_backup and, if a numbered name is taken, hands the same function to
 * give_backup_name as a callback. The backup_link passed along tells whether a rename was needed;
 * is_link keeps that, and take_backup_back reads it to choose between renaming back and unlinking.
 */
#include "src/copy/pending_backup.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/backup_name.h"
#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/rename_at_flags.h"
#include "lib/report_error.h"
#include "src/copy/links.h"

namespace kestrel {

namespace {

// Set when the file system would not make the backup a hard link.
struct backup_link {
  bool renamed = false;
};

bool hard_link_refused(int error) {
  return error == EPERM || error == EMLINK || error == EOPNOTSUPP || error == ENOSYS;
}

int link_as_backup(int dir, const char *from, const char *to, bool replace, void *arg) {
  int error = link_replacing(dir, from, dir, to, 0, replace, -1);
  if (error <= 0)
    return 0;
  if (!hard_link_refused(error)) {
    // link_replacing hands its error back as a value, while make_pending_backup tests errno for
    // EEXIST.
    errno = error;
    return -1;
  }
  static_cast<backup_link *>(arg)->renamed = true;
  return rename_at_flags(dir, from, dir, to, replace ? 0 : RENAME_NOREPLACE);
}

}

bool make_pending_backup(pending_backup &b, const char *dest_name) {
  backup_link how;
  int result = link_as_backup(b.dir_fd, b.dest_rel, *b.name, b.simple, &how);
  if (result != 0 && errno == EEXIST && !b.simple) {
    // Someone took the number since it was chosen: the next free one.
    if (char *name =
            give_backup_name(b.dir_fd, b.dest_rel, b.type, link_as_backup, &how, b.numbers)) {
      free(*b.name);
      *b.name = name;
      result = 0;
    }
  } else if (result == 0 && b.numbers) {
    note_name_made(*b.numbers, b.dir_fd, *b.name);
  }
  if (result != 0) {
    // A vanished destination counts as success, but made is not set here, so true alone does not
    // mean a backup exists.
    if (errno == ENOENT)
      return true;
    report_error(0, errno, _("cannot backup %s"),
                 quote_name(dest_name));
    return false;
  }
  b.made = true;
  b.is_link = !how.renamed;
  return true;
}

int take_backup_back(const pending_backup &b, dev_t dest_dev, ino_t dest_ino) {
  if (b.numbers)
    forget_directory_of(*b.numbers, b.dir_fd, *b.name);
  if (!b.is_link)
    return renameat(b.dir_fd, *b.name, b.dir_fd, b.dest_rel);
  struct stat st;
  if (fstatat(b.dir_fd, *b.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  // A backup name that now belongs to another file is left in place, and the undo still reports
  // success.
  if (st.st_dev != dest_dev || st.st_ino != dest_ino)
    return 0;
  return unlinkat(b.dir_fd, *b.name, 0);
}

}
