/*
 * Checks the words printed for each report state and the single line that sums up how a file's
 * data was copied. Printing runs in a child so that its output can be compared exactly, including
 * its absence.
 */
#include "src/copy/transfer_report.h"

#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace kestrel {
namespace {

TEST(TransferReport, StatesPrintAsTheirWords) {
  // Each state is read through two vocabularies, and one that has no meaning in a vocabulary
  // prints as "unknown" there.
  struct {
    report_state state;
    const char *transfer;
    const char *sparse;
  } cases[] = {
      {REPORT_UNSET, "unknown", "unknown"},
      {REPORT_NO, "no", "no"},
      {REPORT_YES, "yes", "zeros"},
      {REPORT_EXTERNAL, "unknown", "SEEK_HOLE"},
      {REPORT_EXTERNAL_ZEROS, "unknown", "SEEK_HOLE + zeros"},
      {REPORT_AVOIDED, "avoided", "unknown"},
      {REPORT_UNSUPPORTED, "unsupported", "unknown"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(transfer_state_name(c.state), c.transfer) << c.state;
    EXPECT_STREQ(sparse_state_name(c.state), c.sparse) << c.state;
  }
  // Pins the number of the last state in the table, so a shift in the numbering shows up here.
  EXPECT_EQ(REPORT_UNSUPPORTED, 6);
}

// Starting from options that do print, each silent case below changes just one setting, which must
// be the cause of the silence.
copy_options copying() {
  copy_options options;  // the defaults: no links
  options.copy_contents = true;
  return options;
}

TEST(TransferReport, PrintsOneLineUnlessLinkingOrNotCopyingData) {
  struct {
    const char *what;
    copy_options options;
    const char *out;
  } cases[] = {
      {"copy", copying(), "copy offload: yes, reflink: unsupported, sparse detection: SEEK_HOLE\n"},
      {"hard link", [] { auto o = copying(); o.hard_link = true; return o; }(), ""},
      {"symbolic link", [] { auto o = copying(); o.symbolic_link = true; return o; }(), ""},
      {"attributes only", [] { auto o = copying(); o.copy_contents = false; return o; }(), ""},
  };
  for (const auto &c : cases) {
    testing::run_result r = testing::run_function([&] {
      // The values are offload, reflink and sparse detection in that order; the third goes through
      // the sparse words, so REPORT_EXTERNAL prints as SEEK_HOLE.
      transfer_report_record transfer_report = {REPORT_YES, REPORT_UNSUPPORTED, REPORT_EXTERNAL};
      print_transfer_report(c.options, transfer_report);
      return 0;
    });
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
}

}
}
