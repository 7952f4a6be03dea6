/*
 * Holds what a copy run carries between entries: hash tables and a ring of device pairs that
 * refused a clone. The create functions pass each table through must_create_table, where a null
 * result ends the program, then replace_table, which frees the slot's earlier table. The
 * destructor frees the tables still held.
 */
#include "src/copy/copy_run.h"

#include "lib/must_alloc.h"
#include "src/copy/tracking.h"

namespace kestrel {

bool clone_refusals::refused_before(dev_t source, dev_t dest) const {
  // count runs on past slots: after 3 records used is 3, after 10 it stays at 8.
  size_t used = count < slots ? count : slots;
  for (size_t i = 0; i < used; i++)
    if (pairs[i].source == source && pairs[i].dest == dest)
      return true;
  return false;
}

// The ninth pair is stored with count at 8, so it lands in slot 0 over the oldest one.
void clone_refusals::record(dev_t source, dev_t dest) { pairs[count++ % slots] = {source, dest}; }

copy_run::~copy_run() {
  if (created_names)
    htable_free(created_names);
  if (seen_sources)
    htable_free(seen_sources);
  if (copied_sources_map)
    htable_free(copied_sources_map);
}

namespace {

htable *must_create_table(size_t size_hint, htable_hash_fn hash, htable_equal_fn equal,
                          htable_free_fn release) {
  htable *table = htable_create(size_hint, nullptr, hash, equal, release);
  if (!table)
    die_memory_exhausted();
  return table;
}

// A table created again replaces the one before, which is released.
void replace_table(htable *&slot, htable *table) {
  if (slot)
    htable_free(slot);
  slot = table;
}

}

void create_created_names(copy_run &run, size_t expected_names) {
  replace_table(run.created_names, must_create_table(expected_names, identity_hash,
                                                     identity_same_entry, identity_free));
}

void create_seen_sources(copy_run &run) {
  replace_table(run.seen_sources,
                must_create_table(61, identity_hash_inode, identity_same_entry, identity_free));
}

void create_known_backups(copy_run &run) {
  // emplace discards a record already held, so the run starts again with a fresh one.
  run.known_backups.emplace();
}

void create_copied_sources_map(copy_run &run) {
  replace_table(run.copied_sources_map,
                must_create_table(103, source_copy_hash, source_copy_equal, source_copy_free));
}

}
