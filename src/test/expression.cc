#include "src/test/expression.h"

#include <stddef.h>

#include "lib/consistency_check.h"
#include "lib/gettext.h"
#include "lib/locale_setup.h"
#include "lib/must_alloc.h"
#include "lib/quote.h"
#include "src/test/parser_state.h"
#include "src/test/primaries.h"
#include "src/test/syntax_error.h"

namespace kestrel {

// The grammar recurses through parenthesised groups: factor -> posixtest ->
// expression -> conjunction -> factor. Native recursion would let a long
// enough argument list exhaust the stack, so the evaluator below is a loop
// over the same steps, and what the recursive form would do after a nested
// call returns is pushed as a one-byte continuation on a heap stack. The
// steps run in exactly the order of the recursive definition, so file
// queries and diagnostics come in the same order too.

namespace {

// Where the loop goes next.
enum class step : unsigned char {
  posixtest,    // count rules for n words
  three_words,  // the three-word rule
  expression,   // "-o" level
  conjunction,  // "-a" level
  factor,       // negations, a group or a primary
  done,         // value is the result of the innermost call: resume a caller
};

// What a caller does with the value of its nested call.
enum continuation : unsigned char {
  negate_value = 0,        // the four-word "!" rule
  close_group = 1,         // flag: the negation that preceded "("
  continue_conjunction = 2,  // flag: the value so far
  continue_expression = 3,   // flag: the value so far
};

// Process-wide and reused by every evaluation; never released.
constinit unsigned char *continuations = nullptr;
constinit ptrdiff_t continuations_allocated = 0;
constinit ptrdiff_t continuation_count = 0;

void push(continuation kind, bool flag) {
  if (continuation_count == continuations_allocated) {
    // Only deep nesting grows the stack beyond its first block, and it can
    // grow until memory runs out. Reporting that needs the locale, whose
    // set-up needs memory too: set it up while there is still some.
    if (continuations_allocated)
      ensure_locale();
    continuations = static_cast<unsigned char *>(
        grow_array(continuations, &continuations_allocated, 1, -1, 1));
  }
  continuations[continuation_count++] = static_cast<unsigned char>(kind | (flag << 2));
}

bool is_and_or(const char *word) { return word_is(word, "-a") || word_is(word, "-o"); }

// Runs the grammar from step first (with n words for step::posixtest) and
// returns when that call would have returned.
bool run(step first, int n) {
  const ptrdiff_t base = continuation_count;
  step s = first;
  bool value = false;
  for (;;) {
    const int c = parser.cursor;
    switch (s) {
    case step::posixtest:
      KESTREL_CHECK("src/test/expression.cc", n >= 1);
      if (n == 1) {
        value = word_at(c)[0] != '\0';
        parser.cursor++;
        s = step::done;
      } else if (n == 2) {
        value = evaluate_two_words();
        s = step::done;
      } else if (n == 3) {
        s = step::three_words;
      } else if (n == 4 && word_is(word_at(c), "!")) {
        parser.cursor++;
        push(negate_value, false);
        s = step::three_words;
      } else if (n == 4 && word_is(word_at(c), "(") && word_is(word_at(c + 3), ")")) {
        parser.cursor++;
        value = evaluate_two_words();
        parser.cursor++;
        s = step::done;
      } else {
        if (c >= parser.argc)
          fail_missing_argument();
        s = step::expression;
      }
      break;

    case step::three_words:
      if (is_binary_operator_word(word_at(c + 1))) {
        value = binary_operator(false);
        s = step::done;
      } else if (word_is(word_at(c), "!")) {
        parser.cursor++;
        value = !evaluate_two_words();
        s = step::done;
      } else if (word_is(word_at(c), "(") && word_is(word_at(c + 2), ")")) {
        value = word_at(c + 1)[0] != '\0';
        parser.cursor += 3;
        s = step::done;
      } else if (is_and_or(word_at(c + 1))) {
        s = step::expression;
      } else {
        fail_syntax(_("%s: binary operator expected"), quote_for_message(word_at(c + 1)));
      }
      break;

    case step::expression:
      push(continue_expression, false);
      s = step::conjunction;
      break;

    case step::conjunction:
      if (c >= parser.argc)
        fail_missing_argument();
      push(continue_conjunction, true);
      s = step::factor;
      break;

    case step::factor: {
      bool negate = false;
      while (word_is(word_at(parser.cursor), "!")) {
        negate = !negate;
        parser.cursor++;
        if (parser.cursor >= parser.argc)
          fail_missing_argument();
      }
      const int at = parser.cursor;
      const char *w = word_at(at);
      const int remaining = parser.argc - at;
      if (word_is(w, "(")) {
        parser.cursor++;
        if (parser.cursor >= parser.argc)
          fail_missing_argument();
        // The group's words: up to a ")" among the next four after the
        // first, else all that remain.
        const int group_start = parser.cursor;
        n = parser.argc - group_start;
        for (int p = group_start + 1; p <= group_start + 4 && p < parser.argc; p++)
          if (word_is(word_at(p), ")")) {
            n = p - group_start;
            break;
          }
        push(close_group, negate);
        s = step::posixtest;
        break;
      }
      if (remaining > 3 && word_is(w, "-l") && is_binary_operator_word(word_at(at + 2))) {
        value = binary_operator(true);
      } else if (remaining >= 3 && is_binary_operator_word(word_at(at + 1))) {
        value = binary_operator(false);
      } else if (is_dash_letter(w)) {
        value = evaluate_unary_test();
      } else {
        value = w[0] != '\0';
        parser.cursor++;
      }
      value = value != negate;
      s = step::done;
      break;
    }

    case step::done: {
      if (continuation_count == base)
        return value;
      const unsigned char frame = continuations[--continuation_count];
      const bool flag = (frame >> 2) & 1;
      switch (static_cast<continuation>(frame & 3)) {
      case negate_value:
        value = !value;
        break;
      case close_group:
        if (c >= parser.argc)
          fail_syntax(_("%s expected"), quote_for_message(")"));
        if (!word_is(word_at(c), ")"))
          fail_syntax(_("%s expected, found %s"), quote_for_message_n(0, ")"),
                      quote_for_message_n(1, word_at(c)));
        parser.cursor++;
        value = value != flag;
        break;
      case continue_conjunction:
        value = flag && value;
        if (c < parser.argc && word_is(word_at(c), "-a")) {
          parser.cursor++;
          if (parser.cursor >= parser.argc)
            fail_missing_argument();
          push(continue_conjunction, value);
          s = step::factor;
        }
        break;
      case continue_expression:
        value = flag || value;
        if (c < parser.argc && word_is(word_at(c), "-o")) {
          parser.cursor++;
          if (parser.cursor >= parser.argc)
            fail_missing_argument();
          push(continue_expression, value);
          s = step::conjunction;
        }
        break;
      }
      break;
    }
    }
  }
}

}  // namespace

bool posixtest(int n) { return run(step::posixtest, n); }
bool evaluate_three_words() { return run(step::three_words, 0); }
bool evaluate_expression() { return run(step::expression, 0); }
bool evaluate_conjunction() { return run(step::conjunction, 0); }
bool evaluate_factor() { return run(step::factor, 0); }

bool evaluate_two_words() {
  const int c = parser.cursor;
  if (word_is(word_at(c), "!")) {
    bool value = word_at(c + 1)[0] == '\0';
    parser.cursor += 2;
    return value;
  }
  if (is_dash_letter(word_at(c)))
    return evaluate_unary_test();
  fail_missing_argument();
}

int evaluate_arguments(int argc, char **argv) {
  parser.argv = argv;
  parser.argc = argc;
  parser.cursor = 1;
  // An evaluation abandoned by a syntax error leaves continuations behind.
  continuation_count = 0;
  if (argc < 2)
    return 1;
  bool value = posixtest(argc - 1);
  if (parser.cursor != argc)
    fail_syntax(_("extra argument %s"), quote_for_message(word_at(parser.cursor)));
  return value ? 0 : 1;
}

}
