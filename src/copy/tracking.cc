#include "src/copy/tracking.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/consistency_check.h"
#include "lib/final_component.h"
#include "lib/must_alloc.h"
#include "lib/name_hash.h"
#include "lib/report_error.h"

namespace kestrel {

size_t identity_hash(const void *entry, size_t bucket_count) {
  const auto *id = static_cast<const file_identity *>(entry);
  return (name_hash_rotate(id->name, bucket_count) ^ id->inode) % bucket_count;
}

size_t identity_hash_inode(const void *entry, size_t bucket_count) {
  return static_cast<const file_identity *>(entry)->inode % bucket_count;
}

bool identity_same_entry(const void *searched, const void *stored) {
  const auto *a = static_cast<const file_identity *>(searched);
  const auto *b = static_cast<const file_identity *>(stored);
  return a->inode == b->inode && a->device == b->device &&
         same_directory_entry_cwd(a->name, b->name);
}

bool identity_equal(const void *searched, const void *stored) {
  const auto *a = static_cast<const file_identity *>(searched);
  const auto *b = static_cast<const file_identity *>(stored);
  return a->inode == b->inode && a->device == b->device && strcmp(a->name, b->name) == 0;
}

void identity_free(void *entry) {
  // The name lies in the record's own block (record_name).
  free(entry);
}

size_t source_copy_hash(const void *entry, size_t bucket_count) {
  return static_cast<const source_copy *>(entry)->inode % bucket_count;
}

bool source_copy_equal(const void *searched, const void *stored) {
  const auto *a = static_cast<const source_copy *>(searched);
  const auto *b = static_cast<const source_copy *>(stored);
  return a->inode == b->inode && a->device == b->device;
}

void source_copy_free(void *entry) {
  auto *copy = static_cast<source_copy *>(entry);
  free(copy->dest_name);
  free(copy);
}

namespace {

// The directory part of name as a new string: everything before its last
// component with the separating slashes dropped ("/" when only slashes
// remain), or "." when the name has no directory part. The slashes are
// dropped so that examining it without following links looks at the last
// directory component itself, not through it.
char *parent_name(const char *name) {
  size_t len = final_component(name) - name;
  if (len == 0)
    return must_strdup(".");
  while (len > 1 && name[len - 1] == '/')
    len--;
  return must_memdup_terminated(name, len);
}

// The parent directory's status; a parent that cannot be examined leaves no
// sound answer, so the program ends.
void parent_status(int dir, const char *name, struct stat *st) {
  char *parent = parent_name(name);
  if (fstatat(dir, parent, st, AT_SYMLINK_NOFOLLOW) != 0)
    report_error(1, errno, "%s", parent);
  free(parent);
}

}

bool same_directory_entry(int dir1, const char *name1, int dir2, const char *name2) {
  const char *base1 = final_component(name1);
  const char *base2 = final_component(name2);
  size_t len1 = component_length(base1);
  size_t len2 = component_length(base2);
  if (len1 != len2 || memcmp(base1, base2, len1) != 0)
    return false;
  // The same parent text relative to the same directory is the same
  // directory: nothing to examine, so a working directory that cannot be
  // searched (install run from one, with a target directory) does not end
  // the program over a comparison whose answer is already known.
  size_t parent_len1 = base1 - name1;
  if (dir1 == dir2 && parent_len1 == static_cast<size_t>(base2 - name2) &&
      memcmp(name1, name2, parent_len1) == 0)
    return true;
  struct stat st1, st2;
  parent_status(dir1, name1, &st1);
  parent_status(dir2, name2, &st2);
  return st1.st_ino == st2.st_ino && st1.st_dev == st2.st_dev;
}

bool same_directory_entry_cwd(const char *name1, const char *name2) {
  return same_directory_entry(AT_FDCWD, name1, AT_FDCWD, name2);
}

void record_name(htable *table, const char *name, const struct stat *st) {
  if (!table)
    return;
  // One block: the record, then its name.
  size_t size = strlen(name) + 1;
  auto *id = static_cast<file_identity *>(must_malloc(sizeof(file_identity) + size));
  id->name = static_cast<char *>(memcpy(reinterpret_cast<char *>(id + 1), name, size));
  id->inode = st->st_ino;
  id->device = st->st_dev;
  void *stored = htable_insert(table, id);
  if (!stored)
    die_memory_exhausted();
  if (stored != id)
    identity_free(id);
}

bool holds_name(const htable *table, const char *name, const struct stat *st) {
  if (!table)
    return false;
  file_identity probe{const_cast<char *>(name), st->st_ino, st->st_dev};
  return htable_lookup(table, &probe) != nullptr;
}

const char *remember_source_copy(htable *copied_sources_map, const char *dest_name, ino_t inode,
                                 dev_t device) {
  KESTREL_CHECK("src/copy", copied_sources_map != nullptr);
  auto *copy = static_cast<source_copy *>(must_malloc(sizeof(source_copy)));
  copy->inode = inode;
  copy->device = device;
  copy->dest_name = must_strdup(dest_name);
  auto *stored = static_cast<source_copy *>(htable_insert(copied_sources_map, copy));
  if (!stored)
    die_memory_exhausted();
  if (stored == copy)
    return nullptr;
  source_copy_free(copy);
  return stored->dest_name;
}

const char *earlier_copy_of(const htable *copied_sources_map, ino_t inode, dev_t device) {
  KESTREL_CHECK("src/copy", copied_sources_map != nullptr);
  source_copy probe{inode, device, nullptr};
  auto *stored = static_cast<source_copy *>(htable_lookup(copied_sources_map, &probe));
  return stored ? stored->dest_name : nullptr;
}

void forget_source_copy(htable *copied_sources_map, ino_t inode, dev_t device) {
  if (!copied_sources_map)
    return;
  source_copy probe{inode, device, nullptr};
  if (void *stored = htable_remove(copied_sources_map, &probe))
    source_copy_free(stored);
}

}
