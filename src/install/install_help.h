// install --help, and the hint after a usage error.
#pragma once

namespace kestrel {

// With status 0: the help text on standard output, then exit 0. Otherwise
// "Try '%s --help' for more information." on standard error, then exit with
// status.
[[noreturn]] void install_help(int status);

}
