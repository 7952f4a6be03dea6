// Many new files into one target directory, their data copied by a few
// threads ahead of the operand being installed. Only the silent work of a
// new file is done ahead: the source opened, an unnamed file made in the
// target directory with its final mode, the data put in it, and with a
// record what its line says of the copy (status and digest). Every name is
// given, every line printed and every record line appended by the thread
// that walks the operands in their order, so the directory's names and the
// record change in the order they would without the threads, and an
// operand whose work ahead met anything at all out of the ordinary (or that
// does not qualify) is installed at its turn by the one-file code, which
// prints what it prints.
#pragma once

#include <stddef.h>

#include "src/install/install_run.h"

namespace kestrel {

// The fewest files for which threads pay.
constexpr size_t fewest_parallel_operands = 64;

// How many threads copy ahead: the CPUs this process may run on, at most
// 8, and 1 (no thread) when KESTREL_INSTALL_THREADS says 1; a larger value
// there caps the count instead. 1 also when only one CPU is usable.
unsigned parallel_copy_workers();

// Whether this run's settings let files be copied ahead: no option that
// makes one operand depend on another or on an outside program, or that
// prints more than the -v line, and a target directory whose names were
// read (target_listing) on a file system whose new files are alike.
bool parallel_copies_allowed(const install_run &install, size_t operand_count, int target_fd,
                             bool create_leading);

// Installs the count sources into target_dir (open as target_fd) as
// install_into_directory would one by one, with workers threads copying
// ahead. Returns the run's exit status.
int install_in_parallel(char *const *sources, size_t count, const char *target_dir,
                        int target_fd, unsigned workers, install_run &install);

}
