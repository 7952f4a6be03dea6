/*
 * Checks command-line option scanning through five entry points, some with process-wide state and
 * two with a state the caller owns. In the table tests, run_cases scans each row in a child
 * process, where scan_trace turns the returned codes, option arguments, final index and rearranged
 * arguments into one line of text; that line and the captured diagnostics must equal the row's
 * expectations. The other Getopt tests drive the scanner by hand, because they need untouched
 * globals, a memory limit, a message catalogue or an environment that changes between calls. The
 * last test leaves the scanner out and compares the block exchange with std::rotate.
 */
#include "lib/getopt.h"

#include <libintl.h>
#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/address_space.h"
#include "tests/support/message_catalogue.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

// Every scan runs under this name; diagnostics must show it unshortened.
constexpr const char *program = "/x/prog";

// Target of the "flagged" entry. scan_trace zeroes it before each call, so a 7 in the trace was
// stored by that very call.
int flag_target;

// The order matters: the traces print indexes into this table after '#', and the expected lists of
// possibilities name entries in table order. A new entry can also make an abbreviation ambiguous,
// since "--verb" is accepted only while no second name begins with it. The all-null entry ends the
// table.
const option test_options[] = {
    {"verbose", no_argument, nullptr, 'v'},       // 0
    {"version", no_argument, nullptr, 300},       // 1
    {"mode", required_argument, nullptr, 'm'},    // 2
    {"mod", no_argument, nullptr, 301},           // 3: exact match beats "mode"
    {"color", optional_argument, nullptr, 'c'},   // 4
    {"colour", optional_argument, nullptr, 'c'},  // 5: synonym of color
    {"flagged", no_argument, &flag_target, 7},    // 6
    {nullptr, 0, nullptr, 0},
};

// Selects the function scan_trace calls. The two with_state values also decide where it reads the
// results: from the option_scan_state object instead of the globals.
enum class entry { short_only, long_opts, long_only, long_with_state, long_only_with_state };

// A mutable argument vector as a program receives it, with its strings kept
// alive and the pointers as first handed out.
struct arg_vector {
  // Owns the characters that both pointer vectors refer to. Adding or removing a string after
  // construction could leave those pointers dangling.
  std::vector<std::string> storage;
  // What the scanner receives and may reorder: argc() pointers followed by a null.
  std::vector<char *> argv;
  // The pointers in their first order, without the closing null, so tests can check by identity
  // that an element was neither copied nor lost.
  std::vector<char *> original;

  // Puts the program name first, so args[0] becomes argv[1] and the indexes in expected results
  // count from there.
  explicit arg_vector(const std::vector<std::string> &args) : storage{program} {
    storage.insert(storage.end(), args.begin(), args.end());
    // Pointers are taken only after storage has its final size. Growing the vector moves the
    // strings, and a short string may keep its characters inside the object, so earlier pointers
    // would go stale.
    for (std::string &s : storage)
      argv.push_back(s.data());
    // Copied before the null is added, which is why scan_trace drops the last element of argv
    // before comparing the two.
    original = argv;
    argv.push_back(nullptr);
  }
  // Counts the strings, not argv, whose closing null is no argument.
  int argc() const { return static_cast<int>(storage.size()); }
};

// Printable ASCII other than the space becomes the character itself, anything else a decimal
// number: 'v' gives "v", 300 gives "300" and -1 gives "-1". The code 1 for an operand also prints
// as "1", so a table row with a digit as option letter would be hard to tell from it.
std::string show_code(int code) {
  if (code >= 0x21 && code < 0x7f)
    return std::string(1, static_cast<char>(code));
  return std::to_string(code);
}

// Scans args to the end and describes every result, then optind and the
// argument vector after argv[0]:
//   CODE[OPTARG]/OPTOPT#LONGIND ... | OPTIND | ARGS
// where [OPTARG] appears when optarg is set, /OPTOPT after "?" and ":", and
// #LONGIND when a long option stored its index. A long option with a flag
// shows as 0{FLAG-VALUE}.
std::string scan_trace(entry how, const char *optstring, const std::vector<std::string> &args,
                       int error_output = 1) {
  arg_vector v(args);
  option_scan_state state;
  // Error output is set in both places because only one of them belongs to the entry point under
  // test.
  state.opterr = error_output;
  // Zero asks for a fresh start, so nothing is carried over from an earlier scan with the
  // process-wide state. The caller-owned state needs no such step, being newly constructed.
  optind = 0;
  opterr = error_output;

  std::string trace;
  for (int calls = 0;; ++calls) {
    // Bounds a scanner that fails to advance: after 101 results without an end the trace is cut
    // off with a remark, and the case fails by comparison instead of hanging.
    if (calls > 100)
      return trace + "(does not end)";
    // Reset for each call to a value that is no table index, so "#N" shows up only when this call
    // stored one. "--mode 644" gives #2, while "-m 644" gives none.
    int longind = -1;
    flag_target = 0;
    int code = -1;
    switch (how) {
      case entry::short_only:
        code = getopt(v.argc(), v.argv.data(), optstring);
        break;
      case entry::long_opts:
        code = getopt_long(v.argc(), v.argv.data(), optstring, test_options, &longind);
        break;
      case entry::long_only:
        code = getopt_long_only(v.argc(), v.argv.data(), optstring, test_options, &longind);
        break;
      case entry::long_with_state:
        code = getopt_long_with_state(v.argc(), v.argv.data(), optstring, test_options,
                                      &longind, state);
        break;
      case entry::long_only_with_state:
        code = getopt_long_only_with_state(v.argc(), v.argv.data(), optstring, test_options,
                                           &longind, state);
        break;
    }
    // Results have to come from the state that was actually used; the globals say nothing about a
    // scan with a caller's state.
    bool own_state = how == entry::long_with_state || how == entry::long_only_with_state;
    const char *arg = own_state ? state.optarg : optarg;
    int opt = own_state ? state.optopt : optopt;
    if (code == -1) {
      // The end of a scan must leave optarg null, even if the option before it had an argument.
      // The remark appears in no expected string, so a leftover pointer fails the case.
      if (arg != nullptr)
        trace += "(optarg left set) ";
      break;
    }
    // Code 0 means a long option stored its value through its flag pointer, so that value is
    // shown: "--flag" gives "0{7}". Had nothing been stored, it would read "0{0}".
    trace += code == 0 ? "0{" + std::to_string(flag_target) + "}" : show_code(code);
    if (arg != nullptr)
      trace += "[" + std::string(arg) + "]";
    if (code == '?' || code == ':')
      trace += "/" + (opt == 0 ? std::string("0") : show_code(opt));
    if (longind != -1)
      trace += "#" + std::to_string(longind);
    trace += " ";
  }
  bool own_state = how == entry::long_with_state || how == entry::long_only_with_state;
  // At the end of the scan this is the index of the first operand left over. For "x -m 644 y z" it
  // is 3, which is where x stands once "-m 644" has moved ahead of it.
  trace += "| " + std::to_string(own_state ? state.optind : optind) + " |";
  for (int i = 1; i < v.argc(); ++i)
    trace += " " + std::string(v.argv[i]);

  // Sorting both pointer lists and comparing them proves that each original element is still
  // present exactly once. It compares addresses, not text, so one "-a" standing twice in place of
  // another "-a" is noticed too.
  std::vector<char *> before = v.original, after(v.argv.begin(), v.argv.end() - 1);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  if (before != after)
    trace += " (not a permutation)";
  return trace;
}

// One row of a table test. The defaults describe the common case: no diagnostics expected,
// POSIXLY_CORRECT unset and error output on. A row that gives posixly_correct must therefore spell
// out expected_err first, even when it is empty.
struct scan_case {
  const char *name;
  entry how;
  const char *optstring;
  std::vector<std::string> args;
  std::string expected;
  // Compared in full for each row, so an unexpected message fails a case just as a missing one
  // does.
  std::string expected_err = "";
  // An empty string is not the same as null here: it sets the variable to an empty value, and the
  // rows expect that alone to stop the scan at the first operand.
  const char *posixly_correct = nullptr;  // value to set, or null for unset
  int opterr = 1;
};

// Runs each case in a child process so diagnostics can be captured and the
// environment set freely.
void run_cases(const std::vector<scan_case> &cases) {
  // The child inherits the environment of the test process, so the variable is either set or
  // explicitly removed; otherwise results would depend on the shell that started the tests.
  for (const scan_case &c : cases) {
    SCOPED_TRACE(c.name);
    testing::run_result r = testing::run_function([&c] {
      if (c.posixly_correct != nullptr)
        setenv("POSIXLY_CORRECT", c.posixly_correct, 1);
      else
        unsetenv("POSIXLY_CORRECT");
      // The trace goes to standard output and the scanner's messages to standard error, so the two
      // can be checked separately.
      fputs(scan_trace(c.how, c.optstring, c.args, c.opterr).c_str(), stdout);
      return 0;
    });
    // A nonzero status means the child did not finish normally; its error output is attached
    // because the trace may then be missing.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, c.expected_err);
  }
}

// Builds a whole diagnostic line, including the program name and the newline. Rows that expect
// several messages join several results.
std::string diag(const std::string &message) { return std::string(program) + ": " + message + "\n"; }

// Covers the three ways to treat operands. By default they are moved behind the options, keeping
// their order: "a -a b -m 1 c" ends as "-a -m 1 a b c" with optind 4. A plus prefix or
// POSIXLY_CORRECT stops at the first operand, and plain getopt does so without either. A minus
// prefix returns each operand in place as code 1 with the operand as its argument, until "--" ends
// the scan.
TEST(Getopt, OperandsMoveBehindOptions) {
  const entry L = entry::long_opts;
  run_cases({
      {"operands around an option", L, "am:", {"x", "-m", "644", "y", "z"},
       "m[644] | 3 | -m 644 x y z"},
      {"POSIXLY_CORRECT empty stops at the operand", L, "am:", {"x", "-m", "644", "y", "z"},
       "| 1 | x -m 644 y z", "", ""},
      {"POSIXLY_CORRECT set stops at the operand", L, "am:", {"x", "-m", "644"},
       "| 1 | x -m 644", "", "1"},
      {"options after it still read before it", L, "am:", {"-a", "x", "-m", "1"},
       "a m[1] | 4 | -a -m 1 x"},
      {"several blocks keep their order", L, "am:", {"a", "-a", "b", "-m", "1", "c"},
       "a m[1] | 4 | -a -m 1 a b c"},
      {"a block of several operands", L, "a", {"p", "q", "r", "-a", "s", "-a"},
       "a a | 3 | -a -a p q r s"},
      {"two dashes end the options", L, "am:", {"a", "-a", "b", "--", "-m", "c"},
       "a | 3 | -a -- a b -m c"},
      {"two dashes first", L, "am:", {"--", "-a"}, "| 2 | -- -a"},
      {"two dashes last", L, "am:", {"-a", "--"}, "a | 3 | -a --"},
      {"two dashes after an operand only", L, "am:", {"a", "--"}, "| 2 | -- a"},
      {"a lone dash is an operand", L, "am:", {"-", "-a"}, "a | 2 | -a -"},
      {"only operands", L, "am:", {"x", "y"}, "| 1 | x y"},
      {"nothing at all", L, "am:", {}, "| 1 |"},
      {"an option argument stays with its option", L, "am:", {"x", "-m", "y"},
       "m[y] | 3 | -m y x"},
      {"a required argument may begin with a dash", L, "am:", {"-m", "-a", "b"},
       "m[-a] | 3 | -m -a b"},
      {"plus prefix stops at the operand", L, "+am:", {"x", "-a"}, "| 1 | x -a"},
      {"plus prefix before two dashes", L, "+am:", {"-a", "--", "x"}, "a | 3 | -a -- x"},
      {"minus prefix returns operands in sequence", L, "-am:", {"x", "-m", "1", "--", "-a"},
       "1[x] m[1] | 5 | x -m 1 -- -a"},
      {"minus prefix wins over POSIXLY_CORRECT", L, "-a", {"x", "-a", "y"},
       "1[x] a 1[y] | 4 | x -a y", "", ""},
      {"getopt keeps strict order", entry::short_only, "am:", {"x", "-a"}, "| 1 | x -a"},
      {"getopt reads options before the operand", entry::short_only, "am:",
       {"-a", "-m", "1", "x", "-a"}, "a m[1] | 4 | -a -m 1 x -a"},
      {"caller's state reorders too", entry::long_with_state, "am:",
       {"x", "-m", "644", "y", "z"}, "m[644] | 3 | -m 644 x y z"},
      {"caller's state obeys POSIXLY_CORRECT", entry::long_only_with_state, "am:",
       {"x", "-a"}, "| 1 | x -a", "", "1"},
  });
}

// One colon after a letter requires an argument, two make it optional. A required one takes the
// rest of the element or else the next element, so "-abc" reads as a and then b with "c"; an
// optional one is taken only from the same element, so "-c x" leaves x an operand. A leading
// colon, also after a plus, turns a missing argument into ':' and suppresses the messages, while
// an unknown letter still gives '?'.
TEST(Getopt, ShortOptionsAndTheirArguments) {
  const entry L = entry::long_opts;
  run_cases({
      {"a cluster with a required argument at its end", L, "ab:c::", {"-abc"},
       "a b[c] | 2 | -abc"},
      {"the required argument in the next element", L, "ab:c::", {"-ab", "c"},
       "a b[c] | 3 | -ab c"},
      {"an optional argument only in the same element", L, "ab:c::", {"-c", "x"},
       "c | 2 | -c x"},
      {"an optional argument attached", L, "ab:c::", {"-acx", "-a"}, "a c[x] a | 3 | -acx -a"},
      {"a required argument missing", L, "ab:c::", {"-b"}, "?/b | 2 | -b",
       diag("option requires an argument -- 'b'")},
      {"missing argument after a colon prefix", L, ":ab:", {"-ab"}, "a :/b | 2 | -ab"},
      {"colon after a plus prefix", L, "+:ab:", {"-b"}, ":/b | 2 | -b"},
      {"an unknown option, then the rest of its cluster", L, "ab:", {"-xa"}, "?/x a | 2 | -xa",
       diag("invalid option -- 'x'")},
      {"a colon is never an option", L, "ab:", {"-:"}, "?/: | 2 | -:",
       diag("invalid option -- ':'")},
      {"a semicolon is never an option", L, "W;a", {"-;"}, "?/; | 2 | -;",
       diag("invalid option -- ';'")},
      {"colon prefix silences an unknown option", L, ":a", {"-x", "-a"}, "?/x a | 3 | -x -a"},
      {"opterr zero silences", L, "ab:", {"-x", "-b"}, "?/x ?/b | 3 | -x -b", "", nullptr, 0},
      {"getopt reads W; as a plain option", entry::short_only, "W;a", {"-W", "x"},
       "W | 2 | -W x"},
      {"getopt reads two dashes and a name as short options", entry::short_only, "m:",
       {"--mode"}, "?/- m[ode] | 2 | --mode", diag("invalid option -- '-'")},
  });
}

// Tells apart what optopt holds after '?': 0 when no single entry was found, the entry's value
// when the entry was found but its argument was wrong. The messages differ likewise: an unknown or
// ambiguous option is quoted as typed, as in '--mo=1', while an argument error names the full
// option, so "--verb=x" is reported as '--verbose'. An abbreviation that fits only color and
// colour is accepted, because both have the same argument rule, flag and value, and it reports the
// first index, 4.
TEST(Getopt, LongOptions) {
  const entry L = entry::long_opts;
  const char *s = "vm:c::";
  run_cases({
      {"argument after an equals sign", L, s, {"--mode=644"}, "m[644]#2 | 2 | --mode=644"},
      {"argument in the next element", L, s, {"--mode", "644"}, "m[644]#2 | 3 | --mode 644"},
      {"next element beginning with a dash", L, s, {"--mode", "-v"}, "m[-v]#2 | 3 | --mode -v"},
      {"equals sign and nothing after it", L, s, {"--mode="}, "m[]#2 | 2 | --mode="},
      {"optional argument only after an equals sign", L, s, {"--color", "red"},
       "c#4 | 2 | --color red"},
      {"optional argument given", L, s, {"--color=red"}, "c[red]#4 | 2 | --color=red"},
      {"unique abbreviation", L, s, {"--verb"}, "v#0 | 2 | --verb"},
      {"exact name beats a longer one it abbreviates", L, s, {"--mod"}, "301#3 | 2 | --mod"},
      {"synonyms share an abbreviation", L, s, {"--colo=x"}, "c[x]#4 | 2 | --colo=x"},
      {"a synonym named exactly", L, s, {"--colour"}, "c#5 | 2 | --colour"},
      {"flag receives val", L, s, {"--flag"}, "0{7}#6 | 2 | --flag"},
      {"long options mixed with operands", L, s, {"x", "--mode", "1", "y", "--verbose"},
       "m[1]#2 v#0 | 4 | --mode 1 --verbose x y"},
      {"long option after two dashes is an operand", L, s, {"-v", "--", "--mode"},
       "v | 3 | -v -- --mode"},
      {"ambiguous", L, s, {"--ver"}, "?/0 | 2 | --ver",
       diag("option '--ver' is ambiguous; possibilities: '--verbose' '--version'")},
      {"ambiguous with the value shown", L, s, {"--mo=1"}, "?/0 | 2 | --mo=1",
       diag("option '--mo=1' is ambiguous; possibilities: '--mode' '--mod'")},
      {"empty name is ambiguous among every entry", L, s, {"--="}, "?/0 | 2 | --=",
       diag("option '--=' is ambiguous; possibilities: '--verbose' '--version' '--mode' "
            "'--mod' '--color' '--colour' '--flagged'")},
      {"the scan goes on after an error", L, s, {"--ver", "--verbose"},
       "?/0 v#0 | 3 | --ver --verbose",
       diag("option '--ver' is ambiguous; possibilities: '--verbose' '--version'")},
      {"unrecognized", L, s, {"--nope=3", "-v"}, "?/0 v | 3 | --nope=3 -v",
       diag("unrecognized option '--nope=3'")},
      {"argument not allowed, full name shown", L, s, {"--verb=x"}, "?/v | 2 | --verb=x",
       diag("option '--verbose' doesn't allow an argument")},
      {"empty argument not allowed either", L, s, {"--verbose="}, "?/v | 2 | --verbose=",
       diag("option '--verbose' doesn't allow an argument")},
      {"required argument missing", L, s, {"--mode"}, "?/m | 2 | --mode",
       diag("option '--mode' requires an argument")},
      {"required argument missing after a colon prefix", L, ":vm:", {"--mode"},
       ":/m | 2 | --mode"},
      {"opterr zero silences every long message", L, s,
       {"--ver", "--nope", "--verbose=1", "--mode"}, "?/0 ?/0 ?/v ?/m | 5 | --ver --nope "
       "--verbose=1 --mode", "", nullptr, 0},
      {"caller's state", entry::long_with_state, s, {"--ver", "--colo"},
       "?/0 c#4 | 3 | --ver --colo",
       diag("option '--ver' is ambiguous; possibilities: '--verbose' '--version'")},
  });
}

// Here a single dash may introduce a long name, and short options are the fallback. The option
// string has "n" but no "x", so "-nope" is read as a cluster, giving n and three errors, whereas
// "-xyz" is one unrecognized option. An ambiguous name such as "-mo" is reported although m is a
// short option. Unlike in getopt_long, synonyms with equal values do conflict, even after two
// dashes.
TEST(Getopt, LongOptionsAfterASingleDash) {
  const entry O = entry::long_only;
  const char *s = "vm:c::n";
  run_cases({
      {"whole name", O, s, {"-verbose"}, "v#0 | 2 | -verbose"},
      {"one character in the option string is short", O, s, {"-v"}, "v | 2 | -v"},
      {"one character matching a long name", O, "m:", {"-f"}, "0{7}#6 | 2 | -f"},
      {"no long match falls back to short options", O, s, {"-vm", "5"}, "v m[5] | 3 | -vm 5"},
      {"fallback with an attached argument", O, s, {"-m1"}, "m[1] | 2 | -m1"},
      {"fallback reads the whole cluster", O, s, {"-nope"}, "n ?/o ?/p ?/e | 2 | -nope",
       diag("invalid option -- 'o'") + diag("invalid option -- 'p'") +
           diag("invalid option -- 'e'")},
      {"long option with an argument", O, s, {"-mode=1"}, "m[1]#2 | 2 | -mode=1"},
      {"two dashes work as well", O, s, {"--mode", "1"}, "m[1]#2 | 3 | --mode 1"},
      {"unknown single character", O, s, {"-x"}, "?/0 | 2 | -x",
       diag("unrecognized option '-x'")},
      {"unknown word", O, s, {"-xyz"}, "?/0 | 2 | -xyz", diag("unrecognized option '-xyz'")},
      {"ambiguity is reported, not read as short", O, s, {"-mo"}, "?/0 | 2 | -mo",
       diag("option '-mo' is ambiguous; possibilities: '-mode' '-mod'")},
      {"synonyms conflict", O, s, {"-col"}, "?/0 | 2 | -col",
       diag("option '-col' is ambiguous; possibilities: '-color' '-colour'")},
      {"synonyms conflict after two dashes", O, s, {"--col"}, "?/0 | 2 | --col",
       diag("option '--col' is ambiguous; possibilities: '--color' '--colour'")},
      {"exact synonym", O, s, {"-colour=x"}, "c[x]#5 | 2 | -colour=x"},
      {"argument not allowed", O, s, {"-verbose=1"}, "?/v | 2 | -verbose=1",
       diag("option '-verbose' doesn't allow an argument")},
      {"required argument missing", O, s, {"-mode"}, "?/m | 2 | -mode",
       diag("option '-mode' requires an argument")},
      {"caller's state", entry::long_only_with_state, s, {"x", "-verb", "-vn"},
       "v#0 v n | 3 | -verb -vn x"},
  });
}

// With "W;" in the option string, the word after -W is looked up as a long name. Its own argument
// may follow an equals sign or be the next element: "-W mode 3" uses three elements and leaves
// optind at 4. Messages keep the form the user typed, with "-W " where "--" would stand.
TEST(Getopt, WordAfterW) {
  const entry L = entry::long_opts;
  const char *s = "W;vm:n";
  run_cases({
      {"word in the next element", L, s, {"-W", "verbose"}, "v#0 | 3 | -W verbose"},
      {"word in the same element", L, s, {"-Wmode=3"}, "m[3]#2 | 2 | -Wmode=3"},
      {"word's argument in the element after", L, s, {"-W", "mode", "3"},
       "m[3]#2 | 4 | -W mode 3"},
      {"at the end of a cluster", L, s, {"x", "-vWmode", "3"}, "v m[3]#2 | 3 | -vWmode 3 x"},
      {"abbreviated", L, s, {"-W", "verb"}, "v#0 | 3 | -W verb"},
      {"word missing", L, s, {"-W"}, "?/W | 2 | -W",
       diag("option requires an argument -- 'W'")},
      {"word missing after a colon prefix", L, ":W;", {"-W"}, ":/W | 2 | -W"},
      {"unrecognized", L, s, {"-W", "nope", "-v"}, "?/0 v | 4 | -W nope -v",
       diag("unrecognized option '-W nope'")},
      {"ambiguous", L, s, {"-W", "ver"}, "?/0 | 3 | -W ver",
       diag("option '-W ver' is ambiguous; possibilities: '-W verbose' '-W version'")},
      {"argument not allowed", L, s, {"-Wverbose=1"}, "?/v | 2 | -Wverbose=1",
       diag("option '-W verbose' doesn't allow an argument")},
      {"required argument missing", L, s, {"-W", "mode"}, "?/m | 3 | -W mode",
       diag("option '-W mode' requires an argument")},
      {"synonyms do not conflict even for long_only", entry::long_only, s, {"-W", "col"},
       "c#4 | 3 | -W col"},
      // The word is never read as short options: a first letter that is one
      // must not end the scan.
      {"long_only: an unknown word is reported", entry::long_only, s, {"-W", "nope", "-v"},
       "?/0 v | 4 | -W nope -v", diag("unrecognized option '-W nope'")},
  });
}

using testing::address_space_size;

// The child returns 77 when the shortage cannot be produced, which becomes a skip, and 0 only if
// the scanner reported the ambiguity and then went on correctly.
TEST(Getopt, AmbiguityIsReportedWithoutMemoryForTheList) {
  testing::run_result r = testing::run_function([] {
    // Every entry conflicts with the first, so the set of marks needs one
    // byte per entry: more than is left once the address space is capped.
    constexpr int entries = 1 << 20;
    // Built before the limit is set, since the table itself needs far more memory than will be
    // left afterwards.
    std::vector<option> table(entries + 1, option{"same", no_argument, nullptr, 0});
    // Distinct values make the equal names conflict; with one shared value they would count as
    // synonyms. The first entry gets 1, which identifies it in the exact match below.
    for (int i = 0; i < entries; ++i)
      table[i].val = i + 1;
    // The table needs its all-null end marker, which the fill value did not provide.
    table[entries] = option{nullptr, 0, nullptr, 0};
    arg_vector v({"--sa=1", "--same"});
    size_t used = address_space_size();
    // Without a known size there is no base from which to compute the limit.
    if (used == 0)
      return 77;
    rlimit limit{};
    // Reads the current limits first so that the hard limit is passed back unchanged and only the
    // soft one is lowered.
    getrlimit(RLIMIT_AS, &limit);
    // Leaves 256 KiB of headroom: room for small allocations, but a quarter of the 1 MiB that one
    // byte for each of the 1,048,576 entries takes.
    limit.rlim_cur = used + (256 << 10);
    if (setrlimit(RLIMIT_AS, &limit) != 0)
      return 77;
    // Tries an allocation of the size the marks need. Success means the allocator had memory in
    // reserve, so the scan would not run into the shortage.
    if (void *probe = malloc(entries)) {
      free(probe);
      return 77;  // this allocator still finds the memory
    }
    optind = 0;
    int first = getopt_long(v.argc(), v.argv.data(), "", table.data(), nullptr);
    // Saved at once, so that the check below concerns the first call whatever the next two do.
    int first_optopt = optopt;
    // An exact match needs no memory at all.
    int second = getopt_long(v.argc(), v.argv.data(), "", table.data(), nullptr);
    int end = getopt_long(v.argc(), v.argv.data(), "", table.data(), nullptr);
    if (first != '?' || first_optopt != 0)
      return testing::child_failure("the ambiguous option gave %d, optopt %d", first, first_optopt);
    // The exact name selects the first of the equal entries, value 1. The scan then ends with
    // optind 3, both arguments having been used up despite the earlier error.
    return second == 1 && end == -1 && optind == 3
               ? 0
               : testing::child_failure("the exact match gave %d, then %d, optind %d", second, end,
                                        optind);
  });
  if (r.status == 77)
    GTEST_SKIP() << "the allocation cannot be made to fail here";
  EXPECT_EQ(r.status, 0) << r.err;
  // The message stops after "ambiguous": without the marks there is no list of possibilities, but
  // the option is still named in full.
  EXPECT_EQ(r.err, diag("option '--sa=1' is ambiguous"));
}

// The items of the possibilities list are looked up like the line that
// introduces them, so a catalogue can give the whole message its own quotes.
TEST(Getopt, PossibilitiesListIsTranslated) {
  // The keys must match the scanner's format strings character for character, including the
  // leading space of the item. That space separates the items, so the translation has to keep it.
  testing::run_result r = testing::run_with_catalogue(
      {{"%s: option '%s%s' is ambiguous; possibilities:",
        "%s: Option \u00bb%s%s\u00ab ist mehrdeutig; M\u00f6glichkeiten:"},
       {" '%s%s'", " \u00bb%s%s\u00ab"}},
      [] {
        arg_vector v({"--ver"});
        optind = 0;
        return getopt_long(v.argc(), v.argv.data(), "", test_options, nullptr) == '?'
                   ? 0
                   : testing::child_failure("the abbreviation was not refused as ambiguous");
      });
  ASSERT_NE(r.status, testing::child_failure_status) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  // The program name comes first through the translated "%s: ", which is why diag still fits. Both
  // the option as typed and the two candidates carry the catalogue's quotes.
  EXPECT_EQ(r.err, diag("Option \u00bb--ver\u00ab ist mehrdeutig; M\u00f6glichkeiten: "
                        "\u00bb--verbose\u00ab \u00bb--version\u00ab"));
}

TEST(Getopt, ProcessWideStateStartsAsDeclaredAndIsCopiedBack) {
  testing::run_result r = testing::run_function([] {
    // Has to come before any scan in the child. It also relies on the test process not having
    // changed these globals, since the child starts with a copy of them; a test that scans outside
    // a child could break this one.
    if (optind != 1 || opterr != 1 || optopt != '?' || optarg != nullptr)
      return testing::child_failure("the process-wide state does not start as declared");
    // No reset: a scan that has not started begins at the current optind.
    arg_vector v({"-x", "-m", "1", "x"});
    if (getopt_long(v.argc(), v.argv.data(), "m:", test_options, nullptr) != '?')
      return testing::child_failure("-x was not refused");
    if (optopt != 'x' || optind != 2 || optarg != nullptr)
      return testing::child_failure("the state after -x is wrong");
    // optopt keeps the last error; optarg follows each call.
    if (getopt_long(v.argc(), v.argv.data(), "m:", test_options, nullptr) != 'm')
      return testing::child_failure("-m 1 was not found");
    // Compares pointers: optarg must be the element "1" itself, index 3 of the original vector,
    // not a copy of its text.
    if (optopt != 'x' || optind != 4 || optarg != v.original[3])
      return testing::child_failure("the state after -m 1 is wrong");
    opterr = 0;  // read from the global at every call
    arg_vector w({"--nope"});
    // The scan of v was not run to its end, so a fresh start is needed before the scanner is given
    // another vector.
    optind = 0;
    if (getopt_long(w.argc(), w.argv.data(), "m:", test_options, nullptr) != '?')
      return testing::child_failure("--nope was not refused");
    return optopt == 0 && optind == 2 ? 0
                                      : testing::child_failure("the state after --nope is wrong");
  });
  EXPECT_EQ(r.status, 0) << r.err;
  // Holds only the message for -x. The refusal of --nope came after opterr was cleared and must
  // add nothing.
  EXPECT_EQ(r.err, diag("invalid option -- 'x'"));
}

// An argument count of 0 differs from reaching the end of a scan: the call returns -1 but must not
// clear optarg or touch the index.
TEST(Getopt, NoArgumentsChangesNothing) {
  testing::run_result r = testing::run_function([] {
    char text[] = "kept";
    char *argv[] = {nullptr};
    // These three values differ from the initial ones and from what a finished scan leaves, so any
    // write would show.
    optind = 3;
    optarg = text;
    optopt = 'q';
    if (getopt_long(0, argv, "a", test_options, nullptr) != -1)
      return testing::child_failure("no arguments did not end the scan");
    if (optind != 3 || optarg != text || optopt != 'q')
      return testing::child_failure("no arguments changed the process-wide state");
    option_scan_state state;
    state.optarg = text;
    if (getopt_long_with_state(0, argv, "a", test_options, nullptr, state) != -1)
      return testing::child_failure("no arguments did not end the scan with a caller's state");
    // The state must not count as started either; a call without arguments begins no scan.
    return state.optarg == text && !state.started
               ? 0
               : testing::child_failure("no arguments changed the caller's state");
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Getopt, RestartReadsTheEnvironmentAgain) {
  testing::run_result r = testing::run_function([] {
    // Removed first, as an inherited setting would stop the very first call at "x".
    unsetenv("POSIXLY_CORRECT");
    arg_vector v({"x", "-a", "y", "-a"});
    optind = 0;
    std::string out = show_code(getopt_long(v.argc(), v.argv.data(), "a", test_options, nullptr));
    // Set in the middle of a scan: the mode chosen at its start holds.
    setenv("POSIXLY_CORRECT", "", 1);
    // Still finds the second -a beyond the operand y. If the mode were read again here, the scan
    // would stop at y and return -1.
    out += show_code(getopt_long(v.argc(), v.argv.data(), "a", test_options, nullptr));
    out += show_code(getopt_long(v.argc(), v.argv.data(), "a", test_options, nullptr));
    out += " " + std::to_string(optind) + "\n";
    // scan_trace sets optind to 0, which starts afresh and reads it again.
    out += scan_trace(entry::long_opts, "a", {"x", "-a"}) + "\n";
    fputs(out.c_str(), stdout);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  // "aa-1 3" is the first scan, finished in reordering mode with x and y behind both options. The
  // second line is the restarted scan, which now obeys the variable and stops at x.
  EXPECT_EQ(r.out, "aa-1 3\n| 1 | x -a\n");
}

TEST(Getopt, CallerStatesAreIndependent) {
  // Alternates between two scans, so a position kept anywhere but in the caller's state would
  // disturb the other one. The first also passes a null long option table, with short options
  // only.
  testing::run_result r = testing::run_function([] {
    unsetenv("POSIXLY_CORRECT");
    arg_vector a({"x", "-a", "-b"}), b({"-b", "y", "-a"});
    option_scan_state sa, sb;
    optind = 7;  // never read or written by these entry points
    std::string out;
    for (int i = 0; i < 3; ++i) {
      int ca = getopt_long_with_state(a.argc(), a.argv.data(), "ab", nullptr, nullptr, sa);
      int cb = getopt_long_only_with_state(b.argc(), b.argv.data(), "ab", test_options,
                                           nullptr, sb);
      out += show_code(ca) + show_code(cb) + " ";
    }
    out += std::to_string(sa.optind) + std::to_string(sb.optind) + std::to_string(optind);
    fputs(out.c_str(), stdout);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  // Each pair is one round, and both scans end in the third. In "337" the first two digits are the
  // states' own indexes, each with two options before one operand, and 7 is the untouched global.
  EXPECT_EQ(r.out, "ab ba -1-1 337");
}

// The operands occupy [b, m) and the options already read [m, t); the exchange puts the second
// block before the first. With n=5, b=1, m=2 and t=4, elements 0 1 2 3 4 become 0 2 3 1 4, and the
// operands then occupy [3, 4).
TEST(MoveOperandsLast, ExchangesEveryPairOfBlocks) {
  // Every split of up to eight elements into prefix, operands, options and
  // rest; the exchange must equal a rotation and touch nothing else.
  static char cells[8];
  for (int n = 0; n <= 8; ++n) {
    for (int b = 0; b <= n; ++b) {
      // Starting m at b, and t at m below, includes empty blocks on either side, where the order
      // must stay as it is.
      for (int m = b; m <= n; ++m) {
        for (int t = m; t <= n; ++t) {
          std::vector<char *> argv;
          // Only the addresses serve as distinct markers; the characters are not read. The array
          // has eight cells, so n must not exceed 8.
          for (int i = 0; i < n; ++i)
            argv.push_back(&cells[i]);
          std::vector<char *> expected = argv;
          std::rotate(expected.begin() + b, expected.begin() + m, expected.begin() + t);
          option_scan_state state;
          state.operands_begin = b;
          state.operands_end = m;
          state.optind = t;
          move_operands_last(argv.data(), state);
          SCOPED_TRACE(std::to_string(n) + " " + std::to_string(b) + " " + std::to_string(m) +
                       " " + std::to_string(t));
          EXPECT_EQ(argv, expected);
          // The operand block keeps its length and now ends at optind, so its start moves up by
          // the number of options, t - m. A later exchange depends on these bounds being exact.
          EXPECT_EQ(state.operands_begin, b + (t - m));
          EXPECT_EQ(state.operands_end, t);
          EXPECT_EQ(state.optind, t);
        }
      }
    }
  }
}

}
}
