#include "src/test/integer_text.h"

#include <ctype.h>
#include <string.h>

#include "lib/gettext.h"
#include "lib/locale_setup.h"
#include "lib/quote.h"
#include "src/test/syntax_error.h"

namespace kestrel {

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// isblank in the environment's locale. Space and tab are blanks in every
// locale and a digit in none (locale definitions cannot make it one), so
// the common words are judged without setting the locale up; a sign can be a
// blank in some locale. The terminating zero is never one.
static bool is_blank(char c) {
  if (c == ' ' || c == '\t')
    return true;
  if (c == '\0' || is_digit(c))
    return false;
  ensure_locale();
  return isblank(static_cast<unsigned char>(c));
}

const char *parse_integer_word(const char *word) {
  const char *p = word;
  while (is_blank(*p))
    p++;
  const char *number = p;
  if (*p == '+' || *p == '-')
    p++;
  if (*number == '+')
    number++;
  const char *digits = p;
  while (is_digit(*p))
    p++;
  if (p == digits)
    fail_syntax(_("invalid integer %s"), quote_for_message(word));
  while (is_blank(*p))
    p++;
  if (*p != '\0')
    fail_syntax(_("invalid integer %s"), quote_for_message(word));
  return number;
}

// The significant digits of a decimal text: its sign noted, leading zeros
// skipped. A zero, whatever its sign, has no significant digits and counts as
// non-negative.
struct decimal_digits {
  const char *digits;
  size_t count;
  bool negative;
};

static decimal_digits significant_digits(const char *text) {
  decimal_digits d{};
  d.negative = *text == '-';
  if (d.negative)
    text++;
  while (*text == '0')
    text++;
  d.digits = text;
  while (is_digit(text[d.count]))
    d.count++;
  if (d.count == 0)
    d.negative = false;
  return d;
}

int compare_decimal_strings(const char *a, const char *b) {
  decimal_digits x = significant_digits(a);
  decimal_digits y = significant_digits(b);
  if (x.negative != y.negative)
    return x.negative ? -1 : 1;
  int order;
  if (x.count != y.count)
    order = x.count < y.count ? -1 : 1;
  else
    order = memcmp(x.digits, y.digits, x.count);
  if (x.negative)
    order = order < 0 ? 1 : order > 0 ? -1 : 0;
  return order;
}

length_text length_as_decimal(size_t length) {
  length_text result;
  char reversed[sizeof result.text];
  size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + length % 10);
    length /= 10;
  } while (length != 0);
  for (size_t i = 0; i < n; i++)
    result.text[i] = reversed[n - 1 - i];
  result.text[n] = '\0';
  return result;
}

}
