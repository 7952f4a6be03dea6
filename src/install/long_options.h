// install's command-line syntax as data for the scanner of lib/getopt.h.
#pragma once

#include "lib/getopt.h"

namespace kestrel {

// Codes of the long options that have no short form. They start above every
// byte value so that no option character can be mistaken for them.
enum install_long_option : int {
  debug_option = 256,       // --debug
  preserve_context_option,  // --preserve-context
  strip_program_option,     // --strip-program=PROGRAM
  help_option,              // --help
  version_option,           // --version
  record_option,            // --record=FILE
  record_root_option,       // --record-root=DIR
  unprivileged_option,      // --unprivileged
  sync_option,              // --sync
  accounts_from_option,     // --accounts-from=DIR
};

// The short options: "bcCsDdg:m:o:pt:TvS:Z".
extern const char install_short_options[];

// The long options, in the order in which abbreviations are resolved, ending
// with a record whose name is null. Every flag is null: a match returns val.
extern const option install_long_options[];

}
