// One regular-file copy through the copy engine with install's settings
// (mode 0600, holes where the source has them, cloning where possible),
// for the copy benchmark.
//   copy_kestrel SOURCE DEST
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "src/copy/copy_options.h"
#include "src/copy/regular_file.h"

int main(int argc, char **argv) {
  if (argc != 3)
    return 2;
  kestrel::copy_options options;
  kestrel::copy_options_init(&options);
  options.follow_mode = kestrel::FOLLOW_ALWAYS;
  options.overwrite_policy = kestrel::OVERWRITE_UNSET;
  options.sparse_mode = kestrel::SPARSE_AUTO;
  options.forced_mode = 0600;
  options.use_forced_mode = true;
  options.special_as_regular = true;
  options.remove_dest_first = true;
  options.installing = true;
  options.copy_contents = true;
  options.reflink_mode = kestrel::REFLINK_AUTO;
  struct stat status;
  if (stat(argv[1], &status) != 0) {
    perror(argv[1]);
    return 1;
  }
  bool new_dest = true;
  return kestrel::copy_regular_file(argv[1], argv[2], AT_FDCWD, argv[2], &options, 0600, 0,
                                    &new_dest, &status) ? 0 : 1;
}
