// install -d: each operand made as a directory with its missing ancestors.
#pragma once

#include "lib/savewd.h"

namespace kestrel {

// The savewd_apply_to_names action: makes name with install's owner, group
// and mode; install is the run's install_run (its settings, and its copy
// options' report_actions as the verbose switch), whose directory_parent
// keeps the parent of one operand open for the siblings after it. 0 on
// success, 1 after printing the diagnostic.
int process_directory_operand(char *name, savewd *wd, void *install);

// When the bool verbose points at is true, prints "creating directory %s"
// (the name quoted for a shell) after the program name on standard output.
void announce_created_directory(const char *name, void *report);

// The placed callback of make_directory_path for -d: records the directory
// (report is a directory_report).
void record_placed_directory(const char *name, const char *reach, void *report);

}
