// print_program_line (report_error.h), in an object of its own so that a
// program that never announces anything, such as test, links none of it.
#include <stdarg.h>
#include <stdio.h>

#include "lib/program_name.h"
#include "lib/report_error.h"

namespace kestrel {

void print_program_line(FILE *stream, const char *format, ...) {
  fputs(command_name, stream);
  fputs(": ", stream);
  va_list args;
  va_start(args, format);
  vfprintf(stream, format, args);
  va_end(args);
  putc('\n', stream);
}

}
