/*
 * Feeds command lines to getopt_long with install's own option tables and checks how each is
 * parsed. scan turns one command line into a short text trace, and each table entry pairs
 * arguments with the trace and error text they must give. The test calls scan inside run_function,
 * so the trace on standard output and getopt_long's messages on standard error are compared
 * separately.
 */
#include "src/install/long_options.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/argv.h"
#include "tests/support/run_program.h"

namespace kestrel {
namespace {

// Scans args the way install does (getopt_long, process-wide state, no index
// pointer) and describes each result as CODE or CODE[OPTARG].
std::string scan(const std::vector<std::string> &args) {
  // The name given here is what getopt_long puts before its messages, hence "install: " in the
  // expected errors.
  std::vector<char *> argv = testing::argv_of("install", args);
  int argc = static_cast<int>(argv.size() - 1);
  // In glibc, 0 rather than 1 makes getopt_long start afresh, dropping any position kept from an
  // earlier scan and reading POSIXLY_CORRECT again.
  optind = 0;
  std::string trace;
  for (int code; (code = getopt_long(argc, argv.data(), install_short_options,
                                     install_long_options, nullptr)) != -1;) {
    // Short options and '?' print as characters; options with only a long name have codes from 256
    // up and print as decimal numbers.
    trace += code < 256 ? std::string(1, static_cast<char>(code)) : std::to_string(code);
    if (optarg != nullptr)
      trace += "[" + std::string(optarg) + "]";
    trace += " ";
  }
  // The final optind is the index of the first operand: "--backup numbered" ends in "| 2" because
  // "numbered" was left as an operand.
  return trace + "| " + std::to_string(optind);
}

struct scan_case {
  std::vector<std::string> args;
  std::string expected;
  // Left empty, it requires that the scan prints no message at all.
  std::string expected_err = "";
};

// Every option of the table, each abbreviation that install's users rely on,
// and the ambiguities whose lists show the order of the table.
TEST(InstallLongOptions, ScanAsInstallDoes) {
  const std::string d = std::to_string(debug_option), pc = std::to_string(preserve_context_option),
                    sp = std::to_string(strip_program_option), h = std::to_string(help_option),
                    v = std::to_string(version_option);
  // An exact name wins over longer ones that begin with it, so --strip is accepted beside
  // --strip-program while --s is ambiguous. A rejected option gives '?' and is still consumed.
  const scan_case cases[] = {
      {{"-bcCsDdpTvZ"}, "b c C s D d p T v Z | 2"},
      {{"-g", "G", "-mM", "-o", "O", "-tT", "-S", "~", "x"}, "g[G] m[M] o[O] t[T] S[~] | 9"},
      {{"--backup", "--backup=numbered", "--compare", "--context", "--context=c"},
       "b b[numbered] C Z Z[c] | 6"},
      {{"--debug", "--directory", "--group", "G", "--mode=M", "--no-target-directory"},
       d + " d g[G] m[M] T | 7"},
      {{"--owner", "O", "--preserve-timestamps", "--preserve-context", "--strip"},
       "o[O] p " + pc + " s | 6"},
      {{"--strip-program", "P", "--suffix=S", "--target-directory", "D", "--verbose"},
       sp + "[P] S[S] t[D] v | 7"},
      {{"--help", "--version"}, h + " " + v + " | 3"},
      // The newest long option leaves every abbreviation above as it was.
      {{"--accounts-from=etc", "--a", "E"},
       std::to_string(accounts_from_option) + "[etc] " + std::to_string(accounts_from_option) +
           "[E] | 4"},
      {{"--b", "--com", "--con", "--deb", "--di", "--g=G", "--mo=M", "--n", "--ow=O"},
       "b C Z " + d + " d g[G] m[M] T o[O] | 10"},
      {{"--preserve-t", "--preserve-c", "--strip-", "P", "--su=S", "--t=D"},
       "p " + pc + " " + sp + "[P] S[S] t[D] | 7"},
      {{"--verb", "--h", "--vers"}, "v " + h + " " + v + " | 4"},
      {{"--backup", "numbered"}, "b | 2"},  // the optional argument needs "="
      {{"--pre"}, "? | 2",
       "install: option '--pre' is ambiguous; possibilities: '--preserve-timestamps' "
       "'--preserve-context'\n"},
      {{"--s"}, "? | 2",
       // --sync, the newest, is one of them too.
       "install: option '--s' is ambiguous; possibilities: '--strip' '--strip-program' "
       "'--suffix' '--sync'\n"},
      {{"--ver"}, "? | 2",
       "install: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n"},
      {{"--d"}, "? | 2",
       "install: option '--d' is ambiguous; possibilities: '--debug' '--directory'\n"},
      {{"--compare=x"}, "? | 2", "install: option '--compare' doesn't allow an argument\n"},
      {{"--strip-program"}, "? | 2", "install: option '--strip-program' requires an argument\n"},
      {{"-c", "-x"}, "c ? | 3", "install: invalid option -- 'x'\n"},
  };
  for (const scan_case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    testing::run_result r = testing::run_function([&c] {
      // Must come before scan: with this variable set, getopt_long stops at the first operand
      // instead of looking for options after it.
      unsetenv("POSIXLY_CORRECT");
      fputs(scan(c.args).c_str(), stdout);
      return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, c.expected_err);
  }
}

}
}
