// install: copies files into place with a mode, owner and group, or creates
// directories.
#include <stdlib.h>

#include "lib/close_stream.h"
#include "lib/program_start.h"
#include "src/install/command_line.h"

int main(int argc, char **argv) {
  kestrel::start_program(argv[0]);
  atexit(kestrel::close_stdin_at_exit);
  return kestrel::run_install(argc, argv);
}
