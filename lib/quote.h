// Quoting of words and file names shown in messages, so the reader sees
// exactly which text was meant: empty texts, blanks, control characters,
// invalid bytes and shell-special characters are made visible.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kestrel {

enum quoting_style {
  literal_quoting_style = 0,
  shell_quoting_style = 1,
  shell_always_quoting_style = 2,
  shell_escape_quoting_style = 3,
  shell_escape_always_quoting_style = 4,
  c_quoting_style = 5,
  c_maybe_quoting_style = 6,
  escape_quoting_style = 7,
  locale_quoting_style = 8,
  clocale_quoting_style = 9,
  custom_quoting_style = 10,
};

// Flag bits of quote_options::flags.
enum {
  QUOTE_ELIDE_NULL_BYTES = 1,  // drop NUL bytes in styles without escapes
  QUOTE_ELIDE_OUTER_QUOTES = 2,  // omit the outer quotes when none are needed
};

struct quote_options {
  int style = locale_quoting_style;
  int flags = 0;
  // Bytes quoted or escaped although the style would leave them alone:
  // bit c % 32 of word c / 32.
  uint32_t extra_quoted[8] = {};
  const char *open_quote = nullptr;   // custom style only
  const char *close_quote = nullptr;  // custom style only
};

// Quotes text (len bytes, or up to its terminating zero when len is SIZE_MAX)
// into buf, storing at most size bytes: the quoted bytes, then a terminating
// zero if there is room. Returns the length of the whole quoted form without
// the zero, so a caller can measure with size 0 and quote into an exact
// buffer. style is a quoting_style value, flags QUOTE_* bits, extra_quoted
// null or eight words as in quote_options; open_quote and close_quote are
// used (and required) by the custom style only. An unknown style, or the
// custom style without marks, ends in abort(). Sets the locale up first, if
// it is not yet (lib/locale_setup.h): marks and characters follow it.
size_t quote_into_buffer(char *buf, size_t size, const char *text, size_t len,
                         int style, int flags, const uint32_t *extra_quoted,
                         const char *open_quote, const char *close_quote);

// The slot operations quote a terminated text into numbered slot n and return
// the slot's buffer, valid until the slot is next used. They leave errno
// unchanged. A slot number outside 0 to INT_MAX - 1 ends in abort().

// Slot 0, "locale" style: 'text' in the C locale, U+2018 text U+2019 in UTF-8.
const char *quote_for_message(const char *text);
// Slot n, "locale" style; two names in one message use slots 0 and 1.
const char *quote_for_message_n(int n, const char *text);
// Slot n in the given style, no flags. The custom style ends in abort().
const char *quote_with_style(int n, int style, const char *text);
// As quote_with_style, with ":" among the quoted characters.
const char *quote_with_style_colon(int n, int style, const char *text);

// A file name for a message, in the programs' one style for file names
// (shell_escape_always: always quoted, as a shell would read it back), in
// slot 0, or in slot n when one message names two files.
const char *quote_name(const char *name);
const char *quote_name(int n, const char *name);

// The marks of the "locale" and "clocale" styles for a locale whose catalogue
// does not translate them, chosen by the locale's encoding name (compared
// without regard to ASCII case): U+2018 and U+2019 for "UTF-8", A1 AE and
// A1 AF for "GB18030", else "'" ("\"" for "clocale").
struct quote_marks {
  const char *open;
  const char *close;
};
quote_marks quote_marks_for_encoding(const char *encoding, int style);

}
