#include "src/copy/transfer_report.h"

#include <stdio.h>

#include "lib/gettext.h"

namespace kestrel {

// The words are the untranslated ones; print_transfer_report looks them up.
const char *transfer_state_name(report_state state) {
  switch (state) {
  case REPORT_NO:
    /* TRANSLATORS: this and the next words are the values of the --debug
       line "copy offload: %s, reflink: %s, sparse detection: %s": whether
       the in-kernel copy and block sharing were used, and how holes were
       looked for. */
    return N_("no");
  case REPORT_YES:
    return N_("yes");
  case REPORT_AVOIDED:
    return N_("avoided");
  case REPORT_UNSUPPORTED:
    return N_("unsupported");
  default:
    return N_("unknown");
  }
}

const char *sparse_state_name(report_state state) {
  switch (state) {
  case REPORT_NO:
    return N_("no");
  case REPORT_YES:
    /* TRANSLATORS: holes were found by looking for blocks of zeros. */
    return N_("zeros");
  case REPORT_EXTERNAL:
    // The name of the lseek whence that found the holes: not translated.
    return "SEEK_HOLE";
  case REPORT_EXTERNAL_ZEROS:
    /* TRANSLATORS: holes found by lseek's SEEK_HOLE and by looking for
       blocks of zeros; SEEK_HOLE is not translated. */
    return N_("SEEK_HOLE + zeros");
  default:
    return N_("unknown");
  }
}

void print_transfer_report(const copy_options &options, const transfer_report_record &report) {
  if (options.hard_link || options.symbolic_link || !options.copy_contents)
    return;
  printf(_("copy offload: %s, reflink: %s, sparse detection: %s\n"),
         _(transfer_state_name(report.offload_state)), _(transfer_state_name(report.clone_state)),
         _(sparse_state_name(report.sparse_scan_state)));
}

}
