// Installing one file: the copy, then strip, times, owner and mode in that
// order; and the leading directories -D makes on the way.
#pragma once

#include <stdio.h>

#include "src/copy/copy_options.h"

namespace kestrel {

// Installs source into the target directory as its last component (trailing
// slashes of source and directory dropped, one slash between them). When
// make_dir_first (the first source under -D) and *target_fd is -1, the
// directory target_dir is made with its ancestors and opened, and *target_fd
// set. Returns false after printing the diagnostics.
bool install_into_directory(const char *source, bool make_dir_first, const char *target_dir,
                            int *target_fd, const copy_options *options);

// The destination name install_into_directory uses for source inside
// target_dir: target_dir without its trailing slashes (kept whole when it is
// made only of slashes), one slash, and the last component of source, whose
// own trailing slashes stay. Newly allocated, for the caller to free;
// *rel_name points at the component inside it.
char *install_destination_name(const char *target_dir, const char *source, const char **rel_name);

// Copies source to rel_name relative to dir_fd (dest is the name as the user
// sees it), then strips, sets times, owner and group, and the final mode.
// Returns false after printing the diagnostics.
bool install_one_file(const char *source, const char *dest, int dir_fd, const char *rel_name,
                      const copy_options *options);

// Makes every missing ancestor directory of dest (source only names the
// operand in messages). always_save forces the working directory to be saved
// even when the ancestors are all relative. Returns false after printing.
bool make_leading_directories(const char *source, const char *dest, const copy_options *options,
                              bool always_save);

// The ancestor callback of make_ancestor_dirs and make_directory_path:
// creates one missing ancestor component of the name prefix and, under
// report_actions, announces it. 0, or -1 with errno.
int make_missing_ancestor(const char *prefix, const char *component, void *options);

// command_name, ": ", the formatted message and a newline on stream.
[[gnu::format(printf, 2, 3)]] void print_program_line(FILE *stream, const char *format, ...);

}
