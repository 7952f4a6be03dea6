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

// The loop's registers: the step to run next, the word count of the next
// step::posixtest, and the value of the innermost call that has returned.
struct registers {
  step next;
  int n;
  bool value;
};

// Sets the value of a call that is over and has the loop resume its caller.
void returns(registers &r, bool value) {
  r.value = value;
  r.next = step::done;
}

// The count rules for the next r.n words.
void count_rules(evaluation &run, registers &r) {
  const int n = r.n, c = run.cursor;
  KESTREL_CHECK("src/test/expression.cc", n >= 1);
  if (n == 1) {
    run.cursor++;
    returns(r, run.word_at(c)[0] != '\0');
  } else if (n == 2) {
    returns(r, evaluate_two_words(run));
  } else if (n == 3) {
    r.next = step::three_words;
  } else if (n == 4 && word_is(run.word_at(c), "!")) {
    run.cursor++;
    push(run.continuations, negate_value, false);
    r.next = step::three_words;
  } else if (n == 4 && word_is(run.word_at(c), "(") && word_is(run.word_at(c + 3), ")")) {
    run.cursor++;
    const bool value = evaluate_two_words(run);
    run.cursor++;
    returns(r, value);
  } else {
    if (c >= run.argc)
      fail_missing_argument(run);
    r.next = step::expression;
  }
}

// The three-word rule.
void three_words(evaluation &run, registers &r) {
  const int c = run.cursor;
  if (is_binary_operator_word(run.word_at(c + 1))) {
    returns(r, binary_operator(run, false));
  } else if (word_is(run.word_at(c), "!")) {
    run.cursor++;
    returns(r, !evaluate_two_words(run));
  } else if (word_is(run.word_at(c), "(") && word_is(run.word_at(c + 2), ")")) {
    run.cursor += 3;
    returns(r, run.word_at(c + 1)[0] != '\0');
  } else if (is_and_or(run.word_at(c + 1))) {
    r.next = step::expression;
  } else {
    fail_syntax(_("%s: binary operator expected"), quote_for_message(run.word_at(c + 1)));
  }
}

// The "!" words before a factor: true when their number is odd.
bool skip_negations(parser_state &parser) {
  bool negate = false;
  while (word_is(parser.word_at(parser.cursor), "!")) {
    negate = !negate;
    parser.cursor++;
    if (parser.cursor >= parser.argc)
      fail_missing_argument(parser);
  }
  return negate;
}

// The cursor is on "(": the group's words are read by the count rules, up to
// a ")" among the next four after the first, else all that remain.
void open_group(evaluation &run, registers &r, bool negate) {
  run.cursor++;
  if (run.cursor >= run.argc)
    fail_missing_argument(run);
  const int group_start = run.cursor;
  r.n = run.argc - group_start;
  for (int p = group_start + 1; p <= group_start + 4 && p < run.argc; p++)
    if (word_is(run.word_at(p), ")")) {
      r.n = p - group_start;
      break;
    }
  push(run.continuations, close_group, negate);
  r.next = step::posixtest;
}

// A factor that is no group: a binary comparison, a unary test or a lone
// string.
bool primary(parser_state &parser) {
  const int at = parser.cursor;
  const char *w = parser.word_at(at);
  const int remaining = parser.argc - at;
  if (remaining > 3 && word_is(w, "-l") && is_binary_operator_word(parser.word_at(at + 2)))
    return binary_operator(parser, true);
  if (remaining >= 3 && is_binary_operator_word(parser.word_at(at + 1)))
    return binary_operator(parser, false);
  if (is_dash_letter(w))
    return evaluate_unary_test(parser);
  parser.cursor++;
  return w[0] != '\0';
}

// A factor: its negations, then a group or a primary.
void factor(evaluation &run, registers &r) {
  const bool negate = skip_negations(run);
  if (word_is(run.word_at(run.cursor), "("))
    open_group(run, r, negate);
  else
    returns(r, primary(run) != negate);
}

// The ")" that must follow a group's value.
void expect_close(parser_state &parser) {
  const int c = parser.cursor;
  if (c >= parser.argc)
    fail_syntax(_("%s expected"), quote_for_message(")"));
  if (!word_is(parser.word_at(c), ")"))
    fail_syntax(_("%s expected, found %s"), quote_for_message_n(0, ")"),
                quote_for_message_n(1, parser.word_at(c)));
  parser.cursor++;
}

// True when the word at the cursor is joiner ("-a" or "-o"), which is then
// consumed; an operand must follow it.
bool take_joiner(parser_state &parser, const char *joiner) {
  if (parser.cursor >= parser.argc || !word_is(parser.word_at(parser.cursor), joiner))
    return false;
  parser.cursor++;
  if (parser.cursor >= parser.argc)
    fail_missing_argument(parser);
  return true;
}

// What the innermost caller does with r.value once its nested call is over:
// the top continuation, popped.
void resume_caller(evaluation &run, registers &r) {
  continuation_stack &stack = run.continuations;
  const unsigned char frame = stack.frames[--stack.count];
  const bool flag = (frame >> 2) & 1;
  switch (static_cast<continuation>(frame & 3)) {
  case negate_value:
    r.value = !r.value;
    break;
  case close_group:
    expect_close(run);
    r.value = r.value != flag;
    break;
  case continue_conjunction:
    r.value = flag && r.value;
    if (take_joiner(run, "-a")) {
      push(stack, continue_conjunction, r.value);
      r.next = step::factor;
    }
    break;
  case continue_expression:
    r.value = flag || r.value;
    if (take_joiner(run, "-o")) {
      push(stack, continue_expression, r.value);
      r.next = step::conjunction;
    }
    break;
  }
}

// Runs the grammar from step first (with n words for step::posixtest) and
// returns when that call would have returned.
bool run_grammar(evaluation &run, step first, int n) {
  const ptrdiff_t base = run.continuations.count;
  registers r{first, n, false};
  for (;;) {
    switch (r.next) {
    case step::posixtest:
      count_rules(run, r);
      break;
    case step::three_words:
      three_words(run, r);
      break;
    case step::expression:
      push(run.continuations, continue_expression, false);
      r.next = step::conjunction;
      break;
    case step::conjunction:
      if (run.cursor >= run.argc)
        fail_missing_argument(run);
      push(run.continuations, continue_conjunction, true);
      r.next = step::factor;
      break;
    case step::factor:
      factor(run, r);
      break;
    case step::done:
      if (run.continuations.count == base)
        return r.value;
      resume_caller(run, r);
      break;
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
