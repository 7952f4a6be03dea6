/*
 * Checks the text that the help footer and the "Try ... --help" line print, byte for byte. The
 * printing runs inside testing::run_function, which hands back exit status, standard output and
 * standard error for comparison with text built here. The footer depends on the locale, so a
 * locale is set in the same callback before anything is printed. The rule for the translation
 * report line is also tested directly on locale names.
 */
#include "lib/help_footer.h"

#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/program_name.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

const std::string report_line =
    "Report translation errors to the Ferrum kestrel translators "
    "<translators@ferrum-kestrel.example>.\n";

// Expected footer for a page and a node. The node must already include " invocation", because
// nothing is appended to it, while the page goes into the URL unchanged.
std::string footer(const std::string &page, const std::string &node,
                   bool with_report_line) {
  return "\nFerrum kestrel online help: <https://ferrum-kestrel.example/>\n" +
         (with_report_line ? report_line : std::string()) +
         "Full documentation <https://ferrum-kestrel.example/" + page + ">\n" +
         "or available locally via: info '(kestrel) " + node + "'\n";
}

testing::run_result footer_in_c_locale(const char *program) {
  return testing::run_function([program] {
    // Without a known locale the report line would depend on the environment; under "C" it is
    // expected, hence the true passed to footer() by the callers.
    if (!setlocale(LC_ALL, "C"))
      return testing::child_failure("the C locale cannot be set");
    print_help_footer(program);
    return 0;
  });
}

TEST(HelpFooter, InstallInCLocale) {
  testing::run_result r = footer_in_c_locale("install");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, footer("install", "install invocation", true));
  EXPECT_EQ(r.err, "");
}

// "[" has a table entry naming test's node and page; everything else,
// including names that merely resemble an entry, is documented under its
// own name.
TEST(HelpFooter, NodeFromTableOrOwnName) {
  const struct {
    const char *program;
    const char *node;
    const char *page;
  } cases[] = {
      {"[", "test invocation", "test"},
      {"test", "test invocation", "test"},
      {"[[", "[[ invocation", "[["},
      {"", " invocation", ""},
      {"frobnicate", "frobnicate invocation", "frobnicate"},
  };
  for (const auto &c : cases) {
    testing::run_result r = footer_in_c_locale(c.program);
    EXPECT_EQ(r.status, 0) << c.program << ": " << r.err;
    EXPECT_EQ(r.out, footer(c.page, c.node, true)) << c.program;
  }
}

// Only a name starting with exactly "en_" suppresses the line: "en" and "enUS" lack the underscore
// and "EN_US" differs in case, so all three want it. A null name does not.
TEST(HelpFooter, ReportLineRuleOnMessagesLocaleName) {
  const struct {
    const char *name;
    bool wanted;
  } cases[] = {
      {nullptr, false},     {"C", true},          {"POSIX", true},
      {"C.UTF-8", true},    {"en_US.UTF-8", false}, {"en_GB", false},
      {"en_", false},       {"en", true},         {"enUS", true},
      {"de_DE.UTF-8", true}, {"EN_US", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(wants_translation_report_line(c.name), c.wanted)
        << (c.name ? c.name : "(null)");
}

// The footer asks the process's messages locale. No English locale may be
// installed, so when en_US.UTF-8 cannot be set a stand-in is made under
// LOCPATH: the C.utf8 messages category under the English name, which is all
// setlocale(LC_MESSAGES) needs to accept it.
TEST(HelpFooter, EnglishMessagesLocaleHasNoReportLine) {
  testing::temp_dir dir;
  std::string locpath;
  // A successful probe leaves locpath empty, which later tells the callback to use the installed
  // locale.
  if (!setlocale(LC_MESSAGES, "en_US.UTF-8")) {
    const char *c_utf8 = "/usr/lib/locale/C.utf8/LC_MESSAGES";
    std::error_code ec;
    std::filesystem::create_directories(dir / "en_US.UTF-8/LC_MESSAGES", ec);
    std::filesystem::copy(c_utf8, dir / "en_US.UTF-8/LC_MESSAGES", ec);
    if (ec)
      GTEST_SKIP() << "no en_US.UTF-8 locale and no " << c_utf8 << " to stand in";
    locpath = dir.path();
  }
  // Undoes the probe, which changes this process's messages locale when it succeeds.
  setlocale(LC_MESSAGES, "C");

  testing::run_result r = testing::run_function([&locpath] {
    // LOCPATH has to be set before setlocale, which consults it when searching for the locale.
    if (!locpath.empty())
      setenv("LOCPATH", locpath.c_str(), 1);
    // Status 99 separates an unusable locale, which skips the test, from a wrong footer, which
    // fails it.
    if (!setlocale(LC_MESSAGES, "en_US.UTF-8"))
      return 99;
    print_help_footer("install");
    return 0;
  });
  if (r.status == 99)
    GTEST_SKIP() << "en_US.UTF-8 cannot be set as messages locale";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, footer("install", "install invocation", false));
}

// The command name appears as given, with its directory, and standard output stays empty.
TEST(TryHelpLine, NamesCommandOnStandardError) {
  testing::run_result r = testing::run_function([] {
    set_command_name("/opt/kestrel/bin/install");
    print_try_help_line();
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Try '/opt/kestrel/bin/install --help' for more information.\n");
}

}
}
