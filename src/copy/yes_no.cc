#include "src/copy/yes_no.h"

#include <langinfo.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "lib/gettext.h"
#include "lib/locale_setup.h"
#include "lib/must_alloc.h"

namespace kestrel {

namespace {

// The last pattern compiled and its text; compiled again only when the text
// changes (the locale may have).
struct compiled_pattern {
  char *text;
  regex_t regex;
  bool usable;
};

// Process-wide: the pattern follows the process's locale, not a copy run,
// and the question is asked from deep inside the engine.
constinit compiled_pattern cached_pattern = {};

const regex_t *pattern_for(const char *text) {
  if (!cached_pattern.text || strcmp(cached_pattern.text, text) != 0) {
    if (cached_pattern.usable)
      regfree(&cached_pattern.regex);
    free(cached_pattern.text);
    cached_pattern.text = must_strdup(text);
    cached_pattern.usable =
        regcomp(&cached_pattern.regex, text, REG_EXTENDED | REG_NOSUB) == 0;
  }
  return cached_pattern.usable ? &cached_pattern.regex : nullptr;
}

}

const char *affirmative_pattern() {
  // The locale's pattern, and how regcomp reads it, are only the locale's
  // once it is set up; reading an answer may be the first thing here that
  // needs it.
  ensure_locale();
  const char *locale_pattern = nl_langinfo(YESEXPR);
  bool have_locale_pattern = locale_pattern && *locale_pattern;
  if (getenv("POSIXLY_CORRECT") && have_locale_pattern)
    return locale_pattern;
  static const char untranslated[] = "^[yY]";
  // The catalogue hands back the very text it was given when it has no
  // translation for it.
  const char *translated = _(untranslated);
  if (translated != untranslated)
    return translated;
  return have_locale_pattern ? locale_pattern : untranslated;
}

bool is_affirmative(const char *line) {
  const regex_t *regex = pattern_for(affirmative_pattern());
  return regex && regexec(regex, line, 0, nullptr, 0) == 0;
}

bool read_yes_or_no() {
  char *line = nullptr;
  size_t capacity = 0;
  ssize_t length = getline(&line, &capacity, stdin);
  bool yes = false;
  if (length > 0) {
    if (line[length - 1] == '\n')
      line[length - 1] = '\0';
    yes = is_affirmative(line);
  }
  free(line);
  return yes;
}

}
