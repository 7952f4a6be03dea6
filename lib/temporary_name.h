// Fresh names for files that are created under a temporary name and then
// renamed into place.
#pragma once

#include <stddef.h>

namespace kestrel {

// Called with the template filled in with candidate characters: creates the
// object under that name and returns a non-negative value, or returns -1
// with errno (EEXIST: the name is taken, try another).
using temporary_name_attempt_fn = int (*)(char *name, void *arg);

// Fills the x_count characters of tmpl that stand just before its last
// suffix_len characters (they must all be 'X') with random letters and
// digits and calls attempt(tmpl, arg), retrying with new characters while it
// fails with EEXIST, up to 62^3 times. tmpl is modified in place and, on
// success, holds the name that was created.
//
// Returns attempt's non-negative result with errno as it was before the
// call, or -1 with errno: EINVAL for a malformed template, EEXIST when every
// attempt found its name taken, attempt's errno for any other failure.
// Prints nothing.
int try_temporary_names(char *tmpl, int suffix_len, void *arg, temporary_name_attempt_fn attempt,
                        size_t x_count);

}
