#include "lib/final_component.h"

#include <string.h>

namespace kestrel {

const char *final_component(const char *name) {
  const char *base = name;
  while (*base == '/')
    base++;

  bool after_slash = false;
  for (const char *p = base; *p; p++) {
    if (*p == '/') {
      after_slash = true;
    } else if (after_slash) {
      base = p;
      after_slash = false;
    }
  }
  return base;
}

size_t component_length(const char *name) {
  size_t len = strlen(name);
  while (len > 1 && name[len - 1] == '/')
    len--;
  return len;
}

}
