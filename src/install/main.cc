// install: copies files into place with a mode, owner and group, or creates
// directories.
#include "lib/close_stream.h"
#include "lib/program_start.h"
#include "src/install/command_line.h"

// The standard streams are closed at exit (and a failure to close them is
// reported) from the program's destructor list, which exit runs after every
// handler registered with atexit and before the final flush of the streams,
// as for a handler registered first thing in main; a destructor costs no
// registration call at start-up.
[[gnu::destructor]] static void close_standard_streams() { kestrel::close_stdin_at_exit(); }

int main(int argc, char **argv) {
  kestrel::start_program(argv[0]);
  return kestrel::run_install(argc, argv);
}
