/*
 * Runs lists of words through the expression evaluator and checks the exit status and diagnostic.
 * Fixed tables go to the program through expect_run, where 0 is true, 1 false and 2 a syntax
 * error; deeply nested lists do so under a limited stack. The last test gives random words to a
 * recursive reference and to evaluate_arguments within this process. There a syntax error returns
 * by longjmp, through syntax_failure_handler and the shared jump buffer, while stderr is captured
 * in memory.
 */
#include "src/test/expression.h"

#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/gettext.h"
#include "lib/quote.h"
#include "src/test/parser_state.h"
#include "src/test/primaries.h"
#include "src/test/syntax_error.h"
#include "src/test/syntax_error_testing.h"
#include "tests/support/argv.h"
#include "tests/support/expected_messages.h"
#include "tests/support/run_program.h"
#include "tests/test/run_test_program.h"

namespace kestrel {
namespace {

using testing::expect_run;
using testing::in_locale;

// Short lists are read by their number of words before any grammar applies: "!" alone is a
// non-empty word and so true, and "! = x" compares "!" with "x". In longer lists -a binds tighter
// than -o: "x -o y -a" with an empty last word means x or (y and empty), hence 0, where reading
// from left to right would give 1.
TEST(Expression, CountRulesAndGrammar) {
  struct {
    std::vector<std::string> words;
    int status;
    std::string err;  // C locale
  } cases[] = {
      {{}, 1, ""},
      {{"x"}, 0, ""},
      {{"-n"}, 0, ""},
      {{"!"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
      {{"-a"}, 0, ""},
      {{"("}, 0, ""},
      {{""}, 1, ""},
      {{"!", "x"}, 1, ""},
      {{"!", ""}, 0, ""},
      {{"x", "y"}, 2, "test: missing argument after 'y'\n"},
      {{"(", ")"}, 2, "test: missing argument after ')'\n"},
      {{"-q", "x"}, 2, "test: '-q': unary operator expected\n"},
      {{"--", "x"}, 2, "test: '--': unary operator expected\n"},
      {{"a", "b", "c"}, 2, "test: 'b': binary operator expected\n"},
      {{"(", "x", ")"}, 0, ""},
      {{"(", "", ")"}, 1, ""},
      {{"!", "=", "x"}, 1, ""},
      {{"!", "a", "=", "b"}, 0, ""},
      {{"!", "a", "=", "a"}, 1, ""},
      {{"(", "-n", "x", ")"}, 0, ""},
      {{"(", "!", "x", ")"}, 1, ""},
      {{"a", "=", "b", "c"}, 2, "test: extra argument 'c'\n"},
      {{"x", "-a"}, 2, "test: missing argument after '-a'\n"},
      {{"x", "-o", "y", "-a"}, 2, "test: missing argument after '-a'\n"},
      {{"(", "x", "-a", "y"}, 2, "test: ')' expected\n"},
      {{"(", "a", "=", "a", "-a", "b", "=", "b", ")"}, 0, ""},
      {{"1", "-eq", "2", "-a", "x", "-eq", "1"}, 2, "test: invalid integer 'x'\n"},
      {{"x", "-o", "y", "-a", ""}, 0, ""},
      {{"", "-o", "y", "-a", ""}, 1, ""},
      {{"", "-a", "y", "-o", "z"}, 0, ""},
      {{"!", "!", "x"}, 0, ""},
      {{"-n", "=", "-n"}, 0, ""},
      {{"x", "-a", "y"}, 0, ""},
      {{"x", "-a", ""}, 1, ""},
      {{"", "-o", "y"}, 0, ""},
      {{"", "-o", ""}, 1, ""},
      {{"!", "x", "-a", "y"}, 1, ""},
      {{"!", "", "-a", "y", "-a", "z"}, 0, ""},
      {{"(", "x", ")", "-a", "(", "", ")"}, 1, ""},
      {{"!", "(", "", "-o", "", ")"}, 0, ""},
      {{"(", "x", "y", "z", "w"}, 2, "test: ')' expected, found 'y'\n"},
      {{"(", "(", "x", ")", ")"}, 2, "test: missing argument after ')'\n"},
      {{"(", "(", "(", "x", ")", ")", ")"}, 2, "test: '(': binary operator expected\n"},
      {{"x", "-a", "!"}, 2, "test: missing argument after '!'\n"},
      {{"x", "-a", "("}, 2, "test: missing argument after '('\n"},
      {{"x", "-o", "-a", "-a"}, 2, "test: '-a': unary operator expected\n"},
      {{"!", "(", "x", ")", "y"}, 2, "test: extra argument 'y'\n"},
      {{"x", "-a", "y", ")"}, 2, "test: extra argument ')'\n"},
      {{"!=", "=", "!="}, 0, ""},
      {{"(x", "=", "(x"}, 0, ""},
      {{"-l", "x", "=", "x"}, 0, ""},
      {{"x", "-a", "(", "y", "-o", "", ")", "-a", "-z", ""}, 0, ""},
  };
  for (const auto &c : cases)
    expect_run(c.words, {c.status, c.err});
}

// The word count handed to the count rules is checked in every build,
// including those that compile assertions out.
TEST(Expression, CountRulesCheckTheirWordCount) {
  testing::run_result r = testing::run_function([] {
    static evaluation run;
    posixtest(run, 0);
    return 0;
  });
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_NE(r.err.find("src/test/expression.cc"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Assertion `n >= 1' failed."), std::string::npos) << r.err;
}

TEST(Expression, DiagnosticsInUtf8Locale) {
  const char *utf8 = "C.UTF-8";
  expect_run({"a", "b", "c"}, {2, in_locale("test: %Qb%q: binary operator expected\n", utf8)}, utf8);
  expect_run({"(", "x", "y", "z", "w"},
             {2, in_locale("test: %Q)%q expected, found %Qy%q\n", utf8)}, utf8);
  expect_run({"(", "x", "-a", "y"}, {2, in_locale("test: %Q)%q expected\n", utf8)}, utf8);
  expect_run({"x", "y"}, {2, in_locale("test: missing argument after %Qy%q\n", utf8)}, utf8);
  // In the C locale the closing mark is an apostrophe, so the one inside the word is escaped. The
  // UTF-8 marks are other characters, and the apostrophe stays as it is.
  expect_run({"a", "=", "b", "it's"}, {2, "test: extra argument 'it\\'s'\n"});
  expect_run({"a", "=", "b", "it's"}, {2, in_locale("test: extra argument %Qit's%q\n", utf8)}, utf8);
}

// Deep tests keep the stack at a usual 8 MiB, so a native recursion per
// group would overflow it, while the arguments still fit.
class DeepNesting : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 8 << 20;
    // setrlimit refuses a soft limit above the hard one, so a hard limit of 4 MiB gives a 4 MiB
    // stack instead of a failed set-up.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < small.rlim_cur)
      small.rlim_cur = saved.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &small), 0);
  }
  void TearDown() override { setrlimit(RLIMIT_STACK, &saved); }

  static std::vector<std::string> nested(size_t depth, const std::vector<std::string> &inner) {
    std::vector<std::string> words(depth, "(");
    words.insert(words.end(), inner.begin(), inner.end());
    words.insert(words.end(), depth, ")");
    return words;
  }

  rlimit saved;
};

TEST_F(DeepNesting, GroupsAroundComparisons) {
  expect_run(nested(100000, {"a", "=", "a"}), {0, ""});
  expect_run(nested(100000, {"a", "=", "b"}), {1, ""});
  expect_run(nested(100000, {"!", "a", "=", "b"}), {0, ""});
  expect_run(nested(100000, {"x", "-a", ""}), {1, ""});
  // Without the last ")" the words run out while the outermost group is open, so the message has
  // no found word to name.
  std::vector<std::string> unclosed = nested(100000, {"a", "=", "a"});
  unclosed.pop_back();
  expect_run(unclosed, {2, "test: ')' expected\n"});
}

TEST_F(DeepNesting, GroupsAroundOneWordAreReadByTheCountRules) {
  // The ")" after the word falls inside the four-word look-ahead of the
  // innermost groups, which then read "( ( x" as three words.
  expect_run(nested(100000, {"x"}), {2, "test: '(': binary operator expected\n"});
}

// Each group opens after "x -a", so a conjunction is still pending at every level, unlike in
// nested(). The list has 3 * 40000 + 1 + 40000 = 160001 words.
TEST_F(DeepNesting, RightNestedConjunctions) {
  std::vector<std::string> words;
  for (int i = 0; i < 40000; i++)
    words.insert(words.end(), {"x", "-a", "("});
  words.push_back("y");
  words.insert(words.end(), 40000, ")");
  expect_run(words, {0, ""});
}

// Pairs of "!" cancel: 100000 leave x true, 99999 make it false. A lone "!" would be a plain word,
// but a chain this long is past the count rules and lacks its operand.
TEST_F(DeepNesting, LongNegationChains) {
  std::vector<std::string> even(100000, "!"), odd(99999, "!");
  even.push_back("x");
  odd.push_back("x");
  expect_run(even, {0, ""});
  expect_run(odd, {1, ""});
  expect_run(std::vector<std::string>(100000, "!"), {2, "test: missing argument after '!'\n"});
}

TEST_F(DeepNesting, MillionGroupsInProcess) {
  // Beyond what fits in an argument list: run the evaluator itself.
  testing::run_result r = testing::run_function([] {
    std::vector<std::string> words = nested(1000000, {"a", "=", "a"});
    std::vector<char *> argv = testing::argv_of("test", words);
    static evaluation run;
    // argv ends in a null pointer that argc must not count. True becomes 42, which cannot be
    // mistaken for an ordinary status of 0, 1 or 2.
    return evaluate_arguments(run, static_cast<int>(argv.size() - 1), argv.data()) == 0 ? 42 : 1;
  });
  EXPECT_EQ(r.status, 42) << r.err;
}

// The grammar written as plainly recursive functions, straight from its
// definition, to check that the evaluator's explicit stack gives the same
// values and the same first diagnostic.
namespace reference {

// Declared ahead because the recursion is circular: factor calls posixtest for a group, and
// posixtest gets back to factor through expression and conjunction.
bool posixtest(parser_state &p, int n);
bool expression(parser_state &p);

bool two_words(parser_state &p) { return evaluate_two_words(p); }

// Needs three words from the cursor on. The operator in the middle is tested first, so "! = x" is
// a comparison and not the negation of "= x". No return follows the final fail_syntax, so that
// call must not come back.
bool three_words(parser_state &p) {
  int c = p.cursor;
  if (is_binary_operator_word(p.word_at(c + 1)))
    return binary_operator(p, false);
  if (word_is(p.word_at(c), "!")) {
    p.cursor++;
    return !two_words(p);
  }
  if (word_is(p.word_at(c), "(") && word_is(p.word_at(c + 2), ")")) {
    p.cursor += 3;
    return p.word_at(c + 1)[0] != '\0';
  }
  if (word_is(p.word_at(c + 1), "-a") || word_is(p.word_at(c + 1), "-o"))
    return expression(p);
  fail_syntax(_("%s: binary operator expected"), quote_for_message(p.word_at(c + 1)));
}

// The caller makes sure a word is left. The order of the branches matters: "(" opens a group
// whatever follows it, and a binary operator in second place comes before a unary test, so "-n =
// -n -a x" starts with a comparison.
bool factor(parser_state &p) {
  bool negate = false;
  while (word_is(p.word_at(p.cursor), "!")) {
    negate = !negate;
    if (++p.cursor >= p.argc)
      fail_missing_argument(p);
  }
  const char *w = p.word_at(p.cursor);
  int r = p.argc - p.cursor;
  bool value;
  if (word_is(w, "(")) {
    if (++p.cursor >= p.argc)
      fail_missing_argument(p);
    int n = p.argc - p.cursor;
    // Counts the group's words up to a near ")". The search starts one word in, so the first word
    // belongs to the group even if it is ")" itself. In "( a = a )" the cursor is on the first a,
    // ")" is three words on, and n becomes 3. If none is found, n stays the number of words left.
    for (int i = p.cursor + 1; i <= p.cursor + 4 && i < p.argc; i++)
      if (word_is(p.word_at(i), ")")) {
        n = i - p.cursor;
        break;
      }
    value = posixtest(p, n);
    // The end must be tested before another word is read. n picks a rule but does not bound what
    // is consumed: in "( x y z w" it is 4, yet the grammar stops after x and y is reported.
    if (p.cursor == p.argc)
      fail_syntax(_("%s expected"), quote_for_message(")"));
    if (!word_is(p.word_at(p.cursor), ")"))
      fail_syntax(_("%s expected, found %s"), quote_for_message_n(0, ")"),
                  quote_for_message_n(1, p.word_at(p.cursor)));
    p.cursor++;
  } else if (r > 3 && word_is(w, "-l") && is_binary_operator_word(p.word_at(p.cursor + 2))) {
    value = binary_operator(p, true);
  } else if (r >= 3 && is_binary_operator_word(p.word_at(p.cursor + 1))) {
    value = binary_operator(p, false);
  } else if (is_dash_letter(w)) {
    value = evaluate_unary_test(p);
  } else {
    value = w[0] != '\0';
    p.cursor++;
  }
  return value != negate;
}

bool conjunction(parser_state &p) {
  if (p.cursor >= p.argc)
    fail_missing_argument(p);
  bool value = true;
  for (;;) {
    // factor stands on the left so that it runs even when value is already false. The other way
    // round, && would skip it, leaving the cursor on the operand and later errors unreported.
    value = factor(p) && value;
    if (p.cursor < p.argc && word_is(p.word_at(p.cursor), "-a")) {
      if (++p.cursor >= p.argc)
        fail_missing_argument(p);
      continue;
    }
    return value;
  }
}

// Joins whole conjunctions, which is what makes -o the weaker operator. As in conjunction, the
// call comes first so that a true result does not stop the parsing.
bool expression(parser_state &p) {
  bool result = false;
  for (;;) {
    result = conjunction(p) || result;
    if (p.cursor < p.argc && word_is(p.word_at(p.cursor), "-o")) {
      if (++p.cursor >= p.argc)
        fail_missing_argument(p);
      continue;
    }
    return result;
  }
}

// n chooses the rule; the words are read from the cursor. One word is true when non-empty, even
// "(". Four words can be "!" before a three-word test, or parentheses around a two-word one as in
// "( -n x )"; otherwise they go to the grammar.
bool posixtest(parser_state &p, int n) {
  int c = p.cursor;
  switch (n) {
  case 1:
    p.cursor++;
    return p.word_at(c)[0] != '\0';
  case 2:
    return two_words(p);
  case 3:
    return three_words(p);
  case 4:
    if (word_is(p.word_at(c), "!")) {
      p.cursor++;
      return !three_words(p);
    }
    if (word_is(p.word_at(c), "(") && word_is(p.word_at(c + 3), ")")) {
      p.cursor++;
      bool value = two_words(p);
      p.cursor++;
      return value;
    }
    [[fallthrough]];
  default:
    if (p.cursor >= p.argc)
      fail_missing_argument(p);
    return expression(p);
  }
}

int evaluate(evaluation &run, int argc, char **argv) {
  parser_state &p = run;
  // The same state serves run after run, so it is reset here. The cursor starts at 1, past the
  // program name.
  p = {argv, argc, 1};
  if (argc < 2)
    return 1;
  bool value = posixtest(p, argc - 1);
  // Parsing stops at the first word it cannot use: for "a = b c" the cursor is 4, on c, while argc
  // is 5.
  if (p.cursor != argc)
    fail_syntax(_("extra argument %s"), quote_for_message(p.word_at(p.cursor)));
  return value ? 0 : 1;
}

}  // namespace reference

jmp_buf failed;
[[noreturn]] void back_to_driver() { longjmp(failed, 1); }

struct outcome {
  int status;
  std::string message;
  bool operator==(const outcome &) const = default;
};

// Runs one evaluator in this process, syntax errors included.
outcome run_in_process(int (*evaluate)(evaluation &, int, char **),
                       std::vector<std::string> words) {
  // Outside the frame that jumps back, so it is intact after a syntax error.
  static evaluation run;
  std::vector<char *> argv = testing::argv_of("test", words);
  char *text = nullptr;
  size_t size = 0;
  FILE *saved = stderr;
  stderr = open_memstream(&text, &size);
  syntax_failure_handler = back_to_driver;
  volatile int status;
  // A syntax error arrives here with 1, having skipped the frames in between without running
  // destructors. The reference functions must therefore keep to locals that need none.
  if (setjmp(failed) == 0)
    status = evaluate(run, static_cast<int>(argv.size() - 1), argv.data());
  else
    status = 2;
  syntax_failure_handler = nullptr;
  // Closing the stream brings text up to date, so it has to happen before text is read.
  fclose(stderr);
  stderr = saved;
  outcome o{status, text ? text : ""};
  free(text);
  return o;
}

TEST(Expression, SameAsTheRecursiveDefinitionOnRandomWords) {
  // Words that steer the grammar, some primaries, and operands.
  const char *vocabulary[] = {"(", ")", "(", ")", "!", "!", "-a", "-o", "-a", "-o", "x", "",
                              "=", "!=", "-n", "-z", "-l", "-eq", "-lt", "1", "-1", "y",
                              "-d", "/", "-nt", "-q", "-t", "-ef"};
  std::mt19937 random(20261220);
  // Both bounds are included, hence the - 1. Repeated entries weigh more: "(" fills 2 of the 28
  // places.
  std::uniform_int_distribution<size_t> pick(0, std::size(vocabulary) - 1);
  std::uniform_int_distribution<int> length(0, 14);
  int errors = 0, trues = 0;
  for (int i = 0; i < 40000; i++) {
    std::vector<std::string> words(length(random));
    for (auto &w : words)
      w = vocabulary[pick(random)];
    outcome want = run_in_process(reference::evaluate, words);
    outcome got = run_in_process(evaluate_arguments, words);
    ASSERT_EQ(got, want) << testing::describe(words) << "\nwant " << want.message << "got "
                         << got.message;
    errors += want.status == 2;
    trues += want.status == 0;
  }
  // The vocabulary must reach both valid expressions and every kind of error.
  EXPECT_GT(trues, 1000);
  EXPECT_GT(errors, 1000);
}

}
}
