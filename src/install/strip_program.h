// Running the strip program on an installed file.
#pragma once

namespace kestrel {

// Runs strip_command, found through PATH (or, named with a slash,
// from this process's working directory), in the directory open as dir_fd
// with name (a file in that directory) as its only argument ("./" is
// put before a name starting with "-" so that it cannot be taken for an
// option), and waits for it. Standard output is flushed first, so lines
// printed so far are written once, by this process.
//
// True when the program exited with status 0. False after "fork system call
// failed" or "waiting for strip" (with the system error text) or "strip
// process terminated abnormally"; the child itself reports "cannot run %s"
// when the program cannot be started (or its directory not entered). The
// caller removes the file.
bool run_strip_program(const char *strip_command, int dir_fd, const char *name);

}
