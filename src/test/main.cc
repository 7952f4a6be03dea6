// test: evaluates the conditional expression in its arguments and answers
// with its exit status only.
#include <stdlib.h>

#include "lib/close_stream.h"
#include "lib/program_start.h"
#include "lib/report_error.h"
#include "src/test/expression.h"

int main(int argc, char **argv) {
  kestrel::start_program(argv[0]);
  // Syntax errors are 2, so lost output and exhausted memory must not be
  // mistaken for a false expression either.
  kestrel::failure_status = 2;
  atexit(kestrel::close_stdout_at_exit);
  return kestrel::evaluate_arguments(argc, argv);
}
