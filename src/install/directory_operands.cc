#include "src/install/directory_operands.h"

#include <stdio.h>

#include "lib/gettext.h"
#include "lib/make_directory_path.h"
#include "lib/quote.h"
#include "src/install/install_file.h"
#include "src/install/install_run.h"

namespace kestrel {

int process_directory_operand(char *name, savewd *wd, void *data) {
  const install_run &install = *static_cast<const install_run *>(data);
  const install_settings &settings = install.settings;
  bool verbose = install.options.report_actions;
  // Not preserving existing directories: an operand that exists still gets
  // the requested owner, group and mode bits.
  bool made = make_directory_path(name, wd, make_missing_ancestor, &verbose,
                                  settings.directory_mode, announce_created_directory,
                                  settings.directory_mode_mask, settings.new_owner,
                                  settings.new_group, false);
  return made ? 0 : 1;
}

void announce_created_directory(const char *name, void *verbose) {
  if (*static_cast<const bool *>(verbose))
    print_program_line(stdout, _("creating directory %s"),
                       quote_name(name));
}

}
