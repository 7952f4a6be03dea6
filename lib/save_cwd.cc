#include "lib/save_cwd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "lib/chdir_long.h"
#include "lib/current_dir_name.h"
#include "lib/fd_above_stdio.h"
#include "lib/gettext.h"
#include "lib/must_alloc.h"
#include "lib/open_search.h"
#include "lib/report_error.h"
#include "lib/unique_fd.h"

namespace kestrel {

int cwd_save(saved_cwd *cwd) {
  cwd->name = nullptr;
  cwd->desc = open_above_stdio(".", O_SEARCH | O_CLOEXEC);
  if (cwd->desc >= 0)
    return 0;
  // "." cannot be opened (no search permission on it, for instance): fall
  // back to its name, which chdir_long can enter however long it is.
  cwd->name = current_dir_name(nullptr, 0);
  return cwd->name ? 0 : -1;
}

int cwd_restore(const saved_cwd *cwd) {
  if (cwd->desc >= 0)
    return fchdir(cwd->desc);
  return chdir_long(cwd->name);
}

void cwd_release(saved_cwd *cwd) {
  close_keep_errno(cwd->desc);
  cwd->desc = -1;
  free_keep_errno(cwd->name);
  cwd->name = nullptr;
}

void die_cwd_save_failed() {
  report_error(failure_status, errno, "%s", _("unable to record current working directory"));
  abort();  // reached only when failure_status is 0
}

void die_cwd_restore_failed() {
  report_error(failure_status, errno, "%s", _("failed to return to initial working directory"));
  abort();
}

}
