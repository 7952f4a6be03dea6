#include "src/copy/copy_entry.h"
#include "src/copy/copy_options.h"

namespace kestrel {

bool copy_item(const char *source_name, const char *dest_name, int dest_dir_fd,
               const char *dest_rel_name, int dest_absent_hint, const copy_options *options,
               bool *copied_into_self, bool *rename_done) {
  valid_options(options);
  set_top_level_names(source_name, dest_name);
  bool first_dir_created = false;
  return copy_entry(source_name, dest_name, dest_dir_fd, dest_rel_name, dest_absent_hint,
                    nullptr, nullptr, options, true, &first_dir_created, copied_into_self,
                    rename_done);
}

}
