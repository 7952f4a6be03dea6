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

void push(continuation_stack &stack, continuation kind, bool flag) {
  if (stack.count == stack.allocated) {
    // Only deep nesting grows the stack beyond its first block, and it can
    // grow until memory runs out. Reporting that needs the locale, whose
    // set-up needs memory too: set it up while there is still some.
    if (stack.allocated)
      ensure_locale();
    stack.frames = static_cast<unsigned char *>(
        grow_array(stack.frames, &stack.allocated, 1, -1, 1));
  }
  stack.frames[stack.count++] = static_cast<unsigned char>(kind | (flag << 2));
}

bool is_and_or(const char *word) { return word_is(word, "-a") || word_is(word, "-o"); }

// Runs the grammar from step first (with n words for step::posixtest) and
// returns when that call would have returned.
bool run_grammar(evaluation &run, step first, int n) {
  continuation_stack &stack = run.continuations;
  const ptrdiff_t base = stack.count;
  step s = first;
  bool value = false;
  for (;;) {
    const int c = run.cursor;
    switch (s) {
    case step::posixtest:
      KESTREL_CHECK("src/test/expression.cc", n >= 1);
      if (n == 1) {
        value = run.word_at(c)[0] != '\0';
        run.cursor++;
        s = step::done;
      } else if (n == 2) {
        value = evaluate_two_words(run);
        s = step::done;
      } else if (n == 3) {
        s = step::three_words;
      } else if (n == 4 && word_is(run.word_at(c), "!")) {
        run.cursor++;
        push(stack, negate_value, false);
        s = step::three_words;
      } else if (n == 4 && word_is(run.word_at(c), "(") && word_is(run.word_at(c + 3), ")")) {
        run.cursor++;
        value = evaluate_two_words(run);
        run.cursor++;
        s = step::done;
      } else {
        if (c >= run.argc)
          fail_missing_argument(run);
        s = step::expression;
      }
      break;

    case step::three_words:
      if (is_binary_operator_word(run.word_at(c + 1))) {
        value = binary_operator(run, false);
        s = step::done;
      } else if (word_is(run.word_at(c), "!")) {
        run.cursor++;
        value = !evaluate_two_words(run);
        s = step::done;
      } else if (word_is(run.word_at(c), "(") && word_is(run.word_at(c + 2), ")")) {
        value = run.word_at(c + 1)[0] != '\0';
        run.cursor += 3;
        s = step::done;
      } else if (is_and_or(run.word_at(c + 1))) {
        s = step::expression;
      } else {
        fail_syntax(_("%s: binary operator expected"), quote_for_message(run.word_at(c + 1)));
      }
      break;

    case step::expression:
      push(stack, continue_expression, false);
      s = step::conjunction;
      break;

    case step::conjunction:
      if (c >= run.argc)
        fail_missing_argument(run);
      push(stack, continue_conjunction, true);
      s = step::factor;
      break;

    case step::factor: {
      bool negate = false;
      while (word_is(run.word_at(run.cursor), "!")) {
        negate = !negate;
        run.cursor++;
        if (run.cursor >= run.argc)
          fail_missing_argument(run);
      }
      const int at = run.cursor;
      const char *w = run.word_at(at);
      const int remaining = run.argc - at;
      if (word_is(w, "(")) {
        run.cursor++;
        if (run.cursor >= run.argc)
          fail_missing_argument(run);
        // The group's words: up to a ")" among the next four after the
        // first, else all that remain.
        const int group_start = run.cursor;
        n = run.argc - group_start;
        for (int p = group_start + 1; p <= group_start + 4 && p < run.argc; p++)
          if (word_is(run.word_at(p), ")")) {
            n = p - group_start;
            break;
          }
        push(stack, close_group, negate);
        s = step::posixtest;
        break;
      }
      if (remaining > 3 && word_is(w, "-l") && is_binary_operator_word(run.word_at(at + 2))) {
        value = binary_operator(run, true);
      } else if (remaining >= 3 && is_binary_operator_word(run.word_at(at + 1))) {
        value = binary_operator(run, false);
      } else if (is_dash_letter(w)) {
        value = evaluate_unary_test(run);
      } else {
        value = w[0] != '\0';
        run.cursor++;
      }
      value = value != negate;
      s = step::done;
      break;
    }

    case step::done: {
      if (stack.count == base)
        return value;
      const unsigned char frame = stack.frames[--stack.count];
      const bool flag = (frame >> 2) & 1;
      switch (static_cast<continuation>(frame & 3)) {
      case negate_value:
        value = !value;
        break;
      case close_group:
        if (c >= run.argc)
          fail_syntax(_("%s expected"), quote_for_message(")"));
        if (!word_is(run.word_at(c), ")"))
          fail_syntax(_("%s expected, found %s"), quote_for_message_n(0, ")"),
                      quote_for_message_n(1, run.word_at(c)));
        run.cursor++;
        value = value != flag;
        break;
      case continue_conjunction:
        value = flag && value;
        if (c < run.argc && word_is(run.word_at(c), "-a")) {
          run.cursor++;
          if (run.cursor >= run.argc)
            fail_missing_argument(run);
          push(stack, continue_conjunction, value);
          s = step::factor;
        }
        break;
      case continue_expression:
        value = flag || value;
        if (c < run.argc && word_is(run.word_at(c), "-o")) {
          run.cursor++;
          if (run.cursor >= run.argc)
            fail_missing_argument(run);
          push(stack, continue_expression, value);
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

bool posixtest(evaluation &run, int n) { return run_grammar(run, step::posixtest, n); }
bool evaluate_three_words(evaluation &run) { return run_grammar(run, step::three_words, 0); }
bool evaluate_expression(evaluation &run) { return run_grammar(run, step::expression, 0); }
bool evaluate_conjunction(evaluation &run) { return run_grammar(run, step::conjunction, 0); }
bool evaluate_factor(evaluation &run) { return run_grammar(run, step::factor, 0); }

bool evaluate_two_words(parser_state &parser) {
  const int c = parser.cursor;
  if (word_is(parser.word_at(c), "!")) {
    bool value = parser.word_at(c + 1)[0] == '\0';
    parser.cursor += 2;
    return value;
  }
  if (is_dash_letter(parser.word_at(c)))
    return evaluate_unary_test(parser);
  fail_missing_argument(parser);
}

int evaluate_arguments(evaluation &run, int argc, char **argv) {
  run.argv = argv;
  run.argc = argc;
  run.cursor = 1;
  // An evaluation abandoned by a syntax error leaves continuations behind.
  run.continuations.count = 0;
  if (argc < 2)
    return 1;
  bool value = posixtest(run, argc - 1);
  if (run.cursor != argc)
    fail_syntax(_("extra argument %s"), quote_for_message(run.word_at(run.cursor)));
  return value ? 0 : 1;
}

}
