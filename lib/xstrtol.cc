#include "lib/xstrtol.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include "lib/consistency_check.h"
#include "lib/locale_setup.h"

namespace kestrel {

static number_parse_status operator|(number_parse_status a, number_parse_status b) {
  return static_cast<number_parse_status>(static_cast<int>(a) | static_cast<int>(b));
}

static number_parse_status &operator|=(number_parse_status &a, number_parse_status b) {
  return a = a | b;
}

// Multiplies *x by factor, saturating at the largest value on overflow.
static number_parse_status scale(uintmax_t *x, unsigned factor) {
  uintmax_t product;
  if (__builtin_mul_overflow(*x, factor, &product)) {
    *x = UINTMAX_MAX;
    return parse_overflow;
  }
  *x = product;
  return parse_ok;
}

static number_parse_status scale_by_power(uintmax_t *x, unsigned base, int power) {
  number_parse_status status = parse_ok;
  while (power-- > 0)
    status |= scale(x, base);
  return status;
}

static bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strchr that never matches the terminating zero.
static bool in_list(const char *list, char c) {
  return c != '\0' && strchr(list, c) != nullptr;
}

number_parse_status xstrtoumax(const char *text, char **end, int strtol_base, uintmax_t *value,
                               const char *valid_suffixes) {
  // A bad base is the caller's bug: fail loudly even in builds without
  // assertions, naming this unit as the source.
  KESTREL_CHECK("lib/xstrtol.cc", 0 <= strtol_base && strtol_base <= 36);

  char *local_end;
  char **p = end ? end : &local_end;
  number_parse_status status = parse_ok;

  errno = 0;
  // The system conversion would silently negate a negative number.
  const char *q = text;
  while (is_blank(*q))
    q++;
  if (*q == '-')
    return parse_invalid;

  // The system conversion leaves the end untouched for a base it rejects
  // (1), so start it at "nothing converted".
  *p = const_cast<char *>(text);
  // The conversion skips the locale's white space.
  ensure_locale();
  uintmax_t tmp = strtoumax(text, p, strtol_base);

  if (*p == text) {
    // No digits, but a valid suffix letter: one of that unit.
    if (valid_suffixes && in_list(valid_suffixes, **p))
      tmp = 1;
    else
      return parse_invalid;
  } else if (errno != 0) {
    if (errno != ERANGE)
      return parse_invalid;
    status = parse_overflow;
  }

  if (!valid_suffixes || **p == '\0') {
    *value = tmp;
    return status;
  }

  char suffix = **p;
  if (!in_list(valid_suffixes, suffix)) {
    *value = tmp;
    return status | parse_bad_suffix;
  }

  unsigned base = 1024;
  int suffix_length = 1;
  switch (suffix) {
  case 'E': case 'G': case 'K': case 'M': case 'P': case 'Q': case 'R':
  case 'T': case 'Y': case 'Z': case 'g': case 'k': case 'm': case 't':
    // "0" in the list allows a second letter choosing the base: kB and kD
    // are powers of 1000, kiB powers of 1024.
    if (strchr(valid_suffixes, '0')) {
      switch ((*p)[1]) {
      case 'i':
        if ((*p)[2] == 'B')
          suffix_length += 2;
        break;
      case 'B':
      case 'D':
        base = 1000;
        suffix_length++;
        break;
      }
    }
    break;
  }

  number_parse_status scaled;
  switch (suffix) {
  case 'b': scaled = scale(&tmp, 512); break;
  // A leading B is its own unit, never the base-choosing B above.
  case 'B': scaled = scale(&tmp, 1024); break;
  case 'c': scaled = parse_ok; break;
  case 'w': scaled = scale(&tmp, 2); break;
  case 'K': case 'k': scaled = scale_by_power(&tmp, base, 1); break;
  case 'M': case 'm': scaled = scale_by_power(&tmp, base, 2); break;
  case 'G': case 'g': scaled = scale_by_power(&tmp, base, 3); break;
  case 'T': case 't': scaled = scale_by_power(&tmp, base, 4); break;
  case 'P': scaled = scale_by_power(&tmp, base, 5); break;
  case 'E': scaled = scale_by_power(&tmp, base, 6); break;
  case 'Z': scaled = scale_by_power(&tmp, base, 7); break;
  case 'Y': scaled = scale_by_power(&tmp, base, 8); break;
  case 'R': scaled = scale_by_power(&tmp, base, 9); break;
  case 'Q': scaled = scale_by_power(&tmp, base, 10); break;
  default:
    *value = tmp;
    return status | parse_bad_suffix;
  }

  status |= scaled;
  *p += suffix_length;
  if (**p != '\0')
    status |= parse_bad_suffix;
  *value = tmp;
  return status;
}

}
