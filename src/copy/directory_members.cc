/*
 * Reads a whole directory and sorts its entries by inode number. list_directory_members gathers
 * names in a growing_list, turns offsets into pointers once the name buffer has stopped moving,
 * and hands the arrays to the caller's member_list. A read error discards everything gathered.
 */
#include "src/copy/directory_members.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "lib/fd_above_stdio.h"
#include "lib/must_alloc.h"
#include "lib/unique_dir.h"

namespace kestrel {

namespace {

bool dot_or_dot_dot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int by_inode(const void *a, const void *b) {
  ino_t x = static_cast<const directory_member *>(a)->inode;
  ino_t y = static_cast<const directory_member *>(b)->inode;
  // Compared rather than subtracted, since a difference of two unsigned inode numbers may not fit
  // an int.
  return x < y ? -1 : x > y;
}

// Growing storage: entries keep offsets until all names are read, since the
// name buffer moves as it grows.
struct growing_list {
  directory_member *members = nullptr;
  size_t *offsets = nullptr;
  size_t count = 0, member_capacity = 0;
  char *names = nullptr;
  size_t used = 0, name_capacity = 0;

  void add(ino_t inode, const char *name) {
    size_t length = strlen(name) + 1;
    if (used + length > name_capacity) {
      // Twice what is needed now: a first name "abc" takes 4 bytes with its terminator and
      // reserves 8.
      name_capacity = (used + length) * 2;
      names = static_cast<char *>(must_realloc_nonnull(names, name_capacity));
    }
    memcpy(names + used, name, length);
    if (count == member_capacity) {
      // members and offsets share this capacity, so both must grow together.
      member_capacity = member_capacity ? member_capacity * 2 : 16;
      members = static_cast<directory_member *>(
          must_reallocarray_nonnull(members, member_capacity, sizeof *members));
      offsets = static_cast<size_t *>(
          must_reallocarray_nonnull(offsets, member_capacity, sizeof *offsets));
    }
    members[count].inode = inode;
    offsets[count] = used;
    count++;
    used += length;
  }
};

}

int list_directory_members(const char *dir_name, member_list *list) {
  *list = {};
  unique_dir stream(opendir_above_stdio(dir_name));
  if (!stream)
    return -1;
  growing_list grown;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    struct dirent *entry = readdir(stream.get());
    if (!entry)
      break;
    if (!dot_or_dot_dot(entry->d_name))
      grown.add(entry->d_ino, entry->d_name);
  }
  // Saved before the stream is closed, which may change errno.
  int read_errno = errno;
  stream.reset();
  if (read_errno) {
    free(grown.members);
    free(grown.offsets);
    free(grown.names);
    errno = read_errno;
    return -1;
  }
  // Must come before the sort, which reorders members but not offsets.
  for (size_t i = 0; i < grown.count; i++)
    grown.members[i].name = grown.names + grown.offsets[i];
  free(grown.offsets);
  // An empty directory leaves members null, which must not reach qsort.
  if (grown.count > 1)
    qsort(grown.members, grown.count, sizeof *grown.members, by_inode);
  list->members = grown.members;
  list->count = grown.count;
  list->names = grown.names;
  return 0;
}

void release_member_list(member_list *list) {
  free(list->members);
  free(list->names);
  *list = {};
}

}
