#include "src/copy/entry_state.h"

#include <string.h>

#include "lib/final_component.h"
#include "lib/must_alloc.h"

namespace kestrel::entry {

// base + "/" + name in new memory (no second slash after a base ending in
// one; just name for an empty base).
char *join_name(const char *base, const char *name) {
  size_t base_length = strlen(base), name_length = strlen(name);
  bool slash = base_length > 0 && base[base_length - 1] != '/';
  char *joined = static_cast<char *>(must_malloc(base_length + slash + name_length + 1));
  memcpy(joined, base, base_length);
  if (slash)
    joined[base_length] = '/';
  memcpy(joined + base_length + slash, name, name_length + 1);
  return joined;
}

// dest_name's directory part (everything before its last component)
// followed by the last component of rel, which names a file in the same
// directory as dest_rel. The user finds the file under that name whether or
// not the relative name carries the directory part itself.
char *name_as_user_sees(const char *dest_name, const char *rel) {
  size_t prefix = static_cast<size_t>(final_component(dest_name) - dest_name);
  const char *last = final_component(rel);
  size_t last_length = strlen(last);
  char *shown = static_cast<char *>(must_malloc(prefix + last_length + 1));
  memcpy(shown, dest_name, prefix);
  memcpy(shown + prefix, last, last_length + 1);
  return shown;
}

// other_rel (relative to the destination directory) as the user names it:
// prefixed by what dest_name has before dest_rel, when dest_name ends with
// dest_rel; else other_rel as it is.
char *dest_side_name(const char *dest_name, const char *dest_rel, const char *other_rel) {
  if (!*dest_rel)
    return join_name(dest_name, other_rel);
  size_t name_length = strlen(dest_name), rel_length = strlen(dest_rel);
  size_t prefix = 0;
  if (rel_length <= name_length &&
      strcmp(dest_name + name_length - rel_length, dest_rel) == 0 &&
      (rel_length == name_length || dest_name[name_length - rel_length - 1] == '/'))
    prefix = name_length - rel_length;
  size_t other_length = strlen(other_rel);
  char *shown = static_cast<char *>(must_malloc(prefix + other_length + 1));
  memcpy(shown, dest_name, prefix);
  memcpy(shown + prefix, other_rel, other_length + 1);
  return shown;
}

}
