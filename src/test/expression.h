// The expression grammar: the rules for one to four words, and the general
// grammar with "!", "(", ")", "-a" and "-o" for longer expressions.
//
// Every evaluator reads and advances parser.cursor and returns the value of
// what it consumed, or ends the process through fail_syntax. Nesting costs
// heap memory, a few bytes per level, never native stack: the recursive
// grammar runs on an explicit stack of continuations, so any well-formed
// expression evaluates, however deep.
#pragma once

namespace kestrel {

// The whole evaluation of argv[1] to argv[argc - 1]: 1 for no words, else 0
// when the expression is true and 1 when false. Words left over after the
// expression are reported as "extra argument %s". Sets up parser.
int evaluate_arguments(int argc, char **argv);

// The next n words (n >= 1, all present) by the count rules: one word is true
// when not empty; two and three words have their own rules; four words with a
// leading "!", or in parentheses, reduce to three or two; more go to the
// general grammar, which may stop before all n words are read.
bool posixtest(int n);

// "! WORD", or a unary test; anything else is a missing argument.
bool evaluate_two_words();

// A binary comparison, "! A B", "( A )", or an expression with "-a" or "-o"
// in the middle; else "%s: binary operator expected".
bool evaluate_three_words();

// General grammar: conjunctions joined by "-o".
bool evaluate_expression();

// General grammar: factors joined by "-a". Every factor is evaluated, even
// when the value is already decided.
bool evaluate_conjunction();

// General grammar: any number of "!", then a group in parentheses, a binary
// comparison, a unary test or a lone string.
bool evaluate_factor();

}
