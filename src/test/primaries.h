// The leaves of an expression: unary tests on files, descriptors and strings,
// and binary comparisons of strings, integers and files. Each starts at the
// cursor of the words it is given, consumes its words and reports malformed
// operands itself; a failing file-system query only makes the primary false.
#pragma once

#include "src/test/parser_state.h"

namespace kestrel {

// True exactly for "=", "==", "!=", "-nt", "-ot", "-ef", "-eq", "-ne", "-lt",
// "-le", "-gt", "-ge". A null word is none of them.
bool is_binary_operator_word(const char *word);

// The cursor is on a word of "-" and one character. Reports "%s: unary
// operator expected" when the character names no test, else consumes the
// operator and its operand (or reports the missing operand) and evaluates it.
bool evaluate_unary_test(parser_state &parser);

// One binary comparison starting at the cursor. left_is_length: the left
// operand is written "-l STRING" (the cursor is on the "-l"). The right
// operand is "-l STRING" when the word after the operator is "-l" and another
// word follows. Consumes the operands, the operator and any "-l" markers.
bool binary_operator(parser_state &parser, bool left_is_length);

}
