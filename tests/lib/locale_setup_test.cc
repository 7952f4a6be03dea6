#include "lib/locale_setup.h"

#include <errno.h>
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lib/gettext.h"
#include "lib/locale_charset.h"
#include "lib/program_start.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "tests/support/expected_messages.h"
#include "tests/support/run_program.h"

namespace kestrel {
namespace {

// Runs first_need in a child that started as a program in LC_ALL=C.UTF-8,
// then reports the locale and the default domain it left.
testing::run_result after_first_need(const std::function<void()> &first_need) {
  return testing::run_function([&] {
    setenv("LC_ALL", "C.UTF-8", 1);
    start_program("prog");
    first_need();
    printf("|%s|%s", setlocale(LC_ALL, nullptr), textdomain(nullptr));
    return 0;
  });
}

// Each routine that depends on the locale sets it up before its own work,
// so even the first one called sees the environment's locale.
TEST(EnsureLocale, EveryLocaleDependentEntryPointSetsItUp) {
  struct entry {
    const char *name;
    std::function<void()> call;
    std::string out;
    std::string err;
  };
  const entry entries[] = {
      {"message lookup", [] { fputs(_("write error"), stdout); }, "write error", ""},
      {"quoting", [] { fputs(quote_for_message("x"), stdout); }, "\xe2\x80\x98x\xe2\x80\x99", ""},
      {"quoting into a buffer",
       [] {
         char buf[16];
         quote_into_buffer(buf, sizeof buf, "y", SIZE_MAX, locale_quoting_style, 0, nullptr,
                           nullptr, nullptr);
         fputs(buf, stdout);
       },
       "\xe2\x80\x98y\xe2\x80\x99", ""},
      {"encoding name", [] { fputs(locale_charset_name(), stdout); }, "UTF-8", ""},
      {"diagnostic", [] { report_error(0, ENOENT, "%s", "m"); }, "",
       testing::diagnostic_line("m: No such file or directory")},
  };
  for (const entry &e : entries) {
    testing::run_result r = after_first_need(e.call);
    EXPECT_EQ(r.status, 0) << e.name << ": " << r.err;
    EXPECT_EQ(r.out, e.out + "|C.UTF-8|kestrel") << e.name;
    EXPECT_EQ(r.err, e.err) << e.name;
  }
}

TEST(EnsureLocale, NothingIsSetUpBeforeTheFirstNeed) {
  testing::run_result r = after_first_need([] {});
  EXPECT_EQ(r.out, "|C|messages");
}

// In-process tests and fuzz targets choose their locale themselves.
TEST(EnsureLocale, DoesNothingWithoutTheProgramFrame) {
  testing::run_result r = testing::run_function([] {
    setenv("LC_ALL", "C.UTF-8", 1);
    ensure_locale();
    fputs(quote_for_message("x"), stdout);
    printf("|%s|%s", setlocale(LC_ALL, nullptr), textdomain(nullptr));
    return 0;
  });
  EXPECT_EQ(r.out, "'x'|C|messages");
}

TEST(EnsureLocale, SetsUpOnlyOnce) {
  testing::run_result r = after_first_need([] {
    ensure_locale();
    setlocale(LC_ALL, "C");
    textdomain("other");
    ensure_locale();
    fputs(quote_for_message("x"), stdout);
  });
  EXPECT_EQ(r.out, "'x'|C|other");
}

// A locale that cannot be loaded makes setlocale fail and set errno; the
// caller's errno survives.
TEST(EnsureLocale, KeepsErrno) {
  for (const char *locale : {"C.UTF-8", "xx_NOWHERE.UTF-8"}) {
    testing::run_result r = testing::run_function([&] {
      setenv("LC_ALL", locale, 1);
      setenv("LOCPATH", "/nonexistent", 1);
      start_program("prog");
      errno = EXDEV;
      ensure_locale();
      return errno == EXDEV ? 0 : testing::child_failure("errno changed to %d", errno);
    });
    EXPECT_EQ(r.status, 0) << locale << ": " << r.err;
  }
}

}
}
