// The help text and version banner, which only the name "[" prints: under
// the name test every lone word is an expression, "--help" included.
#pragma once

namespace kestrel {

// The help text for both names on standard output, then exit 0.
[[noreturn]] void print_test_help();

// The version banner for command on standard output, then exit 0.
[[noreturn]] void print_test_version(const char *command);

}
