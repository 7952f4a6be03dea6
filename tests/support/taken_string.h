// Taking over a string that a function under test allocated.
#pragma once

#include <stdlib.h>

#include <string>

namespace kestrel::testing {

// The text of name, which is then freed; "(null)" for a null pointer, so
// that a comparison shows a missing result for what it is.
inline std::string take(char *name) {
  std::string s = name ? name : "(null)";
  free(name);
  return s;
}

}
