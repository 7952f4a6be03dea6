#include "src/copy/copy_item.h"

#include <unistd.h>

#include "lib/consistency_check.h"
#include "src/copy/copy_entry.h"

namespace kestrel {

bool copy_item(const char *source_name, const char *dest_name, int dest_dir_fd,
               const char *dest_rel_name, int dest_absent_hint, const copy_options &options,
               copy_run &run, bool *copied_into_self, bool *rename_done, int source_fd) {
  valid_options(options);
  run.top_source_name = source_name;
  run.top_dest_name = dest_name;
  bool first_dir_created = false;
  entry_result result;
  bool ok = copy_entry({.source_name = source_name,
                        .dest_name = dest_name,
                        .dest_dir_fd = dest_dir_fd,
                        .dest_rel_name = dest_rel_name,
                        .dest_absent_hint = dest_absent_hint,
                        .options = options,
                        .is_operand = true,
                        .first_dir_created = &first_dir_created,
                        .source_fd = source_fd},
                       run, &result);
  *copied_into_self = result.copied_into_self;
  if (rename_done)
    *rename_done = result.rename_done;
  return ok;
}

void copy_options_init(copy_options *options) {
  *options = copy_options{};
  bool root = geteuid() == 0;
  options->privileged_chown = root;
  options->privileged_owner = root;
}

// A violated check is the caller's programming error; the texts reported are
// fixed wording, independent of how the conditions are spelt here.
void valid_options(const copy_options &options) {
  // The cast would turn a negative value into a large one, so one comparison bounds both ends.
  KESTREL_CHECK_TEXT("src/copy",
                     static_cast<unsigned int>(options.backup_type) <= numbered_backups,
                     "((unsigned int) (co->backup_type) <= numbered_backups)");
  KESTREL_CHECK_TEXT("src/copy",
                     options.sparse_mode == SPARSE_NEVER || options.sparse_mode == SPARSE_AUTO ||
                         options.sparse_mode == SPARSE_ALWAYS,
                     "((co->sparse_mode) == SPARSE_NEVER || (co->sparse_mode) == SPARSE_AUTO"
                     " || (co->sparse_mode) == SPARSE_ALWAYS)");
  KESTREL_CHECK_TEXT("src/copy",
                     options.reflink_mode == REFLINK_NEVER ||
                         options.reflink_mode == REFLINK_AUTO ||
                         options.reflink_mode == REFLINK_ALWAYS,
                     "((co->reflink_mode) == REFLINK_NEVER || (co->reflink_mode) == REFLINK_AUTO"
                     " || (co->reflink_mode) == REFLINK_ALWAYS)");
  KESTREL_CHECK_TEXT("src/copy", !(options.hard_link && options.symbolic_link),
                     "!(co->hard_link && co->symbolic_link)");
  // REFLINK_ALWAYS is accepted only with SPARSE_AUTO; the other reflink modes go with any valid
  // sparse mode.
  KESTREL_CHECK_TEXT("src/copy",
                     !(options.reflink_mode == REFLINK_ALWAYS &&
                       options.sparse_mode != SPARSE_AUTO),
                     "! (co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != SPARSE_AUTO)");
}

}
