// What the copy engine remembers within one run: the destination names it
// created, the source operands it handled, and for each source file that may
// have to reappear as a hard link the destination name it was first copied
// to. The tables belong to the run (copy_run.h).
//
// Nothing here fails softly: the answers are plain values, memory
// exhaustion ends the program, and so does a parent directory that
// same_directory_entry cannot examine.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib/htable.h"

namespace kestrel {

// An entry of created_names and seen_sources: a copy of the name the engine
// used in its system calls (the destination relative to its directory
// descriptor, or the source exactly as given), with the inode and device the
// name had when it was recorded. record_name makes each entry one block, the
// name right after the record.
struct file_identity {
  char *name;
  ino_t inode;
  dev_t device;
};

// An entry of copied_sources_map: a source file's inode and device and an
// owned copy of the destination name (relative to the destination directory)
// it was first copied to. At most one entry per (inode, device).
struct source_copy {
  ino_t inode;
  dev_t device;
  char *dest_name;
};

// Hash, equality and release functions of file_identity entries, given to
// htable_create. identity_hash: (name_hash_rotate(name) XOR inode) modulo the
// bucket count. identity_hash_inode: inode modulo the bucket count.
// identity_same_entry: equal inode, equal device, and the names are the same
// directory entry relative to the current directory (a parent that cannot be
// examined ends the program, see same_directory_entry). identity_equal: equal
// inode, device and bytes of the names. identity_free: releases the record
// with its name.
size_t identity_hash(const void *entry, size_t bucket_count);
size_t identity_hash_inode(const void *entry, size_t bucket_count);
bool identity_same_entry(const void *searched, const void *stored);
bool identity_equal(const void *searched, const void *stored);
void identity_free(void *entry);

// The same three for source_copy entries of copied_sources_map: inode modulo
// the bucket count; equal inode and device; releases the name, then the
// record.
size_t source_copy_hash(const void *entry, size_t bucket_count);
bool source_copy_equal(const void *searched, const void *stored);
void source_copy_free(void *entry);

// True when name1 relative to dir1 and name2 relative to dir2 designate the
// same directory entry: their last components (without trailing slashes)
// have the same bytes, and their parent directories (the name without its
// last component, "." when there is none), examined without following links,
// have the same inode and device. A parent that cannot be examined ends the
// program with status 1: "%s" filled with the parent's name unquoted, and the
// system error text. Prints nothing otherwise.
bool same_directory_entry(int dir1, const char *name1, int dir2, const char *name2);
// The same relative to the current directory.
bool same_directory_entry_cwd(const char *name1, const char *name2);

// Adds (a copy of name, st's inode and device) to table, unless an equal
// entry is already there (then the table is unchanged). Does nothing when
// table is null. Running out of memory ends the program.
void record_name(htable *table, const char *name, const struct stat *st);
// Whether table holds an entry equal to (name, st's inode and device); false
// when table is null.
bool holds_name(const htable *table, const char *name, const struct stat *st);

// Records that the source (inode, device) is being copied to dest_name (a
// copy is kept). Returns null when this call added the entry, or the
// destination name of the entry already present (owned by the map; the
// earlier destination), leaving the map unchanged. Running out of memory
// ends the program. copied_sources_map (the run's map from source identity
// to destination name) must exist (checked).
const char *remember_source_copy(htable *copied_sources_map, const char *dest_name, ino_t inode,
                                 dev_t device);
// The destination name recorded for (inode, device), or null.
// copied_sources_map must exist (checked).
const char *earlier_copy_of(const htable *copied_sources_map, ino_t inode, dev_t device);
// Removes and releases the entry for (inode, device), if any. Does nothing
// when copied_sources_map is null, so undo paths can always call it.
void forget_source_copy(htable *copied_sources_map, ino_t inode, dev_t device);

}
