#include "lib/htable.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <bit>

#include "lib/consistency_check.h"
#include "lib/htable_testing.h"

namespace kestrel {

const htable_tuning default_htable_tuning = {0.0f, 1.0f, 0.8f, 1.414f, false};

namespace {

// Not calloc itself: a pointer to a library function is bound at start-up.
void *system_calloc(size_t count, size_t size) { return calloc(count, size); }

}

void *(*htable_allocator)(size_t count, size_t size) = system_calloc;

namespace {

// A failed check here is a defect of the table or of its caller's functions
// (a hash index out of range, a null entry): going on would corrupt it.
constexpr const char unit[] = "lib/htable.cc";

static_assert(sizeof(size_t) == 8, "the sizing limits assume a 64-bit size_t");

// 2^64: sizes at or above it cannot be represented.
constexpr float size_limit = 18446744073709551616.0f;
// 2^60: no bucket array may have that many cells.
constexpr size_t bucket_count_limit = size_t{1} << 60;

void *allocate(size_t count, size_t size) {
  void *p = htable_allocator(count, size);
  if (!p)
    errno = ENOMEM;
  return p;
}

size_t default_hash(const void *entry, size_t bucket_count) {
  // Allocated addresses are aligned: the low bits carry no information.
  return std::rotr(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(entry)), 3) % bucket_count;
}

bool default_equal(const void *searched, const void *stored) { return searched == stored; }

// True when the odd number n (at least 3) is prime.
bool is_odd_prime(size_t n) {
  for (size_t divisor = 3; divisor <= n / divisor; divisor += 2)
    if (n % divisor == 0)
      return false;
  return true;
}

// Replaces an invalid record by the default one, for good. The default record
// is valid by definition.
bool check_tuning(htable *table) {
  const htable_tuning *t = table->tuning;
  if (t == &default_htable_tuning)
    return true;
  const float epsilon = 0.1f;
  if (epsilon < t->grow_load && t->grow_load < 1 - epsilon && 1 + epsilon < t->grow_ratio &&
      0 <= t->shrink_load && t->shrink_load + epsilon < t->shrink_ratio &&
      t->shrink_ratio <= 1 && t->shrink_load + epsilon < t->grow_load)
    return true;
  table->tuning = &default_htable_tuning;
  return false;
}

// The bucket for entry. An index out of range means a defective hash function.
chain_cell *bucket_of(const htable *table, const void *entry) {
  size_t index = table->hash_fn(entry, table->bucket_count);
  KESTREL_CHECK(unit, index < table->bucket_count);
  return table->buckets + index;
}

void put_spare(htable *table, chain_cell *cell) {
  cell->entry = nullptr;
  cell->next = table->spare_cells;
  table->spare_cells = cell;
}

// A cell from the spare list, or a new one; null when out of memory.
chain_cell *take_cell(htable *table) {
  chain_cell *cell = table->spare_cells;
  if (cell) {
    table->spare_cells = cell->next;
    return cell;
  }
  return static_cast<chain_cell *>(allocate(1, sizeof(chain_cell)));
}

// The stored entry matching entry, or null; *bucket receives entry's bucket.
// When detach is set a match is unlinked from its bucket.
void *find_entry(htable *table, const void *entry, chain_cell **bucket, bool detach) {
  chain_cell *head = bucket_of(table, entry);
  *bucket = head;
  if (!head->entry)
    return nullptr;

  if (head->entry == entry || table->equal_fn(entry, head->entry)) {
    void *found = head->entry;
    if (detach) {
      if (chain_cell *next = head->next) {
        *head = *next;
        put_spare(table, next);
      } else {
        head->entry = nullptr;
      }
    }
    return found;
  }

  for (chain_cell *cursor = head; cursor->next; cursor = cursor->next) {
    chain_cell *cell = cursor->next;
    if (cell->entry == entry || table->equal_fn(entry, cell->entry)) {
      void *found = cell->entry;
      if (detach) {
        cursor->next = cell->next;
        put_spare(table, cell);
      }
      return found;
    }
  }
  return nullptr;
}

// Moves the entries of src into dst bucket by bucket. Overflow cells move
// first and are relinked as they are, so cells they free can serve the bucket
// heads that follow. With overflow_only the heads stay in src. Returns false
// when a head needed a cell that could not be allocated; every entry is then
// still in exactly one of the two tables.
bool transfer_entries(htable *dst, htable *src, bool overflow_only) {
  for (chain_cell *bucket = src->buckets; bucket < src->buckets_end; bucket++) {
    if (!bucket->entry)
      continue;

    chain_cell *next;
    for (chain_cell *cursor = bucket->next; cursor; cursor = next) {
      next = cursor->next;
      chain_cell *target = bucket_of(dst, cursor->entry);
      if (target->entry) {
        cursor->next = target->next;
        target->next = cursor;
      } else {
        target->entry = cursor->entry;
        dst->used_buckets++;
        put_spare(dst, cursor);
      }
    }

    bucket->next = nullptr;
    if (overflow_only)
      continue;

    void *entry = bucket->entry;
    chain_cell *target = bucket_of(dst, entry);
    if (target->entry) {
      chain_cell *cell = take_cell(dst);
      if (!cell)
        return false;
      cell->entry = entry;
      cell->next = target->next;
      target->next = cell;
    } else {
      target->entry = entry;
      dst->used_buckets++;
    }
    bucket->entry = nullptr;
    src->used_buckets--;
  }
  return true;
}

}

void htable_reset_tuning(htable_tuning *tuning) { *tuning = default_htable_tuning; }

size_t bucket_count_for(size_t size, const htable_tuning *tuning) {
  if (!tuning->size_is_bucket_count) {
    float quotient = static_cast<float>(size) / tuning->grow_load;
    // The negated test also refuses a NaN from a corrupted record.
    if (!(quotient < size_limit)) {
      errno = ENOMEM;
      return 0;
    }
    // Only a corrupted record gives a negative quotient, which has no integer
    // value; the smallest table serves.
    size = quotient > 0 ? static_cast<size_t>(quotient) : 0;
  }
  if (size < 10)
    size = 10;
  size |= 1;
  // Every candidate from here on is at least size: once it reaches the limit
  // the search can only fail, so it stops there rather than trial-dividing
  // enormous numbers. This also keeps it clear of the largest unsigned value.
  while (size < bucket_count_limit && !is_odd_prime(size))
    size += 2;
  if (size >= bucket_count_limit) {
    errno = ENOMEM;
    return 0;
  }
  return size;
}

htable *htable_create(size_t size_hint, const htable_tuning *tuning, htable_hash_fn hash_fn,
                      htable_equal_fn equal_fn, htable_free_fn free_fn) {
  htable probe{};
  probe.tuning = tuning ? tuning : &default_htable_tuning;
  if (!check_tuning(&probe)) {
    errno = EINVAL;
    return nullptr;
  }
  size_t count = bucket_count_for(size_hint, probe.tuning);
  if (count == 0)
    return nullptr;

  htable *table = static_cast<htable *>(allocate(1, sizeof(htable)));
  if (!table)
    return nullptr;
  table->buckets = static_cast<chain_cell *>(allocate(count, sizeof(chain_cell)));
  if (!table->buckets) {
    free(table);
    errno = ENOMEM;
    return nullptr;
  }
  table->buckets_end = table->buckets + count;
  table->bucket_count = count;
  table->used_buckets = 0;
  table->entry_count = 0;
  table->tuning = probe.tuning;
  table->hash_fn = hash_fn ? hash_fn : default_hash;
  table->equal_fn = equal_fn ? equal_fn : default_equal;
  table->free_fn = free_fn;
  table->spare_cells = nullptr;
  return table;
}

void htable_clear(htable *table) {
  for (chain_cell *bucket = table->buckets; bucket < table->buckets_end; bucket++) {
    if (!bucket->entry)
      continue;
    chain_cell *next;
    for (chain_cell *cursor = bucket->next; cursor; cursor = next) {
      next = cursor->next;
      if (table->free_fn)
        table->free_fn(cursor->entry);
      put_spare(table, cursor);
    }
    if (table->free_fn)
      table->free_fn(bucket->entry);
    bucket->entry = nullptr;
    bucket->next = nullptr;
  }
  table->used_buckets = 0;
  table->entry_count = 0;
}

void htable_free(htable *table) {
  int saved_errno = errno;
  if (table->free_fn && table->entry_count > 0) {
    for (chain_cell *bucket = table->buckets; bucket < table->buckets_end; bucket++)
      if (bucket->entry)
        for (chain_cell *cursor = bucket; cursor; cursor = cursor->next)
          table->free_fn(cursor->entry);
  }
  chain_cell *next;
  for (chain_cell *bucket = table->buckets; bucket < table->buckets_end; bucket++)
    for (chain_cell *cursor = bucket->next; cursor; cursor = next) {
      next = cursor->next;
      free(cursor);
    }
  for (chain_cell *cursor = table->spare_cells; cursor; cursor = next) {
    next = cursor->next;
    free(cursor);
  }
  free(table->buckets);
  free(table);
  errno = saved_errno;
}

void *htable_lookup(const htable *table, const void *entry) {
  const chain_cell *bucket = bucket_of(table, entry);
  if (!bucket->entry)
    return nullptr;
  for (const chain_cell *cursor = bucket; cursor; cursor = cursor->next)
    if (cursor->entry == entry || table->equal_fn(entry, cursor->entry))
      return cursor->entry;
  return nullptr;
}

int htable_insert_if_absent(htable *table, void *entry, void **matched) {
  KESTREL_CHECK(unit, entry != nullptr);

  chain_cell *bucket;
  if (void *found = find_entry(table, entry, &bucket, false)) {
    if (matched)
      *matched = found;
    return 0;
  }

  // Growing only when an entry is really added keeps repeated insertions of
  // present entries cheap.
  if (static_cast<float>(table->used_buckets) >
      table->tuning->grow_load * static_cast<float>(table->bucket_count)) {
    check_tuning(table);
    const htable_tuning *t = table->tuning;
    if (static_cast<float>(table->used_buckets) >
        t->grow_load * static_cast<float>(table->bucket_count)) {
      float size = static_cast<float>(table->bucket_count) * t->grow_ratio;
      if (!t->size_is_bucket_count)
        size *= t->grow_load;
      if (size >= size_limit) {
        errno = ENOMEM;
        return -1;
      }
      if (!htable_rehash(table, static_cast<size_t>(size)))
        return -1;
      // The entry was absent before the rehash and must still be.
      void *found_again = find_entry(table, entry, &bucket, false);
      KESTREL_CHECK(unit, found_again == nullptr);
    }
  }

  if (bucket->entry) {
    chain_cell *cell = take_cell(table);
    if (!cell)
      return -1;
    cell->entry = entry;
    cell->next = bucket->next;
    bucket->next = cell;
    table->entry_count++;
    return 1;
  }

  bucket->entry = entry;
  table->used_buckets++;
  table->entry_count++;
  return 1;
}

void *htable_insert(htable *table, void *entry) {
  void *matched;
  switch (htable_insert_if_absent(table, entry, &matched)) {
  case 1:
    return entry;
  case 0:
    return matched;
  default:
    return nullptr;
  }
}

void *htable_remove(htable *table, const void *entry) {
  chain_cell *bucket;
  void *found = find_entry(table, entry, &bucket, true);
  if (!found)
    return nullptr;

  table->entry_count--;
  if (!bucket->entry) {
    table->used_buckets--;
    if (static_cast<float>(table->used_buckets) <
        table->tuning->shrink_load * static_cast<float>(table->bucket_count)) {
      check_tuning(table);
      const htable_tuning *t = table->tuning;
      if (static_cast<float>(table->used_buckets) <
          t->shrink_load * static_cast<float>(table->bucket_count)) {
        // A valid record has shrink_ratio <= 1 and grow_load < 1: the size
        // is below the bucket count.
        float size = static_cast<float>(table->bucket_count) * t->shrink_ratio;
        if (!t->size_is_bucket_count)
          size *= t->grow_load;
        if (!htable_rehash(table, static_cast<size_t>(size))) {
          // The removal stands; give back what memory can be given.
          chain_cell *next;
          for (chain_cell *cursor = table->spare_cells; cursor; cursor = next) {
            next = cursor->next;
            free(cursor);
          }
          table->spare_cells = nullptr;
        }
      }
    }
  }
  return found;
}

bool htable_rehash(htable *table, size_t size) {
  size_t count = bucket_count_for(size, table->tuning);
  if (count == 0)
    return false;
  if (count == table->bucket_count)
    return true;

  htable fresh;
  fresh.buckets = static_cast<chain_cell *>(allocate(count, sizeof(chain_cell)));
  if (!fresh.buckets)
    return false;
  fresh.buckets_end = fresh.buckets + count;
  fresh.bucket_count = count;
  fresh.used_buckets = 0;
  fresh.entry_count = 0;
  fresh.tuning = table->tuning;
  fresh.hash_fn = table->hash_fn;
  fresh.equal_fn = table->equal_fn;
  fresh.free_fn = table->free_fn;
  fresh.spare_cells = table->spare_cells;

  if (transfer_entries(&fresh, table, false)) {
    free(table->buckets);
    table->buckets = fresh.buckets;
    table->buckets_end = fresh.buckets_end;
    table->bucket_count = fresh.bucket_count;
    table->used_buckets = fresh.used_buckets;
    table->spare_cells = fresh.spare_cells;
    return true;
  }

  // Out of memory part-way. Put everything back without allocating: the
  // overflow entries first, so that the cells they free are on the spare list
  // when the heads need them. The old layout had room for every entry with
  // the cells that exist now, so the second pass cannot run short.
  int saved_errno = errno;
  table->spare_cells = fresh.spare_cells;
  fresh.spare_cells = nullptr;
  bool restored = transfer_entries(table, &fresh, true) && transfer_entries(table, &fresh, false);
  KESTREL_CHECK(unit, restored);
  free(fresh.buckets);
  errno = saved_errno;
  return false;
}

void *htable_first(const htable *table) {
  if (table->entry_count == 0)
    return nullptr;
  for (const chain_cell *bucket = table->buckets; bucket < table->buckets_end; bucket++)
    if (bucket->entry)
      return bucket->entry;
  KESTREL_CHECK(unit, !"entries counted but none stored");
  return nullptr;
}

void *htable_next(const htable *table, const void *entry) {
  const chain_cell *bucket = bucket_of(table, entry);
  for (const chain_cell *cursor = bucket; cursor; cursor = cursor->next)
    if (cursor->entry == entry && cursor->next)
      return cursor->next->entry;
  while (++bucket < table->buckets_end)
    if (bucket->entry)
      return bucket->entry;
  return nullptr;
}

size_t htable_copy_entries(const htable *table, void **array, size_t capacity) {
  size_t copied = 0;
  for (const chain_cell *bucket = table->buckets; bucket < table->buckets_end; bucket++)
    if (bucket->entry)
      for (const chain_cell *cursor = bucket; cursor; cursor = cursor->next) {
        if (copied >= capacity)
          return copied;
        array[copied++] = cursor->entry;
      }
  return copied;
}

size_t htable_for_each(const htable *table, htable_visitor visitor, void *user_data) {
  size_t visited = 0;
  for (const chain_cell *bucket = table->buckets; bucket < table->buckets_end; bucket++)
    if (bucket->entry)
      for (const chain_cell *cursor = bucket; cursor; cursor = cursor->next) {
        if (!visitor(cursor->entry, user_data))
          return visited;
        visited++;
      }
  return visited;
}

size_t htable_bucket_count(const htable *table) { return table->bucket_count; }

size_t htable_used_buckets(const htable *table) { return table->used_buckets; }

size_t htable_entry_count(const htable *table) { return table->entry_count; }

size_t htable_longest_chain(const htable *table) {
  size_t longest = 0;
  for (const chain_cell *bucket = table->buckets; bucket < table->buckets_end; bucket++)
    if (bucket->entry) {
      size_t length = 0;
      for (const chain_cell *cursor = bucket; cursor; cursor = cursor->next)
        length++;
      if (length > longest)
        longest = length;
    }
  return longest;
}

bool htable_check(const htable *table) {
  size_t used = 0;
  size_t entries = 0;
  for (const chain_cell *bucket = table->buckets; bucket < table->buckets_end; bucket++)
    if (bucket->entry) {
      used++;
      for (const chain_cell *cursor = bucket; cursor; cursor = cursor->next)
        entries++;
    }
  return used == table->used_buckets && entries == table->entry_count;
}

void htable_print_statistics(const htable *table, FILE *stream) {
  fprintf(stream, "# entries:         %lu\n", static_cast<unsigned long>(table->entry_count));
  fprintf(stream, "# buckets:         %lu\n", static_cast<unsigned long>(table->bucket_count));
  fprintf(stream, "# buckets used:    %lu (%.2f%%)\n",
          static_cast<unsigned long>(table->used_buckets),
          100.0 * static_cast<double>(table->used_buckets) /
              static_cast<double>(table->bucket_count));
  fprintf(stream, "max bucket length: %lu\n",
          static_cast<unsigned long>(htable_longest_chain(table)));
}

}
