/*
 * Looks an argument up in a null-terminated keyword table and, when that fails, explains why on
 * standard error and leaves through a caller-supplied exit. The lookups return an index or a
 * negative code, and match_keyword_or_fail hands that code on to choose the message. Values are
 * compared as raw bytes, so tables of any element type work, but padding bytes inside a value
 * count too.
 */
#include "lib/keyword_match.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/gettext.h"
#include "lib/help_footer.h"
#include "lib/keyword_match_testing.h"
#include "lib/quote.h"
#include "lib/report_error.h"

namespace kestrel {

// The programs' usage exit: the one-line hint, then status 1.
static void usage_failure_exit() {
  print_try_help_line();
  exit(EXIT_FAILURE);
}

constinit keyword_failure_function keyword_failure_exit = usage_failure_exit;

void keyword_usage_exit() { keyword_failure_exit(); }

static const char *value_at(const void *values, size_t value_size, ptrdiff_t i) {
  return static_cast<const char *>(values) + value_size * static_cast<size_t>(i);
}

ptrdiff_t match_keyword(const char *argument, const char *const *keywords, const void *values,
                        size_t value_size) {
  size_t len = strlen(argument);
  ptrdiff_t found = -1;
  // Ambiguity is only noted, not returned at once, because a later exact match still wins: "ab"
  // against "abc", "abd", "ab" gives 2, not -2.
  bool ambiguous = false;

  for (ptrdiff_t i = 0; keywords[i]; i++) {
    // An empty argument has length 0 and so is a prefix of every keyword.
    if (strncmp(keywords[i], argument, len) != 0)
      continue;
    // The first len bytes are already known to agree, so equal length means equal strings.
    if (strlen(keywords[i]) == len)
      return i;
    if (found == -1)
      found = i;
    else if (!values || memcmp(value_at(values, value_size, found),
                               value_at(values, value_size, i), value_size) != 0)
      ambiguous = true;
  }
  return ambiguous ? -2 : found;
}

ptrdiff_t match_keyword_exact(const char *argument, const char *const *keywords) {
  for (ptrdiff_t i = 0; keywords[i]; i++)
    if (strcmp(keywords[i], argument) == 0)
      return i;
  return -1;
}

void complain_bad_keyword(const char *context, const char *argument, ptrdiff_t problem) {
  const char *format = problem == -1 ? _("invalid argument %s for %s")
                                     : _("ambiguous argument %s for %s");
  // Two slots, so both quoted texts stay valid for the one message.
  report_error(0, 0, format, quote_for_message_n(0, argument), quote_for_message_n(1, context));
}

void list_valid_keywords(const char *const *keywords, const void *values, size_t value_size) {
  const char *line_value = nullptr;

  fputs(_("Valid arguments are:"), stderr);
  for (ptrdiff_t i = 0; keywords[i]; i++) {
    const char *value = values ? value_at(values, value_size, i) : nullptr;
    // The i == 0 test keeps memcmp away from the null line_value. Only the current line's value is
    // compared, so values 1, 1, 2, 1 give three lines.
    if (i == 0 || !values || memcmp(line_value, value, value_size) != 0) {
      fprintf(stderr, "\n  - %s", quote_for_message(keywords[i]));
      line_value = value;
    } else {
      fprintf(stderr, ", %s", quote_for_message(keywords[i]));
    }
  }
  // Items start with their newline rather than end with it, so the last line is closed here, even
  // for an empty table.
  putc('\n', stderr);
}

ptrdiff_t match_keyword_or_fail(const char *context, const char *argument,
                                const char *const *keywords, const void *values,
                                size_t value_size, keyword_failure_function failure_exit,
                                bool allow_abbreviations) {
  ptrdiff_t result = allow_abbreviations ? match_keyword(argument, keywords, values, value_size)
                                         : match_keyword_exact(argument, keywords);
  if (result >= 0)
    return result;

  complain_bad_keyword(context, argument, result);
  list_valid_keywords(keywords, values, value_size);
  failure_exit();
  // An ambiguity (-2) also comes back as -1 here.
  return -1;
}

const char *keyword_of_value(const void *value, const char *const *keywords, const void *values,
                             size_t value_size) {
  if (!values)
    return nullptr;
  for (ptrdiff_t i = 0; keywords[i]; i++)
    if (memcmp(value, value_at(values, value_size, i), value_size) == 0)
      return keywords[i];
  return nullptr;
}

}
