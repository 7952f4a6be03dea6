// The entries of a directory that is being copied, in the order they are
// copied.
//
// Silent: 0, or -1 with errno.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace kestrel {

struct directory_member {
  ino_t inode;
  const char *name;  // points into the list's name storage
};

struct member_list {
  directory_member *members;
  size_t count;
  char *names;  // all names, each terminated
};

// Lists the entries of the directory dir_name (relative to the current
// directory) other than "." and "..", sorted by inode number, so that the
// copy reads the source in roughly the order its inodes lie on disk. Returns
// 0, or -1 with errno (opening or reading failed; the list is then empty).
// Running out of memory ends the program. The caller releases the list with
// release_member_list.
int list_directory_members(const char *dir_name, member_list *list);
void release_member_list(member_list *list);

}
