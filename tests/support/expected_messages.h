// The diagnostics a test expects, built the way the programs and the
// library's functions print them: the program-name prefix, a whole
// "PROGRAM: TEXT" line, and names quoted as the C and the UTF-8 locales
// quote them.
#pragma once

#include <errno.h>

#include <string>
#include <string_view>

#include "tests/support/replace_all.h"

namespace kestrel::testing {

// "NAME: ", with NAME the short program name of this process as it is when
// called (program_invocation_short_name, which a child may have set), as
// every diagnostic begins.
inline std::string program_prefix() {
  return std::string(program_invocation_short_name) + ": ";
}

// program_prefix(), text, then a newline: one whole diagnostic line.
inline std::string diagnostic_line(std::string_view text) {
  return program_prefix().append(text).append("\n");
}

// The quotes a locale puts around a name: apostrophes in "C", U+2018 and
// U+2019 in any other (the tests use C.UTF-8).
struct locale_quotes {
  std::string_view open;
  std::string_view close;
};

inline locale_quotes quotes_of(std::string_view locale) {
  if (locale == "C")
    return {"'", "'"};
  return {"\u2018", "\u2019"};
}

// name between the quotes of locale.
inline std::string quoted_in(std::string_view locale, std::string_view name) {
  locale_quotes q = quotes_of(locale);
  return std::string(q.open).append(name).append(q.close);
}

// 'name': as the C locale quotes a name (and as every quoting style shows
// there a name of letters, digits, "/", "-", "." and "_" alone).
inline std::string quoted_in_c(std::string_view name) { return quoted_in("C", name); }

// text with every %Q and %q replaced by the opening and the closing quote
// of locale, for expected lines that quote several words.
inline std::string in_locale(std::string text, std::string_view locale) {
  locale_quotes q = quotes_of(locale);
  replace_all(text, "%Q", q.open);
  replace_all(text, "%q", q.close);
  return text;
}

}
