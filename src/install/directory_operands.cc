#include "src/install/directory_operands.h"

#include <stdio.h>

#include "lib/gettext.h"
#include "lib/make_directory_path.h"
#include "lib/quote.h"
#include "src/copy/copy_options.h"
#include "src/install/install_file.h"
#include "src/install/install_settings.h"

namespace kestrel {

int process_directory_operand(char *name, savewd *wd, void *options) {
  // Not preserving existing directories: an operand that exists still gets
  // the requested owner, group and mode bits.
  bool made = make_directory_path(name, wd, make_missing_ancestor, options,
                                  settings.directory_mode, announce_created_directory,
                                  settings.directory_mode_mask, settings.new_owner,
                                  settings.new_group, false);
  return made ? 0 : 1;
}

void announce_created_directory(const char *name, void *options) {
  if (static_cast<const copy_options *>(options)->report_actions)
    print_program_line(stdout, _("creating directory %s"),
                       quote_with_style(0, shell_escape_always_quoting_style, name));
}

}
