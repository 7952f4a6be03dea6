// The two phases of run_install, apart, so that a test or a fuzz target can
// read and check a command line without installing anything.
#pragma once

#include <fcntl.h>

#include "src/install/install_run.h"

namespace kestrel {

// What the scan collects; the entry point turns it into the install_run's
// settings and copy options. Discarded after dispatch.
struct command_line {
  bool compare_before_copy = false;   // -C
  bool directories_only = false;      // -d
  bool keep_times = false;            // -p
  bool strip_after_copy = false;      // -s
  const char *strip_command = nullptr;  // --strip-program, or null
  bool verbose = false;               // -v, --debug
  bool debug = false;                 // --debug
  const char *owner_text = nullptr;
  const char *group_text = nullptr;
  bool want_backups = false;
  const char *backup_control = nullptr;
  const char *suffix_text = nullptr;
  const char *mode_text = nullptr;
  const char *target_dir = nullptr;
  bool no_target_dir = false;
  bool create_leading = false;
  const char *record_file = nullptr;  // --record
  const char *record_root = nullptr;  // --record-root
  bool unprivileged = false;          // --unprivileged
  const char *accounts_from = nullptr;  // --accounts-from
  bool sync_files = false;            // --sync
  // Base of destination names: the target directory's descriptor, AT_FDCWD
  // for the current directory, or -1 while a -D target does not exist yet.
  int target_fd = AT_FDCWD;
  // Form 1's destination had no entry at all when the forms were chosen.
  bool dest_absent = false;
  char **operands = nullptr;
  int operand_count = 0;
};

// Everything run_install does before the first operand is touched: clears
// the file-creation mask, scans argv into cl and checks it, and builds
// install's settings and copy options (owner and group looked up, mode
// compiled, the target directory opened into cl->target_fd). install is a
// fresh install_run. Usage errors, fatal command-line errors, --help and
// --version end the process here, through exit.
void read_command_line(int argc, char **argv, command_line *cl, install_run *install);

// Installs the operands read_command_line left in cl, with the install_run
// it built: the per-directory work under -d, else the per-file work. The
// exit status, as run_install's.
int install_operands(command_line *cl, install_run &install);

}
