/*
 * Turns the states recorded during a copy into words and prints them as one line on standard
 * output, with separate wordings for the transfer columns and the sparse-detection column.
 */
#include "src/copy/transfer_report.h"

#include <stdio.h>

#include "lib/gettext.h"

namespace kestrel {

// REPORT_UNSET and the two REPORT_EXTERNAL states, which have no wording in these columns, come
// out as "unknown".
const char *transfer_state_name(report_state state) {
  switch (state) {
  case REPORT_NO:
    return "no";
  case REPORT_YES:
    return "yes";
  case REPORT_AVOIDED:
    return "avoided";
  case REPORT_UNSUPPORTED:
    return "unsupported";
  default:
    return "unknown";
  }
}

// REPORT_YES reads "zeros" here, not "yes"; REPORT_AVOIDED and REPORT_UNSUPPORTED fall to
// "unknown".
const char *sparse_state_name(report_state state) {
  switch (state) {
  case REPORT_NO:
    return "no";
  case REPORT_YES:
    return "zeros";
  case REPORT_EXTERNAL:
    return "SEEK_HOLE";
  case REPORT_EXTERNAL_ZEROS:
    return "SEEK_HOLE + zeros";
  default:
    return "unknown";
  }
}

void print_transfer_report(const copy_options &options, const transfer_report_record &report) {
  if (options.hard_link || options.symbolic_link || !options.copy_contents)
    return;
  // Only the format is translated; the state words are inserted as they are, for example
  // "avoided", "no" and "SEEK_HOLE + zeros" for REPORT_AVOIDED, REPORT_NO and
  // REPORT_EXTERNAL_ZEROS.
  printf(_("copy offload: %s, reflink: %s, sparse detection: %s\n"),
         transfer_state_name(report.offload_state),
         transfer_state_name(report.clone_state),
         sparse_state_name(report.sparse_scan_state));
}

}
