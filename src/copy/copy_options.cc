#include "src/copy/copy_options.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/consistency_check.h"
#include "lib/must_alloc.h"
#include "src/copy/tracking.h"

namespace kestrel {

namespace {

// -1: not read yet. Reading the umask means changing it, so it is read once.
constinit int umask_cache = -1;

constinit const char *top_source_name = nullptr;
constinit const char *top_dest_name = nullptr;

htable *must_create_table(size_t size_hint, htable_hash_fn hash, htable_equal_fn equal,
                          htable_free_fn release) {
  htable *table = htable_create(size_hint, nullptr, hash, equal, release);
  if (!table)
    die_memory_exhausted();
  return table;
}

}

void copy_options_init(copy_options *options) {
  *options = copy_options{};
  bool root = geteuid() == 0;
  options->privileged_chown = root;
  options->privileged_owner = root;
}

void create_created_names(copy_options *options) {
  options->created_names =
      must_create_table(61, identity_hash, identity_same_entry, identity_free);
}

void create_seen_sources(copy_options *options) {
  options->seen_sources =
      must_create_table(61, identity_hash_inode, identity_same_entry, identity_free);
}

void create_copied_sources_map() {
  copied_sources_map =
      must_create_table(103, source_copy_hash, source_copy_equal, source_copy_free);
}

mode_t current_umask() {
  if (umask_cache < 0) {
    mode_t old = umask(0);
    umask(old);
    umask_cache = static_cast<int>(old);
  }
  return static_cast<mode_t>(umask_cache);
}

// A violated check is the caller's programming error; the texts reported are
// fixed wording, independent of how the conditions are spelt here.
void valid_options(const copy_options *co) {
  KESTREL_CHECK_TEXT("src/copy", static_cast<unsigned int>(co->backup_type) <= numbered_backups,
                     "((unsigned int) (co->backup_type) <= numbered_backups)");
  KESTREL_CHECK_TEXT("src/copy",
                     co->sparse_mode == SPARSE_NEVER || co->sparse_mode == SPARSE_AUTO ||
                         co->sparse_mode == SPARSE_ALWAYS,
                     "((co->sparse_mode) == SPARSE_NEVER || (co->sparse_mode) == SPARSE_AUTO"
                     " || (co->sparse_mode) == SPARSE_ALWAYS)");
  KESTREL_CHECK_TEXT("src/copy",
                     co->reflink_mode == REFLINK_NEVER || co->reflink_mode == REFLINK_AUTO ||
                         co->reflink_mode == REFLINK_ALWAYS,
                     "((co->reflink_mode) == REFLINK_NEVER || (co->reflink_mode) == REFLINK_AUTO"
                     " || (co->reflink_mode) == REFLINK_ALWAYS)");
  KESTREL_CHECK_TEXT("src/copy", !(co->hard_link && co->symbolic_link),
                     "!(co->hard_link && co->symbolic_link)");
  KESTREL_CHECK_TEXT("src/copy",
                     !(co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != SPARSE_AUTO),
                     "! (co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != SPARSE_AUTO)");
}

void set_top_level_names(const char *source_name, const char *dest_name) {
  top_source_name = source_name;
  top_dest_name = dest_name;
}

const char *top_level_source_name() { return top_source_name; }
const char *top_level_dest_name() { return top_dest_name; }

}
