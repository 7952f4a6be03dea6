#include "lib/report_error.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/expected_messages.h"
#include "tests/support/run_program.h"

namespace kestrel {
namespace {

using testing::diagnostic_line;
using testing::program_prefix;

TEST(ReportError, FormatsWithAndWithoutSystemError) {
  testing::run_result r = testing::run_function([] {
    report_error(0, 0, "missing argument after %s", "')'");
    report_error(0, ENOENT, "cannot stat %s", "'x'");
    report_error(0, 0, "%d%%", 42);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, diagnostic_line("missing argument after ')'") +
                       diagnostic_line("cannot stat 'x': No such file or directory") +
                       diagnostic_line("42%"));
}

TEST(ReportError, ErrorNumberWithoutSystemTextIsUnknown) {
  // The system has no text for these numbers, so strerror_r fails.
  testing::run_result r = testing::run_function([] {
    report_error(0, 99999, "cannot stat %s", "'x'");
    report_error(0, -1, "bad");
    return 0;
  });
  EXPECT_EQ(r.err, diagnostic_line("cannot stat 'x': Unknown system error") +
                       diagnostic_line("bad: Unknown system error"));
}

TEST(ReportError, NonzeroStatusExitsThroughHandlers) {
  testing::run_result r = testing::run_function([] {
    atexit([] { fputs("handler ran\n", stderr); });
    report_error(3, 0, "bad");
    return 0;
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, diagnostic_line("bad") + "handler ran\n");
}

TEST(ReportError, FlushesStandardOutputFirst) {
  // Both streams go to one pipe so the order is visible.
  testing::run_result r = testing::run_function([] {
    dup2(2, 1);
    fputs("earlier output\n", stdout);
    report_error(0, 0, "diagnostic");
    return 0;
  });
  EXPECT_EQ(r.err, "earlier output\n" + diagnostic_line("diagnostic"));
}

TEST(ReportError, StandardOutputClosedIsNotFlushed) {
  testing::run_options closed;
  closed.close_stdout = true;
  testing::run_result r = testing::run_function([] {
    report_error(0, 0, "diagnostic");
    _exit(0);
    return 0;
  }, closed);
  EXPECT_EQ(r.err, diagnostic_line("diagnostic"));
}

TEST(ReportError, LongMessagesAreWrittenWhole) {
  testing::run_result r = testing::run_function([] {
    std::string word(5000, 'w');
    report_error(0, 0, "<%s>", word.c_str());
    return 0;
  });
  EXPECT_EQ(r.err, program_prefix() + "<" + std::string(5000, 'w') + ">\n");
}

char *format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char *r = format_message(fmt, args);
  va_end(args);
  return r;
}

TEST(FormatMessage, JoinsPlainStringsAndFormatsTheRest) {
  struct {
    char *got;
    const char *want;
  } cases[] = {
      {format("%s%s", "ab", "cd"), "abcd"},
      {format(""), ""},
      {format("%s", ""), ""},
      {format("%s-%s", "ab", "cd"), "ab-cd"},
      {format("%s%d", "n=", 7), "n=7"},
      // A lone "%" is not a "%s" directive: the general path handles it.
      {format("%s%%", "x"), "x%"},
  };
  for (auto &c : cases) {
    ASSERT_NE(c.got, nullptr);
    EXPECT_STREQ(c.got, c.want);
    free(c.got);
  }
}

TEST(FormatMessage, OverlongJoinIsRefusedWithoutAllocating) {
  // Two views of one 1.2 GB text: the sum passes INT_MAX, so the join is
  // refused before anything is copied. With the address space capped just
  // above what is in use, the formatting engine would run out of memory
  // ("memory exhausted") where the plain join answers EOVERFLOW at once.
  testing::run_result r = testing::run_function([] {
    size_t len = 1200u * 1000 * 1000;
    char *big = static_cast<char *>(malloc(len + 1));
    if (!big)
      return testing::child_failure("cannot allocate the text: %s", strerror(errno));
    memset(big, 'a', len);
    big[len] = '\0';
#ifndef __SANITIZE_ADDRESS__
    // The address sanitizer's shadow memory does not fit under such a cap.
    rlimit cap = {len + (256u << 20), len + (256u << 20)};
    if (setrlimit(RLIMIT_AS, &cap) != 0)
      return testing::child_failure("setrlimit: %s", strerror(errno));
#endif
    errno = 0;
    char *joined = format("%s%s", big, big);
    return !joined && errno == EOVERFLOW
               ? 0
               : testing::child_failure("the join was not refused with EOVERFLOW: %s",
                                        strerror(errno));
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(ReportErrorVa, UnformattableMessageAborts) {
  testing::run_result r = testing::run_function([] {
    size_t len = 1200u * 1000 * 1000;
    char *big = static_cast<char *>(malloc(len + 1));
    memset(big, 'a', len);
    big[len] = '\0';
    auto call = [](const char *fmt, ...) {
      va_list args;
      va_start(args, fmt);
      report_error_va(0, 0, fmt, args);
      va_end(args);
    };
    call("%s%s", big, big);
    return 0;
  });
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.err, diagnostic_line(
                       "unable to display error message: Value too large for defined data type"));
}

}
}
