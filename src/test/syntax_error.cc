/*
 * Prints a syntax diagnostic, then leaves through the handler if one is set, else by exit, so
 * callers need no error return.
 */
#include "src/test/syntax_error.h"

#include <stdarg.h>
#include <stdlib.h>

#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "src/test/parser_state.h"
#include "src/test/syntax_error_testing.h"

namespace kestrel {

constinit syntax_failure_function syntax_failure_handler = nullptr;

// The status of every syntax error.
static constexpr int syntax_error_status = 2;

void fail_syntax(const char *format, ...) {
  va_list args;
  va_start(args, format);
  report_error_va(0, 0, format, args);
  va_end(args);
  if (syntax_failure_handler)
    syntax_failure_handler();
  // Also reached if a handler returns, which keeps the noreturn promise.
  exit(syntax_error_status);
}

void fail_missing_argument(const parser_state &parser) {
  // Needs argc of at least 1: with argc 3 it quotes argv[2].
  fail_syntax(_("missing argument after %s"),
              quote_for_message(parser.argv[parser.argc - 1]));
}

}
