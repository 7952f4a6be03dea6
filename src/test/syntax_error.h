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

}
