#include "lib/final_component.h"

#include <string.h>

namespace kestrel {

const char *final_component(const char *name) {
  // From the end: past the trailing slashes, then back to the slash before
  // the component. A name of slashes only has its end as final component.
  size_t end = strlen(name);
  size_t start = end;
  while (start > 0 && name[start - 1] == '/')
    start--;
  if (start == 0)
    return name + end;
  while (start > 0 && name[start - 1] != '/')
    start--;
  return name + start;
}

size_t component_length(const char *name) {
  size_t len = strlen(name);
  while (len > 1 && name[len - 1] == '/')
    len--;
  return len;
}

}
