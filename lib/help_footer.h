// The pieces of --help output shared by the package's programs: the hint after
// a usage error and the documentation footer that ends every help text.
#pragma once

namespace kestrel {

// Writes "Try '%s --help' for more information.\n" (translated) with
// command_name to standard error. The caller then exits with status 1.
void print_try_help_line();

// Writes the documentation footer for program to standard output: the online
// help address, an invitation to report translation errors (not in English
// locales), the full documentation address and the local info node. The node
// comes from a table of programs whose node is not "PROGRAM invocation"
// (such as "[", documented with test); others get that default.
void print_help_footer(const char *program);

// Whether the footer invites translation reports under the messages locale
// named messages_locale (setlocale(LC_MESSAGES, nullptr)): true unless the
// name is null or begins with "en_". C and POSIX therefore get the line.
bool wants_translation_report_line(const char *messages_locale);

}
