// One file copied through the copy engine's entry point, copy_item, with the
// settings install gives it (a followed source copied into a fresh regular
// file left at mode 0600, built unnamed and then put at the destination's
// name, holes where the source has them, cloning where possible) and
// install's umask of 0, for the copy benchmark. install's own last steps
// (strip, owner, mode) are not part of it.
//   copy_kestrel SOURCE DEST
#include <fcntl.h>
#include <sys/stat.h>

#include "lib/program_name.h"
#include "src/copy/copy_item.h"
#include "src/install/command_line.h"

int main(int argc, char **argv) {
  if (argc != 3)
    return 2;
  kestrel::set_command_name(argv[0]);
  kestrel::copy_options options;
  kestrel::fill_copy_options(&options);
  options.staging = kestrel::STAGE_UNNAMED;
  umask(0);
  kestrel::copy_run run;
  kestrel::create_copied_sources_map(run);
  bool copied_into_self = false;
  return kestrel::copy_item(argv[1], argv[2], AT_FDCWD, argv[2], 0, options, run,
                            &copied_into_self, nullptr)
             ? 0
             : 1;
}
