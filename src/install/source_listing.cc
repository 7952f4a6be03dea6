/*
 * Lists the first source's directory when enough sources share it, then answers questions about
 * single sources from that listing instead of the file system.
 */
#include "src/install/source_listing.h"

#include <fcntl.h>
#include <string.h>

#include <string_view>

#include "lib/fd_above_stdio.h"
#include "lib/final_component.h"
#include "lib/unique_fd.h"

namespace kestrel {

namespace {

// The slash stays in the part: "src/a" gives "src/", and a bare "a" gives an empty one.
std::string_view directory_part(const char *name) {
  return std::string_view(name, static_cast<size_t>(final_component(name) - name));
}

}

void source_listing::take(char *const *sources, size_t count) {
  if (count < target_listing::fewest_operands)
    return;
  std::string_view dir = directory_part(sources[0]);
  size_t same = 0;
  for (size_t i = 0; i < count; i++)
    same += directory_part(sources[i]) == dir;
  // Too few to gain from the listing: the directory is not even opened.
  if (same < target_listing::fewest_operands)
    return;
  dir_ = dir;
  unique_fd fd;
  if (!dir_.empty()) {
    fd.reset(open_above_stdio(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
      return;
  }
  // With an empty dir_ no descriptor was opened, and the working directory is listed.
  names_.take(fd ? fd.get() : AT_FDCWD, same);
}

listed_kind source_listing::kind_of_source(const char *source) const {
  const char *last = final_component(source);
  // Spelling decides: "./a" is unknown when dir_ is empty, though both mean the working directory.
  if (std::string_view(source, static_cast<size_t>(last - source)) != dir_ || !*last)
    return listed_kind::unknown;
  return names_.kind_of(last);
}

}
