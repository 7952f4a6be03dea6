// One file copied through the copy engine's entry point, copy_item, with the
// settings install gives it (a followed source copied into a fresh regular
// file left at mode 0600, an existing destination removed first, holes where
// the source has them, cloning where possible) and install's umask of 0,
// for the copy benchmark.
//   copy_kestrel SOURCE DEST
#include <fcntl.h>
#include <sys/stat.h>

#include "lib/program_name.h"
#include "src/copy/copy_options.h"

namespace {

// The same record as install's command line fills in.
void fill_install_settings(kestrel::copy_options *o) {
  kestrel::copy_options_init(o);
  o->backup_type = kestrel::disabled_backups;
  o->follow_mode = kestrel::FOLLOW_ALWAYS;
  o->overwrite_policy = kestrel::OVERWRITE_UNSET;
  o->sparse_mode = kestrel::SPARSE_AUTO;
  o->forced_mode = S_IRUSR | S_IWUSR;
  o->use_forced_mode = true;
  o->special_as_regular = true;
  o->remove_dest_first = true;
  o->remove_dest_on_open_error = false;
  o->hard_link = false;
  o->symbolic_link = false;
  o->moving = false;
  o->installing = true;
  o->stay_on_device = false;
  o->keep_owner = false;
  o->keep_mode = false;
  o->mode_explicitly_dropped = false;
  o->keep_times = false;
  o->target_context = nullptr;
  o->keep_hard_links = false;
  o->strict_keep = false;
  o->keep_context = false;
  o->strict_keep_context = false;
  o->keep_xattrs = false;
  o->strict_keep_xattrs = false;
  o->quiet_unsupported = false;
  o->descend = false;
  o->only_if_newer = false;
  o->input_is_terminal = false;
  o->write_through_dangling = false;
  o->copy_contents = true;
  o->report_actions = false;
  o->report_debug = false;
  o->reflink_mode = kestrel::REFLINK_AUTO;
  o->created_names = nullptr;
  o->seen_sources = nullptr;
}

}

int main(int argc, char **argv) {
  if (argc != 3)
    return 2;
  kestrel::set_command_name(argv[0]);
  kestrel::copy_options options;
  fill_install_settings(&options);
  umask(0);
  kestrel::create_copied_sources_map();
  bool copied_into_self = false;
  return kestrel::copy_item(argv[1], argv[2], AT_FDCWD, argv[2], 0, &options,
                            &copied_into_self, nullptr)
             ? 0
             : 1;
}
