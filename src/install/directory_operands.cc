/*
 * Makes one -d operand as a directory and, when a record is kept, writes its entry. The three
 * callbacks given to make_directory_path share one directory_report, through which they reach the
 * verbose switch and the run; a failed recording comes back only through the run's record_failed.
 */
#include "src/install/directory_operands.h"

#include <stdio.h>

#include "lib/gettext.h"
#include "lib/make_directory_path.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "src/install/entry_record.h"
#include "src/install/install_file.h"
#include "src/install/install_run.h"

namespace kestrel {

int process_directory_operand(char *name, savewd *wd, void *data) {
  install_run &install = *static_cast<install_run *>(data);
  const install_settings &settings = install.settings;
  directory_report report{install.options.report_actions, &install};
  // Under --unprivileged the owner and group are only recorded.
  uid_t owner = settings.unprivileged ? no_owner : settings.new_owner;
  gid_t group = settings.unprivileged ? no_group : settings.new_group;
  // Not preserving existing directories: an operand that exists still gets
  // the requested owner, group and mode bits.
  bool made = make_directory_path(name, wd, make_missing_ancestor, &report,
                                  settings.directory_mode, announce_created_directory,
                                  settings.directory_mode_mask, owner, group, false,
                                  record_placed_directory, &install.directory_parent);
  // record_failed is never cleared here, so once one entry fails, later operands also return 1
  // even when their directories are made.
  return made && !install.record_failed ? 0 : 1;
}

void record_placed_directory(const char *name, const char *reach, void *report) {
  directory_report &r = *static_cast<directory_report *>(report);
  // The operand role matters under --unprivileged: with -o 5 the entry gets uid 5, while an
  // ancestor, recorded as leading, gets 0.
  record_directory(*r.install, name, reach, directory_role::operand);
}

void announce_created_directory(const char *name, void *report) {
  if (static_cast<const directory_report *>(report)->verbose)
    print_program_line(stdout, _("creating directory %s"),
                       quote_name(name));
}

}
