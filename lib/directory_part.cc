#include "lib/directory_part.h"

#include <fcntl.h>
#include <string.h>

#include "lib/must_alloc.h"
#include "lib/trusted_links.h"

namespace kestrel {

int open_directory_part(bool check_links, int dir, const char *name, int flags) {
  size_t length = directory_part_length(name);
  if (length == 0)
    return open_dir_checking_links(check_links, dir, ".", flags);
  char room[256];
  char *part = length < sizeof room ? room : static_cast<char *>(must_malloc(length + 1));
  memcpy(part, name, length);
  part[length] = '\0';
  int fd = open_dir_checking_links(check_links, dir, part, flags);
  if (part != room)
    free_keep_errno(part);
  return fd;
}

int directory_holding(bool check_links, int dir, const char *name, unique_fd *held) {
  if (directory_part_length(name) == 0)
    return dir;
  held->reset(open_directory_part(check_links, dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  return held->valid() ? held->get() : -1;
}

}
