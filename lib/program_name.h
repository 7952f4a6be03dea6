// The program's name as recorded at start-up.
#pragma once

namespace kestrel {

// Name shown in usage lines such as "Try '%s --help' for more information.".
// Diagnostics use the system library's program_invocation_short_name instead.
extern const char *command_name;

// Records argv[0]. A libtool wrapper's ".libs/" directory and "lt-" prefix are
// stripped so a program run from its build tree reports under its real name.
// A null argv[0] is reported on standard error and ends in abort().
void set_command_name(const char *argv0);

}
