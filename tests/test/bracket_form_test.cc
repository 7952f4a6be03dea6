// The program under the name "[": the closing "]", the words it answers
// itself, and its use by a shell script whose shell has no builtin.
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expected_messages.h"
#include "tests/support/message_catalogue.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/test/run_test_program.h"
#include "src/test/test_help.h"

namespace kestrel {
namespace {

using testing::describe;
using testing::in_locale;
using testing::run_options;
using testing::run_result;

// Runs build/bin/[ (by its absolute path, so its name is "[") with words in
// LC_ALL=locale.
run_result run_bracket(const std::vector<std::string> &words, const std::string &locale = "C",
                       run_options options = {}) {
  // options is this function's own copy, so moving from it leaves the caller's record intact;
  // WriteErrorIsReported relies on that when it passes the same record in both rounds of its loop.
  return testing::run_named("[", words, locale, std::move(options));
}

// One row of the table below: the words after the program's name, "]" included where there is one,
// and the answer expected. Standard output has no field because the loop expects it to be empty
// for every row.
struct bracket_case {
  std::vector<std::string> words;
  // 0 for true, 1 for false, 2 for an expression or a command line that could not be accepted.
  int status;
  // The whole of standard error, newline included; empty for the rows that end with 0 or 1.
  std::string err;
};

// The number of words left after the closing "]" decides how they are read. {"-f", "]"} leaves one
// word, so "-f" is a plain non-empty string and the answer is 0, while {"-f", "/nonexistent/x",
// "]"} leaves two, so "-f" is an operator and the answer is 1. {"!", "]", "]"} loses just its last
// word: what remains negates the non-empty string "]", which gives 1.
TEST(BracketForm, ClosingBracketIsRemovedThenTheCountRulesApply) {
  const bracket_case cases[] = {
      {{"a", "=", "a", "]"}, 0, ""},
      {{"a", "=", "b", "]"}, 1, ""},
      // The fallback branch of a platform-guessing script.
      {{"unknown", "=", "unknown", "]"}, 0, ""},
      // Nothing but "]" is no expression: false, as test alone is.
      {{"]"}, 1, ""},
      // One word left: true when not empty, whatever it is.
      {{"]", "]"}, 0, ""},
      {{"-f", "]"}, 0, ""},
      {{"", "]"}, 1, ""},
      {{"!", "]"}, 0, ""},
      {{"--help", "]"}, 0, ""},
      {{"--version", "]"}, 0, ""},
      // Two words left: "]" inside the expression is an ordinary word.
      {{"a", "]", "]"}, 2, "[: missing argument after ']'\n"},
      {{"!", "]", "]"}, 1, ""},
      {{"-f", "/nonexistent/x", "]"}, 1, ""},
      {{"-n", "]", "]"}, 0, ""},
      {{"(", "a", ")", "]"}, 0, ""},
      {{"!", "(", "a", ")", "]"}, 1, ""},
      // The last word before "]" is the one a missing argument follows.
      {{"x", "-a", "]"}, 2, "[: missing argument after '-a'\n"},
      {{"a", "b", "c", "]"}, 2, "[: 'b': binary operator expected\n"},
      {{"1", "-lt", "x", "]"}, 2, "[: invalid integer 'x'\n"},
      {{"(", "a", "b", "]"}, 2, "[: 'a': binary operator expected\n"},
      // Without a last word of exactly "]" nothing is evaluated.
      {{}, 2, "[: missing ']'\n"},
      {{"a"}, 2, "[: missing ']'\n"},
      {{"a", "=", "a"}, 2, "[: missing ']'\n"},
      {{"a", "=", "a", "]", "x"}, 2, "[: missing ']'\n"},
      {{"a", "]x"}, 2, "[: missing ']'\n"},
      {{"a", "] "}, 2, "[: missing ']'\n"},
      {{"a", "]]"}, 2, "[: missing ']'\n"},
      {{"-f"}, 2, "[: missing ']'\n"},
      {{"--help", "x"}, 2, "[: missing ']'\n"},
      {{"--help", "--version"}, 2, "[: missing ']'\n"},
      // Only the exact words answer themselves.
      {{"--hel"}, 2, "[: missing ']'\n"},
      {{"--h"}, 2, "[: missing ']'\n"},
      {{"-h"}, 2, "[: missing ']'\n"},
  };
  for (const bracket_case &c : cases) {
    // Each row runs in a child of its own. If the child could not be started, the status stays at
    // run_result's -1, which no row expects.
    run_result r = run_bracket(c.words);
    EXPECT_EQ(r.status, c.status) << describe(c.words);
    EXPECT_EQ(r.err, c.err) << describe(c.words);
    // This also settles the rows {"--help", "]"} and {"--version", "]"}: status 0 alone would not
    // tell a true expression from a printed help text.
    EXPECT_EQ(r.out, "") << describe(c.words);
  }
}

TEST(BracketForm, MissingBracketIsQuotedForTheLocale) {
  // The first list spells out its type because the element type of the braced range is deduced
  // from it; the bare lists that follow give the compiler no type to deduce.
  for (const std::vector<std::string> &words :
       {std::vector<std::string>{}, {"a"}, {"a", "=", "a"}}) {
    run_result r = run_bracket(words, "C.UTF-8");
    EXPECT_EQ(r.status, 2) << describe(words);
    // %Q and %q stand where the same message has its apostrophes in the C locale rows above.
    EXPECT_EQ(r.err, in_locale("[: missing %Q]%q\n", "C.UTF-8")) << describe(words);
    EXPECT_EQ(r.out, "") << describe(words);
  }
  // A complaint about the expression itself, not about the bracket, must follow the locale too.
  // With "]" taken off, "-a" is the last word and so the one the message quotes.
  run_result r = run_bracket({"x", "-a", "]"}, "C.UTF-8");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, in_locale("[: missing argument after %Q-a%q\n", "C.UTF-8"));
}

// Every word list, with "]" added, answers under "[" as it does under test:
// the same status and the same message after the program's name.
TEST(BracketForm, AnswersAsTestDoes) {
  // A fixed seed gives the same 120 word lists in every run, so a failure can be repeated.
  unsigned state = 4242;
  // A linear congruential generator: the unsigned product wraps modulo 2^32, and the value after
  // the comma, bits 16 to 30 of the new state, is what the lambda returns (0 to 32767). The lowest
  // bits are dropped because they repeat after very few steps. From 4242 the state becomes
  // 3892296291, which is returned as 26623.
  auto next = [&] { return state = state * 1103515245 + 12345, (state >> 16) & 0x7fff; };
  // Words that change how their neighbours are read, plus a plain and an empty string. A drawn "]"
  // checks that just the final one is removed, and "--help" can never be the lone argument of "["
  // here, since a "]" is always added after it.
  const char *steering[] = {"(", ")", "!", "-a", "-o", "=", "-eq", "-l", "-n", "-f", "]",
                            "--help", "x", ""};
  for (int run = 0; run < 120; run++) {
    // 0 to 7 words; the first draw, 26623, gives 7. An empty list compares "[ ]" with test alone.
    std::vector<std::string> words(next() % 8);
    for (auto &w : words)
      w = steering[next() % std::size(steering)];
    // Even runs use C and odd ones C.UTF-8, 60 of each.
    const std::string locale = run % 2 ? "C.UTF-8" : "C";
    // The answer under the name test serves as the expectation, so this loop shows that the two
    // names agree; which answers are right is fixed by the table in the first test.
    run_result plain = testing::run_test(words, locale);
    std::vector<std::string> closed = words;
    closed.push_back("]");
    run_result bracket = run_bracket(closed, locale);
    // Only the leading name is exchanged: "test: missing argument after ']'" becomes "[: missing
    // argument after ']'". Empty output, or output that starts in another way, is left as it is
    // and must match unchanged.
    std::string want_err = plain.err;
    if (want_err.starts_with("test: "))
      want_err.replace(0, 4, "[");
    EXPECT_EQ(bracket.status, plain.status) << describe(closed) << " in " << locale;
    EXPECT_EQ(bracket.err, want_err) << describe(closed) << " in " << locale;
    EXPECT_EQ(bracket.out, "") << describe(closed) << " in " << locale;
  }
}

// The help text's catalogue entries, in the order in which they are printed,
// before the closing lines.
const char *const help_blocks[] = {
    "Usage: test EXPRESSION\n"
    "  or:  test\n"
    "  or:  [ EXPRESSION ]\n"
    "  or:  [ ]\n"
    "  or:  [ OPTION\n",
    "\n"
    "Evaluate the conditional EXPRESSION and answer with the exit status only.\n"
    "Under the name [ the last argument must be ], which closes EXPRESSION.\n"
    "No EXPRESSION at all is false.\n",
    "\n"
    "      --help     display this help and exit (only as the lone argument of [)\n"
    "      --version  output version information and exit (likewise)\n",
    "\n"
    "Grouping and combining, from the loosest binding to the tightest:\n"
    "  EXPRESSION1 -o EXPRESSION2   true when either one is true\n"
    "  EXPRESSION1 -a EXPRESSION2   true when both are true\n"
    "  ! EXPRESSION                 true when EXPRESSION is false\n"
    "  ( EXPRESSION )               the value of EXPRESSION\n",
    "\n"
    "Strings:\n"
    "  STRING                       true when STRING is not empty\n"
    "  -n STRING                    true when STRING is not empty\n"
    "  -z STRING                    true when STRING is empty\n"
    "  STRING1 = STRING2            true when the strings are equal, byte for byte\n"
    "  STRING1 == STRING2           the same as =\n"
    "  STRING1 != STRING2           true when the strings differ\n",
    "\n"
    "Integers, of any length, with an optional sign and surrounding blanks:\n"
    "  INTEGER1 -eq INTEGER2        true when they are equal\n"
    "  INTEGER1 -ne INTEGER2        true when they differ\n"
    "  INTEGER1 -lt INTEGER2        true when INTEGER1 is less\n"
    "  INTEGER1 -le INTEGER2        true when INTEGER1 is less or equal\n"
    "  INTEGER1 -gt INTEGER2        true when INTEGER1 is greater\n"
    "  INTEGER1 -ge INTEGER2        true when INTEGER1 is greater or equal\n"
    "  -l STRING                    the length of STRING, as either INTEGER\n",
    "\n"
    "Files, following symbolic links except under -h and -L:\n"
    "  FILE1 -ef FILE2              true when both name the same device and inode\n"
    "  FILE1 -nt FILE2              true when FILE1 was modified after FILE2,\n"
    "                                 or FILE1 exists and FILE2 does not\n"
    "  FILE1 -ot FILE2              true when FILE1 was modified before FILE2,\n"
    "                                 or FILE2 exists and FILE1 does not\n",
    "  -b FILE                      FILE exists and is a block device\n"
    "  -c FILE                      FILE exists and is a character device\n"
    "  -d FILE                      FILE exists and is a directory\n"
    "  -e FILE                      FILE exists\n"
    "  -f FILE                      FILE exists and is a regular file\n"
    "  -g FILE                      FILE exists and has its set-group-ID bit\n"
    "  -G FILE                      FILE exists and belongs to the effective group\n"
    "  -h FILE                      FILE exists and is a symbolic link\n"
    "  -k FILE                      FILE exists and has its sticky bit\n"
    "  -L FILE                      the same as -h\n"
    "  -N FILE                      FILE exists and was modified after its last read\n"
    "  -O FILE                      FILE exists and belongs to the effective user\n"
    "  -p FILE                      FILE exists and is a named pipe\n"
    "  -r FILE                      FILE exists and the effective user may read it\n"
    "  -s FILE                      FILE exists and is not empty\n"
    "  -S FILE                      FILE exists and is a socket\n"
    "  -t FD                        descriptor FD is open on a terminal\n"
    "  -u FILE                      FILE exists and has its set-user-ID bit\n"
    "  -w FILE                      FILE exists and the effective user may write it\n"
    "  -x FILE                      FILE exists and the effective user may execute\n"
    "                                 it, or search it when it is a directory\n",
    "\n"
    "A shell usually has test and [ built in; run this program by its path\n"
    "to have it answer instead.\n",
    "\n"
    "Exit status:\n"
    " 0  if EXPRESSION is true,\n"
    " 1  if EXPRESSION is false or absent,\n"
    " 2  if EXPRESSION is malformed or an error occurred.\n",
};

// The closing lines: the documentation of "[" is test's node.
const std::string help_footer =
    "\n"
    "Ferrum kestrel online help: <https://ferrum-kestrel.example/>\n"
    "Report translation errors to the Ferrum kestrel translators "
    "<translators@ferrum-kestrel.example>.\n"
    "Full documentation <https://ferrum-kestrel.example/test>\n"
    "or available locally via: info '(kestrel) test invocation'\n";

// The blocks are joined in array order, so moving one in help_blocks changes the output that is
// expected. The footer stands apart because the catalogue test translates the blocks alone.
std::string help_text() {
  std::string text;
  for (const char *block : help_blocks)
    text += block;
  return text + help_footer;
}

// Compared byte for byte, final empty line included, so a new version number or year in the
// program needs the same change here. The name it opens with is "[", not test.
const std::string version_text =
    "[ (Ferrum kestrel) 9.4\n"
    "Copyright (C) 2023 The Ferrum kestrel developers.\n"
    "Licence: Ferrum kestrel Licence 1.0 <https://ferrum-kestrel.example/licence/>.\n"
    "You may change and share this program under its terms.\n"
    "It comes with no warranty, as far as the law allows.\n"
    "\n";

TEST(BracketForm, LoneHelpAndVersionWords) {
  // The same bytes are expected in both locales: the apostrophes in the footer stay plain in
  // C.UTF-8, unlike the quotes in the error messages.
  for (const char *locale : {"C", "C.UTF-8"}) {
    run_result r = run_bracket({"--help"}, locale);
    EXPECT_EQ(r.status, 0) << locale;
    EXPECT_EQ(r.err, "") << locale;
    EXPECT_EQ(r.out, help_text()) << locale;
    r = run_bracket({"--version"}, locale);
    EXPECT_EQ(r.status, 0) << locale;
    EXPECT_EQ(r.err, "") << locale;
    EXPECT_EQ(r.out, version_text) << locale;
  }
  // The help names the program by both its names whatever path started it.
  run_options o;
  // run_program executes the same file whatever argv0 says; just the name that the child sees as
  // argv[0] changes.
  o.argv0 = "/usr/local/bin/[";
  run_result r = run_bracket({"--help"}, "C", o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, help_text());
}

// Under the name test, they are one-word expressions like any other.
TEST(BracketForm, TestTakesHelpAndVersionAsWords) {
  for (const char *locale : {"C", "C.UTF-8"}) {
    testing::expect_run({"--help"}, {0, ""}, locale);
    testing::expect_run({"--version"}, {0, ""}, locale);
  }
  // Without the bracket rule "]" is an ordinary second word, and as "--help" is no unary operator,
  // the error names the word after which something is missing.
  testing::expect_run({"--help", "]"}, {2, "test: missing argument after ']'\n"});
  // A name that only ends in "[" is not the other name.
  run_options o;
  // The last path component is "x[", so the whole component has to equal "[" for the bracket rules
  // to apply; looking at its final character would not do.
  o.argv0 = "/bin/x[";
  testing::expect_run({"--help"}, {0, ""}, "C", o);
  // Under "[" these four words are true, as the first row of the table shows; here "a = a" is
  // complete and "]" is left over.
  testing::expect_run({"a", "=", "a", "]"}, {2, "x[: extra argument ']'\n"}, "C", o);
}

// Lost help or version output is an error, not a success.
TEST(BracketForm, WriteErrorIsReported) {
  run_options o;
  // On Linux this device can be opened for writing, but writes to it fail with ENOSPC. The failure
  // may therefore surface only when buffered output is flushed, which the program must check
  // before it ends.
  o.stdout_path = "/dev/full";
  for (const char *word : {"--help", "--version"}) {
    run_result r = run_bracket({word}, "C", o);
    // 1 would read as a false expression, so a failed write has to give 2.
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.err, "[: write error: No space left on device\n") << word;
  }
}

// print_test_help() in a child, with a catalogue in the C.UTF-8 locale that
// holds entries.
run_result help_with_catalogue(const std::vector<std::pair<std::string, std::string>> &entries) {
  // The lambda promises an int but has no return statement, so print_test_help must end the
  // process itself; returning from it would be undefined behaviour. The status in the result is
  // then the one it exits with.
  return testing::run_with_catalogue(entries, []() -> int { print_test_help(); });
}

// Every block is a catalogue entry of its own, with exactly the identifier
// above: translating one block replaces that block and nothing else.
TEST(BracketForm, EveryHelpBlockIsItsOwnCatalogueEntry) {
  for (size_t i = 0; i < std::size(help_blocks); i++) {
    // Numbered from 1 and unlike any of the help text, so that a misplaced or missing translation
    // shows in the output.
    std::string translation = "[block " + std::to_string(i + 1) + "]\n";
    // The key has to equal the program's identifier byte for byte. If the program joined two
    // blocks or reworded one, the entry would not be found and the English text would appear where
    // the mark is expected.
    run_result r = help_with_catalogue({{help_blocks[i], translation}});
    // This status means that the child's body gave up before it had anything to compare; the test
    // stops there and shows the child's own message.
    ASSERT_NE(r.status, testing::child_failure_status) << r.err;
    std::string want;
    // For i = 1 the expected text is block 0, "[block 2]\n", then the blocks from index 2 on in
    // English. The footer has no entry and stays in English.
    for (size_t j = 0; j < std::size(help_blocks); j++)
      want += j == i ? translation : help_blocks[j];
    EXPECT_EQ(r.status, 0) << translation;
    EXPECT_EQ(r.err, "") << translation;
    EXPECT_EQ(r.out, want + help_footer) << translation;
  }
}

// A script written for a shell whose "[" is the program: bash with its
// builtins test and [ disabled and a PATH that holds nothing but "[".
TEST(BracketForm, ScriptWithoutTheShellBuiltin) {
  // Stays empty when neither path is executable, which is what the skip below tests.
  std::string bash;
  for (const char *candidate : {"/bin/bash", "/usr/bin/bash"})
    if (access(candidate, X_OK) == 0) {
      bash = candidate;
      break;
    }
  if (bash.empty())
    GTEST_SKIP() << "needs bash";
  testing::temp_dir dir;
  std::filesystem::create_directory(dir / "bin");
  // The link's own name is what bash finds in PATH and passes on as argv[0], so the program sees
  // itself called "[".
  std::filesystem::create_symlink(testing::bin_path("["), dir / "bin/[");
  // The literal needs a delimiter of its own because the script contains )" in its "type -t" line,
  // which would end a plain raw string. LIBC is not local to platform, so after the loop it still
  // holds "uclibc-ng": the unclosed comparison near the end would be true if it were evaluated,
  // and its status 2 can come only from the missing "]".
  testing::write_file(dir / "guess.sh", R"script(enable -n [ test
platform() {
  LIBC=$1
  if [ "$LIBC" = gnu ]; then
    echo "$LIBC: x86_64-pc-linux-gnu"
  elif [ "$LIBC" = unknown ] || [ -z "$LIBC" ]; then
    echo "${LIBC:-empty}: x86_64-pc-linux-fallback"
  elif [ "$LIBC" != musl ] && [ "${#LIBC}" -gt 6 ]; then
    echo "$LIBC: a long name"
  else
    echo "$LIBC: x86_64-pc-linux-$LIBC"
  fi
}
for libc in gnu unknown "" musl uclibc-ng; do
  platform "$libc"
done
echo "[ is a $(type -t [)"
if [ -f "$0" ] && [ ! -d "$0" ]; then
  echo "the script is a file"
fi
[ 3 -gt 10 ] || echo "3 is not greater than 10"
[ "$LIBC" = uclibc-ng
echo "without the closing bracket: $?"
)script");
  run_options o;
  // This replaces the default PATH. Bash is started by its absolute path, and what else the script
  // uses, such as echo, enable and type, is built into it.
  o.env = {"LC_ALL=C", "PATH=" + (dir / "bin")};
  // The script is named by a relative path, so both bash and the script's own tests on "$0" need
  // this directory as the current one.
  o.cwd = dir.path();
  run_result r = testing::run_program(bash, {"--norc", "--noprofile", "guess.sh"}, o);
  // The last command is an echo, so this does not reflect the failed bracket before it; the script
  // prints that status itself.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "gnu: x86_64-pc-linux-gnu\n"
            "unknown: x86_64-pc-linux-fallback\n"
            "empty: x86_64-pc-linux-fallback\n"
            "musl: x86_64-pc-linux-musl\n"
            "uclibc-ng: a long name\n"
            "[ is a file\n"
            "the script is a file\n"
            "3 is not greater than 10\n"
            "without the closing bracket: 2\n");
  // One message from the whole script: the other brackets were silent. The builtin would have put
  // the script's name and line number in front, so the wording also shows that the program
  // answered.
  EXPECT_EQ(r.err, "[: missing ']'\n");
}

}
}
