// test: evaluates the conditional expression in its arguments and answers
// with its exit status only. Started as "[", it wants a closing "]".
#include <errno.h>
#include <stdlib.h>

#include "lib/close_stream.h"
#include "lib/locale_setup.h"
#include "lib/program_start.h"
#include "lib/report_error.h"
#include "src/test/bracket_form.h"
#include "src/test/expression.h"

int main(int argc, char **argv) {
  kestrel::start_program(argv[0]);
  // The locale is set up only when a message, a quoted word or a
  // locale-dependent character test needs it: a true or false answer needs
  // none, and the set-up would cost more than the rest of such a run.
#ifdef KESTREL_EAGER_LOCALE
  // Test builds only: the set-up at start-up, the reference that the tests
  // hold the on-demand set-up against.
  kestrel::ensure_locale();
#endif
  // Syntax errors are 2, so lost output and exhausted memory must not be
  // mistaken for a false expression either.
  kestrel::failure_status = 2;
  atexit(kestrel::close_stdout_at_exit);
  // The run's whole state: constant-initialised static storage, so no
  // start-up work, and the evaluator's stack stays reachable to the end.
  static constinit kestrel::evaluation run;
  // The last component of argv[0], as diagnostics show it.
  if (kestrel::is_bracket_name(program_invocation_short_name))
    return kestrel::evaluate_bracket_arguments(run, argc, argv);
  return kestrel::evaluate_arguments(run, argc, argv);
}
