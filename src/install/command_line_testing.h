// The two phases of run_install, apart, so that a test or a fuzz target can
// read and check a command line without installing anything.
#pragma once

#include <fcntl.h>

#include "src/copy/copy_options.h"

namespace kestrel {

// What the scan collects before the checks turn it into settings; discarded
// after dispatch.
struct command_line {
  const char *owner_text = nullptr;
  const char *group_text = nullptr;
  bool want_backups = false;
  const char *backup_control = nullptr;
  const char *suffix_text = nullptr;
  const char *mode_text = nullptr;
  const char *target_dir = nullptr;
  bool no_target_dir = false;
  bool create_leading = false;
  bool strip_command_given = false;
  // Base of destination names: the target directory's descriptor, AT_FDCWD
  // for the current directory, or -1 while a -D target does not exist yet.
  int target_fd = AT_FDCWD;
  char **operands = nullptr;
  int operand_count = 0;
  copy_options copy_settings;
};

// Everything run_install does before the first operand is touched: fills
// the copy options, clears the file-creation mask, scans argv into cl and
// checks it, and fixes the run's install_settings (owner and group looked
// up, mode compiled, the target directory opened into cl->target_fd). Usage
// errors, fatal command-line errors, --help and --version end the process
// here, through exit.
void read_command_line(int argc, char **argv, command_line *cl);

// Installs the operands read_command_line left in cl: the per-directory
// work under -d, else the per-file work. The exit status, as run_install's.
int install_operands(command_line *cl);

}
