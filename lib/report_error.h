// The one diagnostic routine of both programs.
#pragma once

#include <stdarg.h>
#include <stdio.h>

namespace kestrel {

// Exit status for memory exhaustion and lost output: 1, or 2 in test.
extern int failure_status;

// Prints "SHORT-NAME: MESSAGE[: SYSTEM-ERROR]\n" on standard error, after
// flushing standard output so earlier output comes first. When status is
// nonzero the process then exits with it. Sets the locale up first, if it
// is not yet (lib/locale_setup.h), for the system error text.
[[gnu::format(printf, 3, 4)]]
void report_error(int status, int errnum, const char *format, ...);

// As report_error, for an argument list already started.
[[gnu::format(printf, 3, 0)]]
void report_error_va(int status, int errnum, const char *format, va_list args);

// The message for format and args in newly allocated memory that the caller
// frees, or null with errno set (EOVERFLOW when longer than INT_MAX). A format
// made only of "%s" directives is joined without the formatting engine.
// Sets the locale up first, as conversions may depend on it.
[[gnu::format(printf, 1, 0)]]
char *format_message(const char *format, va_list args);

// command_name (program_name.h), ": ", the formatted message and a newline
// on stream: a program's own line of output, such as an announcement.
[[gnu::format(printf, 2, 3)]] void print_program_line(FILE *stream, const char *format, ...);

// Marks stream as having an output error, as a failed write would.
void set_stream_error(FILE *stream);

}
