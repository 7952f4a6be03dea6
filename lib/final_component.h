// The last component of a file name, found without copying or touching the
// file system.
#pragma once

#include <stddef.h>

namespace kestrel {

// Position of name's last component inside name: after leading slashes and
// after the last slash that is followed by a character other than a slash.
// Trailing slashes stay part of it ("a/b/" gives "b/"); a name made only of
// slashes gives the empty string at its end.
const char *final_component(const char *name);
inline char *final_component(char *name) {
  return const_cast<char *>(final_component(static_cast<const char *>(name)));
}

// Length of name without its trailing slashes, but never below 1 for a
// non-empty name ("///" gives 1, "a//" gives 1, "" gives 0).
size_t component_length(const char *name);

}
