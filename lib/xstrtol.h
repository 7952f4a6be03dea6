// Strict conversion of text to the widest unsigned integer, with optional
// multiplier suffixes such as k (1024) or MB (1000000).
#pragma once

#include <stdint.h>

namespace kestrel {

// Result of xstrtoumax, a small bit set.
enum number_parse_status {
  parse_ok = 0,                   // converted; the whole string was used
  parse_overflow = 1,             // too large; UINTMAX_MAX was stored
  parse_bad_suffix = 2,           // unexpected text after the number; value stored
  parse_bad_suffix_overflow = 3,  // both of the above
  parse_invalid = 4,              // no number, a minus sign, or another failure; nothing stored
};

// Converts text in base (0 to 36; 0 accepts the 0x and leading-0 prefixes)
// after optional leading white space and "+". A "-" gives parse_invalid.
//
// valid_suffixes null: trailing text is not examined. Otherwise it lists the
// suffix letters allowed after the number, which scale the value:
//   b 512, B 1024, c 1, w 2, and powers of 1024 for
//   K/k M/m G/g T/t P E Z Y R Q (1 to 10).
// When the list also holds "0", one of those power letters may be followed
// by "B" or "D" (powers of 1000) or by "iB" (powers of 1024). A suffix letter
// alone stands for 1 of it ("k" is 1024). A product that does not fit
// saturates at UINTMAX_MAX with parse_overflow.
//
// When end is not null it receives the position after the number and its
// suffix. A base outside 0 to 36 fails an assertion and aborts.
number_parse_status xstrtoumax(const char *text, char **end, int base, uintmax_t *value,
                               const char *valid_suffixes);

}
