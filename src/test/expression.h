// The expression grammar: the rules for one to four words, and the general
// grammar with "!", "(", ")", "-a" and "-o" for longer expressions.
//
// Every evaluator reads and advances the cursor of the evaluation it is
// given and returns the value of what it consumed, or ends the process
// through fail_syntax. Nesting costs heap memory, a few bytes per level,
// never native stack: the recursive grammar runs on an explicit stack of
// continuations, so any well-formed expression evaluates, however deep.
#pragma once

#include <stddef.h>

#include "src/test/parser_state.h"

namespace kestrel {

// The general grammar's explicit stack, one byte per pending continuation.
// Its block is kept from one evaluation to the next (a driver that evaluates
// many expressions allocates it once) and never released: the record that
// holds it lasts as long as the process, whose end releases the block.
// Nothing to destroy, so a record in static storage costs no work at start
// or at exit, and code that holds one needs no clean-up.
struct continuation_stack {
  unsigned char *frames = nullptr;
  ptrdiff_t allocated = 0;  // bytes in frames
  ptrdiff_t count = 0;      // continuations pending

  constexpr continuation_stack() = default;
  continuation_stack(const continuation_stack &) = delete;
  continuation_stack &operator=(const continuation_stack &) = delete;
};

// The whole state of one run: the words and their cursor, and the stack. Its
// owner (the program's main, or a driver) keeps it for the life of the
// process and passes it to the evaluation; nothing else holds any of it.
struct evaluation : parser_state {
  continuation_stack continuations;
};

// The whole evaluation of argv[1] to argv[argc - 1]: 1 for no words, else 0
// when the expression is true and 1 when false. Words left over after the
// expression are reported as "extra argument %s". Resets run to these words;
// an earlier evaluation abandoned by a syntax error leaves nothing behind
// that matters.
int evaluate_arguments(evaluation &run, int argc, char **argv);

// The next n words (n >= 1, all present) by the count rules: one word is true
// when not empty; two and three words have their own rules; four words with a
// leading "!", or in parentheses, reduce to three or two; more go to the
// general grammar, which may stop before all n words are read.
bool posixtest(evaluation &run, int n);

// "! WORD", or a unary test; anything else is a missing argument.
bool evaluate_two_words(parser_state &parser);

// A binary comparison, "! A B", "( A )", or an expression with "-a" or "-o"
// in the middle; else "%s: binary operator expected".
bool evaluate_three_words(evaluation &run);

// General grammar: conjunctions joined by "-o".
bool evaluate_expression(evaluation &run);

// General grammar: factors joined by "-a". Every factor is evaluated, even
// when the value is already decided.
bool evaluate_conjunction(evaluation &run);

// General grammar: any number of "!", then a group in parentheses, a binary
// comparison, a unary test or a lone string.
bool evaluate_factor(evaluation &run);

}
