// Integer operands held as decimal text, so that they have no size limit.
#pragma once

#include <stddef.h>

namespace kestrel {

// Checks that word is an integer: blanks, an optional sign, one or more
// digits, blanks. Returns the number inside word, starting at its "-" when
// negative, else at its first digit (a "+" is dropped); trailing blanks may
// follow the digits. Anything else ends the process through fail_syntax with
// "invalid integer %s" and the whole word.
const char *parse_integer_word(const char *word);

// Compares two decimal texts, each an optional "-" and digits, ending at the
// first character that is not a digit. Leading zeros do not count and every
// zero is equal, whatever its sign. Negative, zero or positive.
int compare_decimal_strings(const char *a, const char *b);

// Decimal digits of a size_t with its terminating zero.
struct length_text {
  char text[24];
};

// The decimal text of length, without sign or leading zeros ("0" for 0).
length_text length_as_decimal(size_t length);

}
