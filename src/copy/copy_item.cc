#include "src/copy/copy_item.h"

#include "src/copy/copy_entry.h"

namespace kestrel {

bool copy_item(const char *source_name, const char *dest_name, int dest_dir_fd,
               const char *dest_rel_name, int dest_absent_hint, const copy_options &options,
               copy_run &run, bool *copied_into_self, bool *rename_done) {
  valid_options(&options);
  run.top_source_name = source_name;
  run.top_dest_name = dest_name;
  bool first_dir_created = false;
  return copy_entry(source_name, dest_name, dest_dir_fd, dest_rel_name, dest_absent_hint,
                    nullptr, nullptr, options, run, true, &first_dir_created, copied_into_self,
                    rename_done);
}

}
