// What the last regular-file copy did about cloning, the in-kernel copy and
// holes, kept in the run's record (copy_run.h) for the --debug line.
#pragma once

#include "src/copy/copy_options.h"

namespace kestrel {

// The state of one way of moving data. The numbers are fixed: the printed
// words are looked up by them.
enum report_state : int {
  REPORT_UNSET = 0,           // "unknown"
  REPORT_NO = 1,              // "no"
  REPORT_YES = 2,             // "yes"; for sparse detection "zeros"
  REPORT_EXTERNAL = 3,        // for sparse detection "SEEK_HOLE"
  REPORT_EXTERNAL_ZEROS = 4,  // for sparse detection "SEEK_HOLE + zeros"
  REPORT_AVOIDED = 5,         // "avoided"
  REPORT_UNSUPPORTED = 6,     // "unsupported"
};

// Reset by each copy_regular_file call and filled as the copy goes; read by
// print_transfer_report (and by tests).
struct transfer_report_record {
  report_state offload_state;      // the in-kernel copy (copy_file_range)
  report_state clone_state;        // block sharing (FICLONE)
  report_state sparse_scan_state;  // how holes were looked for
};

// The word for state in the offload and reflink columns, and in the
// sparse-detection column, untranslated (print_transfer_report prints it
// translated).
const char *transfer_state_name(report_state state);
const char *sparse_state_name(report_state state);

// Prints "copy offload: %s, reflink: %s, sparse detection: %s\n" on standard
// output from report, unless options.hard_link or options.symbolic_link is
// set or options.copy_contents is false (then nothing).
void print_transfer_report(const copy_options &options, const transfer_report_record &report);

}
