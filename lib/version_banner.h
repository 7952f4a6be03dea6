// The --version banner of the package's programs.
#pragma once

#include <stdio.h>

namespace kestrel {

// Writes the banner to stream: "COMMAND (PACKAGE) VERSION\n" (or "PACKAGE
// VERSION\n" when command is null), the copyright line, the licence notice
// and an empty line, then "Written by ..." naming the authors. authors is a
// list of display names ended by a null entry; at most ten entries are read,
// and with ten or more the first nine are named followed by "and others".
// With no authors there is no "Written by" line. Write errors are left for
// the stream's close to report.
void print_version_banner(FILE *stream, const char *command, const char *package,
                          const char *version, const char *const *authors);

// The form of an author's name to print: the catalogue's translation of
// ascii_form when there is one, else utf8_form when the locale's character
// encoding is UTF-8, else ascii_form.
const char *author_display_name(const char *ascii_form, const char *utf8_form);

}
