// install's command line: the option scan, the checks that follow it, the
// choice among the four forms, and the dispatch to the per-file or
// per-directory work.
#pragma once

#include "src/copy/copy_options.h"

namespace kestrel {

// The copy engine's record as installation needs it, before the options
// change it: every field set as install gives it. The one place these
// values are written: tests and benchmarks build their records with it.
void fill_copy_options(copy_options *options);

// Everything after the program's start-up (name, locale, exit handler):
// clears the file-creation mask, reads argv, builds the install_run (its
// settings and copy options) and installs each operand with it (the two
// phases are read_command_line and install_operands in
// command_line_testing.h). Returns the exit status: 0 when every operand
// succeeded, 1 when one failed (under -d the largest status of any
// operand). Usage errors, fatal command-line errors,
// --help and --version end the process here.
int run_install(int argc, char **argv);

}
