// Test seam of fail_syntax, for in-process drivers (the fuzz target and the
// tests that evaluate many expressions in one process).
#pragma once

namespace kestrel {

// When set, fail_syntax calls it after printing the diagnostic instead of
// ending the process. It must not return; it unwinds with longjmp to where
// the driver started the evaluation. The program never sets it, so the only
// cost is one load on the error path.
using syntax_failure_function = void (*)();
extern syntax_failure_function syntax_failure_handler;

}
