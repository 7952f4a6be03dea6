// How the evaluator reports a malformed expression.
#pragma once

#include "src/test/parser_state.h"

namespace kestrel {

// Prints the diagnostic (status 0, no system error) and ends the process with
// status 2. The format is translated by the caller; quoted words come from
// quote_for_message.
[[noreturn, gnu::format(printf, 1, 2)]]
void fail_syntax(const char *format, ...);

// fail_syntax with "missing argument after %s" and the last word of parser's
// whole argument list, whatever word the evaluator was looking at.
[[noreturn]] void fail_missing_argument(const parser_state &parser);

// In-process drivers only (the fuzz target): when set, fail_syntax calls it
// after printing the diagnostic instead of ending the process. It must not
// return; it unwinds with longjmp to where the driver started the
// evaluation. The program never sets it, so the only cost is one load on the
// error path.
using syntax_failure_function = void (*)();
extern syntax_failure_function syntax_failure_handler;

}
