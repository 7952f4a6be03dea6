// A set of opaque, non-null entry pointers kept in a chained hash table.
//
// The caller supplies the hash, equality and release functions. The table
// stores the pointers it is given and looks at the entries only through those
// functions. It grows automatically before an insertion when too many buckets
// are in use, and optionally shrinks after a removal, as its tuning record
// says. Overflow cells are recycled through a spare list rather than returned
// to the allocator. A table belongs to one thread; there is no locking.
#pragma once

#include <stddef.h>
#include <stdio.h>

namespace kestrel {

// Bucket index for entry, below bucket_count.
using htable_hash_fn = size_t (*)(const void *entry, size_t bucket_count);
// True when the entry being searched equals the stored one.
using htable_equal_fn = bool (*)(const void *searched, const void *stored);
// Releases an entry.
using htable_free_fn = void (*)(void *entry);
// Called by htable_for_each; returning false stops the walk.
using htable_visitor = bool (*)(void *entry, void *user_data);

// Growth and shrink policy. A table keeps a pointer to the caller's record,
// which must therefore outlive it.
struct htable_tuning {
  // After a removal empties a bucket, shrink when fewer than
  // shrink_load * bucket_count buckets are used...
  float shrink_load;
  // ...to shrink_ratio times the old bucket count.
  float shrink_ratio;
  // Before an insertion, grow when more than grow_load * bucket_count buckets
  // are used...
  float grow_load;
  // ...to grow_ratio times the old bucket count.
  float grow_ratio;
  // Sizes given to htable_create and htable_rehash are bucket counts (true)
  // or entry counts (false).
  bool size_is_bucket_count;
};

// {0.0, 1.0, 0.8, 1.414, false}: grow past 80 % used buckets, never shrink.
extern const htable_tuning default_htable_tuning;

// Fills tuning with the default values.
void htable_reset_tuning(htable_tuning *tuning);

// One place for an entry. The bucket array is made of these; a bucket's first
// entry lives in its array cell and further entries in separately allocated
// cells chained from it.
struct chain_cell {
  void *entry;       // null in an empty bucket or a spare cell
  chain_cell *next;  // next cell of the bucket (or of the spare list)
};

struct htable {
  chain_cell *buckets;      // the bucket array
  chain_cell *buckets_end;  // one past its last cell
  size_t bucket_count;      // a prime, at least 11
  size_t used_buckets;      // buckets whose array cell holds an entry
  size_t entry_count;
  const htable_tuning *tuning;  // the caller's record or default_htable_tuning
  htable_hash_fn hash_fn;
  htable_equal_fn equal_fn;
  htable_free_fn free_fn;   // may be null
  chain_cell *spare_cells;  // overflow cells kept for reuse
};

// The bucket count for size under tuning: size is an entry count divided by
// grow_load unless tuning->size_is_bucket_count, then raised to the smallest
// prime that is at least 11. Returns 0 with errno ENOMEM when the size cannot
// be represented or the count would reach 2^60.
size_t bucket_count_for(size_t size, const htable_tuning *tuning);

// A new empty table sized for size_hint. A null tuning means the default; a
// null hash_fn hashes the entry's address, a null equal_fn compares addresses.
// Returns null with errno EINVAL for an invalid tuning record, or ENOMEM.
htable *htable_create(size_t size_hint, const htable_tuning *tuning, htable_hash_fn hash_fn,
                      htable_equal_fn equal_fn, htable_free_fn free_fn);

// Releases every entry (with free_fn, when set), all cells and the table
// itself. errno is left as it was.
void htable_free(htable *table);

// Removes every entry, releasing each with free_fn when set. The bucket array
// keeps its size; overflow cells go to the spare list.
void htable_clear(htable *table);

// The stored entry equal to entry, or null. Never allocates.
void *htable_lookup(const htable *table, const void *entry);

// Inserts entry unless an equal one is stored. Returns 1 when inserted; 0 when
// an equal entry was present (stored in *matched when matched is not null) and
// entry was not inserted; -1 with errno ENOMEM when out of memory, the entries
// of the table being as they were. A null entry aborts.
int htable_insert_if_absent(htable *table, void *entry, void **matched);

// Inserts entry unless an equal one is stored. Returns entry when inserted,
// the stored equal entry otherwise (entry then stays the caller's to dispose
// of), or null when out of memory.
void *htable_insert(htable *table, void *entry);

// Detaches and returns the stored entry equal to entry, or returns null. The
// entry is not released.
void *htable_remove(htable *table, const void *entry);

// Gives the table the bucket count that bucket_count_for(size) yields. Returns
// true when it now has that count (or already had it); false with errno set
// and the table's contents unchanged on failure.
bool htable_rehash(htable *table, size_t size);

// Iteration in bucket order: the first entry (null when the table is empty),
// and the entry after entry (null after the last). The table must not change
// during the walk.
void *htable_first(const htable *table);
void *htable_next(const htable *table, const void *entry);

// Copies up to capacity entry pointers into array in bucket order; returns the
// number copied.
size_t htable_copy_entries(const htable *table, void **array, size_t capacity);

// Calls visitor(entry, user_data) for the entries in bucket order until it
// returns false; returns the number of calls that returned true.
size_t htable_for_each(const htable *table, htable_visitor visitor, void *user_data);

size_t htable_bucket_count(const htable *table);
size_t htable_used_buckets(const htable *table);
size_t htable_entry_count(const htable *table);
// The largest number of entries in one bucket; 0 when the table is empty.
size_t htable_longest_chain(const htable *table);

// True when a walk of the buckets finds exactly used_buckets used buckets and
// entry_count entries.
bool htable_check(const htable *table);

// Writes the entry count, bucket count, used buckets with their percentage
// and the longest chain to stream, one line each.
void htable_print_statistics(const htable *table, FILE *stream);

}
